// tools-user-db: creates a record file, adds a user record, lists the records.
//
// The password is read from the first line of standard input only: never from the command line,
// never printed. Every failure is one "tools-user-db: ..." line on standard error and a non-zero exit.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/paths.h"
#include "tools/db_server_commands.h"
#include "users/lib_btrieve.h"

namespace {

namespace fs = std::filesystem;
using Lib_BTRieve::USERS;

constexpr const char* kUsage =
    "Usage: tools-user-db COMMAND FILE [OPTIONS]\n"
    "\n"
    "The record file of the Velmora suite's users (FVEL000.bt6), through the record engine.\n"
    "\n"
    "Commands:\n"
    "  create FILE                 make an empty record file (an existing file is refused)\n"
    "  add FILE --code C --initials I --name N --rights R [--table T] --password-stdin\n"
    "                              insert a user record; the password is the first line of\n"
    "                              standard input; the table tag defaults to USERS\n"
    "  list FILE                   print one line per record in key order:\n"
    "                              TABLE CODE INITIALES NOM DROITS, tab-separated\n"
    "  --help                      print this text\n"
    "\n"
    "Values are stored in Windows-1252 and must fit their fields: table 5, code 5, initials 20,\n"
    "name 30, rights 160, password 20 characters.\n";

// The largest record the engine may hand back; records of other kinds may carry a variable tail.
constexpr uint32_t kReadBufferSize = 65535;
constexpr uint8_t kKeyLength = 255;

struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw Failure{message};
}

std::string statusText(int16_t status) {
    switch (status) {
    case btrieve::STATUS_IO_ERROR:
        return "the file is damaged or could not be read";
    case btrieve::STATUS_DUPLICATE_KEY:
        return "a record with this table and code already exists";
    case btrieve::STATUS_INVALID_FILE_NAME:
        return "invalid file name";
    case btrieve::STATUS_FILE_NOT_FOUND:
        return "no such file";
    case btrieve::STATUS_NOT_AN_ENGINE_FILE:
        return "not a record file";
    case btrieve::STATUS_ACCESS_DENIED:
        return "access denied";
    case btrieve::STATUS_INACTIVE:
        return "the record engine cannot start";
    default:
        return "record engine status " + std::to_string(status);
    }
}

// One open file of the engine, closed when it goes out of scope.
class EngineFile {
public:
    EngineFile(const std::string& path, int8_t mode) : path_(path) {
        // The engine takes the path in the suite's convention: Windows-1252, "\" separators.
        const std::string programPath = platform::paths::fromNative(path);
        const std::string ansi = platform::ansi::fromUtf8(programPath);
        if (platform::ansi::toUtf8(ansi) != programPath) {
            fail(path + ": the file name has characters outside Windows-1252");
        }
        if (ansi.size() >= kKeyLength) {
            fail(path + ": the file name is longer than 254 bytes");
        }
        std::array<char, kKeyLength> key{};
        ansi.copy(key.data(), ansi.size());
        uint32_t length = 0;
        const int16_t status = BTRCALL(btrieve::B_OPEN, block_.data(), nullptr, &length, key.data(), kKeyLength, mode);
        if (status != btrieve::STATUS_SUCCESS) {
            fail(path + ": " + statusText(status));
        }
    }
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;
    ~EngineFile() {
        std::array<char, kKeyLength> key{};
        uint32_t length = 0;
        BTRCALL(btrieve::B_CLOSE, block_.data(), nullptr, &length, key.data(), kKeyLength, -2);
    }

    int16_t call(uint16_t operation, std::string& data, uint32_t& length, std::array<char, kKeyLength>& key) {
        return BTRCALL(operation, block_.data(), data.data(), &length, key.data(), kKeyLength, 0);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::array<char, btrieve::POSITION_BLOCK_SIZE> block_{};
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A value that will be stored as it stands: in Windows-1252, without control characters, and
// within its field. Nothing is cut without notice.
void checkValue(const std::string& what, const std::string& value, int width) {
    if (platform::ansi::toUtf8(platform::ansi::fromUtf8(value)) != value) {
        fail("the " + what + " has characters outside Windows-1252");
    }
    for (const char32_t c : platform::ansi::decode(value)) {
        if (c < 0x20 || c == 0x7F) {
            fail("the " + what + " has a control character");
        }
    }
    const std::size_t length = platform::ansi::length(value);
    if (length > static_cast<std::size_t>(width)) {
        fail("the " + what + " is " + std::to_string(length) + " characters long; at most " + std::to_string(width) +
             " fit");
    }
}

int create(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        fail("create takes one FILE (try --help)");
    }
    const std::string& path = args[0];
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
        fail(path + ": already exists");
    }
    std::string error;
    if (!btrieve::CreateEngineFile(path, Lib_BTRieve::kRecordSize, error)) {
        fail(path + ": " + error);
    }
    return 0;
}

