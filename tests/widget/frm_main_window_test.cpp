// The login window driven offscreen, as a person would drive it: real key presses and clicks on
// the real window, with the real handlers over a temporary site (configuration files, an empty
// user file in which start-up seeds the default administrator LB / JX, a registry folder of its
// own). Message boxes go through the window's seam, which records them and answers OK, except in
// the one test that lets a real box appear.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/qt/frm_main_window.h"
#include "app/qt/termination_signal.h"
#include "app/startup_thread.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/paths.h"
#include "session/session.h"
#include "tests/support/site.h"

namespace {

using app::qt::FrmMainQtWindow;
using app::qt::ShownMessage;

// The fixed start of the window caption once start-up has set it. The tests compare only this
// prefix and never the rest of the caption.
constexpr const char* kVersionedCaptionPrefix = "Zodov Uvodizovora - ";

// Which links of the configuration chain the site has.
enum class Site { Complete, NoSettings, NoDataFolder, NoUserFile };

// Each test gets a fresh temporary root holding its own registry folder. The window and its
// Frm_Main are made either by start() or by the test itself, and every message the seam records
// collects in messages_ for the test to inspect.
class LoginWindow : public ::testing::Test {
protected:
    // A fatal assertion here stops SetUp, and gtest then skips the test body. The variable is set
    // before any start-up runs, so the registry folder it names is this test's own.
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("registry")));
        qputenv("VELMORA_REGISTRY_DIR", root_.filePath(QStringLiteral("registry")).toUtf8());
    }

    // The window is destroyed while its Frm_Main still exists, so anything the window does while
    // it is torn down still finds the handlers it was given. The variable is cleared last so it
    // does not carry over into the next test.
    void TearDown() override {
        window_.reset();
        frm_.reset();
        qunsetenv("VELMORA_REGISTRY_DIR");
    }

    // Lays out the site: Settings/VM3_Config.ini beside the "executable", the global
    // configuration folder and its VM3_Systeme.ini, the data folder and its empty user file.
    void makeSite(Site site) {
        // The temporary root stands as the program folder, with config and data below it. Each
        // Site value clears one flag; Site::NoDataFolder, for example, gives dataKey false and
        // leaves the other two true.
        const std::filesystem::path root = root_.path().toStdString();
        // MakeSite is expected to return an empty string; any other text it returns is printed by
        // the failed assertion.
        ASSERT_EQ(test_support::MakeSite({.program = root,
                                          .config = root / "config",
                                          .data = root / "data",
                                          .configIni = site != Site::NoSettings,
                                          .dataKey = site != Site::NoDataFolder,
                                          .userFile = site != Site::NoUserFile}),
                  "");
    }

    // Runs start-up as the program does: the site read on start-up's thread while a fresh window
    // and its handlers are made, then the window's steps. `watch` sees the window before its steps.
    void start(Site site = Site::Complete, const std::string& commandLine = {},
               const std::function<void(FrmMainQtWindow&)>& watch = {}) {
        makeSite(site);
        // The same context, holding the root as the program folder plus the command line, goes
        // both to start-up's reading and to Frm_Main.
        const app::ProgramContext context{platform::paths::fromNative(root_.path().toStdString()), commandLine};
        // Made before the window, so the reading of the site overlaps the window's construction.
        // Its result is collected only by Take() in Form_Load.
        app::StartupThread reading(context);
        window_ = std::make_unique<FrmMainQtWindow>();
        // The hook runs before the seam and the handlers are set, so FailedStartUp can install its
        // filter before any step could show the window.
        if (watch) {
            watch(*window_);
        }
        // Set before Form_Load, so every message start-up raises lands in messages_ instead of in
        // a real box.
        window_->setMessageSeam([this](const ShownMessage& message) { messages_.push_back(message); });
        frm_ = std::make_unique<app::Frm_Main>(*window_, context);
        window_->setHandlers(frm_.get());
        // Hands Form_Load what the start-up thread read; from here on, the window's steps run.
        frm_->Form_Load(reading.Take());
    }

    // Start-up, then wait until the window is active: only then does the keyboard focus arrive.
    void startActive(const std::string& commandLine = {}) {
        start(Site::Complete, commandLine);
        // A failed start-up leaves the window hidden, and the recorded messages are printed to
        // explain why.
        ASSERT_TRUE(window_->isVisible()) << messagesText();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        // press() sends keys to the focus widget, so every keyboard test first needs the code box
        // to hold the focus.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == textUser(); }));
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning
    // void. A missing control records a failure and returns nullptr.
    template <typename T> T* control(const char* name) const {
        T* found = window_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLineEdit* textUser() const { return control<QLineEdit>("TextUser"); }
    QLineEdit* textPassWord() const { return control<QLineEdit>("TextPassWord"); }
    QPushButton* connecter() const { return control<QPushButton>("CommandConnecter"); }

    // Sends the text straight to `target`, whoever holds the focus. press() instead goes to the
    // current focus widget, so it follows focus changes made by earlier keys.
    void type(QWidget* target, const QString& text) { QTest::keyClicks(target, text); }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }

    // Joins the recorded messages into lines of the form "[title] text", used as extra output on
    // failed assertions.
    std::string messagesText() const {
        std::string all;
        for (const auto& message : messages_) {
            all.append("[")
                .append(message.title.toStdString())
                .append("] ")
                .append(message.text.toStdString())
                .append("\n");
        }
        return all;
    }

    // Reads the named value through session::ReadValue; this is how the tests see what the window
    // published.
    static std::string published(const char* valueName) { return session::ReadValue(valueName); }

    // Declared first, so it is destroyed last, after the window and handlers that may still use
    // files under it.
    QTemporaryDir root_;
    // Every message the seam received, in the order they were shown.
    std::vector<ShownMessage> messages_;
    std::unique_ptr<app::Frm_Main> frm_;
    std::unique_ptr<FrmMainQtWindow> window_;
};

