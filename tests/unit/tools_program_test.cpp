// The administrators' tools run as programs, for what only a process shows: a terminal, a limit of
// open files, programs at the same moment, a missing engine library, what the binary carries, and
// the help every program prints without a display. Everything else runs in-process through the
// command tables (tools_user_db_test.cpp and its neighbours).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "tests/support/run_program.h"
#include "tests/support/tools_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using Result = test_support::ToolResult;

// The arguments of `all` as posix_spawn takes them, ended by a null pointer.
std::vector<char*> argvOf(std::vector<std::string>& all) {
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// The commands run in-process (run, add, list, stored, from the fixture) set each case up; the
// built program is run for what is tested.
class ToolsProgramTest : public test_support::ToolsUserDbFixture {
protected:
    // The program run: the built tool beside the engine library, unless a test moves it.
    std::string tool_ = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";

    // Runs the built tool with `args`, `input` on its standard input.
    Result runProgram(const std::vector<std::string>& args, const std::string& input = "") {
        return test_support::RunProgram(tool_, args, dir_, input);
    }

    // Starts the built tool with `args` and its three standard files; answers its process id.
    pid_t start(const fs::path& in, const std::vector<std::string>& args, const fs::path& out,
                const fs::path& err) const {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = test_support::StartProgram(argv, {in.string(), out.string(), err.string()});
        EXPECT_GT(pid, 0) << tool_;
        return pid;
    }
};

// Administrators adding the same login code at the same moment: exactly one of them succeeds.
TEST_F(ToolsProgramTest, ALoginCodeAddedTwiceAtOnceIsStoredOnce) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const fs::path in = write("pw", "pw\n");
    for (const std::string login : {"AA", "BB", "CC"}) {
        std::vector<pid_t> adders;
        for (int i = 0; i < 3; ++i) {
            const std::string code = login + std::to_string(i);
            const fs::path out = dir_ / ("out" + code);
            adders.push_back(start(
                in,
                {"add", file_, "--code", code, "--initials", login, "--name", "N", "--rights", "5", "--password-stdin"},
                out, out));
        }
        int succeeded = 0;
        for (const pid_t pid : adders) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        EXPECT_EQ(succeeded, 1) << login;
    }
    const std::string listed = run({"list", file_}).out;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed;
}

// A process out of file descriptors is not refused access.
TEST_F(ToolsProgramTest, AShortageOfDescriptorsIsNamedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "the sanitizers' own reports need descriptors the limit leaves none of";
#endif
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);
    // An account whose limit of open files leaves the engine too few to write.
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
    const std::string err = (dir_ / "limited").string();
    const std::string password = write("password", "pw\n");
    const std::string command =
        "exec 2>\"$2\" <\"$3\" && ulimit -n 4 && exec \"$0\" add \"$1\" --code 00002 --initials MD --name Marie "
        "--rights 5 --password-stdin";
    std::vector<std::string> all = {"/bin/sh", "-c", command, tool, file_, err, password};
    std::vector<char*> argv = argvOf(all);
    // With nothing open but its standard files, whatever the test runner left open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t shell = 0;
    ASSERT_EQ(posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(test_support::ReadFile(err),
              "tools-user-db: " + file_ + ": no file descriptor is left to use it (see ulimit -n)\n");

    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\tLB\tLucien\t5\n");
}

TEST_F(ToolsProgramTest, WithoutTheEngineLibraryEveryFileCommandSaysTheEngineCannotStart) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    // A copy of the tool in a folder without libwbtrv32.so, which the library path does not hold either.
    fs::create_directory(dir_ / "alone");
    fs::copy_file(tool_, dir_ / "alone" / "tools-user-db");
    tool_ = (dir_ / "alone" / "tools-user-db").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", file_}, {"remove", file_, "--initials", "LB"}}) {
        const Result r = runProgram(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.err, "tools-user-db: " + file_ + ": the record engine cannot start\n") << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    // The file maintenance too is the library's: the tool has no engine of its own to fall back on.
    const std::string fresh = (dir_ / "new.bt6").string();
    const struct {
        std::vector<std::string> args;
        std::string file;
    } maintenance[] = {
        {{"create", fresh}, fresh},
        {{"create", "--server", "dbname=velmora", fresh}, fresh},
        {{"to-server", file_, "--server", "dbname=velmora"}, file_},
        {{"convert", file_}, file_},
    };
    for (const auto& c : maintenance) {
        const Result r = runProgram(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0];
        EXPECT_EQ(r.err, "tools-user-db: " + c.file + ": the record engine cannot start\n") << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(file_ + btrieve::kBeforeServerSuffix));
}

