// tools-user-reg watch run as a script runs it: its output read from a pipe while other programs
// write the key, and ended by a signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/registry_test_support.h"
#include "tests/support/run_program.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the tools-user-reg program as separate processes: a watch with its standard output on a
// pipe, and short add and delete runs that change the watched key. Output reads that pipe with
// poll, so each expected line can be awaited with a time limit, and the text is consumed as it
// matches. The first test checks that each change appears within a second, whether the hive was
// made before or after the watch began, and that SIGTERM or SIGINT ends the watch with status 0
// and nothing more printed. The second test checks the cases the watch refuses.
const std::string kTool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-reg";
// The key path as given on the command line; the watcher prints it with HKEY_LOCAL_MACHINE spelled
// out.
constexpr const char* kUserKey = "HKLM\\Software\\Quintalis\\Velmora\\User";

// Starts the tool with `args`, its standard output into `out` when given.
pid_t spawn(std::vector<std::string> args, int out) {
    // The tool's path becomes the first argument.
    args.insert(args.begin(), kTool);
    test_support::StdFiles files;
    files.outFd = out;
    files.err = "";
    const pid_t pid = test_support::StartProgram(std::move(args), files);
    // A failed start is recorded as a test failure, but the pid is still returned.
    EXPECT_GT(pid, 0);
    return pid;
}

int exitCode(pid_t pid) {
    return test_support::WaitExitCode(pid);
}

// What the watcher prints, read from its pipe.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    // Waits until `text` has been printed since the last call, at most `limit`; answers whether it was.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // The matched text and everything before it are dropped, so the next call sees only
            // later output, and a repeated line must really be printed again.
            if (const auto at = text_.find(text); at != std::string::npos) {
                text_.erase(0, at + text.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd_, POLLIN, 0};
            // Running out of time, or nothing ready before the deadline, ends the wait with false;
            // poll is given only the time left, so the total wait stays within limit.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[512];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            // A read of 0 means every write end is closed and no more text can come.
            if (got <= 0) {
                return false;
            }
            text_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Everything left, up to the end of the output.
    std::string rest() {
        char buffer[512];
        // Reads until end of file, so it returns only once every holder of the pipe's write end
        // has closed it.
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            text_.append(buffer, static_cast<std::size_t>(got));
        }
        return text_;
    }

private:
    int fd_;
    std::string text_;
};

TEST(RegWatchTest, EachChangeIsPrintedWithinASecondAndASignalEndsTheWatchWithStatus0) {
    const struct {
        const char* name;
        bool hiveBeforeWatch;
        int signal;
    } cases[] = {
        {"hive made after the watch began, SIGTERM", false, SIGTERM},
        {"hive already there, SIGINT", true, SIGINT},
    };
    for (const auto& c : cases) {
        [&] {
            RegistryFolder folder;
            // Runs one short invocation with its output left alone and answers its exit code.
            const auto reg = [](std::vector<std::string> args) { return exitCode(spawn(std::move(args), -1)); };
            if (c.hiveBeforeWatch) {
                ASSERT_EQ(reg({"add", kUserKey, "/v", "VM_User", "/d", "LB", "/f"}), 0) << c.name;
            }
            int pipeFds[2];
            // O_CLOEXEC stops these descriptors from being inherited across exec, so the add and
            // delete runs do not hold the pipe open.
            ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
            const pid_t watcher = spawn({"watch", kUserKey}, pipeFds[1]);
            ::close(pipeFds[1]);
            // The parent's copy of the write end was closed just before, so rest() sees end of
            // file once the watcher exits.
            Output output(pipeFds[0]);
            // The key's name, printed once the watch is in place.
            ASSERT_TRUE(
                output.waitFor("\nHKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\User\n", std::chrono::seconds(30)))
                << c.name << ": " << output.rest();

            // Each change paired with the line it must produce. The second add has no /f and still
            // succeeds because the value is new, and the delete prints (deleted).
            const struct {
                std::vector<std::string> args;
                std::string line;
            } changes[] = {
                {{"add", kUserKey, "/v", "VM_User", "/d", "MD", "/f"}, "    VM_User    REG_SZ    MD\n"},
                {{"add", kUserKey, "/v", "VM_User_Name", "/d", "Marie DUVAL"},
                 "    VM_User_Name    REG_SZ    Marie DUVAL\n"},
                {{"add", kUserKey, "/v", "VM_User", "/d", "JD", "/f"}, "    VM_User    REG_SZ    JD\n"},
                {{"delete", kUserKey, "/v", "VM_User_Name", "/f"}, "    VM_User_Name    (deleted)\n"},
            };
            for (const auto& change : changes) {
                ASSERT_EQ(reg(change.args), 0) << c.name;
                // One second per change; a missing line is only an EXPECT failure, so the later
                // changes are still tried.
                EXPECT_TRUE(output.waitFor(change.line, std::chrono::seconds(1))) << c.name << ": " << change.line;
            }

            ASSERT_EQ(::kill(watcher, c.signal), 0);
            // A signal is a normal end for the watch: status 0.
            EXPECT_EQ(exitCode(watcher), 0) << c.name;
            // Nothing else was printed: an unchanged value is not shown again.
            EXPECT_EQ(output.rest(), "") << c.name;
            ::close(pipeFds[0]);
        }();
    }
}

TEST(RegWatchTest, AKeyThatCannotBeWatchedIsOneErrorLine) {
    RegistryFolder folder;
    const std::string missing = folder.path() + "/nowhere";
    // The spawned tool inherits this registry folder, which does not exist.
    setenv("VELMORA_REGISTRY_DIR", missing.c_str(), 1);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t watcher = spawn({"watch", kUserKey}, pipeFds[1]);
    ::close(pipeFds[1]);
    EXPECT_EQ(exitCode(watcher), 1);
    Output output(pipeFds[0]);
    // The refusal prints nothing on standard output.
    EXPECT_EQ(output.rest(), "");
    ::close(pipeFds[0]);
    EXPECT_FALSE(std::filesystem::exists(missing)); // watching makes nothing
    // An unknown hive prefix and a /v option are refused with status 1 as well.
    EXPECT_EQ(exitCode(spawn({"watch", "HKXX\\Software"}, -1)), 1);
    EXPECT_EQ(exitCode(spawn({"watch", kUserKey, "/v", "VM_User"}, -1)), 1);
}

} // namespace