TEST_F(LoginWindow, CreatesEveryControlAtItsPlaceWithItsCaption) {
    // Built alone, with no Frm_Main and no start-up, so only what the constructor lays out is
    // checked.
    window_ = std::make_unique<FrmMainQtWindow>();

    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Tools User"));
    // Size, minimum and maximum are all equal, so the window cannot be resized.
    EXPECT_EQ(window_->size(), QSize(316, 205));
    EXPECT_EQ(window_->minimumSize(), QSize(316, 205));
    EXPECT_EQ(window_->maximumSize(), QSize(316, 205));
    EXPECT_EQ(window_->palette().color(QPalette::Window), QColor(192, 192, 192));
    EXPECT_TRUE(window_->autoFillBackground());

    struct Expected {
        const char* name;
        const char* parent;
        QRect geometry;
        QString caption; // a label's or button's caption; for a box, the label beside it
    };
    // Geometry is relative to the parent. ImageUser sits inside PictureMain, so its rectangle is
    // in the banner's coordinates.
    const Expected expected[] = {
        {"TextUser", "Frm_Main", {144, 80, 169, 19}, QStringLiteral("Code utilisateur")},
        {"TextPassWord", "Frm_Main", {144, 112, 169, 19}, QStringLiteral("Mot de passe")},
        {"CommandConnecter", "Frm_Main", {236, 176, 77, 25}, QStringLiteral("Connecter")},
        {"CommandDeconnecter", "Frm_Main", {152, 176, 77, 25}, QStringLiteral("D\u00e9connecter")},
        {"CommandFermer", "Frm_Main", {68, 176, 77, 25}, QStringLiteral("Fermer")},
        {"Label1_1", "Frm_Main", {16, 83, 72, 13}, QStringLiteral("Code utilisateur")},
        {"Label1_2", "Frm_Main", {16, 115, 64, 13}, QStringLiteral("Mot de passe")},
        {"PictureMain", "Frm_Main", {0, 0, 320, 60}, {}},
        {"Label1_0", "Frm_Main", {16, 148, 90, 13}, QStringLiteral("Utilisateur en cours")},
        {"TexteCurrentUser", "Frm_Main", {144, 144, 169, 19}, QStringLiteral("Utilisateur en cours")},
        {"ImageUser", "PictureMain", {264, 4, 48, 48}, {}},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.name);
        // Looked up by object name; the order of the rows does not matter.
        QWidget* widget = window_->findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(widget, nullptr);
        // Both the parent and the geometry must match.
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(widget->geometry(), row.geometry);
        // What a screen reader says of it: the visible caption, or the box's label.
        if (!row.caption.isEmpty()) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(accessible, nullptr);
            EXPECT_EQ(accessible->text(QAccessible::Name), row.caption);
        }
        // The cast picks the checks by widget type. The pictures are labels, so they fall to the
        // last branch, and their text must equal the empty caption.
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), row.caption);
            // No button is a default or auto-default one, which is why Enter in a text box presses
            // nothing.
            EXPECT_FALSE(button->autoDefault());
            EXPECT_FALSE(button->isDefault());
            EXPECT_TRUE(button->isEnabled());
            EXPECT_EQ(button->palette().color(QPalette::Button), QColor(192, 192, 192));
        } else if (auto* box = qobject_cast<QLineEdit*>(widget)) {
            EXPECT_TRUE(box->text().isEmpty());
            // TexteCurrentUser is a line edit too, so it takes tab focus and appears in the Tab
            // order.
            EXPECT_NE(box->focusPolicy() & Qt::TabFocus, 0);
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), row.caption);
            // Labels take no focus, so Tab and clicks never stop on them.
            EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
        }
    }

    // The text boxes: white, except the connected user's, which is grey and read-only.
    EXPECT_EQ(textUser()->palette().color(QPalette::Base), QColor(255, 255, 255));
    EXPECT_EQ(textPassWord()->palette().color(QPalette::Base), QColor(255, 255, 255));
    auto* current = control<QLineEdit>("TexteCurrentUser");
    // The read-only box uses the same grey as the window background.
    EXPECT_EQ(current->palette().color(QPalette::Base), QColor(192, 192, 192));
    EXPECT_TRUE(current->isReadOnly());
    EXPECT_FALSE(textUser()->isReadOnly());

    // The artwork, pixel for pixel the pictures of resources/ as the toolkit reads them: the banner
    // (4 pixels wider than the window, which cuts it), the user picture, and the icon's five sizes.
    const QString resources = QStringLiteral(TOOLS_USER_FIXTURES "/../../resources/");
    // Loads a picture from the resources folder, found from the fixtures path given at build time.
    const auto drawn = [&](const char* fileName) { return QPixmap(resources + QLatin1String(fileName)).toImage(); };
    // The label keeps the full 320-pixel banner even though the window is only 316 wide.
    EXPECT_EQ(control<QLabel>("PictureMain")->pixmap().size(), QSize(320, 60));
    EXPECT_EQ(control<QLabel>("PictureMain")->pixmap().toImage(), drawn("picture-main.png"));
    EXPECT_EQ(control<QLabel>("ImageUser")->pixmap().size(), QSize(48, 48));
    EXPECT_EQ(control<QLabel>("ImageUser")->pixmap().toImage(), drawn("image-user.png"));
    const QIcon icon = window_->windowIcon();
    // Exactly five sizes; the loop then checks that each expected size is present and drawn from
    // its own file.
    EXPECT_EQ(icon.availableSizes().size(), 5);
    for (int size : {16, 32, 48, 96, 128}) {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        // The file name is built from the size, so 32 gives "icon-32.png".
        EXPECT_EQ(icon.pixmap(size).toImage(), drawn(("icon-" + std::to_string(size) + ".png").c_str())) << size;
    }
}