// One engine per process: the tool carries none of the engine's code (nor the server engine's
// libpq) and reaches it all through libwbtrv32.so, which exports its entry points and nothing else.
TEST_F(ToolsProgramTest, TheToolCarriesNoEngineOfItsOwn) {
    const auto outputOf = [this](std::vector<std::string> argv) {
        const fs::path out = dir_ / "tool.out";
        EXPECT_EQ(test_support::WaitExitCode(test_support::StartProgram(argv, {"/dev/null", out.string(), ""})), 0)
            << argv[0] << ' ' << argv.back();
        return test_support::ReadFile(out);
    };
    std::istringstream symbols(outputOf({"/usr/bin/nm", "-C", "--defined-only", tool_}));
    int defined = 0;
    for (std::string line; std::getline(symbols, line); ++defined) {
        // The public header's own inline words for a status are the header's, not the engine's.
        if (line.find("btrieve::StatusMeaning(") == std::string::npos) {
            EXPECT_EQ(line.find("btrieve::"), std::string::npos) << line;
        }
    }
    EXPECT_GT(defined, 100); // a symbol table was read, not an empty answer
    EXPECT_EQ(outputOf({"/usr/bin/readelf", "-d", tool_}).find("libpq"), std::string::npos);

    std::istringstream exported(outputOf({"/usr/bin/nm", "-D", "--defined-only", "--format=just-symbols",
                                          std::string(TOOLS_USER_BIN_DIR) + "/libwbtrv32.so"}));
    std::set<std::string> names;
    for (std::string name; exported >> name;) {
        names.insert(name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"BTRCALL", "wbtrv_convert_to_rollback_journal", "wbtrv_create_file",
                                     "wbtrv_create_server_file", "wbtrv_last_error", "wbtrv_move_file_to_server"}));
}

// The tool on a terminal, as a person types at it: the password is asked twice and never echoed.
TEST_F(ToolsProgramTest, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const struct {
        const char* name;
        std::string first;
        std::string second;
        std::string expect; // in the terminal's text, after the prompts
        bool added;
    } cases[] = {
        {"same twice", "s3cr\u00e9t", "s3cr\u00e9t", "", true},
        {"different", "s3cr\u00e9t", "s3cret", "the two passwords differ", false},
        {"empty", "", "", "the password is empty", false},
        {"a space at the end", "s3cret ", "s3cret ", "starts or ends with a space", false},
    };
    int code = 0;
    for (const auto& c : cases) {
        [&] {
            const std::string recordCode = "0000" + std::to_string(++code);
            int master = -1, slave = -1;
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
            std::vector<std::string> all = {
                tool,     "add",  file_,      "--code", recordCode,        "--initials", "T" + recordCode,
                "--name", "Name", "--rights", "5",      "--password-stdin"};
            std::vector<char*> argv = argvOf(all);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            for (int fd = 0; fd < 3; ++fd) {
                posix_spawn_file_actions_adddup2(&actions, slave, fd);
            }
            posix_spawn_file_actions_addclose(&actions, master);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(slave);

            // Everything the terminal shows, read until `text` appears or the tool ends.
            std::string screen;
            const auto readUntil = [&](const std::string& text) {
                while (screen.find(text) == std::string::npos) {
                    pollfd ready{master, POLLIN, 0};
                    if (::poll(&ready, 1, 10000) <= 0) {
                        return false;
                    }
                    char buffer[256];
                    const ssize_t got = ::read(master, buffer, sizeof buffer);
                    if (got <= 0) {
                        return false;
                    }
                    screen.append(buffer, static_cast<std::size_t>(got));
                }
                return true;
            };
            EXPECT_TRUE(readUntil("Password: ")) << c.name << ": " << screen;
            // Typed as a person does, the Enter key included.
            const std::string firstKeys = c.first + "\r";
            EXPECT_EQ(::write(master, firstKeys.data(), firstKeys.size()), static_cast<ssize_t>(firstKeys.size()));
            if (c.expect.empty() || c.expect == "the two passwords differ") {
                EXPECT_TRUE(readUntil("Password again: ")) << c.name << ": " << screen;
                const std::string secondKeys = c.second + "\r";
                EXPECT_EQ(::write(master, secondKeys.data(), secondKeys.size()),
                          static_cast<ssize_t>(secondKeys.size()));
            }
            readUntil("\x01"); // the rest, up to the tool's end
            int status = 0;
            ::waitpid(pid, &status, 0);
            ::close(master);

            EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.added) << c.name << ": " << screen;
            EXPECT_NE(screen.find(c.expect), std::string::npos) << c.name << ": " << screen;
            if (!c.first.empty()) {
                EXPECT_EQ(screen.find(c.first), std::string::npos) << c.name << ": the password was echoed";
            }
            const bool listed = run({"list", file_}).out.find("T" + recordCode) != std::string::npos;
            EXPECT_EQ(listed, c.added) << c.name;
            if (c.added) {
                EXPECT_EQ(stored("USERS" + recordCode).MotDePasse, c.first + std::string(14, ' '));
            }
        }();
    }
}

