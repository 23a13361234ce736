// tools-user-db: creates a record file, adds a user record, lists the records.
//
// The password is read from one bounded line of standard input, or asked twice without echo on a
// terminal: never from the command line, never printed. Every failure is one "tools-user-db: ..."
// line on standard error and a non-zero exit.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "platform/paths.h"
#include "tools/db_server_commands.h"
#include "users/lib_btrieve.h"

namespace {

namespace fs = std::filesystem;
using Lib_BTRieve::kKeyLength;
using Lib_BTRieve::USERS;
// The key buffer of every call, of the length the calls announce.
using KeyBuffer = std::array<char, kKeyLength>;

constexpr const char* kUsage =
    "Usage: tools-user-db COMMAND FILE [OPTIONS]\n"
    "\n"
    "The record file of the Velmora suite's users (FVEL000.bt6), through the record engine.\n"
    "\n"
    "Commands:\n"
    "  create FILE                 make an empty record file (an existing file is refused)\n"
    "  add FILE --code C --initials I --name N --rights R [--table T] --password-stdin\n"
    "                              insert a user record; the table tag defaults to USERS\n"
    "  passwd FILE --initials I    give the user who logs in with I a new password\n"
    "  set FILE --initials I [--new-initials J] [--name N] [--rights R] [--code C]\n"
    "                              change that user's login code, name, rights or code\n"
    "  remove FILE --initials I    remove that user (never the last one)\n"
    "  import FILE TSV|- [--dry-run]\n"
    "                              add the users of a tab-separated UTF-8 file (or\n"
    "                              standard input): a header line, then code, initials,\n"
    "                              name, rights, password; all of them or, on any error,\n"
    "                              none\n"
    "  list FILE                   print one line per record in key order:\n"
    "                              TABLE CODE INITIALES NOM DROITS, tab-separated\n"
    "  --help                      print this text\n"
    "  --version                   print the version\n"
    "\n"
    "A new password is one line of standard input, asked twice without echo on a\n"
    "terminal; it is never taken from the command line and never printed. Values are\n"
    "stored in Windows-1252 and must fit their fields: table 5, code 5, initials 20,\n"
    "name 30, rights 160, password 20 characters. Login codes (initials) are unique,\n"
    "letter case counting.\n";

// The largest record the engine may hand back; records of other kinds may carry a variable tail.
constexpr uint32_t kReadBufferSize = 65535;
// The longest password line read: room for 20 characters of up to three UTF-8 bytes each and a
// CR, with margin. Nothing past it is read.
constexpr std::size_t kPasswordLineLimit = 256;

struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw Failure{message};
}

// True when the process has no file descriptors left.
bool descriptorsRunOut() {
    std::vector<int> opened;
    bool runOut = false;
    // As many as the engine may need for one file: the file, its journal, and one to spare.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            runOut = errno == EMFILE || errno == ENFILE;
            break;
        }
        opened.push_back(fd);
    }
    for (const int fd : opened) {
        ::close(fd);
    }
    return runOut;
}

std::string statusText(int16_t status) {
    switch (status) {
    case btrieve::STATUS_IO_ERROR:
        return "the file could not be read; it may be damaged";
    case btrieve::STATUS_DUPLICATE_KEY:
        return "a record with this table and code already exists";
    case btrieve::STATUS_INVALID_FILE_NAME:
        return "invalid file name";
    case btrieve::STATUS_FILE_NOT_FOUND:
        return "no such file";
    case btrieve::STATUS_NOT_AN_ENGINE_FILE:
        return "not a record file";
    case btrieve::STATUS_ACCESS_DENIED:
        // The engine answers 46 too when it cannot open a file for want of a descriptor.
        return descriptorsRunOut() ? "no file descriptor is left to use it (see ulimit -n)" : "access denied";
    case btrieve::STATUS_INACTIVE:
        return Lib_BTRieve::kEngineCannotStart;
    default:
        return "record engine status " + std::to_string(status);
    }
}