TEST_F(LoginWindow, StartUpShowsTheWindowCentredOnTopWithTheFocusInTheCodeBox) {
    startActive();

    EXPECT_TRUE(messages_.empty()) << messagesText();
    // Start-up replaces the bare "Tools User" caption with the versioned one.
    EXPECT_TRUE(window_->windowTitle().startsWith(QString::fromLatin1(kVersionedCaptionPrefix)));
    EXPECT_TRUE(window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Connecter stays disabled until a code and a password have both passed their checks.
    EXPECT_FALSE(connecter()->isEnabled());
    // With no published user, the box shows only the separator between the empty code and the
    // empty name; after Déconnecter it is empty instead.
    EXPECT_EQ(control<QLineEdit>("TexteCurrentUser")->text(), QStringLiteral(" - "));
    // Manhattan length is |x| + |y|, so an offset of (3, -4) counts as 7, which is within the
    // tolerance.
    const QPoint offset = window_->frameGeometry().center() - window_->screen()->availableGeometry().center();
    // Within the width of a window frame, which the platform adds once the window is shown.
    EXPECT_LE(offset.manhattanLength(), 10) << offset.x() << "," << offset.y();
}

TEST_F(LoginWindow, TabSkipsTheDisabledButtonAndNeverStopsOnALabelOrThePicture) {
    startActive();
    // The order below holds only while Connecter is disabled; an enabled Connecter would come
    // first after TextPassWord.
    ASSERT_FALSE(connecter()->isEnabled());

    // Starting from TextUser, Tab passes the disabled Connecter and wraps round after
    // TexteCurrentUser.
    const char* forward[] = {"TextPassWord", "CommandDeconnecter", "CommandFermer", "TexteCurrentUser", "TextUser"};
    for (const char* name : forward) {
        press(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(name));
    }
    const char* backward[] = {"TexteCurrentUser", "CommandFermer", "CommandDeconnecter", "TextPassWord", "TextUser"};
    for (const char* name : backward) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(name));
    }
    // Empty boxes left behind raise no message.
    EXPECT_TRUE(messages_.empty()) << messagesText();
}

