// The checks an administrator runs first: tools-user-db check FILE (in-process, through the command
// table) and tools-user --check (the station's whole chain), on real files and folders. Each step is
// said with what it found, the first that fails ends the check, the exit status says whether a
// start-up would load its users, and nothing is ever written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/program_state.h"
#include "app/site_check.h"
#include "platform/btrieve/btrcall.h"
#include "platform/paths.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/site.h"
#include "tests/support/tools_fixture.h"
#include "users/user_list.h"

namespace {

namespace fs = std::filesystem;
using test_support::ToolResult;

// Uses ToolsUserDbFixture as it is: dir_, file_, run, add and insertRaw all come from it.
class CheckTest : public test_support::ToolsUserDbFixture {};

// Each case builds one file its own way, runs check on it, and compares the output line by line as
// prefixes, with FILE replaced by that case's path.
TEST_F(CheckTest, CheckSaysEachStepUpToTheFirstThatFails) {
    const std::string verdictOk = "The window's start-up would load its users.\n";
    const std::string verdictFail = "The window's start-up would stop at the step marked FAIL.\n";
    // what names the case in failure traces, make builds the file at the given path, code is the
    // expected exit status, and lines are the expected line prefixes.
    const struct {
        const char* what;
        std::function<void(const std::string& file)> make;
        int code;
        std::vector<std::string> lines; // each the beginning of one line of the output, in order
    } cases[] = {
        {"users to log in",
         [&](const std::string& file) {
             // ASSERT_EQ inside this lambda only returns from the lambda, so a failed step still
             // fails the test but the loop goes on to run check.
             ASSERT_EQ(run({"create", file}).code, 0);
             // Users are added in reverse code order (00002 before 00001), so the expected line
             // that the first logs in as LB shows the check reports the record with the lower
             // code, not the first one added.
             ASSERT_EQ(run({"add", file, "--code", "00002", "--initials", "MD", "--name", "M", "--rights", "5",
                            "--password-stdin"},
                           "pw")
                           .code,
                       0);
             ASSERT_EQ(run({"add", file, "--code", "00001", "--initials", "LB", "--name", "L", "--rights", "5",
                            "--password-stdin"},
                           "pw")
                           .code,
                       0);
         },
         0,
         {"ok    user file: FILE: a record file (owner ", "ok    open: opened read-only\n",
          "ok    users: 2 user records, read to their end; the first logs in as LB\n", verdictOk}},
        {"no user",
         [&](const std::string& file) {
             // A created file with no user still passes with exit 0, because the window would add
             // its default administrator at its next start.
             ASSERT_EQ(run({"create", file}).code, 0);
         },
         0,
         {"ok    user file: FILE: a record file", "ok    open: opened read-only\n",
          "ok    users: no user record: the login window adds its default administrator (LB) at its next start\n",
          verdictOk}},
        {"a missing file", [](const std::string&) {}, 1, {"FAIL  user file: FILE: no such file\n", verdictFail}},
        {"a folder",
         [](const std::string& file) { fs::create_directory(file); },
         1,
         {"FAIL  user file: FILE: not a regular file\n", verdictFail}},
        {"a text file",
         [](const std::string& file) { std::ofstream(file) << "hello\n"; },
         1,
         {"ok    user file: FILE: a record file", "FAIL  open: status 30: ", verdictFail}},
        {"a user record longer than the window reads",
         [&](const std::string& file) {
             ASSERT_EQ(run({"create", file}).code, 0);
             // The raw record is 10 key bytes plus 1200 bytes, 1210 in all, which the check's read
             // rejects with status 22 before it has read any user.
             insertRaw("USERS00001" + std::string(1200, 'u'), file);
         },
         1,
         {"ok    user file: FILE: a record file", "ok    open: opened read-only\n",
          "FAIL  users: status 22: a record is longer than the buffer (after 0 user records)\n", verdictFail}},
        {"a link libpq cannot read",
         [](const std::string& file) {
             // A server link whose text has an unbalanced quote: the check must fail at the open,
             // and the password in it must stay out of the output.
             std::ofstream(file) << btrieve::kServerLinkMark << "\nhost=db password=s3cret 'dbname\n";
         },
         1,
         {"ok    user file: FILE: a server link (owner ", "FAIL  open: status ", verdictFail}},
    };
    // Every case gets its own folder (case1, case2, ...), so a folder or text file left by one
    // case cannot change the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = (dir_ / ("case" + std::to_string(++n)) / "FVEL000.bt6").string();
        fs::create_directories(fs::path(file).parent_path());
        c.make(file);
        // A missing file and a folder both give an empty "before", so the later comparison also
        // covers check creating nothing there.
        const std::string before = fs::is_regular_file(file) ? test_support::ReadFile(file) : "";
        const ToolResult r = run({"check", file});
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // Every step, a FAIL included, is written to standard output only.
        EXPECT_EQ(r.err, "");
        std::istringstream out(r.out);
        std::vector<std::string> lines;
        // The newline is put back so an expected prefix ending in "\n" must match the whole line,
        // while one without it matches only the beginning.
        for (std::string line; std::getline(out, line);) {
            lines.push_back(line + "\n");
        }
        // The count must match exactly, which proves no step is printed after the first FAIL.
        ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string expected = c.lines[i];
            // Only the first "FILE" in an expected line is replaced; each expected line here holds
            // at most one.
            if (const std::size_t at = expected.find("FILE"); at != std::string::npos) {
                expected.replace(at, 4, file);
            }
            // rfind with position 0 returns 0 only when the line starts with the expected text.
            EXPECT_EQ(lines[i].rfind(expected, 0), 0u) << lines[i];
        }
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "a password in a link is never printed";
        EXPECT_EQ(r.out.find("the record engine cannot start"), std::string::npos);
        // Read only: the file is as it was (no default administrator added), and no journal left.
        EXPECT_EQ(fs::is_regular_file(file) ? test_support::ReadFile(file) : "", before);
        // A journal next to the file would mean the check opened it for writing.
        EXPECT_FALSE(fs::exists(file + "-journal"));
    }
}

