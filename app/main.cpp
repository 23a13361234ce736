// tools-user: the login window of the Velmora suite. main() only wires the system's side (the
// executable's folder, the arguments, the termination signal) to the window and its handlers.

#include <QApplication>
#include <QDialog>

#include <cstdio>
#include <string>

#include "app/frm_main.h"
#include "app/qt/frm_main_window.h"
#include "app/qt/termination_signal.h"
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

} // namespace

int main(int argc, char** argv) {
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
    QObject::connect(&termination, &app::qt::TerminationSignalWatcher::terminationRequested, &window,
                     [&window] {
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
    // A window closed during start-up was never shown: the program ends here.
    if (window.isClosed()) {
        return 0;
    }
    QApplication::exec();
    return 0;
}
