#include "app/startup_thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <locale.h>
#include <utility>

namespace app {

StartupThread::StartupThread(ProgramContext context) : site_(std::move(context)), done_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] {
        // SIGTERM is the main thread's to take, even in the middle of a read here.
        sigset_t termination;
        sigemptyset(&termination);
        sigaddset(&termination, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &termination, nullptr);
        // The account's locale, as the toolkit would have set it before these steps: the engine's
        // words (libpq's) come in the station's language.
        const locale_t accountLocale = ::newlocale(LC_ALL_MASK, "", nullptr);
        if (accountLocale != nullptr) {
            ::uselocale(accountLocale);
        }

        site_.Form_Initialize();
        site_.Form_Load();

        if (accountLocale != nullptr) {
            ::uselocale(LC_GLOBAL_LOCALE);
            ::freelocale(accountLocale);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(done_, &one, sizeof one);
    });
}

StartupThread::~StartupThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
    if (done_ >= 0) {
        ::close(done_);
    }
}

FrmMainSite StartupThread::Take() {
    thread_.join();
    return std::move(site_);
}

} // namespace app