// A record the window cannot read (longer than its buffer) before, inside and after the user
// records: the check says what the window's own load answers.
TEST_F(CheckTest, TheCheckAnswersAsTheWindowsLoadOnARecordItCannotRead) {
    // The key's first five letters decide where the long record sorts against the USERS records:
    // ACCTS before them, USERS00002 between 00001 and 00003, ZZZZZ after.
    const struct {
        const char* where;
        std::string key;
        int expected; // -1: as the engine answers, but the same for both
    } cases[] = {
        {"before", "ACCTS00001", 0},
        {"inside", "USERS00002", 1},
        {"after", "ZZZZZ00001", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // The file is removed first so each case creates it fresh with just its two users and one
        // long record.
        std::filesystem::remove(file_);
        ASSERT_EQ(run({"create", file_}).code, 0);
        ASSERT_EQ(add("00001", "LB", "L", "5", "pw").code, 0);
        ASSERT_EQ(add("00003", "MD", "M", "5", "pw").code, 0);
        insertRaw(c.key + std::string(1200, 'x'));
        const ToolResult checked = run({"check", file_});

        // The window's own load runs in this process after the check, so program state is reset
        // first and left by no earlier case.
        app::ResetProgramState();
        users::UserFile file;
        file.path = platform::paths::fromNative(file_);
        users::ListeUser list;
        ASSERT_EQ(users::OpenUserFile(file), 0);
        const int16_t loaded = users::LoadUserList(file, list);
        users::CloseUserFile(file);

        // The check's exit status must be 0 exactly when the window's load answers 0, and 1
        // otherwise.
        EXPECT_EQ(checked.code, loaded == 0 ? 0 : 1) << checked.out;
        // For "after" only that agreement is tested, since the outcome depends on how the engine
        // answers.
        if (c.expected >= 0) {
            EXPECT_EQ(checked.code, c.expected) << checked.out;
        }
    }
}

// A start-up succeeds only when this account can use the file: the check runs as that account.
TEST_F(CheckTest, TheCheckRunsAsTheAccountThatStartsTheWindow) {
    // Switching to another account needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a part as another account";
    }
    const std::string closed = (dir_ / "closed.bt6").string();
    ASSERT_EQ(run({"create", closed}).code, 0);
    // Owned by root with mode 0600, this file cannot be opened by the ordinary account.
    ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
    const std::string empty = (dir_ / "empty.bt6").string();
    ASSERT_EQ(run({"create", empty}).code, 0);
    // Mode 0644 lets the ordinary account read this empty user file but not write it.
    ASSERT_EQ(::chmod(empty.c_str(), 0644), 0);
    // The folder must be searchable by the ordinary account for both files to be reached.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string seen = test_support::asOrdinaryUser([&](std::ostream& out) {
        for (const std::string& file : {closed, empty}) {
            // Standard input comes from /dev/null so the check, run as the other account, reads
            // nothing interactive.
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const ToolResult r = test_support::RunDbFrom(null, {"check", file});
            ::close(null);
            // The exit code is written just before the output, so the searches below for "1\n"
            // followed by the first line tie exit status 1 to that file.
            out << r.code << "\n" << r.out;
        }
    });
    // The file it cannot open fails at the open, with the status's meaning or the engine's words.
    EXPECT_NE(seen.find("1\nok    user file: " + closed + ": a record file (owner root"), std::string::npos) << seen;
    EXPECT_NE(seen.find("FAIL  open: status 46: "), std::string::npos) << seen;
    // A file without users that it cannot write: the window could not add its administrator.
    EXPECT_NE(seen.find("1\nok    user file: " + empty), std::string::npos) << seen;
    EXPECT_NE(seen.find("FAIL  users: no user record, and this account cannot write the file"), std::string::npos)
        << seen;
}