TEST_F(LoginWindow, PasswordBoxShowsOneStarPerCharacter) {
    startActive();
    // Leaving the empty code box raises no message, so the focus moves on.
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), textPassWord());

    type(textPassWord(), QStringLiteral("Jx 9!"));

    EXPECT_EQ(textPassWord()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(textPassWord()->text(), QStringLiteral("Jx 9!"));
    // Five characters, the space and the '!' included, give five stars, while text() keeps the
    // real characters.
    EXPECT_EQ(textPassWord()->displayText(), QStringLiteral("*****"));
}

// How the focus leaves the code box; each way runs the code check once.
enum class Leave { Tab, Backtab, ClickOnPasswordBox, FocusFromCode };

// Gives the readable names used in the parameterised test names and in failure output.
const char* nameOf(Leave leave) {
    switch (leave) {
    case Leave::Tab:
        return "Tab";
    case Leave::Backtab:
        return "Backtab";
    case Leave::ClickOnPasswordBox:
        return "ClickOnPasswordBox";
    case Leave::FocusFromCode:
        return "FocusFromCode";
    }
    return "?";
}
// gtest finds this overload by argument-dependent lookup and uses it to print the parameter.
void PrintTo(Leave leave, std::ostream* out) {
    *out << nameOf(leave);
}

class LeavingTheCodeBox : public LoginWindow, public ::testing::WithParamInterface<Leave> {};

TEST_P(LeavingTheCodeBox, ChecksTheCodeOnce) {
    startActive();
    // Only the default administrator exists in the seeded user file, so "ZZ" is an unknown code.
    type(textUser(), QStringLiteral("ZZ"));

    switch (GetParam()) {
    case Leave::Tab:
        press(Qt::Key_Tab);
        break;
    case Leave::Backtab:
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        break;
    case Leave::ClickOnPasswordBox:
        QTest::mouseClick(textPassWord(), Qt::LeftButton, Qt::NoModifier, textPassWord()->rect().center());
        break;
    case Leave::FocusFromCode:
        // A focus change made from code must run the check just as a key press or a click does.
        window_->SetFocus(app::Control::TextPassWord);
        break;
    }

    // Exactly one message, even though leaving the code box also moved the focus to the password
    // box.
    ASSERT_EQ(messages_.size(), 1u) << messagesText();
    EXPECT_EQ(messages_[0].icon, QMessageBox::Critical);
    EXPECT_EQ(messages_[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(messages_[0].text, QStringLiteral("Code Utilisateur inconnu."));
    EXPECT_EQ(messages_[0].title, window_->windowTitle());
    EXPECT_TRUE(messages_[0].title.startsWith(QString::fromLatin1(kVersionedCaptionPrefix)));
    // The check put the focus back in the code box; the password check it raised did nothing.
    EXPECT_EQ(QApplication::focusWidget(), textUser());
    // The unknown code leaves IndexUser at -1, whereas LB sets it to 0 in the next test.
    EXPECT_EQ(frm_->IndexUser, -1);
}

// The generator names each case after its way out, for example
// "EachWay/LeavingTheCodeBox.ChecksTheCodeOnce/Tab".
INSTANTIATE_TEST_SUITE_P(EachWay, LeavingTheCodeBox,
                         ::testing::Values(Leave::Tab, Leave::Backtab, Leave::ClickOnPasswordBox, Leave::FocusFromCode),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_F(LoginWindow, TheRightCodeAndPasswordEnableAndFocusConnecter) {
    startActive();
    type(textUser(), QStringLiteral("LB"));
    press(Qt::Key_Tab);
    // LB is found at index 0 of the user file.
    EXPECT_EQ(frm_->IndexUser, 0);
    ASSERT_EQ(QApplication::focusWidget(), textPassWord());

    // The lower-case "jx" is rejected, so the password comparison tells case apart here.
    type(textPassWord(), QStringLiteral("jx"));
    press(Qt::Key_Tab);
    ASSERT_EQ(messages_.size(), 1u) << messagesText();
    EXPECT_EQ(messages_[0].text, QStringLiteral("Mot de passe incorrect."));
    EXPECT_EQ(QApplication::focusWidget(), textPassWord());
    EXPECT_FALSE(connecter()->isEnabled());

    // Cleared first, because typing appends to what is already in the box.
    textPassWord()->clear();
    type(textPassWord(), QStringLiteral("JX"));
    press(Qt::Key_Tab);
    // Still only the one earlier message: the right password adds none.
    EXPECT_EQ(messages_.size(), 1u) << messagesText();
    EXPECT_TRUE(connecter()->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), connecter());
}

TEST_F(LoginWindow, DeactivatingTheWindowRunsNoCheck) {
    startActive();
    type(textUser(), QStringLiteral("ZZ"));

    // Another window takes the activation, then gives it back.
    QWidget other;
    other.setGeometry(10, 10, 100, 50);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // Losing the activation is not leaving the box: no check runs.
    EXPECT_TRUE(messages_.empty()) << messagesText();

    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    EXPECT_TRUE(messages_.empty()) << messagesText();
    // The activation coming back puts the focus in the code box again, still without a check.
    EXPECT_EQ(QApplication::focusWidget(), textUser());

    // Leaving the box for another control of the window still checks it.
    press(Qt::Key_Tab);
    EXPECT_EQ(messages_.size(), 1u) << messagesText();
}

TEST_F(LoginWindow, ARealMessageBoxIsModalCriticalOnTopAndShownOnce) {
    startActive();
    // With no seam set, a real QMessageBox is shown.
    window_->setMessageSeam(nullptr);
    type(textUser(), QStringLiteral("ZZ"));

    // Answers each box that appears, as a person would, and remembers what it showed.
    std::vector<ShownMessage> shown;
    bool onTop = false;
    bool applicationModal = false;
    QTimer answerer;
    // The modal box runs its own event loop inside press(), and this timer fires from that loop
    // while press() has not yet returned.
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks before the box is up, or while no message box is the active modal widget, do
        // nothing.
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        shown.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons()});
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        applicationModal = box->windowModality() == Qt::ApplicationModal;
        // Clicking Ok closes the box and lets the check, and then press(), return.
        box->button(QMessageBox::Ok)->click();
    });
    // Polls every 20 ms.
    answerer.start(20);

    press(Qt::Key_Tab);
    // The check runs inside the focus change: its box has come and gone when the key returns.
    answerer.stop();

    // Only one box appeared, so the check was not raised twice.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].text, QStringLiteral("Code Utilisateur inconnu."));
    EXPECT_EQ(shown[0].title, window_->windowTitle());
    EXPECT_EQ(shown[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(onTop);
    EXPECT_TRUE(applicationModal);
    // The focus went back to the code box (the window's own focus, as the offscreen platform does
    // not hand the activation back).
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->focusWidget() == textUser(); }));
}

