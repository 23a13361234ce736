// What the commands of tools-user-db share: their base type and the words of a failure.

#include "tools/db_command.h"

#include <ostream>

namespace tools_user_db {

// Answers --help before counting operands, so a command's usage is shown even without its FILE.
// execute() is reached only with at least required_ operands, so it may index them directly. A
// Failure thrown while reading the arguments passes through to the caller.
int DbCommand::run(const std::vector<std::string>& args, Io& io) const {
    const Arguments parsed = tools::ParseArguments(*this, args, operands_);
    if (parsed.help) {
        io.out << tools::CommandUsage(Program(), *this);
        return 0;
    }
    if (parsed.operands.size() < required_) {
        Fail(name() + " needs " + operandsText_ + " (try --help)");
    }
    return execute(parsed, io);
}

void DbCommand::require(const Arguments& args, const std::string& option) const {
    if (!args.has(option)) {
        Fail(name() + " needs " + option);
    }
}

// Only an IO-error status with no engine words is looked into further. A second, read-only handle
// reads the first record. Success, end of file or a record too long for the buffer all show the
// file still reads, so the failure is put down to another program's lock. An open or read that
// fails any other way leaves the damaged-file words.
std::string WriteFailureText(const Lib_BTRieve::EngineFile& file, int16_t status) {
    if (!file.words().empty() || status != btrieve::STATUS_IO_ERROR) {
        return Lib_BTRieve::FailureWords(file, status);
    }
    // A file that still reads well was locked by another program past the engine's wait.
    Lib_BTRieve::EngineFile reader(file.path(), btrieve::MODE_READ_ONLY);
    if (reader.isOpen()) {
        std::string data(users::kReadBufferSize, '\0');
        uint32_t length = users::kReadBufferSize;
        Lib_BTRieve::KeyBuffer key{};
        const int16_t read = reader.call(btrieve::B_GET_FIRST, data.data(), length, key);
        if (read == btrieve::STATUS_SUCCESS || read == btrieve::STATUS_END_OF_FILE ||
            read == btrieve::STATUS_DATA_BUFFER_TOO_SHORT) {
            return "another program kept the file locked; nothing was changed, try again";
        }
    }
    return "the file could not be written; it may be damaged";
}

void RequireOpen(const Lib_BTRieve::EngineFile& file) {
    if (!file.isOpen()) {
        Fail(file.path() + ": " + Lib_BTRieve::FailureWords(file, file.openStatus()));
    }
}

// A successful status passes without a word. Otherwise `write` chooses the lock-or-damage words of
// WriteFailureText over the plain words.
void Require(const Lib_BTRieve::EngineFile& file, int16_t status, bool write) {
    if (status != btrieve::STATUS_SUCCESS) {
        Fail(file.path() + ": " + (write ? WriteFailureText(file, status) : Lib_BTRieve::FailureWords(file, status)));
    }
}

void CheckValue(const std::string& what, const std::string& value, int width) {
    if (const std::string fault = users::ValueFault(what, value, width); !fault.empty()) {
        Fail(fault);
    }
}

} // namespace tools_user_db
