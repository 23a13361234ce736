#include "app/qt/frm_main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>

#include <utility>
#include <vector>

#include "app/qt/artwork.h"
#include "app/qt/ready_report.h"

namespace app::qt {

namespace {

// Positions and sizes as laid out in twips; 15 twips make one logical pixel.
constexpr int kTwipsPerPixel = 15;

struct Place {
    int left, top, width, height;
};

QRect pixels(Place twips) {
    return {twips.left / kTwipsPerPixel, twips.top / kTwipsPerPixel, twips.width / kTwipsPerPixel,
            twips.height / kTwipsPerPixel};
}

constexpr int kClientWidth = 4740;
constexpr int kClientHeight = 3075;
constexpr Place kTextUser{2160, 1200, 2535, 285};
constexpr Place kTextPassWord{2160, 1680, 2535, 285};
constexpr Place kCommandConnecter{3540, 2640, 1155, 375};
constexpr Place kCommandDeconnecter{2280, 2640, 1155, 375};
constexpr Place kCommandFermer{1020, 2640, 1155, 375};
constexpr Place kLabel1_1{240, 1245, 1080, 195};
constexpr Place kLabel1_2{240, 1725, 960, 195};
constexpr Place kPictureMain{0, 0, 4800, 900};
constexpr Place kLabel1_0{240, 2220, 1350, 195};
constexpr Place kTexteCurrentUser{2160, 2160, 2535, 285};
constexpr Place kImageUser{3960, 60, 720, 720}; // inside PictureMain

const QColor kGrey(192, 192, 192);
const QColor kWhite(255, 255, 255);

QMessageBox::Icon iconFor(uint32_t style) {
    switch (style & kMbIconMask) {
    case kMbIconHand:
        return QMessageBox::Critical;
    case kMbIconQuestion:
        return QMessageBox::Question;
    case kMbIconExclamation:
        return QMessageBox::Warning;
    case kMbIconAsterisk:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

// The password box shows every character as "*", whatever the platform style would draw.
class PasswordStarStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) {
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The control's name, for the program and its tests. A screen reader hears the visible texts
// instead: a button's caption, a label's text, and for a text box the label beside it.
void name(QWidget* control, const char* objectName) {
    control->setObjectName(QString::fromLatin1(objectName));
}

QLineEdit* makeTextBox(QWidget* parent, const char* objectName, const QString& label, Place place,
                       const QColor& background) {
    auto* box = new QLineEdit(parent);
    name(box, objectName);
    box->setAccessibleName(label);
    box->setGeometry(pixels(place));
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, background);
    box->setPalette(palette);
    return box;
}

QPushButton* makeButton(QWidget* parent, const char* objectName, const QString& caption, Place place) {
    auto* button = new QPushButton(caption, parent);
    name(button, objectName);
    button->setGeometry(pixels(place));
    // A plain window has no default button: Enter in a text box must not press one.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QLabel* makeLabel(QWidget* parent, const char* objectName, const QString& caption, Place place) {
    auto* label = new QLabel(caption, parent);
    name(label, objectName);
    label->setGeometry(pixels(place));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// The layout was drawn for Windows' default dialog font, 8 points of a narrow face. The
// toolkit's default face is kept, at that size, made narrower and then smaller only as far as
// every caption needs to fit its fixed label or button.
QFont fittingFont(const QFont& base, const std::vector<std::pair<QString, int>>& captions) {
    const auto fits = [&](const QFont& font) {
        const QFontMetrics metrics(font);
        for (const auto& [caption, width] : captions) {
            if (metrics.horizontalAdvance(caption) > width) {
                return false;
            }
        }
        return true;
    };
    QFont font = base;
    for (double points = 8.0; points >= 6.5; points -= 0.5) {
        font.setPointSizeF(points);
        for (int stretch : {QFont::Unstretched, QFont::SemiCondensed, QFont::Condensed}) {
            font.setStretch(stretch);
            if (fits(font)) {
                return font;
            }
        }
    }
    return font;
}

} // namespace

FrmMainQtWindow::FrmMainQtWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("Frm_Main"));
    setWindowTitle(QStringLiteral("Tools User"));
    setFixedSize(kClientWidth / kTwipsPerPixel, kClientHeight / kTwipsPerPixel);

