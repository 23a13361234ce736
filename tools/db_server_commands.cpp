// tools-user-db's server commands: the argument words, then one call of the engine library each.
//
// A connection string is never echoed in a message: a mistyped one may hold a password.

#include "tools/db_server_commands.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "platform/btrieve/server.h"
#include "users/lib_btrieve.h"

namespace tools_user_db {

// Printed after the caller's usage text when --help is the first word, or alone when --help or -h
// comes among a server command's words.
const char* const kServerUsage =
    "Server commands (the record file on a PostgreSQL server; CONNINFO is a libpq connection\n"
    "string such as 'host=db.example.org dbname=velmora', or 'service=velmora', never with a password):\n"
    "  create --server CONNINFO FILE\n"
    "                              make an empty record file on the server and write the link to\n"
    "                              it at FILE (an existing FILE is refused)\n"
    "  to-server FILE --server CONNINFO\n"
    "                              copy every record of the local file FILE to the server in one\n"
    "                              transaction, check them, then replace FILE by the link; the old\n"
    "                              file stays beside it as FILE.before-server\n"
    "  convert FILE                convert a record file kept with a write-ahead log (WAL) to the\n"
    "                              rollback journal, safe in a shared folder; refused while another\n"
    "                              program holds it\n";

namespace {

// Local to this file and caught as a std::exception in RunServerCommand, where its text becomes
// the one-line message.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The words of one command: its FILE operands and the value of --server, if any.
struct Words {
    std::vector<std::string> operands;
    std::optional<std::string> server;
};

// A reason on one line: libpq's messages may run over several ("...\n\tIs the server running...").
std::string oneLine(const std::string& text) {
    // Every text is rebuilt, even one on a single line: runs of CR, LF, tab and space become one
    // space, and runs at either end are dropped, so "a  b\n" gives "a b".
    std::string line;
    bool blank = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = true;
            continue;
        }
        if (blank && !line.empty()) {
            line += ' ';
        }
        blank = false;
        line += c;
    }
    return line;
}

// --server and FILE may come in any order. --server takes the next word whatever it is, even one
// that starts with a dash. Any other word that starts with "-", "-" alone included, is refused.
Words parse(const std::string& command, const std::vector<std::string>& args) {
    Words words;
    // The position in the refusal counts the program's words from 1, with the command name first:
    // index i of args is word i+2, so in "to-server -x FILE" the -x at index 0 is argument 2.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--server") {
            if (i + 1 >= args.size()) {
                throw Failure("--server needs a connection string");
            }
            if (words.server) {
                throw Failure("--server is given twice");
            }
            words.server = args[++i];
        } else if (arg.rfind("-", 0) == 0) {
            // Not echoed: it may be a password typed in the wrong place.
            throw Failure("unexpected option, argument " + std::to_string(i + 2) + ", for " + command +
                          " (try --help)");
        } else {
            words.operands.push_back(arg);
        }
    }
    return words;
}

// Needs --server and exactly one FILE. On failure the library fills error, which is reported after
// the file's name.
int createOnServer(const Words& words) {
    if (!words.server || words.operands.size() != 1) {
        throw Failure("create --server takes one CONNINFO and one FILE (try --help)");
    }
    const std::string& file = words.operands[0];
    std::string error;
    if (!Lib_BTRieve::CreateServerRecordFile(file, *words.server, Lib_BTRieve::kRecordSize, error)) {
        throw Failure(file + ": " + error);
    }
    return 0;
}

// message serves both outcomes: on failure it is the reason, on success it is the library's
// report, printed after the fixed start of the line.
int toServer(const Words& words) {
    if (!words.server || words.operands.size() != 1) {
        throw Failure("to-server takes one FILE and --server CONNINFO (try --help)");
    }
    const std::string& file = words.operands[0];
    std::string message;
    if (!Lib_BTRieve::MoveRecordFileToServer(file, *words.server, {}, message)) {
        throw Failure(file + ": " + message);
    }
    std::cout << file << ": every record is on the server; " << message << '\n';
    return 0;
}

// convert refuses a --server, and any count of FILE other than one.
int convert(const Words& words) {
    if (words.server || words.operands.size() != 1) {
        throw Failure("convert takes one FILE (try --help)");
    }
    const std::string& file = words.operands[0];
    std::string error;
    if (!Lib_BTRieve::ConvertToRollbackJournal(file, error)) {
        throw Failure(file + ": " + error);
    }
    return 0;
}

} // namespace

// Only create with --server among its words, to-server and convert are run here. Plain create,
// every other command and an empty word list answer nullopt and are left to the caller.
std::optional<int> RunServerCommand(const std::vector<std::string>& words, const char* usage) {
    if (words.empty()) {
        return std::nullopt;
    }
    const std::string& command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (command == "--help" || command == "-h") {
        std::cout << usage << '\n' << kServerUsage;
        return 0;
    }
    // The --server test decides whether create belongs here at all; without it, create is the
    // local command and the caller handles it.
    const bool serverCreate = command == "create" && std::find(args.begin(), args.end(), "--server") != args.end();
    if (!serverCreate && command != "to-server" && command != "convert") {
        return std::nullopt;
    }
    // --help or -h anywhere among the command's words prints only this part of the usage and runs
    // nothing. It is checked before parsing, so it is taken as a request for help even where it
    // follows --server.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << kServerUsage;
            return 0;
        }
    }
    // A std::exception from parsing or from the library ends as one line on standard error and
    // exit status 1.
    try {
        const Words words = parse(command, args);
        if (serverCreate) {
            return createOnServer(words);
        }
        if (command == "to-server") {
            return toServer(words);
        }
        return convert(words);
    } catch (const std::exception& failure) {
        std::cerr << "tools-user-db: " << oneLine(failure.what()) << '\n';
    }
    return 1;
}

} // namespace tools_user_db
