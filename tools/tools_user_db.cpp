// tools-user-db: creates a record file, adds a user record, lists the records.
//
// The password is read from one bounded line of standard input, or asked twice without echo on a
// terminal: never from the command line, never printed. Every failure is one "tools-user-db: ..."
// line on standard error and a non-zero exit.

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/paths.h"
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
    "                              insert a user record; the password is one line of standard\n"
    "                              input, asked twice without echo on a terminal; the table tag\n"
    "                              defaults to USERS\n"
    "  list FILE                   print one line per record in key order:\n"
    "                              TABLE CODE INITIALES NOM DROITS, tab-separated\n"
    "  --help                      print this text\n"
    "  --version                   print the version\n"
    "\n"
    "Values are stored in Windows-1252 and must fit their fields: table 5, code 5, initials 20,\n"
    "name 30, rights 160, password 20 characters. Login codes (initials) are unique.\n";

// The largest record the engine may hand back; records of other kinds may carry a variable tail.
constexpr uint32_t kReadBufferSize = 65535;
constexpr uint8_t kKeyLength = 255;
// The longest password line read: room for 20 characters of up to three UTF-8 bytes each and a
// CR, with margin. Nothing past it is read.
constexpr std::size_t kPasswordLineLimit = 256;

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

// A password the login window can match: it trims the stored field, so spaces at either end (or a
// password of spaces only) would never match what is typed.
void checkPassword(const std::string& password) {
    if (password.empty()) {
        fail("the password is empty");
    }
    if (trimmed(password).empty()) {
        fail("the password is only spaces, which the login window reads as no password");
    }
    if (password.front() == ' ' || password.back() == ' ') {
        fail("the password starts or ends with a space, which the login window drops: it could never log in");
    }
    checkValue("password", password, Lib_BTRieve::kMotDePasseWidth);
}

// ---- reading a password ------------------------------------------------------------------------

// The terminal's settings while echo is off, put back by a signal that ends the program meanwhile.
struct termios savedTerminal {};
volatile std::sig_atomic_t echoIsOff = 0;

extern "C" void restoreTerminalAndDie(int signal) {
    if (echoIsOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo of the terminal on standard input turned off for the life of the object.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
            fail("cannot read the terminal's settings");
        }
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction action {};
            action.sa_handler = restoreTerminalAndDie;
            ::sigaction(signal, &action, &previous_[signal]);
        }
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL; // the Enter key still moves to the next line
        echoIsOff = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
            echoIsOff = 0;
            fail("cannot turn off the terminal's echo");
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        // What was typed past the line read (a password too long, say) must not reach the shell.
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        echoIsOff = 0;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::sigaction(signal, &previous_[signal], nullptr);
        }
    }

private:
    std::map<int, struct sigaction> previous_;
};

// One line of standard input, read a byte at a time so that nothing after it is consumed, and never
// more than the limit; a final CR is dropped. nullopt at the end of input with nothing read.
std::optional<std::string> readBoundedLine(std::size_t limit) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail("cannot read standard input");
        }
        if (got == 0) {
            if (line.empty()) {
                return std::nullopt;
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        if (line.size() == limit) {
            fail("the password line is longer than " + std::to_string(limit) + " bytes; at most " +
                 std::to_string(Lib_BTRieve::kMotDePasseWidth) + " characters fit");
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The new password of a user: from a terminal, asked twice without echo; otherwise the first line
// of standard input. Checked before it is answered.
std::string readNewPassword() {
    std::string password;
    if (::isatty(STDIN_FILENO) != 0) {
        const EchoOff echoOff;
        std::cerr << "Password: " << std::flush;
        password = readBoundedLine(kPasswordLineLimit).value_or("");
        checkPassword(password);
        std::cerr << "Password again: " << std::flush;
        if (readBoundedLine(kPasswordLineLimit).value_or("") != password) {
            fail("the two passwords differ; nothing was changed");
        }
        return password;
    }
    const std::optional<std::string> line = readBoundedLine(kPasswordLineLimit);
    if (!line) {
        fail("no password on standard input");
    }
    checkPassword(*line);
    return *line;
}

// ---- the command line --------------------------------------------------------------------------

// A command's arguments: its positional operands, then options. Each option in `valued` takes the
// next argument as its value whatever it looks like ("--name -h" names a user "-h").
struct Arguments {
    std::vector<std::string> operands;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;

    bool has(const std::string& option) const { return values.count(option) != 0 || flags.count(option) != 0; }
    const std::string& value(const std::string& option) const { return values.at(option); }
};

Arguments parseArguments(const std::string& command, const std::vector<std::string>& args, std::size_t operands,
                         const std::set<std::string>& valued, const std::set<std::string>& flags) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--password" || arg.rfind("--password=", 0) == 0 || arg == "-p") {
            fail("a password is never taken on the command line: it is read from standard input");
        } else if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (valued.count(arg) != 0) {
            if (i + 1 >= args.size()) {
                fail(arg + " needs a value");
            }
            if (parsed.values.count(arg) != 0) {
                fail(arg + " is given twice");
            }
            parsed.values[arg] = args[++i];
        } else if (flags.count(arg) != 0) {
            parsed.flags.insert(arg);
        } else if (arg.rfind("--", 0) != 0 && parsed.operands.size() < operands && parsed.values.empty() &&
                   parsed.flags.empty()) {
            parsed.operands.push_back(arg);
        } else {
            // Whatever it is, it is not echoed: a stray argument may be a password.
            fail("unexpected argument " + std::to_string(i + 2) + " for " + command + " (try --help)");
        }
    }
    if (!parsed.help && parsed.operands.size() < operands) {
        fail(command + (operands == 1 ? " needs a FILE before its options" : " needs a FILE and its input") +
             " (try --help)");
    }
    return parsed;
}

