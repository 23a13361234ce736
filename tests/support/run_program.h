#pragma once
// Runs a program of the build as a person runs it from a shell: arguments without a shell between,
// a text on its standard input, extra environment values, and its exit status, standard output and
// standard error read back whole.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ProgramResult {
    int code = -1; // the exit status; -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

// A program started by StartProgram: its process, and where its output goes.
struct StartedProgram {
    pid_t pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
};

// Starts PROGRAM with ARGS in the folder WORK (which receives its captured output under NAME), INPUT
// on its standard input, and the test's environment with ENV added or replaced; WaitProgram waits
// for it to end.
inline StartedProgram StartProgram(const std::string& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& work, const std::string& input = "",
                                   const std::map<std::string, std::string>& env = {},
                                   const std::string& name = "run") {
    const std::filesystem::path in = work / (name + ".stdin");
    StartedProgram started{-1, work / (name + ".stdout"), work / (name + ".stderr")};
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            environment.push_back(entry);
        }
    }
    for (const auto& [key, value] : env) {
        environment.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int spawned = posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + program);
    }
    return started;
}

inline ProgramResult WaitProgram(const StartedProgram& started) {
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    auto slurp = [](const std::filesystem::path& file) {
        std::ifstream stream(file, std::ios::binary);
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(started.out), slurp(started.err)};
}

// Runs PROGRAM as StartProgram starts it, and waits for it to end.
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& work, const std::string& input = "",
                                const std::map<std::string, std::string>& env = {}) {
    return WaitProgram(StartProgram(program, args, work, input, env));
}

} // namespace test_support
