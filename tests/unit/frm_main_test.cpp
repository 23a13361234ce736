// The login window's handlers under a recording fake window: start-up over temporary sites, the
// code and password checks, the commands with the session values read back, and the close origins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/program_state.h"
#include "app/startup_thread.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/paths.h"
#include "session/session.h"
#include "tests/support/fake_window.h"
#include "tests/support/login_log_recorder.h"
#include "tests/support/saved_as.h"
#include "tests/support/site.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_folder.h"
#include "users/lib_btrieve.h"

namespace {

namespace fs = std::filesystem;
using app::Control;
using fake::FakeWindow;

// Builds the caption expected once start-up has got past reading the site. Messages shown before
// that point carry "Tools User" as their title instead, as the cases of
// AMissingLinkShowsOneMessageAndClosesBeforeShowing show.
std::string VersionedCaption() {
    return "Zodov Uvodizovora - " + Lib_Systeme::VersionApplication();
}

// Wraps text for a POSIX shell. Each embedded quote closes the quoted run, adds an escaped quote
// and opens a new run, so "it's" becomes 'it'\''s'. AddUser relies on this to pass "Marie DUVAL"
// to the tool as one argument.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Parent folders are made first, so a case can write Settings/VM3_Config.ini into a program folder
// it has just removed. Binary mode keeps CRLF pairs and encoded bytes exactly as given.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The session values as another program of the suite would read them.
std::string Published(const char* name) {
    // Goes through session::ReadValue rather than the form, so each assertion checks what the
    // store holds and not what the window remembers.
    return session::ReadValue(name);
}

void Publish(const char* name, const std::string& value) {
    // Writes under session::kKeyPath through the program's own routine. Tests use it to put a user
    // in place before start-up and to plant markers.
    Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, name, value, 1);
}

// A fresh registry store and fresh program-wide state for every test.
class FrmMainTest : public ::testing::Test {
protected:
    // Every test gets a registry folder under its own temporary root. VELMORA_REGISTRY_DIR points
    // there before anything reads or writes a session value.
    void SetUp() override {
        fs::create_directories(root_ / "registry");
        setenv("VELMORA_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        app::ResetProgramState();
    }
    // Unset so that no later test inherits a path into this test's temporary folder.
    void TearDown() override { unsetenv("VELMORA_REGISTRY_DIR"); }

    // A registry store of its own for one row of a table; answers its machine hive's file.
    fs::path UseFreshRegistry(const std::string& name) {
        // One folder per row, named after it: the label "connect" gives
        // root/registry-connect/machine.db. The returned file is what FailStoresOf is given, so a
        // failure set up for one row never reaches the next.
        const fs::path registry = root_ / ("registry-" + name);
        fs::create_directories(registry);
        setenv("VELMORA_REGISTRY_DIR", registry.c_str(), 1);
        return registry / "machine.db";
    }

    // Marks every session value so that a test can tell which ones a handler wrote.
    void PublishMarkers() {
        // Each value gets "before-" plus its own name, which is where the expected
        // "before-VM_User" and "before-VM_User_Button" come from. A value that still holds its
        // marker was not written by the handler under test.
        for (const char* name :
             {session::kUser, session::kUserName, session::kUserDroits, session::kUserId, session::kUserButton}) {
            Publish(name, std::string("before-") + name);
        }
    }

    // Declared before root_ so that it is constructed first; root_ is initialised from its path,
    // and reversing the two members would read a folder not yet made.
    test_support::TempFolder temp_{"frm_main_test"};
    const fs::path root_ = temp_.path();
};

// ---------------------------------------------------------------------------------------------
// The code and password checks, and the commands, over a list filled by hand.

struct Row {
    // One user in list order: code, password, name, rights, id. These are the columns 0 to 4 that
    // SetUp fills.
    std::string code, password, name, rights, id;
};

// Row indexes 0 to 3 are the values IndexUser takes. Tests that expect id "00001" depend on LB
// staying at index 0.
const std::vector<Row> kUsers = {
    {"LB", "JX", "Lucien BARTHOLDE", "555", "00001"},
    {"ab", "pw", "Anne Bell", "12", "00002"},
    {"ab", "other", "Second Ab", "34", "00003"}, // same login code: the first row wins
    {"ez", "", "Empty Password", "5", "00004"},  // an empty stored password can never match
};

// Fills ListeUser by hand instead of running start-up, so the code, password and command handlers
// can be driven without a site on disk.
class LoginTest : public FrmMainTest {
protected:
    void SetUp() override {
        FrmMainTest::SetUp();
        // Ties the fake window to this form, so the Type and UserFocus calls of the tests reach
        // its handlers.
        window_.Attach(form_);
        // Each row adds one item to each of the five columns, so position i in every column
        // belongs to the same user.
        for (const Row& row : kUsers) {
            form_.ListeUser.AddItem(0, row.code);
            form_.ListeUser.AddItem(1, row.password);
            form_.ListeUser.AddItem(2, row.name);
            form_.ListeUser.AddItem(3, row.rights);
            form_.ListeUser.AddItem(4, row.id);
        }
        // The state start-up leaves: nobody identified, the button disabled, focus in the code box.
        window_.caption = "Zodov Uvodizovora - 2023.1230.1121";
        form_.IndexUser = -1;
        window_.enabled[Control::CommandConnecter] = false;
        window_.focus = Control::TextUser;
    }

    // What a person does: type the code, Tab, type the password, Tab.
    void LogIn(const std::string& code, const std::string& password) {
        window_.Type(Control::TextUser, code);
        window_.UserFocus(Control::TextPassWord);
        window_.Type(Control::TextPassWord, password);
        window_.UserFocus(window_.Enabled(Control::CommandConnecter) ? Control::CommandConnecter
                                                                     : Control::CommandDeconnecter);
    }