// ---- the commands ------------------------------------------------------------------------------

// True when the arguments ask for the usage; for commands whose arguments are all operands.
bool asksForHelp(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            return true;
        }
    }
    return false;
}

int create(const std::vector<std::string>& args) {
    if (asksForHelp(args)) {
        std::cout << kUsage;
        return 0;
    }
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
    const Arguments parsed =
        parseArguments("add", args, 1, {"--code", "--initials", "--name", "--rights", "--table"}, {"--password-stdin"});
    if (parsed.help) {
        std::cout << kUsage;
        return 0;
    }
    const std::string& path = parsed.operands[0];
    for (const char* required : {"--code", "--initials", "--name", "--rights"}) {
        if (!parsed.has(required)) {
            fail(std::string("add needs ") + required);
        }
    }
    if (!parsed.has("--password-stdin")) {
        fail("add needs --password-stdin (the password is read from standard input)");
    }
    const std::string table = parsed.has("--table") ? parsed.value("--table") : "USERS";
    checkValue("table", table, Lib_BTRieve::kTableWidth);
    checkValue("code", parsed.value("--code"), Lib_BTRieve::kCodeWidth);
    checkValue("initials", parsed.value("--initials"), Lib_BTRieve::kInitialesWidth);
    checkValue("name", parsed.value("--name"), Lib_BTRieve::kNomWidth);
    checkValue("rights", parsed.value("--rights"), Lib_BTRieve::kDroitsWidth);
    if (trimmed(table).empty() || trimmed(parsed.value("--code")).empty() ||
        trimmed(parsed.value("--initials")).empty()) {
        fail("the table, code and initials must not be empty");
    }
    const std::string password = readNewPassword();

    USERS record;
    Lib_BTRieve::StoreField(record.Table, table, Lib_BTRieve::kTableWidth);
    Lib_BTRieve::StoreField(record.Code, parsed.value("--code"), Lib_BTRieve::kCodeWidth);
    Lib_BTRieve::StoreField(record.Nom, parsed.value("--name"), Lib_BTRieve::kNomWidth);
    Lib_BTRieve::StoreField(record.MotDePasse, password, Lib_BTRieve::kMotDePasseWidth);
    Lib_BTRieve::StoreField(record.Initiales, parsed.value("--initials"), Lib_BTRieve::kInitialesWidth);
    Lib_BTRieve::StoreField(record.Droits, parsed.value("--rights"), Lib_BTRieve::kDroitsWidth);
    Lib_BTRieve::StoreField(record.Reserve, "", Lib_BTRieve::kReserveWidth);

    EngineFile file(path, btrieve::MODE_NORMAL);
    std::string data = record.toBytes();
    uint32_t length = static_cast<uint32_t>(data.size());
    std::array<char, kKeyLength> key{};
    const int16_t status = file.call(btrieve::B_INSERT, data, length, key);
    if (status == btrieve::STATUS_DUPLICATE_KEY) {
        fail(path + ": a record with table " + trimmed(table) + " and code " + trimmed(parsed.value("--code")) +
             " already exists");
    }
    if (status != btrieve::STATUS_SUCCESS) {
        fail(path + ": " + statusText(status));
    }
    return 0;
}

int list(const std::vector<std::string>& args) {
    if (asksForHelp(args)) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() != 1) {
        fail("list takes one FILE (try --help)");
    }
    EngineFile file(args[0], btrieve::MODE_READ_ONLY);
    std::string out;
    std::array<char, kKeyLength> key{}; // ten zero bytes: the lowest key 0
    std::string data(kReadBufferSize, '\0');
    uint16_t operation = btrieve::B_GET_GE;
    int tooLong = 0;
    for (;;) {
        uint32_t length = kReadBufferSize;
        const int16_t status = file.call(operation, data, length, key);
        operation = btrieve::B_GET_NEXT;
        if (status == btrieve::STATUS_END_OF_FILE) {
            break;
        }
        if (status == btrieve::STATUS_DATA_BUFFER_TOO_SHORT) {
            // The engine has moved past it: the records after it are still listed.
            ++tooLong;
            continue;
        }
        if (status != btrieve::STATUS_SUCCESS) {
            fail(file.path() + ": " + statusText(status));
        }
        const USERS record = USERS::fromBytes(data.substr(0, length));
        out += trimmed(record.Table) + '\t' + trimmed(record.Code) + '\t' + trimmed(record.Initiales) + '\t' +
               trimmed(record.Nom) + '\t' + trimmed(record.Droits) + '\n';
    }
    // Printed once every record was read, so a failure leaves no partial listing behind it.
    std::cout << out << std::flush;
    if (!std::cout) {
        fail("cannot write the listing");
    }
    if (tooLong > 0) {
        fail(file.path() + ": " + std::to_string(tooLong) + (tooLong == 1 ? " record is" : " records are") +
             " longer than " + std::to_string(kReadBufferSize) + " bytes and not listed");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    try {
        if (all.empty()) {
            fail("missing command (try --help)");
        }
        const std::string& command = all[0];
        const std::vector<std::string> args(all.begin() + 1, all.end());
        if (command == "--help" || command == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (command == "--version") {
            std::setlocale(LC_TIME, ""); // the window reads a dated version with the station's date format
            std::cout << "tools-user-db " << Lib_Systeme::VersionApplication() << '\n';
            return 0;
        }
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