// One open file of the engine, closed when it goes out of scope. The engine is the one the login
// tool loads (Lib_BTRieve::Engine); records are read into buffers of their own, since records of
// other kinds may be longer than the USERS record.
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
        KeyBuffer key{};
        ansi.copy(key.data(), ansi.size());
        uint32_t length = 0;
        const int16_t status = engineCall(btrieve::B_OPEN, nullptr, length, key, mode);
        if (status != btrieve::STATUS_SUCCESS) {
            fail(path + ": " + statusText(status));
        }
    }
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;
    ~EngineFile() {
        KeyBuffer key{};
        uint32_t length = 0;
        engineCall(btrieve::B_CLOSE, nullptr, length, key, Lib_BTRieve::kCloseKeyNumber);
    }

    int16_t call(uint16_t operation, std::string& data, uint32_t& length, KeyBuffer& key) {
        return engineCall(operation, data.data(), length, key, 0);
    }
    // A call that uses no buffer (the transactions).
    int16_t operate(uint16_t operation) {
        KeyBuffer key{};
        uint32_t length = 0;
        return engineCall(operation, nullptr, length, key, 0);
    }
    const std::string& path() const { return path_; }

private:
    int16_t engineCall(uint16_t operation, void* data, uint32_t& length, KeyBuffer& key, int8_t keyNumber) {
        const Lib_BTRieve::BtrCallFunction engine = Lib_BTRieve::Engine();
        if (engine == nullptr) {
            return btrieve::STATUS_INACTIVE;
        }
        return engine(operation, block_.data(), data, &length, key.data(), kKeyLength, keyNumber);
    }

    std::string path_;
    Lib_BTRieve::PositionBlock block_{};
};

// Why a write failed. The engine answers 2 both for a file it cannot write (damaged) and for one
// another program kept locked past its wait; a file that still reads well is the second.
std::string writeFailureText(const std::string& path, int16_t status) {
    if (status != btrieve::STATUS_IO_ERROR) {
        return statusText(status);
    }
    try {
        EngineFile reader(path, btrieve::MODE_READ_ONLY);
        std::string data(kReadBufferSize, '\0');
        uint32_t length = kReadBufferSize;
        KeyBuffer key{};
        const int16_t read = reader.call(btrieve::B_GET_FIRST, data, length, key);
        if (read == btrieve::STATUS_SUCCESS || read == btrieve::STATUS_END_OF_FILE ||
            read == btrieve::STATUS_DATA_BUFFER_TOO_SHORT) {
            return "another program kept the file locked; nothing was changed, try again";
        }
    } catch (const Failure&) {
    }
    return "the file could not be written; it may be damaged";
}

