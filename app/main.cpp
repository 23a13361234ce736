// tools-user: the login window of the Velmora suite. main() only wires the system's side (the
// executable's folder, the arguments, the termination signal) to the window and its handlers.

#include <QApplication>
#include <QDialog>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/frm_main.h"
#include "app/qt/frm_main_window.h"
#include "app/qt/termination_signal.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/paths.h"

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
    "Opens the login window of the Velmora suite: the user code and password typed there are checked\n"
    "against the site's user file, and the connected user is published in the machine's registry store.\n"
    "\n"
    "  /Close      end the program after a successful connection (any letter case, anywhere)\n"
    "  --help      print this help and exit\n"
    "  --version   print the version shown in the window's title and exit\n"
    "\n"
    "Exit status: 0 once the window is closed; 1 no display; 2 no configuration folder;\n"
    "3 no data folder; 4 the user file could not be opened. See tools-user(1).\n";

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tools-user %s\n", Lib_Systeme::VersionApplication().c_str());
            return 0;
        }
    }
    app::ProgramContext context{platform::paths::executableFolder(), joinArguments(argc, argv)};

    // Without a display Qt's X11 plugin aborts the process: say why in one line and end instead.
    const QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
    if ((platformName.isEmpty() || platformName.startsWith("xcb")) && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fputs("tools-user: no display: DISPLAY is not set (run it in a desktop session, or under xvfb-run)\n",
                   stderr);
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tools-user"));

    app::qt::FrmMainQtWindow window;
    QApplication::setWindowIcon(window.windowIcon());
    app::Frm_Main frm(window, context);
    window.setHandlers(&frm);

    app::qt::TerminationSignalWatcher termination;
    QObject::connect(&termination, &app::qt::TerminationSignalWatcher::terminationRequested, &window, [&window] {
        window.closeWithOrigin(app::kCloseFromTaskManager);
        // A message box open at that moment (start-up's, before the main loop runs,
        // or a check's) would keep the program waiting for a person: it goes too.
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->done(QDialog::Rejected);
        }
    });
    QObject::connect(&window, &app::qt::FrmMainQtWindow::windowClosed, &application, &QCoreApplication::quit);

    frm.Form_Initialize();
    frm.Form_Load();
    // A window closed during start-up was never shown: the program ends here, with the status of
    // the failure that the error output named.
    if (window.isClosed()) {
        return frm.ExitStatus;
    }
    QApplication::exec();
    return 0;
}
