#pragma once
// Turns SIGTERM (a session manager, systemd or `kill` ending the program, the stand-in for the
// Task Manager) into a Qt signal delivered on the user-interface thread, so the window can close
// through its usual close request instead of dying mid-write.

#include <QObject>

#include <csignal>

class QSocketNotifier;

namespace app::qt {

class TerminationSignalWatcher : public QObject {
    Q_OBJECT

public:
    // Installs the SIGTERM handler, from then on a signal is kept until it is handled; the previous
    // handler is put back on destruction. One watcher at a time. Made before the application, so
    // that a signal during the toolkit's start is not the default's sudden death.
    explicit TerminationSignalWatcher(QObject* parent = nullptr);

    // Once the application exists: terminationRequested is emitted from its event loop, also for
    // a signal kept since the handler was installed.
    void startWatching();
    ~TerminationSignalWatcher() override;

    TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
    TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

    // Blocks until `descriptor` is readable (true) or a termination signal arrives (false, once
    // terminationRequested has been emitted): the main thread's wait for start-up's reading,
    // which runs no event loop. True at once for a descriptor below 0.
    bool waitFor(int descriptor);

signals:
    void terminationRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previous_ {};
    bool installed_ = false;
};

} // namespace app::qt