// tools-user --check: the chain from the program's folder to the user records, each step with the
// path it looked at and what it found, and the exit status the window's start-up would end with.
class SiteCheckTest : public test_support::ToolsUserDbFixture {
protected:
    // Builds a site under dir_ with program, config and data folders, points file_ at its user
    // file, and adds one user LB, so every case has a readable user file with one record.
    void SetUp() override {
        ToolsUserDbFixture::SetUp();
        program_ = dir_ / "program";
        // Each case writes the two configuration files its own way.
        const test_support::Site site{.program = program_, .config = dir_ / "config", .data = dir_ / "data"};
        // MakeSite answers an empty string on success and a message otherwise.
        ASSERT_EQ(test_support::MakeSite(site), "");
        file_ = site.UserFile();
        ASSERT_EQ(add("00001", "LB", "L", "5", "JX").code, 0);
    }
    void config(const std::string& text) { std::ofstream(program_ / "Settings" / "VM3_Config.ini") << text; }
    void systeme(const std::string& text) { std::ofstream(dir_ / "config" / "VM3_Systeme.ini") << text; }
    // Runs the site check in-process from the program folder, gives the exit status through status
    // and returns the printed text.
    std::string check(int& status) {
        std::ostringstream out;
        status = app::RunSiteCheck(program_.string(), out);
        return out.str();
    }

    fs::path program_;
};

