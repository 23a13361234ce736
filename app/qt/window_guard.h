#pragma once
// One login window per display and registry store: the autostart entry and a click in the menu
// must not give a station two windows that publish over each other. The first program takes the
// guard of its display and store and listens; a later one on the same display and store asks it to
// bring its window to the front and ends, before it reads or publishes anything.
//
// The guard is a lock file (flock: it goes with the process that holds it, so a program that died
// leaves nothing that blocks the next start) and a socket beside it, both in a folder of the
// account's own: $XDG_RUNTIME_DIR, or tools-user-<uid> in $TMPDIR or /tmp when the session has none. A file
// another account made there is never used, so no account can lock another out; each account has
// a guard of its own.

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace app::qt {

class WindowGuard : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        First,    // this program holds the guard: it opens its window
        Answered, // another program holds it and was asked to come to the front: end with 0
        None,     // no guard could be set up (`note` says why): the program opens its window
    };

    // Takes the guard of `display` (the window system's display, as identityOfDisplay() names it)
    // and `store` (the machine hive's file). Makes no use of the toolkit: it runs before the
    // application exists.
    WindowGuard(const std::string& display, const std::string& store);
    ~WindowGuard() override;
    WindowGuard(const WindowGuard&) = delete;
    WindowGuard& operator=(const WindowGuard&) = delete;

    Outcome outcome() const { return outcome_; }
    // Why there is no guard, for the error output; empty otherwise.
    const std::string& note() const { return note_; }

    // The display the program will open its window on, from the environment as the window system
    // was chosen: "x11:<display>" or "wayland:<socket path>"; empty for a platform with no shared
    // display (offscreen), which takes no guard.
    static std::string identityOfDisplay();

    // Once the application exists (First only): `toFront` runs on the user-interface thread for
    // each later start on the same display and store.
    void listen(std::function<void()> toFront);
    // The window has closed: a start from now on opens its own window.
    void release();

private:
    void acceptWaiting();

    Outcome outcome_ = Outcome::None;
    std::string note_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> toFront_;
};

} // namespace app::qt
