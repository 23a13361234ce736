// The login window's handlers: start-up, the code and password checks, and the three commands.
// They reach the window only through FrmMainWindow, so the same code runs under Qt and under a
// recording fake.

#include "app/frm_main.h"

#include <cstdio>
#include <utility>

#include "lib_public/erreur.h"
#include "lib_public/lib_public.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "platform/login_log.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "session/session.h"
#include "users/lib_btrieve.h"
#include "users/user_table.h"

namespace app {

namespace {

using Lib_Public::Trap;
using Lib_Public::TrapMode;
namespace login_log = platform::login_log;

constexpr const char* kCaptionPrefix = "Zodov Uvodizovora - ";

// An engine status for the error output: the number, what it means and, where the engine knows
// more, its own words about the call that just failed on this thread.
std::string StatusInWords(int16_t status) {
    std::string text = "status " + std::to_string(status) + ": " + btrieve::StatusMeaning(status);
    if (const std::string words = Lib_BTRieve::EngineLastError(); !words.empty()) {
        text += ": " + words;
    }
    return text;
}

// Whether `needle` occurs in `haystack`, letters compared without regard to case.
bool ContainsIgnoringCase(const std::string& haystack, const std::string& needle) {
    return platform::ansi::upperCase(haystack).find(platform::ansi::upperCase(needle)) != std::string::npos;
}

} // namespace

Frm_Main::Frm_Main(FrmMainWindow& window, ProgramContext context) : window_(window), context_(std::move(context)) {}

void Frm_Main::ShowError(const std::string& text) {
    window_.MsgBox(text, kMessageStyle, window_.Caption());
}

void Frm_Main::ReportStartupFailure(int exitStatus, const std::string& line) {
    ExitStatus = exitStatus;
    std::fprintf(stderr, "tools-user: %s\n", line.c_str());
    std::fflush(stderr);
}

void Frm_Main::ShowNotPublished(int32_t status) {
    ShowError(std::string(kNotPublishedMessage) + "\r\n\r\n" + "Erreur: " + std::to_string(status));
}

void Frm_Main::LogNotPublished(const std::string& event, int32_t status) {
    login_log::Write(login_log::Priority::Error,
                     "not published: " + event + ": registry store status " + std::to_string(status));
}

void Frm_Main::LogLeave(const std::string& event, int32_t status) {
    if (status != 0) {
        LogNotPublished(event, status);
    } else {
        login_log::Write(login_log::Priority::Info, event);
    }
}

FrmMainSite::FrmMainSite(ProgramContext context) : context_(std::move(context)) {}

void FrmMainSite::Form_Initialize() {
    // The folder is taken before the trap is armed: a failure there is absorbed without a trace and
    // leaves AppFolder empty, which start-up then reports as a missing configuration.
    Trap body(TrapMode::SkipSilently, "FrmConnect:Form_Initialize");
    body.line(10, [&] { Lib_User::AppFolder = Lib_Public::CheckRep(context_.executableFolder, "\\"); });

    // The closing statement runs under the capture-and-continue trap, armed here until the routine
    // returns: a failure would be recorded and reported as FrmConnect:Form_Initialize.
    Trap closing(TrapMode::CaptureAndContinue, "FrmConnect:Form_Initialize");
}

void FrmMainSite::Form_Load() {
    // Every statement of start-up is skipped silently when it fails; numbered as they stand.
    Trap trap(TrapMode::SkipSilently, "FrmConnect:Form_Load");

    // The configuration chain: Settings\VM3_Config.ini beside the program names the global
    // configuration folder, whose VM3_Systeme.ini names the data folder. Paths are plain
    // concatenations; a folder value is used as read.
    std::string fichierConfig;
    std::string dossierConfig;
    std::string dossierData;
    trap.line(20, [&] { fichierConfig = Lib_User::AppFolder + kConfigFile; });
    trap.line(30, [&] { dossierConfig = Lib_Systeme::LectureIni(fichierConfig, "Site", "Dossier_Config_Global", ""); });
    if (trap.test(40, [&] { return dossierConfig.empty(); })) {
        stop = Stop::ConfigFolder;
        failureLine =
            "no configuration folder: no [Site] Dossier_Config_Global in " + platform::paths::toNative(fichierConfig);
        return;
    }
    trap.line(70, [&] { FichierSysteme = dossierConfig + kSystemFile; });
    trap.line(80, [&] { dossierData = Lib_Systeme::LectureIni(FichierSysteme, "Base_01", "Dossier_Data", ""); });
    if (trap.test(90, [&] { return dossierData.empty(); })) {
        stop = Stop::DataFolder;
        failureLine = "no data folder: no [Base_01] Dossier_Data in " + platform::paths::toNative(FichierSysteme);
        return;
    }

    // Opening the window: what it shows is read here, and shown by the window's steps.
    trap.line(120, [&] {
        Lib_Systeme::VersionSysteme.dwOSVersionInfoSize = sizeof(platform::sysinfo::OSVERSIONINFOA);
        platform::sysinfo::GetVersionExA(&Lib_Systeme::VersionSysteme);
    });
    // The user the suite has published, shown for information: code first, then name.
    trap.line(140, [&] {
        Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, session::kUser, publishedCode);
    });
    trap.line(150, [&] {
        Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, session::kUserName,
                                  publishedName);
    });

    // The user file: opened, read into the list (seeded when it holds no user), closed below.
    users::UserFile userFile;
    trap.line(170, [&] { userFile.path = dossierData + users::kUserFileName; });
    trap.line(180, [&] { status = users::OpenUserFile(userFile); });
    if (trap.test(190, [&] { return status != 0; })) {
        stop = Stop::UserFileOpen;
        failureLine = "the user file " + platform::paths::toNative(userFile.path) +
                      " could not be opened: " + StatusInWords(status);
        return;
    }
    trap.line(220, [&] { status = users::LoadUserList(userFile, ListeUser); });
    // A read that failed: the list would lack users, so start-up ends as for a failed open.
    if (trap.test(222, [&] { return status != 0; })) {
        stop = Stop::UserFileRead;
        failureLine = "the user file " + platform::paths::toNative(userFile.path) +
                      " could not be read: " + StatusInWords(status);
        trap.line(226, [&] { users::CloseUserFile(userFile); });
        return;
    }
    trap.line(229, [&] {
        if (userFile.seeded) {
            seededFile = platform::paths::toNative(userFile.path);
        }
    });
    trap.line(260, [&] { users::CloseUserFile(userFile); });
}

