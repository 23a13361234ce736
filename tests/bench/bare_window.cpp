// The floor of the login tool's start-up: a bare Qt program that shows a window of the same size
// (316 x 205) with the same controls (a banner, three labels, three text boxes, three buttons),
// centred, above other windows, the first box focused, and nothing else: no configuration, no
// record file, no registry. With TOOLS_USER_REPORT_READY set it prints the same "ready" line as
// tools-user once it is shown and focused.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include "app/qt/ready_report.h"

namespace {

class ReadyWatcher : public QObject {
public:
    ReadyWatcher(QWidget* window, QWidget* first) : window_(window), first_(first) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (report_ && event->type() == QEvent::FocusIn && watched == first_ && window_->isVisible() &&
            window_->isActiveWindow()) {
            report_ = false;
            app::qt::reportReady();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* window_;
    QWidget* first_;
    bool report_ = app::qt::readyReportWanted();
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setFixedSize(316, 205);

    QPixmap banner(320, 60);
    banner.fill(QColor(40, 60, 120));
    auto* picture = new QLabel(&window);
    picture->setGeometry(0, 0, 320, 60);
    picture->setPixmap(banner);
    auto* user = new QLineEdit(&window);
    user->setGeometry(144, 80, 169, 19);
    auto* password = new QLineEdit(&window);
    password->setGeometry(144, 112, 169, 19);
    password->setEchoMode(QLineEdit::Password);
    auto* current = new QLineEdit(&window);
    current->setGeometry(144, 144, 169, 19);
    current->setReadOnly(true);
    (new QLabel(QStringLiteral("Code utilisateur"), &window))->setGeometry(16, 83, 72, 13);
    (new QLabel(QStringLiteral("Mot de passe"), &window))->setGeometry(16, 115, 64, 13);
    (new QLabel(QStringLiteral("Utilisateur en cours"), &window))->setGeometry(16, 148, 90, 13);
    (new QPushButton(QStringLiteral("Fermer"), &window))->setGeometry(68, 176, 77, 25);
    (new QPushButton(QStringLiteral("D\u00e9connecter"), &window))->setGeometry(152, 176, 77, 25);
    (new QPushButton(QStringLiteral("Connecter"), &window))->setGeometry(236, 176, 77, 25);

    ReadyWatcher watcher(&window, user);
    user->installEventFilter(&watcher);
    user->setFocus();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    window.raise();
    window.activateWindow();
    return QApplication::exec();
}