    FakeWindow window_;
    // Declared after window_, which it refers to. The context gives a program folder and an empty
    // command line.
    app::Frm_Main form_{window_, app::ProgramContext{"\\opt\\velmora", ""}};
};

struct CodeCase {
    const char* typed;
    int16_t index;
    bool unknown; // "Code Utilisateur inconnu." shown and the focus put back in the code box
};

// Worked cases: "ab" gives 1 and not 2, because the first matching row wins. " LB" and "LB " are
// unknown because the lookup is exact. "   " counts as empty, so it shows no message, like "".
TEST_F(LoginTest, CodeIsLookedUpExactlyAndOnlyTheEmptyTestTrims) {
    const CodeCase cases[] = {
        {"LB", 0, false}, {"ab", 1, false}, // duplicates: the lowest row
        {"lb", -1, true}, {"Lb", -1, true}, {" LB", -1, true},  {"LB ", -1, true},
        {"XX", -1, true}, {"", -1, false},  {"   ", -1, false},
    };
    for (const CodeCase& c : cases) {
        [&] {
            SCOPED_TRACE(std::string("typed '") + c.typed + "'");
            // A recognised user with the button enabled: every departure starts again from nobody.
            form_.IndexUser = 3;
            window_.enabled[Control::CommandConnecter] = true;
            window_.messages.clear();
            window_.focus = Control::TextUser;
            window_.Type(Control::TextUser, c.typed);

            // Leaving the code box, not typing in it, is what runs the code check.
            window_.UserFocus(Control::TextPassWord);

            EXPECT_EQ(form_.IndexUser, c.index);
            EXPECT_FALSE(window_.Enabled(Control::CommandConnecter));
            // An unknown code shows one box with the style and title the tests expect and sends
            // the focus back. A known or empty code moves on silently.
            if (c.unknown) {
                EXPECT_TRUE(fake::ShowedOneMessage(window_, "Code Utilisateur inconnu.", 0x10010u,
                                                   "Zodov Uvodizovora - 2023.1230.1121"));
                EXPECT_EQ(window_.focus, Control::TextUser);
            } else {
                EXPECT_TRUE(window_.messages.empty());
                EXPECT_EQ(window_.focus, Control::TextPassWord);
            }
        }();
    }
}

struct PasswordCase {
    const char* code;
    const char* password;
    bool enabled; // the button enabled and focused
    bool wrong;   // "Mot de passe incorrect." shown and the focus put back in the password box
};

// "jx", " JX" and "JX " are wrong because the comparison is exact. "" and "  " leave the button
// disabled but show nothing. For "ez", whose stored password is empty, typing "" still does not
// enable the button.
TEST_F(LoginTest, PasswordIsComparedExactlyWithTheRecognisedRow) {
    const PasswordCase cases[] = {
        {"LB", "JX", true, false},  {"LB", "jx", false, true},    {"LB", " JX", false, true},
        {"LB", "JX ", false, true}, {"LB", "", false, false},     {"LB", "  ", false, false},
        {"ab", "pw", true, false},  {"ab", "other", false, true}, // always the first "ab"'s password
        {"ez", "", false, false},   {"ez", "x", false, true},     // an empty stored password
    };
    for (const PasswordCase& c : cases) {
        [&] {
            SCOPED_TRACE(std::string(c.code) + " / '" + c.password + "'");
            window_.messages.clear();
            window_.enabled[Control::CommandConnecter] = false;
            window_.focus = Control::TextUser;

            LogIn(c.code, c.password);

            // Every case uses a code present in kUsers, so recognition must survive whatever
            // password follows.
            EXPECT_NE(form_.IndexUser, -1) << "the recognised row is kept";
            EXPECT_EQ(window_.Enabled(Control::CommandConnecter), c.enabled);
            if (c.enabled) {
                EXPECT_EQ(window_.focus, Control::CommandConnecter);
            }
            if (c.wrong) {
                EXPECT_TRUE(fake::ShowedOneMessage(window_, "Mot de passe incorrect.", 0x10010u,
                                                   "Zodov Uvodizovora - 2023.1230.1121"));
                EXPECT_EQ(window_.focus, Control::TextPassWord);
            } else {
                EXPECT_TRUE(window_.messages.empty());
            }
            // The typed password is still there after a refusal, so the person can correct it.
            EXPECT_EQ(window_.Text(Control::TextPassWord), c.password) << "the password box is never cleared";
        }();
    }
}

TEST_F(LoginTest, PasswordCheckDoesNothingWhileNobodyIsRecognised) {
    // An unknown code: its message puts the focus back in the code box, which makes the password
    // box lose the focus; that departure shows no second message.
    window_.Type(Control::TextUser, "nobody");
    window_.Type(Control::TextPassWord, "JX");
    // The focus is still in the code box from SetUp, so this move is the code box's departure; it
    // shows the unknown-code box and sends the focus back.
    window_.UserFocus(Control::TextPassWord);
    EXPECT_TRUE(fake::ShowedOneMessage(window_, "Code Utilisateur inconnu."));
    EXPECT_EQ(window_.focus, Control::TextUser);
    EXPECT_EQ(form_.IndexUser, -1);

    // Leaving the password box while nobody is recognised leaves the button as it was.
    window_.messages.clear();
    // The button is forced on to show that, with IndexUser at -1, leaving the password box neither
    // disables it nor shows a box.
    window_.enabled[Control::CommandConnecter] = true;
    window_.focus = Control::TextPassWord;
    window_.UserFocus(Control::CommandFermer);
    EXPECT_TRUE(window_.messages.empty());
    EXPECT_TRUE(window_.Enabled(Control::CommandConnecter));
}

// Going back and typing another code discards the earlier recognition. "ab" is found at index 1,
// but the button stays off until its own password is checked.
TEST_F(LoginTest, EditingTheCodeAfterAGoodPasswordDisablesConnecterAgain) {
    LogIn("LB", "JX");
    ASSERT_TRUE(window_.Enabled(Control::CommandConnecter));
    window_.UserFocus(Control::TextUser);
    window_.Type(Control::TextUser, "ab");
    window_.UserFocus(Control::TextPassWord);
    EXPECT_EQ(form_.IndexUser, 1);
    EXPECT_FALSE(window_.Enabled(Control::CommandConnecter));
}

TEST_F(LoginTest, ConnectPublishesTheRowAndShowsCodeThenName) {
    // Markers first, so each value asserted below is one the click wrote and not a leftover.
    PublishMarkers();
    LogIn("LB", "JX");
    form_.CommandConnecter_Click();

    EXPECT_TRUE(window_.messages.empty());
    EXPECT_EQ(Published(session::kUser), "LB");
    EXPECT_EQ(Published(session::kUserName), "Lucien BARTHOLDE");
    EXPECT_EQ(Published(session::kUserDroits), "555");
    EXPECT_EQ(Published(session::kUserId), "00001");
    EXPECT_EQ(Published(session::kUserButton), "Connecter");
    // The current-user box shows the code and the name joined by " - ".
    EXPECT_EQ(window_.Text(Control::TexteCurrentUser), "LB - Lucien BARTHOLDE");
    EXPECT_EQ(window_.destroyed, 0) << "without /Close the window stays open";
    // Nothing else changes: a second click publishes the same values again.
    EXPECT_EQ(form_.IndexUser, 0);
    EXPECT_TRUE(window_.Enabled(Control::CommandConnecter));
    EXPECT_EQ(window_.Text(Control::TextUser), "LB");
}

struct RefusedConnect {
    const char* name;
    const char* code; // typed in the code box
    int16_t index;
    const char* message;
};

// A large table: the users from row 32 768 on log in as the first ones do.
TEST_F(LoginTest, UsersPastRow32767LogIn) {
    // Starts at kUsers.size(), which is 4, so each added row's number equals its index: "U32768"
    // sits at index 32768.
    for (int row = static_cast<int>(kUsers.size()); row <= 40000; ++row) {
        const std::string n = std::to_string(row);
        form_.ListeUser.AddItem(0, "U" + n);
        form_.ListeUser.AddItem(1, "P" + n);
        form_.ListeUser.AddItem(2, "Name " + n);
        form_.ListeUser.AddItem(3, "R");
        form_.ListeUser.AddItem(4, n);
    }
    // 32767 is the largest value of a 16-bit signed integer, and 32768 and 40000 lie beyond it, so
    // these cases check that recognition does not wrap at that bound.
    for (int row : {32767, 32768, 40000}) {
        [&] {
            SCOPED_TRACE(row);
            const std::string n = std::to_string(row);
            // Puts the focus back in the code box on each pass, because the previous pass left it
            // on a button.
            window_.UserFocus(Control::TextUser);
            LogIn("U" + n, "P" + n);
            EXPECT_EQ(form_.IndexUser, row);
            ASSERT_TRUE(window_.Enabled(Control::CommandConnecter));
            form_.CommandConnecter_Click();
            EXPECT_EQ(Published(session::kUser), "U" + n);
            // The published id is column 4 of the recognised row, which here is the row number as
            // text.
            EXPECT_EQ(Published(session::kUserId), n);
            EXPECT_TRUE(window_.messages.empty());
        }();
    }
}

TEST_F(LoginTest, ConnectWithoutARecognisedUserShowsWhyAndWritesNothing) {
    const RefusedConnect cases[] = {
        {"empty code, even with a row", "", 0, "Vous devez saisir un Code Utilisateur."},
        {"spaces only", "   ", 0, "Vous devez saisir un Code Utilisateur."},
        {"no row recognised", "LB", -1, "Vous devez saisir un Code Utilisateur valide."},
    };
    Lib_User::CommandLine = "/Close"; // the switch has no effect without a connection
    for (const RefusedConnect& c : cases) {
        [&] {
            SCOPED_TRACE(c.name);
            // Markers are planted again for each case, so "before-VM_User" proves that this case's
            // click wrote nothing.
            PublishMarkers();
            window_.messages.clear();
            window_.Type(Control::TextUser, c.code);
            // The first case sets a recognised row (0) with an empty code and is still refused.
            // The code box is therefore checked before the index.
            form_.IndexUser = c.index;
            // The focus is placed where a click leaves it, and the refusal must not move it.
            window_.focus = Control::CommandConnecter;

            form_.CommandConnecter_Click();

            EXPECT_TRUE(fake::ShowedOneMessage(window_, c.message, 0x10010u, "Zodov Uvodizovora - 2023.1230.1121"));
            EXPECT_EQ(window_.focus, Control::CommandConnecter) << "the focus is not moved";
            EXPECT_EQ(Published(session::kUser), "before-VM_User");
            EXPECT_EQ(Published(session::kUserButton), "before-VM_User_Button");
            EXPECT_EQ(window_.destroyed, 0);
        }();
    }
}

TEST_F(LoginTest, DisconnectBlanksTheUserButKeepsItsIdAndTheWindowState) {
    LogIn("ab", "pw");
    form_.CommandConnecter_Click();
    form_.CommandDeconnecter_Click();

    EXPECT_EQ(Published(session::kUser), "");
    EXPECT_EQ(Published(session::kUserName), "");
    EXPECT_EQ(Published(session::kUserDroits), "");
    // The id keeps the disconnected user's "00002" while user, name and rights are blanked.
    EXPECT_EQ(Published(session::kUserId), "00002");
    EXPECT_EQ(Published(session::kUserButton), "Déconnecter");
    for (Control box : {Control::TexteCurrentUser, Control::TextUser, Control::TextPassWord}) {
        EXPECT_EQ(window_.Text(box), "") << fake::Name(box);
    }
    EXPECT_EQ(form_.IndexUser, 1);
    EXPECT_TRUE(window_.Enabled(Control::CommandConnecter));
    EXPECT_EQ(window_.destroyed, 0);

    // The button is still enabled but the code box is empty: nothing is published again.
    form_.CommandConnecter_Click();
    EXPECT_TRUE(fake::ShowedOneMessage(window_, "Vous devez saisir un Code Utilisateur."));
    EXPECT_EQ(Published(session::kUserButton), "Déconnecter");
}

// A connect or disconnect that the store refuses is never shown as done: one box says so with the
// store's status, the window keeps what it showed, and "/Close" does not end the program.
TEST_F(LoginTest, ACommandWhoseValuesAreNotStoredSaysSoAndChangesNothingShown) {
    // failingValue names the stored value whose write FailStoresOf makes fail.
    const struct {
        const char* label;
        bool disconnect;
        const char* failingValue;
    } cases[] = {
        {"connect", false, "vm_user_id"},
        {"disconnect", true, "vm_user"},
    };
    Lib_User::CommandLine = "/Close";
    for (const auto& c : cases) {
        [&] {
            SCOPED_TRACE(c.label);
            // A fresh hive for each row, so the failure set up for "connect" does not remain for
            // "disconnect".
            const fs::path hive = UseFreshRegistry(c.label);
            PublishMarkers();
            // Set after the markers are stored, so the planted values exist and only the handler's
            // writes meet the failure.
            ASSERT_TRUE(test_support::FailStoresOf(hive.string(), c.failingValue));
            LogIn("LB", "JX");
            // Another user's text is put in the box, so the test can see that the window keeps
            // what it showed.
            window_.SetText(Control::TexteCurrentUser, "MD - Marie DUVAL");
            window_.messages.clear();

            c.disconnect ? form_.CommandDeconnecter_Click() : form_.CommandConnecter_Click();

            // One box whose text joins the refusal, two CRLF pairs and the store's status.
            EXPECT_TRUE(fake::ShowedOneMessage(
                window_, std::string("L'état de la connexion n'a pas été publié.") + "\r\n\r\n" + "Erreur: 1016",
                0x10010u, "Zodov Uvodizovora - 2023.1230.1121"));
            EXPECT_EQ(window_.Text(Control::TexteCurrentUser), "MD - Marie DUVAL");
            EXPECT_EQ(window_.Text(Control::TextUser), "LB");
            EXPECT_EQ(window_.destroyed, 0) << "closed although nothing was published";
            // The button value still holds its marker, so a command whose earlier value failed
            // does not go on to record its button.
            EXPECT_EQ(Published(session::kUserButton), "before-VM_User_Button");
        }();
    }
}

// Every connect, disconnect and close, each refusal and each failure to publish goes to the login
// log with the station and the account; the program's own close, the session's end and a
// termination signal log nothing, as they record nothing. No line ever holds a password.
TEST_F(LoginTest, TheLoginLogNamesEachEventAndNeverAPassword) {
    using Line = test_support::LoginLogRecorder::Line;
    using Priority = platform::login_log::Priority;
    // Each expected text ends with the recorder's own suffix, so the cases compare only the part
    // the handlers compose.
    const std::string suffix = test_support::LoginLogRecorder::Suffix();
    // Shared by every step whose preparation connects, because that preparation logs its own line
    // before the act.
    const Line connected{Priority::Info, "connect user=\"LB\" id=\"00001\"" + suffix};
    // prepare runs before the failing store is set up and act after it; lines holds everything
    // both logged, in order.
    struct Step {
        const char* label;
        const char* failingValue; // a store that fails, once the step's preparation has run
        std::function<void(FakeWindow&, app::Frm_Main&)> prepare;
        std::function<void(FakeWindow&, app::Frm_Main&)> act;
        std::vector<Line> lines;
    };
    // Unlike LoginTest::LogIn, this always moves on to Connecter, because every step that uses it
    // types a code that is on the list.
    const auto logIn = [](FakeWindow& window, const std::string& code, const std::string& password) {
        window.Type(Control::TextUser, code);
        window.UserFocus(Control::TextPassWord);
        window.Type(Control::TextPassWord, password);
        window.UserFocus(Control::CommandConnecter);
    };
    const auto connect = [&](FakeWindow& window, app::Frm_Main& form) {
        logIn(window, "LB", "JX");
        form.CommandConnecter_Click();
    };
    const auto nothing = [](FakeWindow&, app::Frm_Main&) {};
    const Step steps[] = {
        {"an unknown code",
         nullptr,
         nothing,
         [](FakeWindow& w, app::Frm_Main&) {
             // A newline and a quote in the typed code appear in the log as \x0A and \", so the
             // refusal stays on one line.
             w.Type(Control::TextUser, "L\n\"X");
             w.UserFocus(Control::TextPassWord);
         },
         {{Priority::Notice, "refused code=\"L\\x0A\\\"X\": unknown code" + suffix}}},
        {"a wrong password",
         nullptr,
         nothing,
         [&](FakeWindow& w, app::Frm_Main&) { logIn(w, "LB", "wrong-pw"); },
         {{Priority::Notice, "refused code=\"LB\": wrong password" + suffix}}},
        {"a connect", nullptr, nothing, connect, {connected}},
        {"a disconnect",
         nullptr,
         connect,
         [](FakeWindow&, app::Frm_Main& f) { f.CommandDeconnecter_Click(); },
         {connected, {Priority::Info, "disconnect user=\"LB\"" + suffix}}},
        {"the Fermer button",
         nullptr,
         connect,
         [](FakeWindow&, app::Frm_Main& f) { f.CommandFermer_Click(); },
         {connected, {Priority::Info, "close by the Fermer button" + suffix}}},
        {"the close box",
         nullptr,
         nothing,
         [](FakeWindow& w, app::Frm_Main&) { w.RequestClose(app::kCloseFromControlMenu); },
         {{Priority::Info, "close by the close box" + suffix}}},
        {"a termination signal",
         nullptr,
         connect,
         [](FakeWindow& w, app::Frm_Main&) { w.RequestClose(app::kCloseFromTaskManager); },
         {connected}},
        {"the session's end",
         nullptr,
         nothing,
         [](FakeWindow& w, app::Frm_Main&) { w.RequestClose(app::kCloseFromSessionEnd); },
         {}},
        {"the program's own close", nullptr, nothing, [](FakeWindow& w, app::Frm_Main&) { w.Close(); }, {}},
        {"a connect the store refuses",
         "vm_user_id",
         nothing,
         connect,
         {{Priority::Error, "not published: connect user=\"LB\" id=\"00001\": registry store status 1016" + suffix}}},
        {"a disconnect the store refuses",
         "vm_user",
         connect,
         [](FakeWindow&, app::Frm_Main& f) { f.CommandDeconnecter_Click(); },
         {connected, {Priority::Error, "not published: disconnect user=\"LB\": registry store status 1016" + suffix}}},
        {"Fermer refused by the store",
         "vm_user_button",
         connect,
         [](FakeWindow&, app::Frm_Main& f) { f.CommandFermer_Click(); },
         {connected,
          {Priority::Error, "not published: close by the Fermer button: registry store status 1016" + suffix}}},
    };
    // Each step builds its own window and form and copies the fixture's user list. A close or
    // connect in one step therefore leaves nothing for the next.
    for (const Step& step : steps) {
        [&] {
            SCOPED_TRACE(step.label);
            // The "log-" prefix keeps these folders apart from those that
            // ACommandWhoseValuesAreNotStored makes with the labels "connect" and "disconnect".
            const fs::path hive = UseFreshRegistry(std::string("log-") + step.label);
            test_support::LoginLogRecorder log;
            FakeWindow window;
            app::Frm_Main form(window, app::ProgramContext{"\\opt\\velmora", ""});
            window.Attach(form);
            form.ListeUser = form_.ListeUser;
            window.focus = Control::TextUser;
            step.prepare(window, form);
            // Only after prepare: a preparing connect succeeds and logs "connected", and only the
            // act meets the failing store.
            if (step.failingValue != nullptr) {
                session::ReadValue(session::kUser); // the store's file, for the failing store
                ASSERT_TRUE(test_support::FailStoresOf(hive.string(), step.failingValue));
            }

            step.act(window, form);

            EXPECT_EQ(log.lines, step.lines);
            // Every line is searched for both passwords used, including the one typed in the
            // wrong-password step.
            for (const Line& line : log.lines) {
                for (const char* password : {"JX", "wrong-pw"}) {
                    EXPECT_EQ(line.text.find(password), std::string::npos) << "a password in the log: " << line.text;
                }
            }
        }();
    }
}

// Quote and backslash get a backslash; control bytes and DEL become \xHH in upper case, so "\n"
// gives \x0A. Accented letters stay. The cut counts characters: 64 'a' stay whole, while 63 'a'
// and "éé" (65 characters) keep 64 of them and end with "...", never splitting the é.
TEST(LoginLog, TypedTextIsQuotedOnOneLineAndCut) {
    const struct {
        std::string typed;
        std::string quoted;
    } cases[] = {
        {"MD", "\"MD\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\ny\r\t\x7F", "\"x\\x0Ay\\x0D\\x09\\x7F\""},
        {"Léa", "\"Léa\""},
        {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
        {std::string(63, 'a') + "éé", "\"" + std::string(63, 'a') + "é...\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::login_log::Quoted(c.typed), c.quoted) << c.typed;
    }
}

// Fermer empties both boxes and records "Fermer" while the connected user and id stay published.
TEST_F(LoginTest, FermerRecordsItsButtonAndClosesFromCodeOnce) {
    LogIn("LB", "JX");
    form_.CommandConnecter_Click();
    form_.CommandFermer_Click();

    EXPECT_EQ(window_.Text(Control::TextUser), "");
    EXPECT_EQ(window_.Text(Control::TextPassWord), "");
    EXPECT_EQ(Published(session::kUserButton), "Fermer");
    EXPECT_EQ(Published(session::kUser), "LB") << "the connected user stays published";
    EXPECT_EQ(Published(session::kUserId), "00001");
    // The window records each close origin it was asked for; here there is a single close from
    // code.
    EXPECT_EQ(window_.closeRequests, std::vector<int16_t>{app::kCloseFromCode});
    EXPECT_EQ(window_.destroyed, 1);
}

// Matching ignores case and looks anywhere in the line. "x/Closed" and "--a /close b" contain
// "/close". "-Close", "/Clos" and "/ Close" do not.
TEST_F(LoginTest, CloseSwitchIsFoundInAnyCaseAndInsideLongerArguments) {
    const struct {
        const char* commandLine;
        bool closes;
    } cases[] = {
        {"", false},      {"/Close", true},   {"/close", true},       {"/CLOSE", true},
        {"/cLoSe", true}, {"x/Closed", true}, {"--a /close b", true}, {"-Close", false},
        {"/Clos", false}, {"/ Close", false}, {"Close", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("command line '") + c.commandLine + "'");
        FakeWindow window;
        // The switch is given in the context and, below, in Lib_User::CommandLine, so the case
        // holds whichever of the two the click reads.
        app::Frm_Main form(window, app::ProgramContext{"\\opt\\velmora", c.commandLine});
        window.Attach(form);
        form.ListeUser = form_.ListeUser;
        Lib_User::CommandLine = c.commandLine;
        PublishMarkers();
        window.Type(Control::TextUser, "LB");
        // The row is set directly, skipping the password check, because only what the click does
        // afterwards is under test.
        form.IndexUser = 0;

        form.CommandConnecter_Click();

        EXPECT_EQ(window.destroyed, c.closes ? 1 : 0);
        EXPECT_EQ(window.closeRequests.size(), c.closes ? 1u : 0u);
        // A connection that ends the program leaves "Connecter", not "Fermer".
        EXPECT_EQ(Published(session::kUserButton), "Connecter");
        EXPECT_EQ(Published(session::kUser), "LB");
    }
}

// Only the close box records "Fermer" and is followed by a close from code. The other origins
// close once and record nothing, though each of them empties the code box.
TEST_F(LoginTest, CloseOriginsEmptyTheCodeAndOnlyTheCloseBoxRecordsFermer) {
    const struct {
        int16_t origin;
        const char* button; // "VM_User_Button" afterwards
        std::vector<int16_t> requests;
    } cases[] = {
        {app::kCloseFromControlMenu, "Fermer", {app::kCloseFromControlMenu, app::kCloseFromCode}},
        {app::kCloseFromCode, "before-VM_User_Button", {app::kCloseFromCode}},
        {app::kCloseFromSessionEnd, "before-VM_User_Button", {app::kCloseFromSessionEnd}},
        {app::kCloseFromTaskManager, "before-VM_User_Button", {app::kCloseFromTaskManager}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("origin " + std::to_string(c.origin));
        FakeWindow window;
        app::Frm_Main form(window, app::ProgramContext{"\\opt\\velmora", ""});
        window.Attach(form);
        PublishMarkers();
        window.Type(Control::TextUser, "LB");
        window.Type(Control::TextPassWord, "JX");

        // A close from code is produced by Close(); the other origins arrive through RequestClose.
        if (c.origin == app::kCloseFromCode) {
            window.Close();
        } else {
            window.RequestClose(c.origin);
        }

        EXPECT_EQ(window.Text(Control::TextUser), "");
        EXPECT_EQ(Published(session::kUserButton), c.button);
        EXPECT_EQ(Published(session::kUser), "before-VM_User") << "the published user is never touched";
        EXPECT_EQ(window.closeRequests, c.requests);
        EXPECT_EQ(window.destroyed, 1) << "closed once";
        EXPECT_TRUE(window.messages.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up over temporary sites: the program's folder with Settings/VM3_Config.ini, a global
// configuration folder with VM3_Systeme.ini, a data folder with the user file.

enum class Threads { One, Two };

// Each test runs twice, once per Threads value. App, Cfg and Data are three sibling folders under
// the test's root.
class StartupTest : public FrmMainTest, public ::testing::WithParamInterface<Threads> {
protected:
    fs::path App() const { return root_ / "app"; }
    fs::path Cfg() const { return root_ / "cfg"; }
    fs::path Data() const { return root_ / "data"; }

    // A whole site; each link of the chain can be left out or written without its separator.
    void MakeSite(bool configIni = true, bool cfgSeparator = true, bool systemIni = true, bool dataSeparator = true,
                  bool userFile = true) {
        // An ASSERT in a void helper returns from the helper only; the calling test goes on with
        // whatever site was made.
        ASSERT_EQ(test_support::MakeSite({.program = App(),
                                          .config = Cfg(),
                                          .data = Data(),
                                          .configIni = configIni,
                                          .configSeparator = cfgSeparator,
                                          .systemIni = systemIni,
                                          .dataSeparator = dataSeparator,
                                          .userFile = userFile}),
                  "");
    }

    // Runs tools-user-db through a shell and writes the password to its standard input, so the
    // password never appears on a command line. Every user gets rights 9.
    void AddUser(const std::string& code, const std::string& initials, const std::string& name,
                 const std::string& password) {
        const std::string add = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db add " +
                                Quote((Data() / "FVEL000.bt6").string()) + " --code " + Quote(code) + " --initials " +
                                Quote(initials) + " --name " + Quote(name) + " --rights 9 --password-stdin >/dev/null";
        FILE* pipe = popen(add.c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        std::fputs((password + "\n").c_str(), pipe);
        // pclose answers the shell's wait status, which is 0 only when the tool exited with 0.
        ASSERT_EQ(pclose(pipe), 0) << add;
    }

    // Creates the window and runs start-up: in one thread, or as the program does, the site read
    // on start-up's thread from before the window is made.
    void Start(const std::string& commandLine = "", std::optional<std::string> folder = std::nullopt) {
        // By default the real program folder goes through platform::paths::fromNative. A folder
        // given explicitly, even "", is used as it stands.
        const app::ProgramContext context{folder.value_or(platform::paths::fromNative(App().string())), commandLine};
        // In one thread, Form_Initialize and Form_Load run in turn on this thread.
        if (GetParam() == Threads::One) {
            form_ = std::make_unique<app::Frm_Main>(window_, context);
            window_.Attach(*form_);
            form_->Form_Initialize();
            form_->Form_Load();
            return;
        }
        // The start-up thread is made before the form, so the site is read while the window is
        // being made. Take hands its result to Form_Load.
        app::StartupThread site(context);
        form_ = std::make_unique<app::Frm_Main>(window_, context);
        window_.Attach(*form_);
        form_->Form_Load(site.Take());
    }

    FakeWindow window_;
    std::unique_ptr<app::Frm_Main> form_;
};

// Exactly one trailing backslash is kept: "\opt\velmora" gains one, "\opt\velmora\" keeps its own,
// and the root "\" stays as it is.
TEST_P(StartupTest, InitializeKeepsTheProgramFolderWithOneTrailingSeparator) {
    const struct {
        const char* folder;
        const char* appFolder;
    } cases[] = {
        {"\\opt\\velmora", "\\opt\\velmora\\"},
        {"\\opt\\velmora\\", "\\opt\\velmora\\"},
        {"\\", "\\"}, // the root folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        FakeWindow window;
        app::Frm_Main form(window, app::ProgramContext{c.folder, ""});
        form.Form_Initialize();
        EXPECT_EQ(Lib_User::AppFolder, c.appFolder);
        EXPECT_TRUE(window.calls.empty()) << "the window is not touched";
    }
}

// Each row breaks one link. The exit status grows with the stage reached: 2 for the configuration
// folder, 3 for the data folder, 4 for the user file. The title changes to the versioned caption
// once the site is read.
TEST_P(StartupTest, AMissingLinkShowsOneMessageAndClosesBeforeShowing) {
    const std::string refused = "Connexion impossible à la base de données.\r\n\r\nErreur: ";
    const struct {
        const char* name;
        bool configIni, cfgSeparator, systemIni, dataSeparator, userFile;
        std::string text;
        std::string title;
        int exitStatus;
        std::string errorLine;         // what the administrator reads on the error output
        // Stays empty except for the row whose user file is replaced by a server link.
        std::string userFileText = {}; // written in the user file's place
    } cases[] = {
        {"no VM3_Config.ini", false, true, true, true, true, "Dossier Config non trouvé.", "Tools User", 2,
         "tools-user: no configuration folder: no [Site] Dossier_Config_Global in " + App().string() +
             "/Settings/VM3_Config.ini\n"},
        {"configuration folder without its separator", true, false, true, true, true, "Dossier Data non trouvé.",
         "Tools User", 3,
         "tools-user: no data folder: no [Base_01] Dossier_Data in " + Cfg().string() + "VM3_Systeme.ini\n"},
        {"no VM3_Systeme.ini", true, true, false, true, true, "Dossier Data non trouvé.", "Tools User", 3,
         "tools-user: no data folder: no [Base_01] Dossier_Data in " + Cfg().string() + "/VM3_Systeme.ini\n"},
        {"data folder without its separator", true, true, true, false, true, refused + "12", VersionedCaption(), 4,
         "tools-user: the user file " + Data().string() + "FVEL000.bt6 could not be opened: status 12: no such file\n"},
        {"no user file", true, true, true, true, false, refused + "12", VersionedCaption(), 4,
         "tools-user: the user file " + Data().string() +
             "/FVEL000.bt6 could not be opened: status 12: no such file\n"},
        // The engine's own words follow the status's meaning.
        {"a server link that carries a password", true, true, true, true, false, refused + "30", VersionedCaption(), 4,
         "tools-user: the user file " + Data().string() +
             "/FVEL000.bt6 could not be opened: status 30: not a record file: server link: the connection string "
             "carries a password; give it in ~/.pgpass or PGPASSFILE instead\n",
         "velmora-record-link 1\nhost=localhost dbname=velmora password=s3cret\n"},
    };
    for (const auto& c : cases) {
        [&] {
            SCOPED_TRACE(c.name);
            // All three folders are removed so that each row's site holds only what MakeSite
            // writes for it.
            fs::remove_all(App());
            fs::remove_all(Cfg());
            fs::remove_all(Data());
            MakeSite(c.configIni, c.cfgSeparator, c.systemIni, c.dataSeparator, c.userFile);
            if (!c.userFileText.empty()) {
                WriteFile(Data() / "FVEL000.bt6", c.userFileText);
            }
            // A fresh window for each row. "typed early" must be gone afterwards, which shows that
            // the close request ran its handler.
            window_ = FakeWindow();
            window_.Type(Control::TextUser, "typed early");

            ::testing::internal::CaptureStderr();
            Start();
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errorLine);
            EXPECT_EQ(form_->ExitStatus, c.exitStatus);

            EXPECT_TRUE(fake::ShowedOneMessage(window_, c.text, 0x10010u, c.title));
            EXPECT_FALSE(window_.shown);
            EXPECT_FALSE(window_.topmost);
            EXPECT_EQ(window_.closeRequests, std::vector<int16_t>{app::kCloseFromCode});
            EXPECT_EQ(window_.destroyed, 1);
            EXPECT_EQ(window_.Text(Control::TextUser), "") << "the close request ran";
            EXPECT_EQ(Published(session::kUserButton), "") << "a close from start-up records nothing";
        }();
    }
}

// The engine's view of the open: the program's record before anything was stored in it.
std::string gOpenData;
// Answers 12 for every call, so start-up ends at its first open.
int16_t RecordingEngine(uint16_t operation, void*, void* data, uint32_t* length, void*, uint8_t, int8_t) {
    if (operation == 0 && gOpenData.empty()) {
        gOpenData.assign(static_cast<const char*>(data), *length);
    }
    return 12; // no file: start-up stops there
}

TEST_P(StartupTest, TheOpenIsHandedTheRecordAsZeroBytes) {
    MakeSite();
    // Run in a fresh copy of this program, where no earlier test has filled the record.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if the open saw exactly 1000 zero bytes; any other length or byte
    // gives 1.
    EXPECT_EXIT(
        {
            Lib_BTRieve::SetEngineForTesting(RecordingEngine);
            Start();
            std::exit(gOpenData == std::string(1000, '\0') ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_P(StartupTest, ConfigurationIniWithoutTheKeyOrAnEmptyFolderIsNotFound) {
    // Three ways the key is absent: no key, the key in another section, and an empty value. Each
    // one must give "Dossier Config non trouvé.".
    const char* configs[] = {
        "[Site]\r\n",                                 // no key
        "[Other]\r\nDossier_Config_Global=/tmp/\r\n", // key in another section
        "[Site]\r\nDossier_Config_Global=\r\n",       // empty value
    };
    for (const char* config : configs) {
        [&] {
            SCOPED_TRACE(config);
            MakeSite();
            WriteFile(App() / "Settings" / "VM3_Config.ini", config);
            window_ = FakeWindow();
            Start();
            EXPECT_TRUE(fake::ShowedOneMessage(window_, "Dossier Config non trouvé."));
            EXPECT_FALSE(window_.shown);
            fs::remove_all(root_ / "data");
        }();
    }
}

TEST_P(StartupTest, AnEmptyProgramFolderIsAMissingConfiguration) {
    MakeSite();
    // An explicit empty folder, not the default, which counts as a missing configuration under the
    // "Tools User" title.
    Start("", "");
    EXPECT_TRUE(fake::ShowedOneMessage(window_, "Dossier Config non trouvé.", std::nullopt, "Tools User"));
    EXPECT_FALSE(window_.shown);
}

TEST_P(StartupTest, AnEmptyUserFileSeedsTheAdministratorWhoCanLogIn) {
    MakeSite();
    test_support::LoginLogRecorder log;
    Start("--station A1");
    // Seeding logs exactly one line, naming LB, id 00001 and the user file's full path. Nothing
    // else is logged.
    EXPECT_EQ(log.lines, (std::vector<test_support::LoginLogRecorder::Line>{
                             {platform::login_log::Priority::Info,
                              "default administrator LB (id 00001) added to the empty user file " +
                                  (Data() / "FVEL000.bt6").string() + test_support::LoginLogRecorder::Suffix()}}));

    EXPECT_TRUE(window_.messages.empty());
    EXPECT_EQ(window_.caption, VersionedCaption());
    // Nothing published yet, so an empty code and an empty name joined by " - " leave " - ".
    EXPECT_EQ(window_.Text(Control::TexteCurrentUser), " - ") << "nothing published yet";
    EXPECT_EQ(form_->IndexUser, -1);
    EXPECT_FALSE(window_.Enabled(Control::CommandConnecter));
    EXPECT_EQ(Lib_User::CommandLine, "--station A1");
    EXPECT_EQ(Lib_Systeme::VersionSysteme.dwOSVersionInfoSize, 148u);
    EXPECT_EQ(Lib_Systeme::VersionSysteme.dwPlatformId, platform::sysinfo::VER_PLATFORM_WIN32_NT);
    // Shown last, on top, with the focus in the code box.
    const std::vector<std::string> tail(window_.calls.end() - 3, window_.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"SetTopmost", "Show", "SetFocus:TextUser"}));
    EXPECT_EQ(window_.destroyed, 0);

    ASSERT_EQ(form_->ListeUser.ListCount(0), 1);
    window_.Type(Control::TextUser, "LB");
    window_.UserFocus(Control::TextPassWord);
    window_.Type(Control::TextPassWord, "JX");
    window_.UserFocus(Control::CommandConnecter);
    ASSERT_TRUE(window_.Enabled(Control::CommandConnecter));
    form_->CommandConnecter_Click();

    EXPECT_EQ(Published(session::kUser), "LB");
    EXPECT_EQ(Published(session::kUserName), "Lucien BARTHOLDE");
    // The seeded administrator's rights are 68 '5' characters.
    EXPECT_EQ(Published(session::kUserDroits), std::string(68, '5'));
    EXPECT_EQ(Published(session::kUserId), "00001");
    EXPECT_EQ(Published(session::kUserButton), "Connecter");
    EXPECT_EQ(window_.destroyed, 0);
}

// Codes 00007 and 00003 are added in that order. The list follows the record code, so PC (00003)
// comes first and MD second.
TEST_P(StartupTest, UsersOnFileAreListedAndThePublishedUserIsShown) {
    MakeSite();
    AddUser("00007", "MD", "Marie DUVAL", "s3cret");
    AddUser("00003", "PC", "Paul CARON", "pc");
    Publish(session::kUser, "PC");
    Publish(session::kUserName, "Paul CARON");
    test_support::LoginLogRecorder log;

    Start("/close");
    EXPECT_TRUE(log.lines.empty()) << "nothing seeded, nothing logged at start";

    EXPECT_EQ(window_.Text(Control::TexteCurrentUser), "PC - Paul CARON");
    // A user being published does not make that user recognised; the list is still searched only
    // when a code is typed.
    EXPECT_EQ(form_->IndexUser, -1) << "nobody identified, whatever is published";
    // Key order (the record code), nothing seeded.
    ASSERT_EQ(form_->ListeUser.ListCount(0), 2);
    EXPECT_EQ(form_->ListeUser.List(0, 0), "PC");
    EXPECT_EQ(form_->ListeUser.List(0, 1), "MD");

    window_.Type(Control::TextUser, "MD");
    window_.UserFocus(Control::TextPassWord);
    window_.Type(Control::TextPassWord, "s3cret");
    window_.UserFocus(Control::CommandConnecter);
    form_->CommandConnecter_Click();
    EXPECT_EQ(Published(session::kUserId), "00007");
    EXPECT_EQ(window_.Text(Control::TexteCurrentUser), "MD - Marie DUVAL");
    // The lower-case "/close" given at start ends the program after a successful connection.
    EXPECT_EQ(window_.destroyed, 1) << "/close ends the program after a connection";
}

// The two configuration files, saved as editors save them, lead to accented folders: found whatever
// the encoding, and a value that Windows-1252 cannot hold names no folder, even one that exists.
TEST_P(StartupTest, ConfigurationFilesAreReadInTheEncodingTheyWereSavedIn) {
    using test_support::Encoding;
    const std::string refused = "Connexion impossible à la base de données.\r\n\r\nErreur: 12";
    const struct {
        const char* name;
        Encoding encoding;
        std::string cfg, data;
        std::string strayLine; // bytes added to VM3_Config.ini as they stand
        std::string message;   // empty: the window opens on the user file found
    } cases[] = {
        {"Windows-1252", Encoding::Windows1252, "Config générale", "Données", "", ""},
        {"UTF-8", Encoding::Utf8, "Config générale", "Données", "", ""},
        {"UTF-8 with its mark", Encoding::Utf8WithMark, "Config générale", "Données", "", ""},
        {"UTF-16LE with its mark", Encoding::Utf16leWithMark, "Config générale", "Données", "", ""},
        {"UTF-8 with one Windows-1252 byte", Encoding::Utf8, "Config générale", "Données", "; R\xE9gie\r\n",
         "Dossier Data non trouvé."},
        {"configuration folder outside Windows-1252", Encoding::Utf8, "Config 日本", "Données", "",
         "Dossier Data non trouvé."},
        {"data folder outside Windows-1252", Encoding::Utf8, "Config générale", "Données 日本", "", refused},
    };
    for (const auto& c : cases) {
        [&] {
            SCOPED_TRACE(c.name);
            fs::remove_all(App());
            fs::remove_all(Data());
            fs::remove_all(root_ / c.cfg);
            fs::remove_all(root_ / c.data);
            // Neither ini is written here; the case writes both itself, and only the user file in
            // Data() is kept.
            MakeSite(false, true, false); // the program folder and a user file in Data()
            fs::create_directories(root_ / c.data);
            // Copies the user file into the accented data folder, so the window opening shows
            // which folder was read.
            fs::copy_file(Data() / "FVEL000.bt6", root_ / c.data / "FVEL000.bt6");
            // The stray line is added as raw bytes ahead of the encoded text.
            WriteFile(App() / "Settings" / "VM3_Config.ini",
                      c.strayLine + test_support::savedAs(c.encoding, "[Site]\r\nDossier_Config_Global=" +
                                                                          (root_ / c.cfg).string() + "/\r\n"));
            WriteFile(
                root_ / c.cfg / "VM3_Systeme.ini",
                test_support::savedAs(c.encoding, "[Base_01]\r\nDossier_Data=" + (root_ / c.data).string() + "/\r\n"));
            window_ = FakeWindow();

            Start();

            if (c.message.empty()) {
                EXPECT_TRUE(window_.messages.empty());
                EXPECT_TRUE(window_.shown);
                // One row, the administrator seeded in the copied file, proves that the accented
                // folder was the one opened.
                EXPECT_EQ(form_->ListeUser.ListCount(0), 1) << "the administrator seeded in the real user file";
            } else {
                EXPECT_TRUE(fake::ShowedOneMessage(window_, c.message));
                EXPECT_FALSE(window_.shown);
            }
        }();
    }
}

TEST_P(StartupTest, AUserRecordThatCannotBeReadEndsStartUpAndSeedsNothing) {
    MakeSite();
    AddUser("00007", "MD", "Marie DUVAL", "s3cret");
    // A damaged record ahead of the real users, as a faulty disk or program leaves it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Data() / "FVEL000.bt6").c_str(), &db), SQLITE_OK);
    // The damaged key "USERS00002" sorts ahead of "USERS00007", so it is read before the real
    // user.
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO records VALUES (CAST('USERS00002' AS BLOB), 'damaged')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    Start();

    // Start-up stops with status 2 under the versioned caption and never shows the window.
    EXPECT_TRUE(fake::ShowedOneMessage(window_, "Connexion impossible à la base de données.\r\n\r\nErreur: 2",
                                       std::nullopt, VersionedCaption()));
    EXPECT_FALSE(window_.shown);
    EXPECT_EQ(window_.destroyed, 1);
    // No well-known administrator was written into the shared file: it holds the two records.
    ASSERT_EQ(sqlite3_open((Data() / "FVEL000.bt6").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Two records (the damaged one and MD) mean that no administrator was seeded after the read
    // failed.
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Runs every StartupTest both ways; the name generator gives the suffixes OneThread and
// StartupThread.
INSTANTIATE_TEST_SUITE_P(InOneThreadAndAsTheProgram, StartupTest, ::testing::Values(Threads::One, Threads::Two),
                         [](const auto& info) {
                             return std::string(info.param == Threads::One ? "OneThread" : "StartupThread");
                         });

} // namespace
