// The commands' table made into usages and synopses, and a command's arguments read against its
// options.

#include "tools/command.h"

#include <algorithm>
#include <sstream>

#include "platform/ansi.h"

namespace tools {

namespace {

// The text's words in lines of at most `width` characters, each after `indent`; the first line
// after `first` instead when it is given.
std::string wrapped(const std::string& text, std::size_t width, const std::string& indent,
                    const std::string& first = "") {
    std::string out;
    std::string line = first.empty() ? indent : first;
    bool empty = true;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (!empty && platform::ansi::length(line) + 1 + platform::ansi::length(word) > width) {
            out += line + '\n';
            line = indent;
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    return out + line + '\n';
}

constexpr std::size_t kWidth = 78;
// Where the descriptions start, after a command's name or an option.
constexpr std::size_t kColumn = 22;

std::string padded(const std::string& text) {
    const std::size_t length = platform::ansi::length(text);
    return length + 1 < kColumn ? text + std::string(kColumn - length, ' ') : "";
}

// A name and its description: on one line when the name is short, else the description below.
std::string entry(const std::string& name, const std::string& description) {
    const std::string indent(kColumn, ' ');
    const std::string first = padded(name);
    if (first.empty()) {
        return name + '\n' + wrapped(description, kWidth, indent);
    }
    return wrapped(description, kWidth, indent, first);
}

std::string synopsis(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += (i == 0 ? "Usage: " : "       ") + lines[i] + '\n';
    }
    return out;
}

} // namespace

void Fail(const std::string& line) {
    throw Failure{{line}};
}

const Command* FindCommand(const Program& program, const std::string& word, bool ignoreCase) {
    for (const Command* command : program.commands) {
        if (ignoreCase ? platform::ansi::equalIgnoringCase(command->name(), word) : command->name() == word) {
            return command;
        }
    }
    return nullptr;
}

std::vector<std::string> SynopsisLines(const Program& program) {
    std::vector<std::string> lines;
    for (const Command* command : program.commands) {
        for (const std::string& form : command->forms()) {
            lines.push_back(program.name + " " + form);
        }
    }
    for (const std::string& form : program.moreForms) {
        lines.push_back(program.name + " " + form);
    }
    return lines;
}

std::string Usage(const Program& program) {
    std::string out = synopsis(SynopsisLines(program)) + '\n';
    out += wrapped(program.summary, kWidth, "") + "\nCommands:\n";
    for (const Command* command : program.commands) {
        out += entry("  " + command->name(), command->about());
    }
    if (!program.notes.empty()) {
        out += '\n' + program.notes;
    }
    return out;
}

std::string CommandUsage(const Program& program, const Command& command) {
    std::vector<std::string> lines;
    for (const std::string& form : command.forms()) {
        lines.push_back(program.name + " " + form);
    }
    // The description stands alone here: a sentence of its own.
    std::string about = command.about();
    if (!about.empty() && about.front() >= 'a' && about.front() <= 'z') {
        about.front() = static_cast<char>(about.front() - 'a' + 'A');
    }
    if (!about.empty() && about.back() != '.') {
        about += '.';
    }
    std::string out = synopsis(lines) + '\n' + wrapped(about, kWidth, "");
    if (!command.options().empty()) {
        out += "\nOptions:\n";
        for (const Command::Option& option : command.options()) {
            out += entry("  " + option.name + (option.value.empty() ? "" : " " + option.value), option.help);
        }
    }
    if (!program.notes.empty()) {
        out += '\n' + program.notes;
    }
    return out;
}

Arguments ParseArguments(const Command& command, const std::vector<std::string>& args, std::size_t maxOperands) {
    const auto optionNamed = [&](const std::string& name) -> const Command::Option* {
        for (const Command::Option& option : command.options()) {
            if (option.name == name) {
                return &option;
            }
        }
        return nullptr;
    };
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The position as a person counts it: the program's name is 0 and the command's is 1.
        const std::string position = std::to_string(i + 2);
        if (arg == "--password" || arg.rfind("--password=", 0) == 0 || arg == "-p") {
            Fail("a password is never taken on the command line: it is read from standard input");
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (const Command::Option* option = optionNamed(arg)) {
            if (option->value.empty()) {
                parsed.flags.insert(arg);
                continue;
            }
            if (i + 1 >= args.size()) {
                Fail(arg + " needs a value");
            }
            if (parsed.values.count(arg) != 0) {
                Fail(arg + " is given twice");
            }
            parsed.values[arg] = args[++i];
        } else if ((arg == "-" || arg.rfind('-', 0) != 0) && parsed.operands.size() < maxOperands) {
            parsed.operands.push_back(arg);
        } else {
            // Whatever it is, it is not echoed: a stray argument may be a password.
            Fail("unexpected argument " + position + " for " + command.name() + " (try --help)");
        }
    }
    return parsed;
}

} // namespace tools