    QIcon icon;
    for (const char* fileName : {"icon-16.png", "icon-32.png", "icon-48.png", "icon-96.png", "icon-128.png"}) {
        icon.addPixmap(Artwork(fileName));
    }
    setWindowIcon(icon);

    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kGrey);
    palette.setColor(QPalette::Button, kGrey);
    setPalette(palette);
    setAutoFillBackground(true);

    // A push button draws its caption inside a bevel of a few pixels on each side.
    constexpr int kButtonMargin = 8;
    setFont(
        fittingFont(font(), {{QStringLiteral("Code utilisateur"), pixels(kLabel1_1).width()},
                             {QStringLiteral("Mot de passe"), pixels(kLabel1_2).width()},
                             {QStringLiteral("Utilisateur en cours"), pixels(kLabel1_0).width()},
                             {QStringLiteral("Connecter"), pixels(kCommandConnecter).width() - kButtonMargin},
                             {QStringLiteral("D\u00e9connecter"), pixels(kCommandDeconnecter).width() - kButtonMargin},
                             {QStringLiteral("Fermer"), pixels(kCommandFermer).width() - kButtonMargin}}));

    // Created in tab order, so the focus chain is right from the start.
    textUser_ = makeTextBox(this, "TextUser", QStringLiteral("Code utilisateur"), kTextUser, kWhite);
    textPassWord_ = makeTextBox(this, "TextPassWord", QStringLiteral("Mot de passe"), kTextPassWord, kWhite);
    textPassWord_->setEchoMode(QLineEdit::Password);
    auto* starStyle = new PasswordStarStyle;
    starStyle->setParent(textPassWord_);
    textPassWord_->setStyle(starStyle);
    commandConnecter_ = makeButton(this, "CommandConnecter", QStringLiteral("Connecter"), kCommandConnecter);
    commandDeconnecter_ =
        makeButton(this, "CommandDeconnecter", QStringLiteral("D\u00e9connecter"), kCommandDeconnecter);
    commandFermer_ = makeButton(this, "CommandFermer", QStringLiteral("Fermer"), kCommandFermer);
    makeLabel(this, "Label1_1", QStringLiteral("Code utilisateur"), kLabel1_1);
    makeLabel(this, "Label1_2", QStringLiteral("Mot de passe"), kLabel1_2);

    auto* pictureMain = new QLabel(this);
    name(pictureMain, "PictureMain");
    pictureMain->setGeometry(pixels(kPictureMain));
    pictureMain->setPixmap(Artwork("picture-main.png"));
    pictureMain->setFocusPolicy(Qt::NoFocus);
    auto* imageUser = new QLabel(pictureMain);
    name(imageUser, "ImageUser");
    imageUser->setGeometry(pixels(kImageUser));
    imageUser->setPixmap(Artwork("image-user.png"));
    imageUser->setFocusPolicy(Qt::NoFocus);

    makeLabel(this, "Label1_0", QStringLiteral("Utilisateur en cours"), kLabel1_0);
    texteCurrentUser_ =
        makeTextBox(this, "TexteCurrentUser", QStringLiteral("Utilisateur en cours"), kTexteCurrentUser, kGrey);
    texteCurrentUser_->setReadOnly(true);

    setTabOrder(textUser_, textPassWord_);
    setTabOrder(textPassWord_, commandConnecter_);
    setTabOrder(commandConnecter_, commandDeconnecter_);
    setTabOrder(commandDeconnecter_, commandFermer_);
    setTabOrder(commandFermer_, texteCurrentUser_);

    for (QWidget* control : watchedControls()) {
        control->installEventFilter(this);
    }
    reportReady_ = readyReportWanted();

