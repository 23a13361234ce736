#pragma once
// Runs a built program from a test as a shell would: its arguments, its standard files, its exit code.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// The standard files of a started program: standard input read from `in`, the outputs written
// into `out` and `err` (made or emptied; an empty name keeps the test's own), or standard output
// into the test's descriptor `outFd`.
struct StdFiles {
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    std::string err = "/dev/null";
    int outFd = -1;
};

// Starts the program `argv[0]` with the arguments after it and `files`; answers its process id, or
// -1 when it could not be started.
inline pid_t StartProgram(std::vector<std::string> argv, const StdFiles& files = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, files.in.c_str(), O_RDONLY, 0);
    if (files.outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, files.outFd, 1);
    } else if (!files.out.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!files.err.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (argv.empty() || posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child `pid` to end; answers its exit code, or -1 when a signal ended it or there
// is no such child.
inline int WaitExitCode(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole content of a file, as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace test_support