TEST_F(LoginWindow, EnterInATextBoxPressesNoButton) {
    startActive();
    QSignalSpy connecterClicks(connecter(), &QPushButton::clicked);
    QSignalSpy deconnecterClicks(control<QPushButton>("CommandDeconnecter"), &QPushButton::clicked);
    QSignalSpy fermerClicks(control<QPushButton>("CommandFermer"), &QPushButton::clicked);

    type(textUser(), QStringLiteral("ZZ"));
    // Neither Return nor keypad Enter moves the focus, so the code check does not run and "ZZ"
    // raises no message.
    press(Qt::Key_Return);
    press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(QApplication::focusWidget(), textUser());
    EXPECT_TRUE(messages_.empty()) << messagesText();

    textUser()->clear();
    type(textUser(), QStringLiteral("LB"));
    press(Qt::Key_Tab);
    type(textPassWord(), QStringLiteral("JX"));
    // Return in the password box does not run the password check either: the focus stays and
    // Connecter remains disabled.
    press(Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), textPassWord());
    EXPECT_FALSE(connecter()->isEnabled());

    // None of the three buttons was clicked by any of the Enter presses.
    EXPECT_EQ(connecterClicks.count() + deconnecterClicks.count() + fermerClicks.count(), 0);
    EXPECT_TRUE(window_->isVisible());
    // Nothing was published, so the user button value is still empty.
    EXPECT_TRUE(published(session::kUserButton).empty());
}