    connect(commandConnecter_, &QPushButton::clicked, this, [this] {
        if (handlers_ != nullptr) {
            handlers_->CommandConnecter_Click();
        }
    });
    connect(commandDeconnecter_, &QPushButton::clicked, this, [this] {
        if (handlers_ != nullptr) {
            handlers_->CommandDeconnecter_Click();
        }
    });
    connect(commandFermer_, &QPushButton::clicked, this, [this] {
        if (handlers_ != nullptr) {
            handlers_->CommandFermer_Click();
        }
    });

#ifndef QT_NO_SESSIONMANAGER
    // The desktop session is ending: the window closes with that origin.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { closeWithOrigin(app::kCloseFromSessionEnd); });
    }
#endif
}

FrmMainQtWindow::~FrmMainQtWindow() {
    // No handler runs while the controls are being destroyed.
    handlers_ = nullptr;
    for (QWidget* control : watchedControls()) {
        control->removeEventFilter(this);
    }
}

std::array<QWidget*, 5> FrmMainQtWindow::watchedControls() const {
    // The text boxes for their focus-lost checks, the buttons for Enter.
    return {textUser_, textPassWord_, commandConnecter_, commandDeconnecter_, commandFermer_};
}

QWidget* FrmMainQtWindow::widget(Control control) const {
    switch (control) {
    case Control::TextUser:
        return textUser_;
    case Control::TextPassWord:
        return textPassWord_;
    case Control::TexteCurrentUser:
        return texteCurrentUser_;
    case Control::CommandConnecter:
        return commandConnecter_;
    case Control::CommandDeconnecter:
        return commandDeconnecter_;
    case Control::CommandFermer:
        return commandFermer_;
    }
    return nullptr;
}

std::string FrmMainQtWindow::Caption() const {
    return windowTitle().toStdString();
}

void FrmMainQtWindow::SetCaption(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
}

std::string FrmMainQtWindow::Text(Control control) const {
    QWidget* target = widget(control);
    if (auto* box = qobject_cast<QLineEdit*>(target)) {
        return box->text().toStdString();
    }
    if (auto* button = qobject_cast<QPushButton*>(target)) {
        return button->text().toStdString();
    }
    return {};
}

void FrmMainQtWindow::SetText(Control control, const std::string& text) {
    QWidget* target = widget(control);
    if (auto* box = qobject_cast<QLineEdit*>(target)) {
        box->setText(QString::fromStdString(text));
        if (box == texteCurrentUser_) {
            // Shown from its first character: the login code comes first, and a long name would
            // otherwise push it out of sight.
            box->setCursorPosition(0);
        }
    } else if (auto* button = qobject_cast<QPushButton*>(target)) {
        button->setText(QString::fromStdString(text));
    }
}

bool FrmMainQtWindow::Enabled(Control control) const {
    return widget(control)->isEnabled();
}

void FrmMainQtWindow::SetEnabled(Control control, bool enabled) {
    widget(control)->setEnabled(enabled);
}

void FrmMainQtWindow::SetFocus(Control control) {
    // A disabled or hidden control refuses the focus, as the window system would.
    widget(control)->setFocus(Qt::OtherFocusReason);
}

void FrmMainQtWindow::MsgBox(const std::string& text, uint32_t style, const std::string& title) {
    const ShownMessage message{iconFor(style), QString::fromStdString(title), QString::fromStdString(text),
                               QMessageBox::Ok};
    if (messageSeam_) {
        messageSeam_(message);
        return;
    }
    // A hidden window (start-up) cannot carry the box: it then stands alone, centred on the screen.
    QMessageBox box(message.icon, message.title, message.text, message.buttons, isVisible() ? this : nullptr);
    box.setWindowModality(Qt::ApplicationModal);
    if ((style & kMbSetForeground) != 0) {
        // Above this topmost window and every other one, with the keyboard.
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        QTimer::singleShot(0, &box, [&box] {
            box.raise();
            box.activateWindow();
        });
    }
    box.exec();
    // The box held the keyboard; the window takes it back, so that the control the handler gives
    // the focus to next receives the keys. A window manager may do this on its own; a bare X
    // session has none, and the keyboard would belong to no window.
    if (isVisible() && !closed_) {
        activateWindow();
    }
}