std::string trimmed(const std::string& text) {
    return std::string(platform::ansi::trim(text));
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

// One line of `fd`, read a byte at a time so that nothing after it is consumed, and never more
// than `limit` bytes (past it, `tooLong` is the error); a final CR is dropped. nullopt at the end
// of input with nothing read.
std::optional<std::string> readBoundedLine(int fd, std::size_t limit, const std::string& tooLong) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail(std::string("cannot read the input: ") + std::strerror(errno));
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
            fail(tooLong);
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::optional<std::string> readPasswordLine() {
    return readBoundedLine(STDIN_FILENO, kPasswordLineLimit,
                           "the password line is longer than " + std::to_string(kPasswordLineLimit) +
                               " bytes; at most " + std::to_string(Lib_BTRieve::kMotDePasseWidth) + " characters fit");
}

// The new password of a user: from a terminal, asked twice without echo; otherwise the first line
// of standard input. Checked before it is answered.
std::string readNewPassword() {
    std::string password;
    if (::isatty(STDIN_FILENO) != 0) {
        const EchoOff echoOff;
        std::cerr << "Password: " << std::flush;
        password = readPasswordLine().value_or("");
        checkPassword(password);
        std::cerr << "Password again: " << std::flush;
        if (readPasswordLine().value_or("") != password) {
            fail("the two passwords differ; nothing was changed");
        }
        return password;
    }
    const std::optional<std::string> line = readPasswordLine();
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

// ---- the user records ----------------------------------------------------------------------------

constexpr const char* kUsersTable = "USERS";

// The 10 bytes of key 0 of a record: its table tag and code, as stored.
std::string keyOf(const USERS& record) {
    return record.toBytes().substr(0, btrieve::KEY_SIZE);
}

// A record from values already checked.
USERS userRecord(const std::string& code, const std::string& initials, const std::string& name,
                 const std::string& rights, const std::string& password, const std::string& table = kUsersTable) {
    USERS record;
    Lib_BTRieve::StoreField(record.Table, table, Lib_BTRieve::kTableWidth);
    Lib_BTRieve::StoreField(record.Code, code, Lib_BTRieve::kCodeWidth);
    Lib_BTRieve::StoreField(record.Nom, name, Lib_BTRieve::kNomWidth);
    Lib_BTRieve::StoreField(record.MotDePasse, password, Lib_BTRieve::kMotDePasseWidth);
    Lib_BTRieve::StoreField(record.Initiales, initials, Lib_BTRieve::kInitialesWidth);
    Lib_BTRieve::StoreField(record.Droits, rights, Lib_BTRieve::kDroitsWidth);
    Lib_BTRieve::StoreField(record.Reserve, "", Lib_BTRieve::kReserveWidth);
    return record;
}

// Every user record of the file, in key order: the records the login window loads.
std::vector<USERS> readUsers(EngineFile& file) {
    std::vector<USERS> users;
    KeyBuffer key{};
    std::string(kUsersTable).copy(key.data(), 5); // then five zero bytes: the lowest user key
    std::string data(kReadBufferSize, '\0');
    uint16_t operation = btrieve::B_GET_GE;
    for (;;) {
        uint32_t length = kReadBufferSize;
        const int16_t status = file.call(operation, data, length, key);
        operation = btrieve::B_GET_NEXT;
        if (status == btrieve::STATUS_END_OF_FILE) {
            break;
        }
        if (status == btrieve::STATUS_DATA_BUFFER_TOO_SHORT) {
            continue; // not a record the window could load either
        }
        if (status != btrieve::STATUS_SUCCESS) {
            fail(file.path() + ": " + statusText(status));
        }
        if (data.compare(0, 5, kUsersTable) != 0) {
            break; // past the user records
        }
        users.push_back(USERS::fromBytes(data.substr(0, length)));
    }
    return users;
}

// The user who logs in with `initials`: the first in key order, as the login window finds it.
const USERS& selectUser(const EngineFile& file, const std::vector<USERS>& users, const std::string& initials) {
    for (const USERS& user : users) {
        if (trimmed(user.Initiales) == initials) {
            return user;
        }
    }
    fail(file.path() + ": no user has the login code " + initials);
}

// Login codes are unique, letter case counting, as the login window compares them: `initials`
// must belong to no user but the one whose key is `except`. `where` starts the error.
void checkLoginCodeFree(const std::vector<USERS>& users, const std::string& initials, const std::string& where,
                        const std::string& except = {}) {
    for (const USERS& user : users) {
        if (trimmed(user.Initiales) == trimmed(initials) && keyOf(user) != except) {
            fail(where + "the login code " + trimmed(initials) + " belongs to another user");
        }
    }
}

// The engine's transaction on the file: what happens within it is written whole or not at all.
// Ended by commit(); aborted when it goes out of scope without it.
class Transaction {
public:
    explicit Transaction(EngineFile& file) : file_(file) {
        if (const int16_t status = file_.operate(btrieve::B_BEGIN_TRANSACTION); status != btrieve::STATUS_SUCCESS) {
            fail(file_.path() + ": " + statusText(status));
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!done_) {
            file_.operate(btrieve::B_ABORT_TRANSACTION);
        }
    }
    void commit() {
        done_ = true;
        if (const int16_t status = file_.operate(btrieve::B_END_TRANSACTION); status != btrieve::STATUS_SUCCESS) {
            fail(file_.path() + ": " + writeFailureText(file_.path(), status));
        }
    }

private:
    EngineFile& file_;
    bool done_ = false;
};

// The users of the file once the transaction holds its write lock: `user` is written back
// unchanged, which takes the lock, and the users are read again. No other program can change them
// until the transaction ends.
std::vector<USERS> lockUsers(EngineFile& file, const USERS& user);

// Makes the record of `key` the file's current record, for an update or a delete.
void positionOn(EngineFile& file, const std::string& key) {
    KeyBuffer keyBuffer{};
    key.copy(keyBuffer.data(), key.size());
    std::string data(kReadBufferSize, '\0');
    uint32_t length = kReadBufferSize;
    const int16_t status = file.call(btrieve::B_GET_EQUAL, data, length, keyBuffer);
    if (status != btrieve::STATUS_SUCCESS) {
        fail(file.path() + ": " + statusText(status));
    }
}

// Writes `record` in place of the current record (B_UPDATE) or as a new one (B_INSERT).
void writeRecord(EngineFile& file, uint16_t operation, const USERS& record, const std::string& where) {
    std::string data = record.toBytes();
    uint32_t length = static_cast<uint32_t>(data.size());
    KeyBuffer key{};
    const int16_t status = file.call(operation, data, length, key);
    if (status == btrieve::STATUS_DUPLICATE_KEY) {
        fail(where + "a record with table " + trimmed(record.Table) + " and code " + trimmed(record.Code) +
             " already exists");
    }
    if (status != btrieve::STATUS_SUCCESS) {
        fail(where + writeFailureText(file.path(), status));
    }
}

// ---- the commands ------------------------------------------------------------------------------

std::vector<USERS> lockUsers(EngineFile& file, const USERS& user) {
    positionOn(file, keyOf(user));
    writeRecord(file, btrieve::B_UPDATE, user, file.path() + ": ");
    return readUsers(file);
}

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
    if (!Lib_BTRieve::CreateRecordFile(path, Lib_BTRieve::kRecordSize, error)) {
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

    const USERS record = userRecord(parsed.value("--code"), parsed.value("--initials"), parsed.value("--name"),
                                    parsed.value("--rights"), password, table);
    EngineFile file(path, btrieve::MODE_NORMAL);
    Transaction transaction(file);
    writeRecord(file, btrieve::B_INSERT, record, path + ": ");
    // Checked once the insert holds the file's write lock, so that two administrators adding the
    // same login code at the same moment cannot both succeed.
    if (trimmed(table) == kUsersTable) {
        checkLoginCodeFree(readUsers(file), parsed.value("--initials"), path + ": ", keyOf(record));
    }
    transaction.commit();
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
    KeyBuffer key{}; // ten zero bytes: the lowest key 0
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

int changePassword(const std::vector<std::string>& args) {
    const Arguments parsed = parseArguments("passwd", args, 1, {"--initials"}, {"--password-stdin"});
    if (parsed.help) {
        std::cout << kUsage;
        return 0;
    }
    if (!parsed.has("--initials")) {
        fail("passwd needs --initials");
    }
    EngineFile file(parsed.operands[0], btrieve::MODE_NORMAL);
    // The user is looked for before the password is asked; the change is made on the file as it
    // stands once the password is in.
    const USERS found = selectUser(file, readUsers(file), parsed.value("--initials"));
    const std::string password = readNewPassword();
    Transaction transaction(file);
    USERS user = selectUser(file, lockUsers(file, found), parsed.value("--initials"));
    Lib_BTRieve::StoreField(user.MotDePasse, password, Lib_BTRieve::kMotDePasseWidth);
    positionOn(file, keyOf(user));
    writeRecord(file, btrieve::B_UPDATE, user, file.path() + ": ");
    transaction.commit();
    return 0;
}

int setUser(const std::vector<std::string>& args) {
    const Arguments parsed =
        parseArguments("set", args, 1, {"--initials", "--new-initials", "--name", "--rights", "--code"}, {});
    if (parsed.help) {
        std::cout << kUsage;
        return 0;
    }
    if (!parsed.has("--initials")) {
        fail("set needs --initials");
    }
    if (!parsed.has("--new-initials") && !parsed.has("--name") && !parsed.has("--rights") && !parsed.has("--code")) {
        fail("set needs at least one of --new-initials, --name, --rights, --code");
    }
    if (parsed.has("--new-initials")) {
        checkValue("initials", parsed.value("--new-initials"), Lib_BTRieve::kInitialesWidth);
        if (trimmed(parsed.value("--new-initials")).empty()) {
            fail("the initials must not be empty");
        }
    }
    if (parsed.has("--name")) {
        checkValue("name", parsed.value("--name"), Lib_BTRieve::kNomWidth);
    }
    if (parsed.has("--rights")) {
        checkValue("rights", parsed.value("--rights"), Lib_BTRieve::kDroitsWidth);
    }
    if (parsed.has("--code")) {
        checkValue("code", parsed.value("--code"), Lib_BTRieve::kCodeWidth);
        if (trimmed(parsed.value("--code")).empty()) {
            fail("the code must not be empty");
        }
    }

    EngineFile file(parsed.operands[0], btrieve::MODE_NORMAL);
    Transaction transaction(file);
    const USERS found = selectUser(file, readUsers(file), parsed.value("--initials"));
    const std::vector<USERS> users = lockUsers(file, found);
    USERS user = selectUser(file, users, parsed.value("--initials"));
    const std::string key = keyOf(user);
    if (parsed.has("--new-initials")) {
        checkLoginCodeFree(users, parsed.value("--new-initials"), file.path() + ": ", key);
        Lib_BTRieve::StoreField(user.Initiales, parsed.value("--new-initials"), Lib_BTRieve::kInitialesWidth);
    }
    if (parsed.has("--name")) {
        Lib_BTRieve::StoreField(user.Nom, parsed.value("--name"), Lib_BTRieve::kNomWidth);
    }
    if (parsed.has("--rights")) {
        Lib_BTRieve::StoreField(user.Droits, parsed.value("--rights"), Lib_BTRieve::kDroitsWidth);
    }
    if (parsed.has("--code")) {
        Lib_BTRieve::StoreField(user.Code, parsed.value("--code"), Lib_BTRieve::kCodeWidth);
    }
    positionOn(file, key);
    writeRecord(file, btrieve::B_UPDATE, user, file.path() + ": ");
    transaction.commit();
    return 0;
}

int removeUser(const std::vector<std::string>& args) {
    const Arguments parsed = parseArguments("remove", args, 1, {"--initials"}, {});
    if (parsed.help) {
        std::cout << kUsage;
        return 0;
    }
    if (!parsed.has("--initials")) {
        fail("remove needs --initials");
    }
    EngineFile file(parsed.operands[0], btrieve::MODE_NORMAL);
    Transaction transaction(file);
    const USERS found = selectUser(file, readUsers(file), parsed.value("--initials"));
    const std::vector<USERS> users = lockUsers(file, found);
    const USERS& user = selectUser(file, users, parsed.value("--initials"));
    if (users.size() == 1) {
        fail(file.path() + ": " + parsed.value("--initials") +
             " is the last user; without users the login window adds its default administrator again");
    }
    positionOn(file, keyOf(user));
    std::string data;
    uint32_t length = 0;
    KeyBuffer key{};
    if (const int16_t status = file.call(btrieve::B_DELETE, data, length, key); status != btrieve::STATUS_SUCCESS) {
        fail(file.path() + ": " + writeFailureText(file.path(), status));
    }
    transaction.commit();
    return 0;
}

// The users of an import file: tab-separated UTF-8, one header line, then code, initials, name,
// rights and password on each line. Every line is checked before anything is written.
constexpr std::size_t kImportLineLimit = 4096;

std::vector<USERS> readImport(int fd, const std::string& source) {
    std::vector<USERS> rows;
    std::set<std::string> codes;
    std::set<std::string> logins;
    const std::string tooLong =
        source + ": a line is longer than " + std::to_string(kImportLineLimit) + " bytes; is it a users file?";
    int number = 0;
    bool header = true;
    while (const std::optional<std::string> read = readBoundedLine(fd, kImportLineLimit, tooLong)) {
        std::string line = *read;
        const std::string where = source + ": line " + std::to_string(++number) + ": ";
        if (number == 1) {
            if (line.rfind("\xFF\xFE", 0) == 0 || line.rfind("\xFE\xFF", 0) == 0) {
                fail(source + ": the file is UTF-16; convert it first: iconv -f UTF-16 -t UTF-8");
            }
            if (line.rfind("\xEF\xBB\xBF", 0) == 0) {
                line.erase(0, 3); // the byte order mark some editors write
            }
        }
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        if (line.empty()) {
            continue;
        }
        if (fields.size() != 5) {
            fail(where + std::to_string(fields.size()) +
                 " columns; 5 are needed, separated by tabs: code, initials, name, rights, password");
        }
        if (header) {
            header = false; // the first line names the columns
            continue;
        }
        try {
            const std::string& code = fields[0];
            const std::string& initials = fields[1];
            checkValue("code", code, Lib_BTRieve::kCodeWidth);
            checkValue("initials", initials, Lib_BTRieve::kInitialesWidth);
            checkValue("name", fields[2], Lib_BTRieve::kNomWidth);
            checkValue("rights", fields[3], Lib_BTRieve::kDroitsWidth);
            if (trimmed(code).empty() || trimmed(initials).empty()) {
                fail("the code and initials must not be empty");
            }
            checkPassword(fields[4]);
            const USERS record = userRecord(code, initials, fields[2], fields[3], fields[4]);
            if (!codes.insert(keyOf(record)).second) {
                fail("the code " + trimmed(code) + " is on an earlier line too");
            }
            if (!logins.insert(trimmed(initials)).second) {
                fail("the login code " + trimmed(initials) + " is on an earlier line too");
            }
            rows.push_back(record);
        } catch (const Failure& failure) {
            fail(where + failure.message);
        }
    }
    if (header) {
        fail(source + ": empty; the first line names the columns");
    }
    return rows;
}

int importUsers(const std::vector<std::string>& args) {
    const Arguments parsed = parseArguments("import", args, 2, {}, {"--dry-run"});
    if (parsed.help) {
        std::cout << kUsage;
        return 0;
    }
    const std::string& source = parsed.operands[1];
    std::vector<USERS> rows;
    if (source == "-") {
        rows = readImport(STDIN_FILENO, "standard input");
    } else {
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail(source + ": " + std::strerror(errno));
        }
        try {
            rows = readImport(fd, source);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    const bool dryRun = parsed.has("--dry-run");
    EngineFile file(parsed.operands[0], dryRun ? btrieve::MODE_READ_ONLY : btrieve::MODE_NORMAL);
    std::optional<Transaction> transaction;
    if (!dryRun) {
        transaction.emplace(file);
    }
    const std::vector<USERS> users = readUsers(file);
    for (const USERS& row : rows) {
        const std::string where = file.path() + ": user " + trimmed(row.Initiales) + ": ";
        for (const USERS& user : users) {
            if (keyOf(user) == keyOf(row)) {
                fail(where + "a record with table USERS and code " + trimmed(row.Code) + " already exists");
            }
        }
        checkLoginCodeFree(users, row.Initiales, where);
    }
    if (dryRun) {
        std::cout << rows.size() << " users checked; nothing was written (--dry-run)\n";
        return 0;
    }
    for (const USERS& row : rows) {
        writeRecord(file, btrieve::B_INSERT, row, file.path() + ": user " + trimmed(row.Initiales) + ": ");
    }
    // Checked again under the write lock the inserts took: another program may have added a user
    // between the first reading and the first insert.
    const std::vector<USERS> after = readUsers(file);
    for (const USERS& row : rows) {
        checkLoginCodeFree(after, row.Initiales, file.path() + ": user " + trimmed(row.Initiales) + ": ", keyOf(row));
    }
    transaction->commit();
    std::cout << rows.size() << " users added\n";
    return 0;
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
        const struct {
            const char* name;
            int (*run)(const std::vector<std::string>&);
        } commands[] = {{"create", create}, {"add", add},           {"list", list},         {"passwd", changePassword},
                        {"set", setUser},   {"remove", removeUser}, {"import", importUsers}};
        for (const auto& c : commands) {
            if (command == c.name) {
                return c.run(args);
            }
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