TEST_F(SiteCheckTest, TheChainIsFollowedStepByStepAndItsFirstFaultIsSaid) {
    // Both folders end with "/" because the values are joined directly to the file names.
    const std::string configDir = (dir_ / "config").string() + "/";
    const std::string dataDir = (dir_ / "data").string() + "/";
    const std::string configIni = (program_ / "Settings" / "VM3_Config.ini").string();
    const std::string systemIni = configDir + "VM3_Systeme.ini";
    const struct {
        const char* what;
        std::string config;  // VM3_Config.ini, none when empty
        std::string systeme; // VM3_Systeme.ini, none when empty
        // Each failing step has its own exit code; here a missing or unreadable VM3_Systeme.ini
        // ends with kExitDataFolder, and a missing data folder or user file with kExitUserFile.
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"the whole chain",
         "[Site]\nDossier_Config_Global=" + configDir + "\n",
         "[Base_01]\nDossier_Data=" + dataDir + "\n",
         0,
         {"ok    configuration: " + configIni + ": [Site] Dossier_Config_Global = " + configDir + "\n",
          "ok    system: " + systemIni + ": [Base_01] Dossier_Data = " + dataDir + "\n",
          "ok    data folder: " + dataDir + ": a folder\n", "ok    user file: " + file_ + ": a record file",
          "ok    open: opened read-only\n", "ok    users: 1 user record", "The window's start-up would load"}},
        {"no configuration file",
         "",
         "",
         app::kExitConfigFolder,
         {"FAIL  configuration: " + configIni + ": No such file or directory\n", "The window's start-up would stop"}},
        {"no key",
         "[Site]\nOther=1\n",
         "",
         app::kExitConfigFolder,
         {"FAIL  configuration: " + configIni + ": no [Site] Dossier_Config_Global in it\n",
          "The window's start-up would stop"}},
        {"a folder without its separator",
         "[Site]\nDossier_Config_Global=" + (dir_ / "config").string() + "\n",
         "",
         app::kExitDataFolder,
         {"ok    configuration: " + configIni + ": [Site] Dossier_Config_Global = " + (dir_ / "config").string() +
              " (no separator at its end: the file looked for is " + (dir_ / "config").string() + "VM3_Systeme.ini)\n",
          "FAIL  system: " + (dir_ / "config").string() + "VM3_Systeme.ini: No such file or directory\n",
          "The window's start-up would stop"}},
        {"no data folder",
         "[Site]\nDossier_Config_Global=" + configDir + "\n",
         "[Base_01]\nDossier_Data=" + (dir_ / "nowhere").string() + "/\n",
         app::kExitUserFile,
         {"ok    configuration: ", "ok    system: ",
          "FAIL  data folder: " + (dir_ / "nowhere").string() + "/: No such file or directory\n",
          "The window's start-up would stop"}},
        {"no user file",
         "[Site]\nDossier_Config_Global=" + configDir + "\n",
         "[Base_01]\nDossier_Data=" + configDir + "\n",
         app::kExitUserFile,
         {"ok    configuration: ", "ok    system: ", "ok    data folder: " + configDir + ": a folder\n",
          "FAIL  user file: " + configDir + "FVEL000.bt6: no such file\n", "The window's start-up would stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both configuration files are removed before every case, so an empty text in a case means
        // that file is absent.
        fs::remove(program_ / "Settings" / "VM3_Config.ini");
        fs::remove(dir_ / "config" / "VM3_Systeme.ini");
        if (!c.config.empty()) {
            config(c.config);
        }
        if (!c.systeme.empty()) {
            systeme(c.systeme);
        }
        // The user file is read before the check to prove afterwards that nothing was written to
        // it.
        const std::string before = test_support::ReadFile(file_);
        int status = -1;
        const std::string out = check(status);
        EXPECT_EQ(status, c.status) << out;
        std::istringstream lines(out);
        std::size_t i = 0;
        // ASSERT_LT stops at the first line beyond the expected ones, and the count check after
        // the loop catches too few lines.
        for (std::string line; std::getline(lines, line); ++i) {
            ASSERT_LT(i, c.lines.size()) << out;
            EXPECT_EQ((line + "\n").rfind(c.lines[i], 0), 0u) << line;
        }
        EXPECT_EQ(i, c.lines.size()) << out;
        EXPECT_EQ(test_support::ReadFile(file_), before);
    }
}

} // namespace