int add(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        fail("add needs a FILE before its options (try --help)");
    }
    const std::string& path = args[0];
    std::map<std::string, std::string> values;
    bool passwordFromStdin = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--password-stdin") {
            passwordFromStdin = true;
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0 || arg == "-p") {
            fail("a password is never taken on the command line: use --password-stdin");
        } else if (arg == "--code" || arg == "--initials" || arg == "--name" || arg == "--rights" || arg == "--table") {
            if (i + 1 >= args.size()) {
                fail(arg + " needs a value");
            }
            if (values.count(arg) != 0) {
                fail(arg + " is given twice");
            }
            values[arg] = args[++i];
        } else {
            // Whatever it is, it is not echoed: a stray argument may be a password.
            fail("unexpected argument " + std::to_string(i + 2) + " for add (try --help)");
        }
    }
    for (const char* required : {"--code", "--initials", "--name", "--rights"}) {
        if (values.count(required) == 0) {
            fail(std::string("add needs ") + required);
        }
    }
    if (!passwordFromStdin) {
        fail("add needs --password-stdin (the password is read from standard input)");
    }
    const std::string table = values.count("--table") != 0 ? values["--table"] : "USERS";
    checkValue("table", table, Lib_BTRieve::kTableWidth);
    checkValue("code", values["--code"], Lib_BTRieve::kCodeWidth);
    checkValue("initials", values["--initials"], Lib_BTRieve::kInitialesWidth);
    checkValue("name", values["--name"], Lib_BTRieve::kNomWidth);
    checkValue("rights", values["--rights"], Lib_BTRieve::kDroitsWidth);
    if (trimmed(table).empty() || trimmed(values["--code"]).empty() || trimmed(values["--initials"]).empty()) {
        fail("the table, code and initials must not be empty");
    }

    std::string password;
    if (!std::getline(std::cin, password)) {
        fail("no password on standard input");
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        fail("the password is empty");
    }
    checkValue("password", password, Lib_BTRieve::kMotDePasseWidth);

    USERS record;
    Lib_BTRieve::StoreField(record.Table, table, Lib_BTRieve::kTableWidth);
    Lib_BTRieve::StoreField(record.Code, values["--code"], Lib_BTRieve::kCodeWidth);
    Lib_BTRieve::StoreField(record.Nom, values["--name"], Lib_BTRieve::kNomWidth);
    Lib_BTRieve::StoreField(record.MotDePasse, password, Lib_BTRieve::kMotDePasseWidth);
    Lib_BTRieve::StoreField(record.Initiales, values["--initials"], Lib_BTRieve::kInitialesWidth);
    Lib_BTRieve::StoreField(record.Droits, values["--rights"], Lib_BTRieve::kDroitsWidth);
    Lib_BTRieve::StoreField(record.Reserve, "", Lib_BTRieve::kReserveWidth);

    EngineFile file(path, btrieve::MODE_NORMAL);
    std::string data = record.toBytes();
    uint32_t length = static_cast<uint32_t>(data.size());
    std::array<char, kKeyLength> key{};
    const int16_t status = file.call(btrieve::B_INSERT, data, length, key);
    if (status == btrieve::STATUS_DUPLICATE_KEY) {
        fail(path + ": a record with table " + trimmed(table) + " and code " + trimmed(values["--code"]) +
             " already exists");
    }
    if (status != btrieve::STATUS_SUCCESS) {
        fail(path + ": " + statusText(status));
    }
    return 0;
}

int list(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        fail("list takes one FILE (try --help)");
    }
    EngineFile file(args[0], btrieve::MODE_READ_ONLY);
    std::string out;
    std::array<char, kKeyLength> key{}; // ten zero bytes: the lowest key 0
    std::string data(kReadBufferSize, '\0');
    uint16_t operation = btrieve::B_GET_GE;
    for (;;) {
        uint32_t length = kReadBufferSize;
        const int16_t status = file.call(operation, data, length, key);
        if (status == btrieve::STATUS_END_OF_FILE) {
            break;
        }
        if (status != btrieve::STATUS_SUCCESS) {
            fail(file.path() + ": " + statusText(status));
        }
        const USERS record = USERS::fromBytes(data.substr(0, length));
        out += trimmed(record.Table) + '\t' + trimmed(record.Code) + '\t' + trimmed(record.Initiales) + '\t' +
               trimmed(record.Nom) + '\t' + trimmed(record.Droits) + '\n';
        operation = btrieve::B_GET_NEXT;
    }
    // Printed once every record was read, so a failure leaves no partial listing behind it.
    std::cout << out << std::flush;
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (const std::optional<int> status = tools_user_db::RunServerCommand(all, kUsage)) {
        return *status;
    }
    try {
        if (all.empty()) {
            fail("missing command (try --help)");
        }
        for (const std::string& arg : all) {
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            }
        }
        const std::string& command = all[0];
        const std::vector<std::string> args(all.begin() + 1, all.end());
        if (command == "create") {
            return create(args);
        }
        if (command == "add") {
            return add(args);
        }
        if (command == "list") {
            return list(args);
        }
        // Not echoed: a mistyped line may hold a password.
        fail("unknown command (try --help)");
    } catch (const Failure& failure) {
        std::cerr << "tools-user-db: " << failure.message << '\n';
    } catch (const std::exception& e) {
        std::cerr << "tools-user-db: " << e.what() << '\n';
    }
    return 1;
}