void FrmMainQtWindow::SetTopmost() {
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Changing the flags of a shown window hides it.
    if (visible) {
        show();
    }
}

void FrmMainQtWindow::Show() {
    // A window closed during start-up is never shown.
    if (closed_) {
        return;
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void FrmMainQtWindow::Close() {
    if (closed_) {
        return;
    }
    if (inCloseRequest_) {
        // Asked from inside the close request (the close box): that close is already under way and
        // goes ahead once; this one only raises the program's own request, which records nothing.
        int16_t cancel = 0;
        if (handlers_ != nullptr) {
            handlers_->Form_QueryUnload(cancel, app::kCloseFromCode);
        }
        return;
    }
    closeWithOrigin(app::kCloseFromCode);
}

void FrmMainQtWindow::closeWithOrigin(int16_t unloadMode) {
    if (closed_ || inCloseRequest_) {
        return;
    }
    pendingOrigin_ = unloadMode;
    close();
    pendingOrigin_.reset();
}

void FrmMainQtWindow::bringToFront() {
    if (closed_ || !isVisible()) {
        return;
    }
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    raise();
    activateWindow();
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this) {
        modal->raise();
        modal->activateWindow();
    }
}

void FrmMainQtWindow::closeEvent(QCloseEvent* event) {
    if (closed_ || inCloseRequest_) {
        event->accept();
        return;
    }
    // Every close this program asks for names its origin; a close nobody here asked for comes
    // from the window manager: the close box, the system menu, its close shortcut.
    const int16_t unloadMode = pendingOrigin_.value_or(app::kCloseFromControlMenu);
    int16_t cancel = 0;
    inCloseRequest_ = true;
    if (handlers_ != nullptr) {
        handlers_->Form_QueryUnload(cancel, unloadMode);
        if (cancel == 0) {
            handlers_->Form_Unload(cancel);
        }
    }
    inCloseRequest_ = false;
    if (cancel != 0) {
        event->ignore();
        return;
    }
    closed_ = true;
    event->accept();
    emit windowClosed();
}

bool FrmMainQtWindow::eventFilter(QObject* watched, QEvent* event) {
    if (reportReady_ && event->type() == QEvent::FocusIn && watched == textUser_ && isVisible() && isActiveWindow()) {
        reportReady_ = false;
        reportReady();
    }
    if (event->type() == QEvent::KeyPress &&
        (watched == commandConnecter_ || watched == commandDeconnecter_ || watched == commandFermer_)) {
        // A focused push button is pressed by Enter as by Space (Return, or Enter on the keypad).
        // There is no default button: in a text box these keys press nothing.
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
            auto* button = static_cast<QPushButton*>(watched);
            if (button->isEnabled() && !key->isAutoRepeat()) {
                button->click();
            }
            return true;
        }
    }
    if (event->type() == QEvent::FocusOut && (watched == textUser_ || watched == textPassWord_)) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // The whole window losing the focus (to a message box, a popup or another program) is not
        // the box losing it to another control: handling it would loop on message boxes.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            // Run now, inside the focus change: the toolkit has already made the new control the
            // focus widget, and no key or click waiting behind this change is handled before the
            // check ends (a click on a button that the check disables then lands on a disabled
            // button). The check's message box runs its own loop, in which the window is blocked.
            // The box takes its own focus-out first, so that a check that gives the focus back to
            // it leaves it focused with its cursor.
            static_cast<QObject*>(watched)->event(event);
            runLostFocus(watched);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FrmMainQtWindow::runLostFocus(QObject* box) {
    if (closed_ || handlers_ == nullptr) {
        return;
    }
    if (box == textUser_) {
        handlers_->TextUser_LostFocus();
    } else if (box == textPassWord_) {
        handlers_->TextPassWord_LostFocus();
    }
}

} // namespace app::qt