void Frm_Main::Form_Initialize() {
    FrmMainSite(context_).Form_Initialize();
}

void Frm_Main::Form_Load() {
    FrmMainSite site(context_);
    site.Form_Load();
    Form_Load(std::move(site));
}

void Frm_Main::Form_Load(FrmMainSite site) {
    // The window's steps of start-up, numbered as they stand in Form_Load; each failure of the
    // site's steps is met here at the step that tested it, and ends start-up as it would have.
    Trap trap(TrapMode::SkipSilently, "FrmConnect:Form_Load");
    FichierSysteme = std::move(site.FichierSysteme);

    if (trap.test(40, [&] { return site.stop == FrmMainSite::Stop::ConfigFolder; })) {
        ReportStartupFailure(kExitConfigFolder, site.failureLine);
        trap.line(50, [&] { ShowError("Dossier Config non trouvé."); });
        trap.line(60, [&] { window_.Close(); });
        return;
    }
    if (trap.test(90, [&] { return site.stop == FrmMainSite::Stop::DataFolder; })) {
        ReportStartupFailure(kExitDataFolder, site.failureLine);
        trap.line(100, [&] { ShowError("Dossier Data non trouvé."); });
        trap.line(110, [&] { window_.Close(); });
        return;
    }

    trap.line(130, [&] { window_.SetCaption(kCaptionPrefix + Lib_Systeme::VersionApplication()); });
    trap.line(160,
              [&] { window_.SetText(Control::TexteCurrentUser, site.publishedCode + " - " + site.publishedName); });

    if (trap.test(190, [&] { return site.stop == FrmMainSite::Stop::UserFileOpen; })) {
        ReportStartupFailure(kExitUserFile, site.failureLine);
        trap.line(200, [&] {
            ShowError(std::string("Connexion impossible à la base de données.") + "\r\n\r\n" +
                      "Erreur: " + std::to_string(site.status));
        });
        trap.line(210, [&] { window_.Close(); });
        return;
    }
    if (trap.test(222, [&] { return site.stop == FrmMainSite::Stop::UserFileRead; })) {
        ReportStartupFailure(kExitUserFile, site.failureLine);
        trap.line(224, [&] {
            ShowError(std::string("Connexion impossible à la base de données.") + "\r\n\r\n" +
                      "Erreur: " + std::to_string(site.status));
        });
        trap.line(228, [&] { window_.Close(); });
        return;
    }
    trap.line(220, [&] { ListeUser = std::move(site.ListeUser); });
    trap.line(229, [&] {
        if (!site.seededFile.empty()) {
            login_log::Write(login_log::Priority::Info,
                             "default administrator LB (id 00001) added to the empty user file " + site.seededFile);
        }
    });

    trap.line(230, [&] { IndexUser = -1; });
    trap.line(240, [&] { window_.SetEnabled(Control::CommandConnecter, false); });
    trap.line(250, [&] { Lib_User::CommandLine = context_.commandLine; });
    trap.line(270, [&] { window_.SetTopmost(); });
    trap.line(280, [&] { window_.Show(); });
    trap.line(290, [&] { window_.SetFocus(Control::TextUser); });
}

