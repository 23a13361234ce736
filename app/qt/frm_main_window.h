#pragma once
// The login window Frm_Main in Qt Widgets: a fixed 316 x 205 layout of labelled text boxes,
// three buttons and a picture banner. It only lays out the controls and forwards the window
// system's events to the toolkit-free handlers of app::Frm_Main, which drive it back through
// app::FrmMainWindow.

#include <QMessageBox>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "app/frm_main.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace app::qt {

// What a message box shows, as handed to the message seam.
struct ShownMessage {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
};

class FrmMainQtWindow : public QWidget, public app::FrmMainWindow {
    Q_OBJECT

public:
    explicit FrmMainQtWindow(QWidget* parent = nullptr);
    ~FrmMainQtWindow() override;

    // The handlers that receive this window's events; the window does not own them.
    void setHandlers(app::Frm_Main* handlers) { handlers_ = handlers; }

    // Test seam: when set, every message box is handed to it instead of being shown, and is
    // answered OK at once.
    void setMessageSeam(std::function<void(const ShownMessage&)> seam) { messageSeam_ = std::move(seam); }

    // True once the window has been closed; a closed window never opens again.
    bool isClosed() const { return closed_; }

    // Closes the window with the given origin (app::kCloseFrom...), as the desktop session's end
    // or a termination signal ask for. Does nothing once a close is under way or done.
    void closeWithOrigin(int16_t unloadMode);

    // Another start on this display and store asked for this window: it comes to the front with
    // the keyboard, and a message box it shows comes above it. Nothing before start-up shows it.
    void bringToFront();

    // app::FrmMainWindow
    std::string Caption() const override;
    void SetCaption(const std::string& caption) override;
    std::string Text(Control control) const override;
    void SetText(Control control, const std::string& text) override;
    bool Enabled(Control control) const override;
    void SetEnabled(Control control, bool enabled) override;
    void SetFocus(Control control) override;
    void MsgBox(const std::string& text, uint32_t style, const std::string& title) override;
    void SetTopmost() override;
    void Show() override;
    void Close() override;

signals:
    // Emitted once, when the window has accepted its close.
    void windowClosed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* widget(Control control) const;
    std::array<QWidget*, 5> watchedControls() const;
    void runLostFocus(QObject* box);

    QLineEdit* textUser_ = nullptr;
    QLineEdit* textPassWord_ = nullptr;
    QPushButton* commandConnecter_ = nullptr;
    QPushButton* commandDeconnecter_ = nullptr;
    QPushButton* commandFermer_ = nullptr;
    QLineEdit* texteCurrentUser_ = nullptr;

    app::Frm_Main* handlers_ = nullptr;
    std::function<void(const ShownMessage&)> messageSeam_;
    std::optional<int16_t> pendingOrigin_; // origin of the close being asked for by this program
    bool inCloseRequest_ = false;          // Form_QueryUnload is running
    bool closed_ = false;
    bool reportReady_ = false; // TOOLS_USER_REPORT_READY: say once when shown with TextUser focused
};

} // namespace app::qt
