// The administrator's tools answer --version with the version the login window's title shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_systeme/lib_systeme.h"
#include "tests/support/run_program.h"

namespace {

TEST(ToolVersionTest, EachToolPrintsTheWindowsVersion) {
    for (std::string tool : {"tools-user-db", "tools-user-reg"}) {
        [&] {
            const std::string program = std::string(TOOLS_USER_BIN_DIR) + "/" + tool;
            int out[2];
            // With O_CLOEXEC the started tool does not inherit these two descriptors across exec,
            // apart from the one StartProgram hands it as outFd, so its standard output is the
            // only other write end.
            ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
            test_support::StdFiles files;
            files.outFd = out[1];
            files.err = "";
            const pid_t pid = test_support::StartProgram({program, "--version"}, files);
            ASSERT_GT(pid, 0);
            ::close(out[1]);
            std::string printed;
            char buffer[256];
            for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
                printed.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(out[0]);
            EXPECT_EQ(test_support::WaitExitCode(pid), 0) << tool;
            // The expected line is the tool name, one space, the version Lib_Systeme reports, and
            // a newline.
            EXPECT_EQ(printed, tool + " " + Lib_Systeme::VersionApplication() + "\n");
        }();
    }
}

} // namespace
