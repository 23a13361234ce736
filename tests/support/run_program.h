#pragma once
// Runs a built program from a test as a shell would: its arguments without a shell between, its
// standard files, extra environment values, and its exit code; or with a text on its standard input
// and its standard output and standard error captured in files of a folder and read back whole.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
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

// Starts the program `argv[0]` with the arguments after it, `files`, and the test's environment
// with `env` added or replaced; answers its process id, or -1 when it could not be started.
inline pid_t StartProgram(std::vector<std::string> argv, const StdFiles& files = {},
                          const std::map<std::string, std::string>& env = {}) {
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

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            environment.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (argv.empty() || posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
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
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ProgramResult {
    int code = -1; // the exit status; -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

// A program started by StartCaptured: its process, and the files that receive its output.
struct StartedProgram {
    pid_t pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
};

// Starts PROGRAM with ARGS, its standard files in the folder WORK under NAME (NAME.stdin holding
// INPUT, NAME.stdout, NAME.stderr), and the test's environment with ENV added or replaced; throws
// when it cannot be started. WaitProgram waits for it to end.
inline StartedProgram StartCaptured(const std::string& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& work, const std::string& input = "",
                                    const std::map<std::string, std::string>& env = {},
                                    const std::string& name = "run") {
    const std::string in = (work / (name + ".stdin")).string();
    StartedProgram started{-1, work / (name + ".stdout"), work / (name + ".stderr")};
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    started.pid = StartProgram(argv, {in, started.out.string(), started.err.string()}, env);
    if (started.pid < 0) {
        throw std::runtime_error("cannot run " + program);
    }
    return started;
}

// Waits for a program that StartCaptured started to end; its exit status and what it wrote.
inline ProgramResult WaitProgram(const StartedProgram& started) {
    const int code = WaitExitCode(started.pid);
    return {code, ReadFile(started.out.string()), ReadFile(started.err.string())};
}

// Runs PROGRAM as StartCaptured starts it, and waits for it to end.
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& work, const std::string& input = "",
                                const std::map<std::string, std::string>& env = {}) {
    return WaitProgram(StartCaptured(program, args, work, input, env));
}

} // namespace test_support
