// The administrator's tools answer --version with the version the login window's title shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_systeme/lib_systeme.h"

extern char** environ;

namespace {

TEST(ToolVersionTest, EachToolPrintsTheWindowsVersion) {
    for (std::string tool : {"tools-user-db", "tools-user-reg"}) {
        [&] {
            std::string program = std::string(TOOLS_USER_BIN_DIR) + "/" + tool;
            int out[2];
            ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            std::string version = "--version";
            char* argv[] = {program.data(), version.data(), nullptr};
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(out[1]);
            std::string printed;
            char buffer[256];
            for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
                printed.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(out[0]);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool;
            EXPECT_EQ(printed, tool + " " + Lib_Systeme::VersionApplication() + "\n");
        }();
    }
}

} // namespace