// Help where people type it: each program prints its usage and exits 0, with no display and
// no file touched; the login tool's check runs without a display too.
TEST_F(ToolsProgramTest, EveryProgramPrintsItsUsageWhereverItIsAsked) {
    const std::string bin = TOOLS_USER_BIN_DIR;
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string first; // the output's beginning
    } cases[] = {
        {"tools-user-db", {"help"}, "Usage: tools-user-db create FILE\n"},
        {"tools-user-db", {"--help"}, "Usage: tools-user-db create FILE\n"},
        {"tools-user-db", {"import", "--help"}, "Usage: tools-user-db import FILE TSV|- [--dry-run]\n"},
        {"tools-user-reg", {"-h"}, "Usage: tools-user-reg query KEY"},
        {"tools-user-reg", {"/?"}, "Usage: tools-user-reg query KEY"},
        {"tools-user-reg", {"--help"}, "Usage: tools-user-reg query KEY"},
        {"tools-user-reg", {"add", "/?"}, "Usage: tools-user-reg add KEY"},
        {"tools-user", {"-h"}, "Usage: tools-user [/Close]\n"},
        {"tools-user", {"--help"}, "Usage: tools-user [/Close]\n"},
    };
    for (const auto& c : cases) {
        if (!fs::exists(bin + "/" + c.program)) {
            continue; // a build without the window
        }
        SCOPED_TRACE(c.program + " " + c.args[0]);
        std::vector<std::string> argv = {"/usr/bin/env",       "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                         bin + "/" + c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const fs::path out = dir_ / "out", err = dir_ / "err";
        EXPECT_EQ(
            test_support::WaitExitCode(test_support::StartProgram(argv, {"/dev/null", out.string(), err.string()})), 0);
        EXPECT_EQ(test_support::ReadFile(out).rfind(c.first, 0), 0u) << test_support::ReadFile(out);
        EXPECT_EQ(test_support::ReadFile(err), "");
    }
    // The build folder holds no Settings/: the check says so at its first step, without a display.
    if (fs::exists(bin + "/tools-user") && !fs::exists(bin + "/Settings")) {
        const fs::path out = dir_ / "out";
        const int code = test_support::WaitExitCode(test_support::StartProgram(
            {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", bin + "/tools-user", "--check"},
            {"/dev/null", out.string(), ""}));
        EXPECT_EQ(code, 2);
        EXPECT_EQ(test_support::ReadFile(out).rfind("FAIL  configuration: " + bin + "/Settings/VM3_Config.ini: ", 0),
                  0u)
            << test_support::ReadFile(out);
    }
}

} // namespace