// Input queued all at once, as the window system hands over keys typed with no delay and a click
// whose press and release come together: each check raised by a focus change ends before the next
// queued key or click is handled.
class QueuedInput {
public:
    // Keeps the platform window of the widget. Events posted to it are routed by the toolkit as if
    // they came from the window system: keys to the focus widget, clicks by position.
    explicit QueuedInput(QWidget* window) : window_(window->windowHandle()) {}
    QueuedInput& keys(const QString& letters) {
        for (QChar letter : letters) {
            // The key code comes from the upper-case letter, as Qt::Key letter values match
            // upper-case Unicode, while the text keeps the letter as typed.
            key(static_cast<Qt::Key>(letter.toUpper().unicode()), Qt::NoModifier, QString(letter));
        }
        return *this;
    }
    QueuedInput& key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
        // Press and release are both posted, in that order, and handled only when the queue is
        // processed.
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QCoreApplication::postEvent(window_, new QKeyEvent(type, key, modifiers, text));
        }
        return *this;
    }
    QueuedInput& click(QWidget* control) {
        // The platform window takes window-relative positions, so the point is mapped from the
        // control to its top-level window; the global point is the same spot on screen.
        const QPointF local = control->mapTo(control->window(), control->rect().center());
        const QPointF global = control->mapToGlobal(control->rect().center());
        QCoreApplication::postEvent(window_, new QMouseEvent(QEvent::MouseButtonPress, local, local, global,
                                                             Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        // The release carries no held buttons, ending the click.
        QCoreApplication::postEvent(window_, new QMouseEvent(QEvent::MouseButtonRelease, local, local, global,
                                                             Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        return *this;
    }
    // Lets the window handle everything queued, in order.
    static void handle() { QCoreApplication::sendPostedEvents(); }

private:
    // Not owned; it belongs to the widget passed to the constructor.
    QWindow* window_;
};

TEST_F(LoginWindow, QueuedInputWaitsForTheCheckOfEachFocusChange) {
    startActive();
    // LB, Tab, JX, Tab moves the focus to the now enabled Connecter, and Space presses it.
    QueuedInput(window_.get())
        .keys(QStringLiteral("LB"))
        .key(Qt::Key_Tab)
        .keys(QStringLiteral("JX"))
        .key(Qt::Key_Tab)
        .key(Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QueuedInput::handle();
    // "Connecter" shows that Space reached Connecter and not another button.
    EXPECT_EQ(published(session::kUserButton), "Connecter") << "Space landed on the wrong button";
    EXPECT_EQ(published(session::kUser), "LB");

    // Another code and, at once, a click on Connecter: the code is checked first, which disables
    // the button before the click reaches it.
    session::WriteLeave();
    QueuedInput(window_.get())
        .click(textUser())
        .key(Qt::Key_A, Qt::ControlModifier)
        .keys(QStringLiteral("ZZ"))
        .click(connecter());
    QueuedInput::handle();
    ASSERT_EQ(messages_.size(), 1u) << messagesText();
    EXPECT_EQ(messages_[0].text, QStringLiteral("Code Utilisateur inconnu."));
    // Still "Fermer": the click on the disabled Connecter published nothing.
    EXPECT_EQ(published(session::kUserButton), "Fermer") << "published while the box showed another code";

    // After Déconnecter, a known code and a click at once: nothing is published again.
    QueuedInput(window_.get())
        .click(textUser())
        .key(Qt::Key_A, Qt::ControlModifier)
        .keys(QStringLiteral("LB"))
        .key(Qt::Key_Tab)
        .keys(QStringLiteral("JX"))
        .key(Qt::Key_Tab)
        .key(Qt::Key_Tab)
        .key(Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QueuedInput::handle();
    ASSERT_EQ(published(session::kUserButton), "D\u00e9connecter");
    // No password is checked this time, so Connecter is expected to stay disabled and the click to
    // change nothing.
    QueuedInput(window_.get()).click(textUser()).keys(QStringLiteral("LB")).click(connecter());
    QueuedInput::handle();
    EXPECT_EQ(published(session::kUserButton), "D\u00e9connecter");
    // Déconnecter has emptied the published user.
    EXPECT_EQ(published(session::kUser), "");
    EXPECT_FALSE(connecter()->isEnabled());
}

// A code and name too long for the box are shown from their first character, the code first,
// both when start-up shows the published user and after a connect.
TEST_F(LoginWindow, TheCurrentUserIsShownFromItsStart) {
    const std::string longName = "Marie-Christine DUVAL-LEF\u00c8VRE";
    // Publishes a user before start-up, so start-up shows it in TexteCurrentUser.
    Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, session::kUser, "MCDUVALLEF", 1);
    Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, session::kUserName, longName, 1);
    startActive();
    auto* current = control<QLineEdit>("TexteCurrentUser");
    // A precondition: the text must be wider than the box, or a cursor at 0 would prove nothing.
    ASSERT_GT(current->fontMetrics().horizontalAdvance(current->text()), current->width())
        << "the text must not fit for this test to mean anything";
    // Shown as code, then " - ", then name.
    EXPECT_EQ(current->text(), QString::fromStdString("MCDUVALLEF - " + longName));
    EXPECT_EQ(current->cursorPosition(), 0);
    EXPECT_TRUE(current->isReadOnly());

    // Reads the other way round each time it is set again.
    current->end(false);
    type(textUser(), QStringLiteral("LB"));
    press(Qt::Key_Tab);
    type(textPassWord(), QStringLiteral("JX"));
    press(Qt::Key_Tab);
    // The focus is on Connecter by now, so Space connects.
    press(Qt::Key_Space);
    EXPECT_EQ(published(session::kUser), "LB");
    // The seeded administrator's code and name replace the earlier user.
    EXPECT_EQ(current->text(), QStringLiteral("LB - Lucien BARTHOLDE"));
    EXPECT_EQ(current->cursorPosition(), 0);
}

// The keys that press a focused push button.
struct ButtonKey {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};
void PrintTo(const ButtonKey& row, std::ostream* out) {
    *out << row.name;
}

class PressingAFocusedButton : public LoginWindow, public ::testing::WithParamInterface<ButtonKey> {};

// Goes through the full login so the focus rests on an enabled Connecter.
TEST_P(PressingAFocusedButton, ClicksIt) {
    startActive();
    type(textUser(), QStringLiteral("LB"));
    press(Qt::Key_Tab);
    type(textPassWord(), QStringLiteral("JX"));
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), connecter());

    // Each key presses Connecter the way a click would.
    press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(published(session::kUser), "LB");
    EXPECT_EQ(published(session::kUserButton), "Connecter");
    EXPECT_TRUE(control<QLineEdit>("TexteCurrentUser")->text().startsWith(QStringLiteral("LB - ")));

    // Tab moves the focus on from Connecter to Déconnecter.
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("CommandDeconnecter"));
    press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(published(session::kUser), "");
    EXPECT_EQ(published(session::kUserButton), "D\u00e9connecter");
    // Emptied after Déconnecter, unlike the " - " shown at start-up.
    EXPECT_TRUE(control<QLineEdit>("TexteCurrentUser")->text().isEmpty());
    EXPECT_TRUE(messages_.empty()) << messagesText();
}