void Frm_Main::TextUser_LostFocus() {
    Trap trap(TrapMode::SkipSilently, "FrmConnect:TextUser_LostFocus");

    trap.line(20, [&] { IndexUser = -1; });
    trap.line(30, [&] { window_.SetEnabled(Control::CommandConnecter, false); });
    if (trap.test(40, [&] { return platform::ansi::trim(window_.Text(Control::TextUser)).empty(); })) {
        return;
    }
    // The code as typed: a stored code matches only when equal character for character.
    std::string typed;
    trap.line(50, [&] { typed = window_.Text(Control::TextUser); });
    trap.line(60, [&] {
        for (int row = 0; row < ListeUser.ListCount(users::ListeUser::kLoginCode); ++row) {
            if (ListeUser.List(users::ListeUser::kLoginCode, row) == typed) {
                IndexUser = row;
                break;
            }
        }
    });
    if (trap.test(70, [&] { return IndexUser == -1; })) {
        trap.line(75, [&] {
            login_log::Write(login_log::Priority::Notice,
                             "refused code=" + login_log::Quoted(typed) + ": unknown code");
        });
        trap.line(80, [&] { ShowError("Code Utilisateur inconnu."); });
        trap.line(90, [&] { window_.SetFocus(Control::TextUser); });
    }
}

void Frm_Main::TextPassWord_LostFocus() {
    Trap trap(TrapMode::SkipSilently, "FrmConnect:TextPassWord_LostFocus");

    if (trap.test(20, [&] { return IndexUser == -1; })) {
        return;
    }
    std::string typed;
    trap.line(30, [&] { typed = window_.Text(Control::TextPassWord); });
    if (trap.test(40, [&] { return platform::ansi::trim(typed).empty(); })) {
        trap.line(50, [&] { window_.SetEnabled(Control::CommandConnecter, false); });
        return;
    }
    if (trap.test(60, [&] { return ListeUser.List(users::ListeUser::kPassword, IndexUser) == typed; })) {
        trap.line(70, [&] { window_.SetEnabled(Control::CommandConnecter, true); });
        trap.line(80, [&] { window_.SetFocus(Control::CommandConnecter); });
        return;
    }
    // The code, never the password.
    trap.line(85, [&] {
        login_log::Write(login_log::Priority::Notice,
                         "refused code=" + login_log::Quoted(ListeUser.List(users::ListeUser::kLoginCode, IndexUser)) +
                             ": wrong password");
    });
    trap.line(90, [&] { ShowError("Mot de passe incorrect."); });
    trap.line(100, [&] { window_.SetFocus(Control::TextPassWord); });
    trap.line(110, [&] { window_.SetEnabled(Control::CommandConnecter, false); });
}

void Frm_Main::CommandConnecter_Click() {
    if (platform::ansi::trim(window_.Text(Control::TextUser)).empty()) {
        ShowError("Vous devez saisir un Code Utilisateur.");
        return;
    } else if (IndexUser == -1) {
        ShowError("Vous devez saisir un Code Utilisateur valide.");
        return;
    }
    // The password was matched when the button was enabled; it is never published.
    const std::string code = ListeUser.List(users::ListeUser::kLoginCode, IndexUser);
    const std::string id = ListeUser.List(users::ListeUser::kRecordCode, IndexUser);
    const int32_t status = session::WriteConnect(code, ListeUser.List(users::ListeUser::kName, IndexUser),
                                                 ListeUser.List(users::ListeUser::kRights, IndexUser), id);
    const std::string event = "connect user=" + login_log::Quoted(code) + " id=" + login_log::Quoted(id);
    if (status != 0) {
        LogNotPublished(event, status);
        // Never shown as connected when the suite was not told: the window stays as it was.
        ShowNotPublished(status);
        return;
    }
    login_log::Write(login_log::Priority::Info, event);
    window_.SetText(Control::TexteCurrentUser, code + " - " + ListeUser.List(users::ListeUser::kName, IndexUser));
    if (ContainsIgnoringCase(Lib_User::CommandLine, "/Close")) {
        window_.Close();
    }
}

void Frm_Main::CommandDeconnecter_Click() {
    // Who is disconnected, for the log: the user published until now.
    const std::string event = "disconnect user=" + login_log::Quoted(session::ReadValue(session::kUser));
    if (const int32_t status = session::WriteDisconnect(); status != 0) {
        LogNotPublished(event, status);
        ShowNotPublished(status);
        return;
    }
    login_log::Write(login_log::Priority::Info, event);
    window_.SetText(Control::TexteCurrentUser, "");
    window_.SetText(Control::TextUser, "");
    window_.SetText(Control::TextPassWord, "");
}

void Frm_Main::CommandFermer_Click() {
    window_.SetText(Control::TextUser, "");
    window_.SetText(Control::TextPassWord, "");
    LogLeave("close by the Fermer button", session::WriteLeave());
    window_.Close();
}

void Frm_Main::Form_QueryUnload(int16_t& Cancel, int16_t UnloadMode) {
    // Closing is never refused: Cancel is left as the window passed it.
    static_cast<void>(Cancel);
    window_.SetText(Control::TextUser, "");
    if (UnloadMode == kCloseFromControlMenu) {
        LogLeave("close by the close box", session::WriteLeave());
        // The close box's request is already closing the window; the close asked from here raises a
        // request of its own (from code, which records nothing), and is asked once only so that the
        // two requests cannot feed each other.
        if (!closeRequested_) {
            closeRequested_ = true;
            window_.Close();
        }
    }
}

void Frm_Main::Form_Unload(int16_t& Cancel) {
    // Nothing to do when the window is destroyed; Cancel is left as it is.
    static_cast<void>(Cancel);
}

} // namespace app
