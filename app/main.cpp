// tools-user: the login window of the Velmora suite. main() only wires the system's side (the
// executable's folder, the arguments, the termination signal) to the window and its handlers.

#include <QApplication>
#include <QDialog>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "app/frm_main.h"
#include "app/qt/frm_main_window.h"
#include "app/qt/termination_signal.h"
#include "app/qt/window_guard.h"
#include "app/site_check.h"
#include "app/startup_thread.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

// The arguments after the program's name, joined by spaces. Taken before Qt sees them: the
// "/Close" switch is searched for by hand in this text, and no argument is dropped.
std::string joinArguments(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            commandLine += ' ';
        }
        commandLine += argv[i];
    }
    return commandLine;
}

constexpr const char* kUsage =
    "Usage: tools-user [/Close]\n"
    "       tools-user --check | --help | --version\n"
    "Opens the login window of the Velmora suite: the user code and password typed there are checked\n"
    "against the site's user file, and the connected user is published in the machine's registry store.\n"
    "\n"
    "  /Close      end the program after a successful connection (any letter case, anywhere)\n"
    "  --check     follow the station's chain (configuration, data folder, user file, server, user records)\n"
    "              step by step, print what each step found, and exit 0 only when a start-up would\n"
    "              succeed (otherwise with the status below); reads only, needs no display\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version shown in the window's title and exit\n"
    "\n"
    "Exit status: 0 once the window is closed; 1 no display; 2 no configuration folder;\n"
    "3 no data folder; 4 the user file could not be opened. See tools-user(1).\n";

// Whether a Wayland compositor listens where Qt's Wayland plugin would look for it.
bool waylandDisplayReachable() {
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) {
        return false;
    }
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) {
            return false;
        }
        path = runtime + '/' + name;
    }
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Chooses the window system before Qt starts, since Qt aborts the process when the one it tries
// is not there. With an X display the window uses X11, also inside a Wayland session (through
// XWayland), where it can stay above the other windows; with only a Wayland display it runs
// natively. A platform named in QT_QPA_PLATFORM is kept. False, with one line on the error
// output, when there is no display to use.
bool chooseWindowSystem() {
    const QByteArray asked = qgetenv("QT_QPA_PLATFORM");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = waylandDisplayReachable();
    if (asked.isEmpty()) {
        if (x11 || wayland) {
            qputenv("QT_QPA_PLATFORM", x11 ? "xcb" : "wayland");
            return true;
        }
        std::fputs("tools-user: no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) names one (run it in "
                   "a desktop session, or under xvfb-run)\n",
                   stderr);
        return false;
    }
    if (asked.startsWith("xcb") && !x11) {
        std::fputs("tools-user: no display: QT_QPA_PLATFORM asks for X11 and DISPLAY is not set (set DISPLAY, or "
                   "unset QT_QPA_PLATFORM to use a Wayland display)\n",
                   stderr);
        return false;
    }
    if (asked.startsWith("wayland") && !wayland) {
        std::fputs("tools-user: no display: QT_QPA_PLATFORM asks for Wayland and WAYLAND_DISPLAY names no Wayland "
                   "display (run it in a Wayland session, or unset QT_QPA_PLATFORM to use X11 through DISPLAY)\n",
                   stderr);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Before the window system is chosen: the check needs no display.
        if (std::strcmp(argv[i], "--check") == 0) {
            return app::RunSiteCheck(platform::paths::executableFolder(), std::cout);
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tools-user %s\n", Lib_Systeme::VersionApplication().c_str());
            return 0;
        }
    }
    app::ProgramContext context{platform::paths::executableFolder(), joinArguments(argc, argv)};

    if (!chooseWindowSystem()) {
        return 1;
    }
    // One window per display and registry store: a later start brings the first window to the
    // front and ends here, having read and published nothing.
    std::optional<app::qt::WindowGuard> guard;
    if (const std::string display = app::qt::WindowGuard::identityOfDisplay(); !display.empty()) {
        guard.emplace(display, platform::registry::HiveFile(platform::registry::HKEY_LOCAL_MACHINE));
        if (guard->outcome() == app::qt::WindowGuard::Outcome::Answered) {
            return 0;
        }
        if (!guard->note().empty()) {
            std::fprintf(stderr, "tools-user: note: %s: a second window may open on this display\n",
                         guard->note().c_str());
        }
    }

    // SIGTERM from here on closes the window through its close request, or ends a start-up that has
    // not shown it yet.
    app::qt::TerminationSignalWatcher termination;

    // Start-up's reading of the site (the configuration chain, the published user, the user file)
    // runs from here on its own thread, while this one builds the application and the window.
    app::StartupThread site(context);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tools-user"));

    app::qt::FrmMainQtWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    app::Frm_Main frm(window, context);
    window.setHandlers(&frm);

    termination.startWatching();
    QObject::connect(&termination, &app::qt::TerminationSignalWatcher::terminationRequested, &window, [&window] {
        window.closeWithOrigin(app::kCloseFromTaskManager);
        // A message box open at that moment (start-up's, before the main loop runs,
        // or a check's) would keep the program waiting for a person: it goes too.
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->done(QDialog::Rejected);
        }
    });
    QObject::connect(&window, &app::qt::FrmMainQtWindow::windowClosed, &application, &QCoreApplication::quit);
    if (guard) {
        guard->listen([&window] { window.bringToFront(); });
        QObject::connect(&window, &app::qt::FrmMainQtWindow::windowClosed, &*guard, &app::qt::WindowGuard::release);
    }

    // The window is built: it waits for the site, then goes on as a start-up in one thread would.
    // A termination signal meanwhile ends the program at once, having shown and recorded nothing;
    // the reading is left where it stands (a read-only step, or the seed's one transaction).
    if (!termination.waitFor(site.DoneDescriptor())) {
        std::fflush(nullptr);
        std::_Exit(frm.ExitStatus);
    }
    frm.Form_Load(site.Take());
    // A window closed during start-up was never shown: the program ends here, with the status of
    // the failure that the error output named.
    if (window.isClosed()) {
        return frm.ExitStatus;
    }
    QApplication::exec();
    return 0;
}
