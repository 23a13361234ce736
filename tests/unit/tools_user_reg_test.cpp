// tools-user-reg's commands, run in-process through its command table as main() runs them, and as
// the built binary where only a process shows it (an output that cannot be written, two programs at
// the same moment): its output and exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_systeme/lib_systeme.h"
#include "platform/registry.h"
#include "tests/support/registry_test_support.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_until.h"
#include "tools/reg_commands.h"

namespace {

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    return test_support::ReadFile(path);
}

class ToolsUserRegTest : public ::testing::Test {
protected:
    // The tool started with its output in files named after `tag` (standard output in `out` when
    // given); Finish waits for it to end.
    pid_t Start(std::vector<std::string> args, const std::string& tag, const std::string& out = "") {
        // TOOLS_USER_BIN_DIR comes from the build, so the test runs the binary built beside it.
        const std::string program = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-reg";
        // With `out` given (as /dev/full below), standard output goes there and tag.out is never
        // written, so Finish's `out` for such a run is not the program's output; those tests check
        // only the exit status and standard error.
        const std::string outFile = out.empty() ? scratch_ + "/" + tag + ".out" : out;
        const std::string errFile = scratch_ + "/" + tag + ".err";
        // The program path becomes argv[0], so callers pass only the command's own arguments.
        args.insert(args.begin(), program);
        // Standard input is /dev/null and both outputs go to files; the call returns the pid
        // without waiting, which is what lets one test have two instances running at once.
        return test_support::StartProgram(std::move(args), {"/dev/null", outFile, errFile});
    }
    Result Finish(pid_t pid, const std::string& tag) {
        Result result;
        // The wait comes before the reads so both files are complete once the process has exited.
        result.exit = test_support::WaitExitCode(pid);
        result.out = Slurp(scratch_ + "/" + tag + ".out");
        result.err = Slurp(scratch_ + "/" + tag + ".err");
        return result;
    }
    // The built program, its standard output into `out`.
    Result RunProgram(std::vector<std::string> args, const std::string& out) {
        // Every RunProgram call uses the tag "run", so each call writes the same run.out and
        // run.err files again.
        return Finish(Start(std::move(args), "run", out), "run");
    }
    // The command, in-process through the table.
    Result Run(const std::vector<std::string>& args) {
        std::ostringstream out;
        std::ostringstream err;
        // Output and errors are caught in memory, so in-process runs never touch the test's own
        // standard streams; /dev/full cases therefore need RunProgram instead.
        tools::Io io{STDIN_FILENO, out, err, false};
        Result result;
        // The same command table main() uses: its return value is the exit status the process
        // would give.
        result.exit = tools_user_reg::Run(args, io);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    RegistryFolder folder_;
    // Built from folder_, which is declared first and so is constructed first; swapping these two
    // members would read the path of an unconstructed folder.
    const std::string scratch_ = folder_.path(); // the tool's output files, beside the hives
};

// The short hive name HKLM, as typed; output spells the hive out in full.
constexpr const char* kUserKey = "HKLM\\Software\\Quintalis\\Velmora\\User";
constexpr const char* kOk = "The operation completed successfully.\n";
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

TEST_F(ToolsUserRegTest, AddThenQuery_printsAsRegExeDoes) {
    const std::vector<std::vector<std::string>> adds = {
        {"add", kUserKey, "/v", "VM_User", "/d", "LB", "/f"},
        {"ADD", kUserKey, "/V", "VM_User_Name", "/T", "reg_sz", "/D", "Léa Bâtard"},
        {"add", "HKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\\", "-v", "Count", "/t", "REG_DWORD", "/d",
         "0x1F"},
        {"add", kUserKey, "/v", "Big", "/t", "REG_DWORD", "/d", "4294967295"},
        {"add", kUserKey, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%\\bin"},
        {"add", kUserKey, "/ve", "/d", "default text"},
        {"add", "HKLM\\Software\\Quintalis\\Velmora\\User\\Sub"},
    };
    // Each add must print only the success line, with the tool's own switch spellings: any case,
    // "-v" as well as "/v", the long hive name with a trailing backslash, hex and decimal DWORDs,
    // /ve for the default value, and a key with no value, which creates the subkey.
    for (const auto& args : adds) {
        const Result r = Run(args);
        EXPECT_EQ(r.exit, 0) << args[3] << r.err;
        EXPECT_EQ(r.out, kOk);
        EXPECT_EQ(r.err, "");
    }

    Result r = Run({"query", kUserKey});
    EXPECT_EQ(r.exit, 0);
    // The layout: a blank line, the full key path, each value as four spaces, name, type and data
    // split by four spaces, then a blank line. Values come back in the order they were added; each
    // subkey follows as its own path. DWORDs print as lower-case hex: 0x1F gives 0x1f, 4294967295
    // gives 0xffffffff.
    EXPECT_EQ(r.out, "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\n"
                     "    VM_User    REG_SZ    LB\n"
                     "    VM_User_Name    REG_SZ    Léa Bâtard\n"
                     "    Count    REG_DWORD    0x1f\n"
                     "    Big    REG_DWORD    0xffffffff\n"
                     "    Path    REG_EXPAND_SZ    %HOME%\\bin\n"
                     "    (Default)    REG_SZ    default text\n"
                     "\n"
                     "HKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\\Sub\n"
                     "\n");
    EXPECT_EQ(r.err, "");

    // The hive is matched in any case and printed in full, while the rest of the path is printed
    // as typed here (SOFTWARE), not as stored.
    r = Run({"query", "hklm\\SOFTWARE\\Quintalis\\Velmora\\User", "/v", "VM_User_Name"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quintalis\\Velmora\\User\n"
                     "    VM_User_Name    REG_SZ    Léa Bâtard\n\n");

    // The program's own routines read what the tool wrote, and the other way round.
    std::string text;
    // The library reads what the tool stored; a DWORD comes back as decimal text, so 0x1F reads as
    // "31".
    EXPECT_EQ(Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User",
                                        "VM_User_Name", text),
              0);
    EXPECT_EQ(text, "Léa Bâtard");
    EXPECT_EQ(
        Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User", "Count", text),
        0);
    EXPECT_EQ(text, "31");
    ASSERT_EQ(Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_CURRENT_USER, "Software\\Quintalis", "VM_User_Button",
                                        "Déconnecter", 1),
              0);
    // Value names match in any case, and the query prints the name as typed after /v, not as the
    // library stored it.
    r = Run({"query", "HKCU\\Software\\Quintalis", "/v", "vm_user_button"});
    EXPECT_EQ(r.out, "\nHKEY_CURRENT_USER\\Software\\Quintalis\n    vm_user_button    REG_SZ    Déconnecter\n\n");
    // The value set under HKCU is not seen under HKLM: the query prints nothing.
    EXPECT_EQ(Run({"query", "HKLM\\Software\\Quintalis", "/v", "VM_User_Button"}).out, "");
}

TEST_F(ToolsUserRegTest, OverwriteAndDelete_needF) {
    ASSERT_EQ(Run({"add", kUserKey, "/v", "VM_User", "/d", "LB"}).exit, 0);

    // A name that differs only in case counts as the same value, so add without /f refuses and
    // writes nothing to standard output.
    Result r = Run({"add", kUserKey, "/v", "vm_user", "/d", "XX"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: The value vm_user exists; add /f to overwrite it (no prompt is shown).\n");
    // Delete without /f is refused as well, and the check below shows the old data is still there.
    r = Run({"delete", kUserKey, "/v", "VM_User"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("needs /f"), std::string::npos) << r.err;
    EXPECT_NE(Run({"query", kUserKey, "/v", "VM_User"}).out.find("REG_SZ    LB\n"), std::string::npos);

    // /F in capitals is taken as /f.
    EXPECT_EQ(Run({"add", kUserKey, "/v", "VM_User", "/d", "XX", "/F"}).exit, 0);
    EXPECT_NE(Run({"query", kUserKey, "/v", "VM_User"}).out.find("REG_SZ    XX\n"), std::string::npos);
    r = Run({"delete", kUserKey, "/v", "VM_USER", "/f"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, kOk);
    // Once the value is gone, a second forced delete fails with the not-found text.
    r = Run({"delete", kUserKey, "/v", "VM_User", "/f"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, kNotFound);
    r = Run({"query", kUserKey, "/v", "VM_User"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotFound);
}

TEST_F(ToolsUserRegTest, QueryOfMissingKey_failsAndCreatesNothing) {
    const Result r = Run({"query", "HKLM\\Software\\Nowhere"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotFound);
    // The failed query created nothing, not even the Software key above the one asked for.
    platform::registry::HKEY key = 0;
    EXPECT_EQ(platform::registry::RegOpenKeyExA(platform::registry::HKEY_LOCAL_MACHINE, "Software", 0, 0, &key),
              platform::registry::ERROR_FILE_NOT_FOUND);

    // A store that is not there, down to its folder (a mistyped VELMORA_REGISTRY_DIR), stays so.
    for (const std::string& dir : {folder_.path() + "/empty", folder_.path() + "/mistyped/registry"}) {
        SCOPED_TRACE(dir);
        // Made on each pass; create_directory leaves an existing folder as it is.
        std::filesystem::create_directory(folder_.path() + "/empty");
        // The environment variable points the store elsewhere: first an empty folder, then a path
        // whose parent folders do not exist.
        setenv("VELMORA_REGISTRY_DIR", dir.c_str(), 1);
        for (const char* hive : {"HKLM\\Software", "HKCU\\Software"}) {
            const Result q = Run({"query", hive, "/v", "V"});
            EXPECT_EQ(q.exit, 1);
            EXPECT_EQ(q.err, kNotFound);
        }
        // Neither query created the missing parents.
        EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/mistyped"));
        // Nor did either query put a hive file into the empty folder.
        EXPECT_TRUE(std::filesystem::is_empty(folder_.path() + "/empty"));
    }
}

TEST_F(ToolsUserRegTest, TextsOutsideWindows1252_areRefusedAndNothingIsStored) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Refused: text outside Windows-1252 in the data, value name or key name, in each verb, and a
    // lone byte that is not valid UTF-8, which is reported the same way.
    const Case cases[] = {
        {{"add", kUserKey, "/v", "City", "/d", "Łódź", "/f"}, "The data has characters outside Windows-1252."},
        {{"add", kUserKey, "/v", "Łódź", "/d", "x", "/f"}, "The value name has characters outside Windows-1252."},
        {{"add", "HKLM\\Software\\Łódź", "/v", "City", "/d", "x"}, "The key name has characters outside Windows-1252."},
        {{"query", "HKLM\\Software\\Łódź"}, "The key name has characters outside Windows-1252."},
        {{"delete", kUserKey, "/v", "€ and ☃", "/f"}, "The value name has characters outside Windows-1252."},
        {{"add", kUserKey, "/v", "City", "/d", std::string("bad \xC3 byte"), "/f"},
         "The data has characters outside Windows-1252."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " ... " + c.args.back());
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: " + c.error + "\n");
    }
    // The hive file was never created, so none of the refused commands stored anything before
    // failing.
    EXPECT_FALSE(std::filesystem::exists(folder_.machineDb()));
    // What Windows-1252 holds is stored and read back as typed.
    ASSERT_EQ(Run({"add", kUserKey, "/v", "City", "/d", "Besançon € Œuvre", "/f"}).exit, 0);
    EXPECT_EQ(Run({"query", kUserKey, "/v", "City"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\n    City    REG_SZ    Besançon € Œuvre\n\n");
}

TEST_F(ToolsUserRegTest, ValueNames_upTo16383Characters) {
    const std::string longest(16383, 'n');
    // 16383 characters is the longest name taken; one more fails with the generic parameter error.
    ASSERT_EQ(Run({"add", kUserKey, "/v", longest, "/d", "x"}).exit, 0);
    const Result tooLong = Run({"add", kUserKey, "/v", longest + "n", "/d", "x"});
    EXPECT_EQ(tooLong.exit, 1);
    EXPECT_EQ(tooLong.err, "ERROR: The parameter is incorrect.\n");
    const Result whole = Run({"query", kUserKey});
    EXPECT_EQ(whole.exit, 0) << whole.err;
    // Only the longest name is listed, so the rejected add stored nothing.
    EXPECT_EQ(whole.out,
              "\nHKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\n    " + longest + "    REG_SZ    x\n\n");
}

TEST_F(ToolsUserRegTest, OutputThatCannotBeWritten_failsTheCommand) {
    ASSERT_EQ(Run({"add", kUserKey, "/v", "VM_User", "/d", "LB"}).exit, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"query", kUserKey}, std::vector<std::string>{"query", kUserKey, "/v", "VM_User"}}) {
        SCOPED_TRACE(args.size());
        // Writes to /dev/full fail, which only a real process shows; both the whole-key and the
        // single-value query must turn that into exit 1 and the error text.
        const Result r = RunProgram(args, "/dev/full");
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "ERROR: The output could not be written.\n");
    }
}

// Whether a process sleeps in SQLite's busy handler, waiting for a lock another process holds.
bool WaitingForTheLock(pid_t pid) {
    // The first field of this file is the number of the system call the process is blocked in;
    // when the process is running it is not a number, the read fails and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) {
        return false;
    }
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) {
        return true;
    }
#endif
    return number == SYS_clock_nanosleep;
}

TEST_F(ToolsUserRegTest, TwoAddsWithoutF_atTheSameMoment_oneStoresTheOtherFindsItsValue) {
    // Creates the key, and with it the hive file, so the writer below has a database to open.
    ASSERT_EQ(Run({"add", kUserKey}).exit, 0);
    // Both start while another program writes the hive, and go on together when it is done.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(folder_.machineDb().c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so both adds block until the COMMIT.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const pid_t first = Start({"add", kUserKey, "/v", "VM_User", "/d", "AA"}, "first");
    const pid_t second = Start({"add", kUserKey, "/v", "VM_User", "/d", "BB"}, "second");
    // Within the busy timeout.
    EXPECT_TRUE(test_support::WaitUntil([&] { return WaitingForTheLock(first) && WaitingForTheLock(second); },
                                        std::chrono::seconds(4), std::chrono::milliseconds(1)));
    // Committing releases the lock and both waiting adds race for it.
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    const Result a = Finish(first, "first");
    const Result b = Finish(second, "second");
    // Exit statuses 0 and 1 add up to 1: exactly one add stored and the other was refused.
    ASSERT_EQ(a.exit + b.exit, 1) << a.err << b.err;
    const Result& stored = a.exit == 0 ? a : b;
    const Result& refused = a.exit == 0 ? b : a;
    EXPECT_EQ(stored.out, kOk);
    EXPECT_EQ(refused.err, "ERROR: The value VM_User exists; add /f to overwrite it (no prompt is shown).\n");
    // The stored data is the winner's: AA when the first process won, BB otherwise.
    EXPECT_EQ(Run({"query", kUserKey, "/v", "VM_User"}).out,
              std::string("\nHKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\n    VM_User    REG_SZ    ") +
                  (&stored == &a ? "AA" : "BB") + "\n\n");
}

TEST_F(ToolsUserRegTest, BadArguments_oneErrorAndTheHint) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string syntax = "ERROR: Invalid syntax.";
    const std::string number = "ERROR: Invalid syntax. Specify valid numeric value for '/d'.";
    // The DWORD cases cover a sign, a value above 32 bits, trailing letters, a doubled or empty 0x
    // prefix and an embedded space; each is refused before anything is stored.
    const Case cases[] = {
        {{}, syntax},
        {{"list", kUserKey}, syntax},
        {{"query"}, syntax},
        {{"query", "HKXX\\Software"}, "ERROR: Invalid key name."},
        {{"query", "Software\\Quintalis"}, "ERROR: Invalid key name."},
        {{"query", kUserKey, "/x"}, syntax},
        {{"query", kUserKey, "/v"}, syntax},
        {{"query", kUserKey, "/v", "A", "/v", "B"}, syntax},
        {{"query", kUserKey, "/d", "x"}, syntax},
        {{"query", kUserKey, "stray"}, syntax},
        {{"add", kUserKey, "/v", "N", "/t", "REG_DWORD", "/d", "-1", "/f"}, number},
        {{"add", kUserKey, "/v", "N", "/t", "REG_DWORD", "/d", "0x100000000", "/f"}, number},
        {{"add", kUserKey, "/v", "N", "/t", "REG_DWORD", "/d", "12abc", "/f"}, number},
        {{"add", kUserKey, "/v", "N", "/t", "REG_DWORD", "/d", "0x0x1f", "/f"}, number},
        {{"add", kUserKey, "/v", "N", "/t", "REG_DWORD", "/d", "0x", "/f"}, number},
        {{"add", kUserKey, "/v", "N", "/t", "REG_DWORD", "/d", "0x 1f", "/f"}, number},
        {{"add", kUserKey, "/v", "N", "/t", "REG_BINARY", "/d", "00", "/f"},
         "ERROR: Invalid syntax. Supported types: REG_SZ, REG_EXPAND_SZ, REG_DWORD."},
        {{"add", kUserKey, "/d", "no name", "/f"}, "ERROR: Invalid syntax. Name the value with /v NAME or /ve."},
        {{"delete", kUserKey, "/f"},
         "ERROR: Invalid syntax. Name the value with /v NAME or /ve; keys are not deleted."},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args);
        // An empty argument list has no element 0, hence the separate trace text.
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        // Every syntax error prints exactly one error line followed by the usage hint, on standard
        // error only.
        EXPECT_EQ(r.err, c.error + "\nType \"tools-user-reg /?\" for usage.\n");
    }
    // Nothing of the above was stored.
    EXPECT_EQ(Run({"query", kUserKey, "/v", "N"}).exit, 1);
    // The usage, wherever it is asked for, and exit 0: the program's, or a verb's.
    const struct {
        std::vector<std::string> args;
        std::string first;
    } helps[] = {
        {{"/?"}, "Usage: tools-user-reg query KEY"},
        {{"-?"}, "Usage: tools-user-reg query KEY"},
        {{"-h"}, "Usage: tools-user-reg query KEY"},
        {{"--help"}, "Usage: tools-user-reg query KEY"},
        {{"query", "/?"}, "Usage: tools-user-reg query KEY"},
        {{"ADD", kUserKey, "-?"}, "Usage: tools-user-reg add KEY"},
    };
    for (const auto& h : helps) {
        SCOPED_TRACE(h.args[0]);
        const Result help = Run(h.args);
        EXPECT_EQ(help.exit, 0);
        EXPECT_EQ(help.err, "");
        // rfind from position 0 tests only that the usage text starts with the expected line.
        EXPECT_EQ(help.out.rfind(h.first, 0), 0u) << help.out;
    }
}

TEST_F(ToolsUserRegTest, UnusableStore_reportsTheStoreError) {
    // Plain text in place of the hive, so the store cannot open it as a database.
    std::ofstream(folder_.machineDb()) << "not a database, only text that happens to be in the hive's place\n";
    Result r = Run({"query", kUserKey});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "ERROR: The configuration registry database is corrupt.\n");
    r = Run({"add", kUserKey, "/v", "V", "/d", "x", "/f"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "ERROR: The configuration registry database is corrupt.\n");

    const std::string file = folder_.path() + "/a-file";
    std::ofstream(file) << "x";
    // The store path runs through a regular file, so the store can never be created there; the add
    // reports not found rather than corrupt.
    setenv("VELMORA_REGISTRY_DIR", (file + "/registry").c_str(), 1);
    r = Run({"add", "HKCU\\Software", "/v", "V", "/d", "x", "/f"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, kNotFound);
}

} // namespace