INSTANTIATE_TEST_SUITE_P(EachKey, PressingAFocusedButton,
                         ::testing::Values(ButtonKey{"Space", Qt::Key_Space, Qt::NoModifier},
                                           ButtonKey{"Return", Qt::Key_Return, Qt::NoModifier},
                                           ButtonKey{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginWindow, EscapeDoesNothingInABoxOrOnAButton) {
    startActive();
    type(textUser(), QStringLiteral("LB"));
    // Escape neither moves the focus nor clears the box.
    press(Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), textUser());
    press(Qt::Key_Tab);
    type(textPassWord(), QStringLiteral("JX"));
    press(Qt::Key_Escape);
    EXPECT_EQ(QApplication::focusWidget(), textPassWord());
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), connecter());
    press(Qt::Key_Escape);

    EXPECT_EQ(QApplication::focusWidget(), connecter());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(window_->isClosed());
    // Nothing was published: no button was pressed and the window was not closed.
    EXPECT_EQ(published(session::kUserButton), "");
    EXPECT_EQ(textUser()->text(), QStringLiteral("LB"));
    EXPECT_TRUE(messages_.empty()) << messagesText();
}

// Each way the window can be closed, and what the close request records.
enum class Origin { CloseBox, FermerButton, FromCode, TerminationSignal };

// `origin` picks the way the window is closed.
struct CloseCase {
    Origin origin;
    const char* buttonAfter; // "VM_User_Button" afterwards; it holds "Connecter" before
};

// Gives the readable names used in the parameterised test names and in failure output.
const char* nameOf(Origin origin) {
    switch (origin) {
    case Origin::CloseBox:
        return "CloseBox";
    case Origin::FermerButton:
        return "FermerButton";
    case Origin::FromCode:
        return "FromCode";
    case Origin::TerminationSignal:
        return "TerminationSignal";
    }
    return "?";
}
void PrintTo(const CloseCase& row, std::ostream* out) {
    *out << nameOf(row.origin) << " -> " << row.buttonAfter;
}

