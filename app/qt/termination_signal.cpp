#include "app/qt/termination_signal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace app::qt {

namespace {

// The self-pipe: the handler may only write a byte; the notifier reads it on the UI thread.
int pipeFds[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    // Nothing can be done from a signal handler if the pipe is full: a byte is already pending.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignalWatcher::TerminationSignalWatcher(QObject* parent) : QObject(parent) {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGTERM, &action, &previous_) == 0;
}

void TerminationSignalWatcher::startWatching() {
    if (pipeFds[0] < 0 || notifier_ != nullptr) {
        return;
    }
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
        }
        emit terminationRequested();
    });
}

bool TerminationSignalWatcher::waitFor(int descriptor) {
    if (descriptor < 0) {
        return true;
    }
    pollfd watched[2] = {{descriptor, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    while (true) {
        const int ready = ::poll(watched, pipeFds[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) {
            return true; // the caller's own wait then takes over
        }
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            char buffer[16];
            while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
            }
            emit terminationRequested();
            return false;
        }
        if (ready > 0 && watched[0].revents != 0) {
            return true;
        }
    }
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    if (installed_) {
        ::sigaction(SIGTERM, &previous_, nullptr);
    }
    delete notifier_;
    for (int& fd : pipeFds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace app::qt
