#include "app/qt/window_guard.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace app::qt {

namespace {

// How long a later start keeps asking a holder that has not begun to listen yet (it takes the
// lock a moment before it listens) or is closing (it stops listening a moment before it ends).
constexpr auto kAnswerDeadline = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// A folder only this account can use: its own, not a link, closed to the group and others.
bool isOwnPrivateFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// The account's runtime folder, or one of its own in $TMPDIR or /tmp; empty, with `note` saying why, when
// neither is usable (someone else made /tmp/tools-user-<uid>: the guard is then lost, never the
// window).
std::string accountFolder(std::string& note) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/' && isOwnPrivateFolder(runtime)) {
        return runtime;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    const std::string folder = base + "/tools-user-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        note = "cannot make " + folder + ": " + std::strerror(errno);
        return {};
    }
    if (!isOwnPrivateFolder(folder)) {
        note = folder + " is not a folder of this account's own";
        return {};
    }
    return folder;
}

// The display and the store, as one short name that fits a socket's path.
std::string guardName(const std::string& display, const std::string& store) {
    std::error_code ignored;
    const std::string canonicalStore = std::filesystem::weakly_canonical(store, ignored).string();
    const QByteArray key =
        QByteArray::fromStdString(display + '\n' + (canonicalStore.empty() ? store : canonicalStore));
    return "tools-user-" + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24).toStdString();
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Asks the holder listening at `address` to bring its window to the front; true once asked.
bool askHolder(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool asked = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // The request is the connection itself; the byte tells a reader what it is.
        asked = ::send(fd, "f", 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
    return asked;
}

} // namespace

WindowGuard::WindowGuard(const std::string& display, const std::string& store) {
    const std::string folder = accountFolder(note_);
    if (folder.empty()) {
        return;
    }
    const std::string name = guardName(display, store);
    const std::string lockPath = folder + '/' + name + ".lock";
    socketPath_ = folder + '/' + name + ".socket";
    sockaddr_un address{};
    if (!socketAddress(socketPath_, address)) {
        note_ = "the folder " + folder + " has too long a name for a socket";
        return;
    }
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        note_ = "cannot open " + lockPath + ": " + std::strerror(errno);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (true) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            // First: a socket left by a program that died is replaced (the lock says none listens).
            ::unlink(socketPath_.c_str());
            listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listenFd_, 8) != 0) {
                note_ = "cannot listen at " + socketPath_ + ": " + std::strerror(errno);
                if (listenFd_ >= 0) {
                    ::close(listenFd_);
                    listenFd_ = -1;
                }
            }
            outcome_ = Outcome::First;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            note_ = "cannot lock " + lockPath + ": " + std::strerror(errno);
            ::close(lockFd_);
            lockFd_ = -1;
            return;
        }
        if (askHolder(address)) {
            ::close(lockFd_);
            lockFd_ = -1;
            outcome_ = Outcome::Answered;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            note_ =
                "another tools-user holds the window of this display and store but does not answer (" + lockPath + ")";
            ::close(lockFd_);
            lockFd_ = -1;
            return;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

WindowGuard::~WindowGuard() {
    release();
}

std::string WindowGuard::identityOfDisplay() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("xcb")) {
        // "host:display.screen": every screen of a display is one display; "unix:" is the local host.
        QByteArray display = qgetenv("DISPLAY");
        const qsizetype colon = display.lastIndexOf(':');
        if (colon < 0) {
            return {};
        }
        if (const qsizetype dot = display.indexOf('.', colon); dot >= 0) {
            display.truncate(dot);
        }
        if (display.startsWith("unix:")) {
            display.remove(0, 4);
        }
        return "x11:" + display.toStdString();
    }
    if (platform.startsWith("wayland")) {
        const QByteArray name = qgetenv("WAYLAND_DISPLAY");
        if (name.startsWith('/')) {
            return "wayland:" + name.toStdString();
        }
        return "wayland:" + qgetenv("XDG_RUNTIME_DIR").toStdString() + '/' + name.toStdString();
    }
    return {};
}

void WindowGuard::listen(std::function<void()> toFront) {
    if (listenFd_ < 0 || notifier_ != nullptr) {
        return;
    }
    toFront_ = std::move(toFront);
    notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &WindowGuard::acceptWaiting);
}

void WindowGuard::acceptWaiting() {
    bool asked = false;
    for (int fd; (fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(fd);
        asked = true;
    }
    if (asked && toFront_) {
        toFront_();
    }
}

void WindowGuard::release() {
    delete notifier_;
    notifier_ = nullptr;
    if (listenFd_ >= 0) {
        // Removed while the lock is still held, so that it is this program's socket that goes.
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

} // namespace app::qt