class ClosingTheWindow : public LoginWindow, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingTheWindow, RecordsItsOriginAndClosesOnce) {
    // Started before the window exists, so the SIGTERM raised later is caught by the watcher.
    app::qt::TerminationSignalWatcher termination;
    termination.startWatching();
    startActive();
    // With window_ as the context object, Qt drops the connection when the window is destroyed.
    QObject::connect(&termination, &app::qt::TerminationSignalWatcher::terminationRequested, window_.get(),
                     [this] { window_->closeWithOrigin(app::kCloseFromTaskManager); });
    // Seeds "Connecter", so each case shows whether closing overwrote it: the close box and Fermer
    // write "Fermer", while closing from code and the termination signal leave it as it was.
    ASSERT_EQ(Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, session::kUserButton,
                                        "Connecter", 1),
              0);
    QSignalSpy closed(window_.get(), &FrmMainQtWindow::windowClosed);
    // Typed so the test can check that closing empties the code box.
    type(textUser(), QStringLiteral("LB"));

    switch (GetParam().origin) {
    case Origin::CloseBox:
        // The window manager's close: the platform window delivers it as from outside.
        window_->windowHandle()->close();
        break;
    case Origin::FermerButton:
        QTest::mouseClick(control<QPushButton>("CommandFermer"), Qt::LeftButton);
        break;
    case Origin::FromCode:
        window_->Close();
        break;
    case Origin::TerminationSignal:
        // The signal reaches the window only through the watcher and the event loop, hence the
        // wait below.
        std::raise(SIGTERM);
        break;
    }

    // Waits up to 3000 ms, because some of the origins go through the event loop first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->isClosed(); }, 3000));
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(textUser()->text().isEmpty());
    EXPECT_EQ(published(session::kUserButton), GetParam().buttonAfter);
    EXPECT_TRUE(messages_.empty()) << messagesText();

    // A closed window stays closed.
    window_->Show();
    window_->Close();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(closed.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(EachOrigin, ClosingTheWindow,
                         ::testing::Values(CloseCase{Origin::CloseBox, "Fermer"},
                                           CloseCase{Origin::FermerButton, "Fermer"},
                                           CloseCase{Origin::FromCode, "Connecter"},
                                           CloseCase{Origin::TerminationSignal, "Connecter"}),
                         [](const auto& info) { return std::string(nameOf(info.param.origin)); });

// `text` is the start of the expected message. `versionedTitle` says whether that message comes
// after start-up has set the versioned caption or under the bare "Tools User".
struct StartUpFailure {
    Site site;
    const char* text;
    bool versionedTitle;
};

// Gives the readable names used in the parameterised test names and in failure output.
const char* nameOf(Site site) {
    switch (site) {
    case Site::Complete:
        return "Complete";
    case Site::NoSettings:
        return "NoSettings";
    case Site::NoDataFolder:
        return "NoDataFolder";
    case Site::NoUserFile:
        return "NoUserFile";
    }
    return "?";
}
void PrintTo(const StartUpFailure& row, std::ostream* out) {
    *out << nameOf(row.site);
}

class FailedStartUp : public LoginWindow, public ::testing::WithParamInterface<StartUpFailure> {};

TEST_P(FailedStartUp, ShowsItsMessageAndNeverShowsTheWindow) {
    // Counts every time the window would have appeared on screen.
    int shows = 0;
    // Returns false, so each Show event is counted and still passed on to the window.
    struct ShowCounter : QObject {
        int* shows;
        explicit ShowCounter(int* counter) : shows(counter) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show) {
                ++*shows;
            }
            return false;
        }
    } counter(&shows);
    // Installed through the hook before any start-up step, so even an early show would be counted.
    start(GetParam().site, {}, [&](FrmMainQtWindow& window) { window.installEventFilter(&counter); });

    ASSERT_EQ(messages_.size(), 1u) << messagesText();
    // Only the start is compared, as the message may go on with more text.
    EXPECT_TRUE(messages_[0].text.startsWith(QString::fromUtf8(GetParam().text))) << messagesText();
    EXPECT_EQ(messages_[0].icon, QMessageBox::Critical);
    if (GetParam().versionedTitle) {
        EXPECT_TRUE(messages_[0].title.startsWith(QString::fromLatin1(kVersionedCaptionPrefix)));
    } else {
        EXPECT_EQ(messages_[0].title, QStringLiteral("Tools User"));
    }
    // The failed start-up closes the window without it ever having appeared.
    EXPECT_TRUE(window_->isClosed());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(shows, 0);
    // Removed before `counter` goes out of scope, while the window lives on until TearDown.
    window_->removeEventFilter(&counter);
}

// The two missing folders are reported under the bare caption; a missing user file is reported
// under the versioned one.
INSTANTIATE_TEST_SUITE_P(EachMissingLink, FailedStartUp,
                         ::testing::Values(StartUpFailure{Site::NoSettings, "Dossier Config non trouvé.", false},
                                           StartUpFailure{Site::NoDataFolder, "Dossier Data non trouvé.", false},
                                           StartUpFailure{Site::NoUserFile,
                                                          "Connexion impossible à la base de données.", true}),
                         [](const auto& info) { return std::string(nameOf(info.param.site)); });

} // namespace

int main(int argc, char** argv) {
    // Runs without a display unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Set before QApplication is built, since the platform plugin is chosen when it is
        // constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Built first; QApplication removes the Qt options it recognises from argc and argv, so gtest
    // parses only what is left. It lives until every test has run.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
