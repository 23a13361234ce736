#pragma once
// The login window's handlers, free of any toolkit. They talk to the window through FrmMainWindow,
// which the Qt window implements for real and a recording fake implements in tests.

#include <cstdint>
#include <string>

#include "users/user_list.h"

namespace app {

// The controls the handlers use, by their names.
enum class Control {
    TextUser,
    TextPassWord,
    TexteCurrentUser,
    CommandConnecter,
    CommandDeconnecter,
    CommandFermer,
};

// Message box style bits, the Windows MB_ values.
inline constexpr uint32_t kMbOk = 0x00000000;
inline constexpr uint32_t kMbIconMask = 0x000000F0;
inline constexpr uint32_t kMbIconHand = 0x00000010;
inline constexpr uint32_t kMbIconQuestion = 0x00000020;
inline constexpr uint32_t kMbIconExclamation = 0x00000030;
inline constexpr uint32_t kMbIconAsterisk = 0x00000040;
inline constexpr uint32_t kMbSetForeground = 0x00010000;

// Style of every message box the program shows: one OK button, the stop icon, brought to the
// foreground.
inline constexpr uint32_t kMessageStyle = kMbOk | kMbIconHand | kMbSetForeground;

// The first line of the box shown when a connect's or disconnect's values could not all be stored;
// the store's status follows it, as "Erreur: <status>".
inline constexpr const char* kNotPublishedMessage = "L'état de la connexion n'a pas été publié.";

// The configuration chain's files: the program folder's Settings\VM3_Config.ini names the global
// configuration folder, whose VM3_Systeme.ini names the data folder.
inline constexpr const char* kConfigFile = "Settings\\VM3_Config.ini";
inline constexpr const char* kSystemFile = "VM3_Systeme.ini";

// Exit statuses of a start-up that ended before the window was shown (1 is "no display").
inline constexpr int kExitConfigFolder = 2; // "Dossier Config non trouvé."
inline constexpr int kExitDataFolder = 3;   // "Dossier Data non trouvé."
inline constexpr int kExitUserFile = 4;     // "Connexion impossible à la base de données."

// Origins of a close request.
inline constexpr int16_t kCloseFromControlMenu = 0; // the close box or system menu
inline constexpr int16_t kCloseFromCode = 1;        // the program closed the window
inline constexpr int16_t kCloseFromSessionEnd = 2;  // the desktop session is ending
inline constexpr int16_t kCloseFromTaskManager = 3; // a termination signal

// What the handlers use of the window.
class FrmMainWindow {
public:
    virtual ~FrmMainWindow() = default;

    virtual std::string Caption() const = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual std::string Text(Control control) const = 0;
    virtual void SetText(Control control, const std::string& text) = 0;
    virtual bool Enabled(Control control) const = 0;
    virtual void SetEnabled(Control control, bool enabled) = 0;
    // Gives the keyboard focus to the control; the focus-lost handler of the control that had it
    // runs as the window system delivers it.
    virtual void SetFocus(Control control) = 0;
    // Shows a modal message box and returns once the user has dismissed it.
    virtual void MsgBox(const std::string& text, uint32_t style, const std::string& title) = 0;
    // Keeps the window above other programs' ordinary windows (SetWindowPos HWND_TOPMOST).
    virtual void SetTopmost() = 0;
    virtual void Show() = 0;
    // Closes the window from code: raises Form_QueryUnload with kCloseFromCode, then the window
    // is destroyed and the program ends. A window closed before it was shown is never shown.
    virtual void Close() = 0;
};

// What the program is given by the system at start.
struct ProgramContext {
    std::string executableFolder; // "\" convention, no trailing separator
    std::string commandLine;      // the arguments, joined by spaces
};

} // namespace app

namespace Lib_User {
// The folder of the executable, with one trailing "\"; set by Form_Initialize and read by the
// configuration chain, both in start-up's reading of the site: it belongs to the thread that reads
// the site, and nothing else reads it.
extern std::string AppFolder;
// The program's command-line arguments, saved by the window's part of Form_Load and read by the
// connect command: the user-interface thread's.
extern std::string CommandLine;
} // namespace Lib_User

namespace app {

// Start-up's reading of the site, apart from the window: Form_Initialize and the steps of Form_Load
// that touch no window (the configuration chain, the published user, the user file's open, load
// and close), numbered as they stand in Form_Load. The program runs it on a thread of its own from
// its first line (StartupThread) while the main thread builds the application and the hidden
// window; Frm_Main::Form_Load then takes what it read and goes on with the window's steps.
//
// Threads: this object, and the program-wide state its steps use (Lib_User::AppFolder,
// Lib_Systeme::VersionSysteme, Lib_BTRieve's record and call state, the error record of
// Lib_Public, the registry store's hive cache, the engine's open files), belong to the thread that
// runs these steps until it ends; the wait that follows (StartupThread::Take, a thread join)
// hands them to the user-interface thread, which alone uses them from then on.
class FrmMainSite {
public:
    // Where the reading stopped: at the first failure, in the order of the steps, or at none.
    enum class Stop { None, ConfigFolder, DataFolder, UserFileOpen, UserFileRead };

    explicit FrmMainSite(ProgramContext context);

    void Form_Initialize();
    void Form_Load();

    Stop stop = Stop::None;
    // The error output's line for the stop, with the engine's words read on this thread.
    std::string failureLine;
    // The engine's status at UserFileOpen or UserFileRead.
    int16_t status = 0;
    std::string FichierSysteme;
    // The user the suite has published, shown for information.
    std::string publishedCode;
    std::string publishedName;
    users::ListeUser ListeUser;
    // The user file's native path when the load added the default administrator to it.
    std::string seededFile;

private:
    ProgramContext context_;
};

class Frm_Main {
public:
    Frm_Main(FrmMainWindow& window, ProgramContext context);

    // Start-up in one thread: the site's steps (FrmMainSite), then the window's.
    void Form_Initialize();
    void Form_Load();
    // The window's steps of Form_Load, given the site as start-up's thread read it.
    void Form_Load(FrmMainSite site);
    void TextUser_LostFocus();
    void TextPassWord_LostFocus();
    void CommandConnecter_Click();
    void CommandDeconnecter_Click();
    void CommandFermer_Click();
    void Form_QueryUnload(int16_t& Cancel, int16_t UnloadMode);
    void Form_Unload(int16_t& Cancel);

    // The program's exit status: 0, or the start-up failure that ended it (kExitConfigFolder...).
    int ExitStatus = 0;

    // The row of the recognised user, -1 for none. Wider than the 16 bits it once had, which left
    // every user from row 32 768 on unable to log in.
    int32_t IndexUser = -1;
    users::ListeUser ListeUser;
    // The system configuration file's path, kept once start-up has built it.
    std::string FichierSysteme;

private:
    // The program's error message box, titled with the window's caption at that moment.
    void ShowError(const std::string& text);
    // A start-up failure, for the administrator: one line on the error output, and the exit status.
    void ReportStartupFailure(int exitStatus, const std::string& line);
    // A connect's or disconnect's values could not all be stored: the box with the store's status.
    void ShowNotPublished(int32_t status);
    // The login log's line for a sequence that the store refused.
    void LogNotPublished(const std::string& event, int32_t status);
    // The login log's line for "Fermer" recorded by the button or the close box, or refused.
    void LogLeave(const std::string& event, int32_t status);

    FrmMainWindow& window_;
    ProgramContext context_;
    // Set once the close box's request has asked the window to close, so it is asked only once.
    bool closeRequested_ = false;
};

} // namespace app
