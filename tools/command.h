#pragma once
// The administrator's tools as commands: one small type per command (its name, the forms of its
// synopsis, what it does, its options, and run), all of a program's commands in one table from
// which the usage, each command's usage and the manual page's synopsis are made. A program's main()
// finds the command and runs it; the tests run the same table in-process.

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tools {

// The standard files a command uses, as the program hands them over (a test hands its own).
struct Io {
    int in;             // standard input, read unbuffered: a password line is read no further than its end
    std::ostream& out;  // what the command prints
    std::ostream& err;  // errors, prompts and progress
    bool errIsTerminal; // progress is shown only on a terminal
};

// A command that failed: the lines that say why, each printed after the program's name.
struct Failure {
    std::vector<std::string> lines;
};
[[noreturn]] void Fail(const std::string& line);

class Command {
public:
    struct Option {
        std::string name;  // "--code"
        std::string value; // the value's name in the usage ("CODE"), empty for a flag
        std::string help;
    };

    Command(std::string name, std::vector<std::string> forms, std::string about, std::vector<Option> options = {})
        : name_(std::move(name)), forms_(std::move(forms)), about_(std::move(about)), options_(std::move(options)) {}
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    virtual ~Command() = default;

    const std::string& name() const { return name_; }
    // The forms of the synopsis, each as typed after the program's name ("add FILE --code CODE ...").
    const std::vector<std::string>& forms() const { return forms_; }
    // What it does, in lines of at most 78 characters.
    const std::string& about() const { return about_; }
    const std::vector<Option>& options() const { return options_; }

    // Runs the command on the arguments after its name; answers the exit status. A failure is
    // thrown as Failure.
    virtual int run(const std::vector<std::string>& args, Io& io) const = 0;

private:
    std::string name_;
    std::vector<std::string> forms_;
    std::string about_;
    std::vector<Option> options_;
};

// A program: its name, its table of commands, and the text its usage begins and ends with.
struct Program {
    std::string name;
    std::string summary;                  // printed after the synopsis
    std::vector<const Command*> commands; // the table, in the usage's order
    std::vector<std::string> moreForms;   // forms that are no command ("--help", "--version")
    std::string notes;                    // printed at the end of the usage
};

// The command called `word`, letter case counting or not; nullptr for none.
const Command* FindCommand(const Program& program, const std::string& word, bool ignoreCase = false);
// Every line of the synopsis, each starting with the program's name: the manual page's SYNOPSIS.
std::vector<std::string> SynopsisLines(const Program& program);
// The usage of the whole program: the synopsis, the summary, each command with its options, the notes.
std::string Usage(const Program& program);
// The usage of one command.
std::string CommandUsage(const Program& program, const Command& command);

// A command's arguments read against its options: its operands, the options' values and flags.
struct Arguments {
    std::vector<std::string> operands;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false; // "--help" or "-h" was given (as no option's value)

    bool has(const std::string& option) const { return values.count(option) != 0 || flags.count(option) != 0; }
    const std::string& value(const std::string& option) const { return values.at(option); }
};

// Reads `args` against `command`'s options: each option with a value takes the next argument
// whatever it looks like ("--name -h" names a user "-h"); at most `maxOperands` operands, anywhere.
// A password is never taken on the command line. Nothing that may be a password is echoed in a
// failure: an unexpected argument is named by its position.
Arguments ParseArguments(const Command& command, const std::vector<std::string>& args, std::size_t maxOperands);

} // namespace tools
