#pragma once
// tools-user-db's commands run in-process through its command table, as main() runs them: the
// arguments, a text on standard input, and what the command printed and answered. The record files
// are real, reached through the engine library that the tools load (found beside the test).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_calls.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tools/db_command.h"
#include "users/engine_client.h"
#include "users/lib_btrieve.h"

namespace test_support {

// What a command run in-process answered and printed: the same as a program run gives.
using ToolResult = ProgramResult;

// Runs tools-user-db's `args` with standard input read from the descriptor `in`.
inline ToolResult RunDbFrom(int in, const std::vector<std::string>& args, bool terminal = false) {
    std::ostringstream out;
    std::ostringstream err;
    tools::Io io{in, out, err, terminal};
    const int code = tools_user_db::Run(args, io);
    return {code, out.str(), err.str()};
}

class ToolsUserDbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Lib_BTRieve::SetEngineForTesting(nullptr);
        file_ = (dir_ / "FVEL000.bt6").string();
    }

    // Runs the command with `input` on its standard input (a file, as a shell's redirection gives).
    ToolResult run(const std::vector<std::string>& args, const std::string& input = "", bool terminal = false) {
        const std::filesystem::path in = dir_ / "stdin";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
        const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        const ToolResult result = RunDbFrom(fd, args, terminal);
        ::close(fd);
        return result;
    }

    // Runs the command with `input` on a pipe, as another program's output reaches it.
    ToolResult runPiped(const std::vector<std::string>& args, const std::string& input) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_LT(input.size(), 65536u) << "the pipe must hold the whole input";
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        const ToolResult result = RunDbFrom(fds[0], args);
        ::close(fds[0]);
        return result;
    }

    ToolResult add(const std::string& code, const std::string& initials, const std::string& name,
                   const std::string& rights, const std::string& password, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"add",    file_,    "--code", code,       "--initials",
                                         initials, "--name", name,     "--rights", rights};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("--password-stdin");
        return run(args, password);
    }

    // A file of the test folder with `text` in it; answers its path.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
        return (dir_ / name).string();
    }

    // A record put straight into `file` (the test's file unless given) with SQLite, as another
    // program may write it: its key is its first 10 bytes.
    void insertRaw(const std::string& record, const std::string& file = "") {
        ASSERT_EQ(InsertRawRecords(file.empty() ? file_ : file, 1, [&](int) { return record; }), "");
    }

    // The stored record of `key`, read through the engine.
    Lib_BTRieve::USERS stored(const std::string& key) {
        Lib_BTRieve::EngineFile file(file_, btrieve::MODE_READ_ONLY);
        EXPECT_TRUE(file.isOpen()) << file.words();
        Lib_BTRieve::KeyBuffer keyBuffer{};
        key.copy(keyBuffer.data(), key.size());
        std::string data(Lib_BTRieve::kRecordSize, ' ');
        uint32_t length = Lib_BTRieve::kRecordSize;
        EXPECT_EQ(file.call(btrieve::B_GET_EQUAL, data.data(), length, keyBuffer), 0) << key;
        return Lib_BTRieve::USERS::fromBytes(data);
    }

    std::string list(const std::string& file = "") { return run({"list", file.empty() ? file_ : file}).out; }

    TempFolder temp_{"tools_user_db_test"};
    const std::filesystem::path dir_ = temp_.path();
    std::string file_;
};

} // namespace test_support
