// tools-user-db's table of commands, from which its usages and its manual page's synopsis come.

#include <clocale>
#include <exception>
#include <ostream>

#include "lib_systeme/lib_systeme.h"
#include "tools/db_commands.h"

namespace tools_user_db {

namespace {

// A reason on one line: libpq's messages may run over several ("...\n\tIs the server running...").
std::string oneLine(const std::string& text) {
    // Text with no CR or LF comes back unchanged, tabs and runs of spaces included; only a reason
    // that runs over several lines is rebuilt by the loop below.
    if (text.find_first_of("\r\n") == std::string::npos) {
        return text;
    }
    std::string line;
    bool blank = false;
    for (const char c : text) {
        // Each run of CR, LF, tab or space becomes one space between words, and a run at the start
        // or the end is dropped: "no server\n\tIs it running" becomes "no server Is it running".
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

// The first word decides what happens: --help, -h and --version are answered here; any other word
// must name a command of the table. An empty word list fails before anything is looked up.
int runCommand(const std::vector<std::string>& all, Io& io) {
    const tools::Program& program = Program();
    if (all.empty()) {
        Fail("missing command (try --help)");
    }
    const std::string& word = all[0];
    if (word == "--help" || word == "-h") {
        io.out << tools::Usage(program);
        return 0;
    }
    if (word == "--version") {
        std::setlocale(LC_TIME, ""); // the window reads a dated version with the station's date format
        io.out << program.name << ' ' << Lib_Systeme::VersionApplication() << '\n';
        return 0;
    }
    const tools::Command* command = tools::FindCommand(program, word);
    if (command == nullptr) {
        // Not echoed: a mistyped line may hold a password.
        Fail("unknown command (try --help)");
    }
    // The command gets the words after its own name: for "add f --code X" it receives "f",
    // "--code", "X".
    return command->run(std::vector<std::string>(all.begin() + 1, all.end()), io);
}

} // namespace

// The commands and the table are function-local statics, built once on the first call, so the
// pointers the table holds stay valid for the rest of the program. Usage and FindCommand see the
// commands in the order listed here.
const tools::Program& Program() {
    static const CreateCommand create;
    static const AddCommand add;
    static const PasswdCommand passwd;
    static const SetCommand set;
    static const RemoveCommand remove;
    static const ImportCommand import;
    static const ListCommand list;
    static const CheckCommand check;
    static const ToServerCommand toServer;
    static const ConvertCommand convert;
    static const HelpCommand help;
    static const tools::Program program{
        "tools-user-db",
        "The record file of the Velmora suite's users (FVEL000.bt6), through the record engine: a file in the "
        "site's data folder, or a server link to the record file on a PostgreSQL server.",
        {&create, &add, &passwd, &set, &remove, &import, &list, &check, &toServer, &convert, &help},
        {"--help", "--version"},
        "A new password is one line of standard input, asked twice without echo on a\n"
        "terminal; it is never taken from the command line and never printed. Values are\n"
        "stored in Windows-1252 and must fit their fields: table 5, code 5, initials 20,\n"
        "name 30, rights 160, password 20 characters. Login codes (initials) are unique,\n"
        "letter case counting. CONNINFO is a libpq connection string such as\n"
        "'host=db.example.org dbname=velmora' or 'service=velmora', never with a password.\n"
        "See tools-user-db(1).\n",
    };
    return program;
}

// A failure's message lines each go to io.err on their own line, with the program's name in front,
// and the exit status is 1; otherwise the command's own status is answered. An exception not
// derived from std::exception is not caught here.
int Run(const std::vector<std::string>& args, Io& io) {
    try {
        return runCommand(args, io);
    } catch (const tools::Failure& failure) {
        for (const std::string& line : failure.lines) {
            io.err << Program().name << ": " << oneLine(line) << '\n';
        }
    } catch (const std::exception& e) {
        io.err << Program().name << ": " << oneLine(e.what()) << '\n';
    }
    io.err.flush();
    return 1;
}

HelpCommand::HelpCommand()
    : DbCommand("help", {"help [COMMAND]"}, "print this usage, or that of COMMAND", {}, 1, 0, "") {}

// Only the first operand is looked up. With none, the whole usage is printed, the same text that
// --help prints.
int HelpCommand::execute(const Arguments& args, Io& io) const {
    if (args.operands.empty()) {
        io.out << tools::Usage(Program());
        return 0;
    }
    const tools::Command* command = tools::FindCommand(Program(), args.operands[0]);
    if (command == nullptr) {
        // Not echoed: a mistyped line may hold a password.
        Fail("help: no such command (try --help)");
    }
    io.out << tools::CommandUsage(Program(), *command);
    return 0;
}

} // namespace tools_user_db
