#pragma once
// What the commands of tools-user-db share: their base type (arguments read against the command's
// options, "--help" answered with the command's usage), the table, and the words of a failure on a
// record file.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/command.h"
#include "users/engine_client.h"
#include "users/user_table.h"

namespace tools_user_db {

using tools::Arguments;
using tools::Fail;
using tools::Io;

// tools-user-db and its table of commands.
const tools::Program& Program();
// Runs the command the program's arguments `args` name, with `io`; answers the exit status. Every
// failure is one "tools-user-db: ..." line on io.err (one per faulty line for import), exit 1.
int Run(const std::vector<std::string>& args, Io& io);

// A command of tools-user-db: run() reads the arguments against the options (at most `operands`
// operands, of which `required` must be given, as `operandsText` says: "a FILE"), answers
// "--help" with the command's usage, and hands the rest to execute().
class DbCommand : public tools::Command {
public:
    DbCommand(std::string name, std::vector<std::string> forms, std::string about, std::vector<Option> options,
              std::size_t operands, std::size_t required, std::string operandsText)
        : Command(std::move(name), std::move(forms), std::move(about), std::move(options)), operands_(operands),
          required_(required), operandsText_(std::move(operandsText)) {}

    int run(const std::vector<std::string>& args, Io& io) const final;

protected:
    virtual int execute(const Arguments& args, Io& io) const = 0;
    // Fails unless `option` was given, with "CMD needs OPTION".
    void require(const Arguments& args, const std::string& option) const;

private:
    std::size_t operands_;
    std::size_t required_;
    std::string operandsText_;
};

// The words of a failed write on `file` with `status` (Lib_BTRieve::FailureWords), where an engine that answers 2
// without words may mean a lock that another program held past the wait (the file still reads well) or a damaged file.
std::string WriteFailureText(const Lib_BTRieve::EngineFile& file, int16_t status);

// Fails with "FILE: <words>" unless `file` is open.
void RequireOpen(const Lib_BTRieve::EngineFile& file);
// Fails with "FILE: <words>" unless `status` is 0 (`write`: words of a failed write).
void Require(const Lib_BTRieve::EngineFile& file, int16_t status, bool write = false);

// Fails with `what`'s fault unless `value` can be stored as it stands in a field of `width`.
void CheckValue(const std::string& what, const std::string& value, int width);

} // namespace tools_user_db
