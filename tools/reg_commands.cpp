// tools-user-reg's commands: query, add, delete and watch, and the table they make.

#include "tools/reg_commands.h"

#include <clocale>
#include <cstdint>
#include <ostream>

#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "tools/reg_values.h"
#include "tools/reg_watch.h"

namespace tools_user_reg {

namespace {

namespace reg = platform::registry;
using platform::ansi::upperCase;

// What asks for the usage, as reg.exe and as the other tools take it.
bool asksForHelp(const std::string& arg) {
    // The match is exact and case-sensitive: "-h" asks for help, but "-H" or "/h" does not.
    return arg == "/?" || arg == "-?" || arg == "-h" || arg == "--help";
}

// Whether a text typed in UTF-8 has a Windows-1252 byte for each of its characters.
bool InCodePage(const std::string& text) {
    // The round trip gives back the same text only when nothing was lost or changed on the way to
    // Windows-1252. For example, "é" survives it, while a character without a Windows-1252 byte
    // comes back different.
    return platform::ansi::toUtf8(platform::ansi::fromUtf8(text)) == text;
}

// The store keeps Windows-1252 bytes: a character without one is refused, never turned into "?".
std::optional<Failure> CodePageFault(const std::string& keyText, const Options& options) {
    // The key is checked first, then the value name, then the data, so only the first of several
    // faults is reported.
    if (!InCodePage(keyText)) {
        return Failure{"The key name has characters outside Windows-1252."};
    }
    if (options.name && !InCodePage(*options.name)) {
        return Failure{"The value name has characters outside Windows-1252."};
    }
    if (options.data && !InCodePage(*options.data)) {
        return Failure{"The data has characters outside Windows-1252."};
    }
    return std::nullopt;
}

// The hive is matched in any letter case. For example, "hklm\Software\App\" is cut at index 4,
// giving the hive "HKLM" and the rest "Software\App\". Its trailing backslash is dropped, the
// display becomes "HKEY_LOCAL_MACHINE\Software\App", and the path becomes "Software\App" in
// Windows-1252. Text with no backslash names the hive itself, with an empty path.
std::optional<Key> ParseKey(const std::string& text) {
    const std::size_t cut = text.find('\\');
    const std::string hive = upperCase(text.substr(0, cut));
    Key key;
    if (hive == "HKLM" || hive == "HKEY_LOCAL_MACHINE") {
        key.root = reg::HKEY_LOCAL_MACHINE;
        key.display = "HKEY_LOCAL_MACHINE";
    } else if (hive == "HKCU" || hive == "HKEY_CURRENT_USER") {
        key.root = reg::HKEY_CURRENT_USER;
        key.display = "HKEY_CURRENT_USER";
    } else {
        return std::nullopt;
    }
    std::string rest = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    // Trailing separators are dropped, so "HKCU\Soft\\" and "HKCU\Soft" name the same key and
    // display alike.
    while (!rest.empty() && rest.back() == '\\') {
        rest.pop_back();
    }
    if (!rest.empty()) {
        key.display += "\\" + rest;
    }
    // The path is given to the registry calls in Windows-1252 bytes, while the display keeps the
    // UTF-8 text as typed.
    key.path = platform::ansi::fromUtf8(rest);
    return key;
}

// Reads the switches after KEY.
std::optional<Failure> ParseSwitches(const std::vector<std::string>& args, std::size_t from, bool allowValueSwitches,
                                     Options* options) {
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An argument that is not a switch, or a lone "/" or "-", yields an empty name. An empty
        // name matches no branch below, so it ends as "Invalid syntax." For example, "-ve" yields
        // "VE".
        const std::string sw = (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) ? upperCase(arg.substr(1)) : "";
        // The next argument is taken whatever it looks like, and i moves past it. For example, "/d
        // /f" stores "/f" as the data and sets no force.
        auto operand = [&](std::optional<std::string>* slot) -> bool {
            if (slot->has_value() || i + 1 >= args.size()) {
                return false; // repeated, or no operand
            }
            *slot = args[++i];
            return true;
        };
        bool ok = false;
        if (sw == "V") {
            // A second /v, or /v after /ve, is refused because a name is already set.
            ok = !options->name && operand(&options->name);
        } else if (sw == "VE") {
            ok = !options->name;
            // An empty name stands for the default value. It is set even when ok is false, but
            // that case returns at once.
            options->name = std::string();
        } else if (sw == "T" && allowValueSwitches) {
            ok = operand(&options->type);
        } else if (sw == "D" && allowValueSwitches) {
            ok = operand(&options->data);
        } else if (sw == "F") {
            // /f given twice is a fault.
            ok = !options->force;
            options->force = true;
        }
        if (!ok) {
            return Failure{"Invalid syntax.", true};
        }
    }
    return std::nullopt;
}

// A REG_DWORD's data: decimal digits, or hexadecimal digits after a single "0x", at most 32 bits.
std::optional<uint32_t> ParseDword(const std::string& text) {
    // The size must exceed 2, so a bare "0x" is read as decimal digits and refused. For example,
    // "0x1F" gives the digits "1F", which is 31.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (const char c : digits) {
        // OR-ing with 0x20 lowercases 'A' to 'F', and the digits were already checked against the
        // allowed set.
        const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        number = number * (hex ? 16 : 10) + digit;
        // The check after each digit keeps the number at most 0xFFFFFFFF * 16 + 15, which fits in
        // 64 bits. For example, "4294967296" passes this bound only at its last digit.
        if (number > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(number);
}

void printFailure(const Failure& failure, Io& io) {
    io.err << "ERROR: " << failure.message << '\n';
    // A hint adds the line that points to the usage, for faults in how the command was typed.
    if (failure.hint) {
        io.err << "Type \"" << Program().name << " /?\" for usage.\n";
    }
    io.err.flush();
}

constexpr const char* kCompleted = "The operation completed successfully.\n";

} // namespace

// Any help switch among the arguments wins, even one after a bad key or switch. Otherwise the
// checks run in order: an argument must be present, the key must parse, switches are read only
// where the command takes them, and the code page is checked last. The first fault found is the
// one printed, and the exit status is then 1.
int RegCommand::run(const std::vector<std::string>& args, Io& io) const {
    for (const std::string& arg : args) {
        if (asksForHelp(arg)) {
            io.out << tools::CommandUsage(Program(), *this);
            return 0;
        }
    }
    std::optional<Failure> failure;
    std::optional<Key> key;
    Options options;
    if (args.empty()) {
        failure = Failure{"Invalid syntax.", true};
    } else if (!(key = ParseKey(args[0]))) {
        failure = Failure{"Invalid key name.", true};
    } else if (!switches_ && args.size() != 1) {
        failure = Failure{"Invalid syntax.", true};
    } else if (switches_) {
        failure = ParseSwitches(args, 1, valueSwitches_, &options);
        if (!failure) {
            // The code page is checked only after the switches parse. Without switches, the key
            // name is not checked here.
            failure = CodePageFault(args[0], options);
        }
    }
    if (!failure) {
        failure = execute(*key, options, io);
    }
    // What was asked for is printed whole, or the command fails.
    if (!failure && !io.out.flush()) {
        failure = Failure{"The output could not be written."};
    }
    if (failure) {
        printFailure(*failure, io);
        return 1;
    }
    return 0;
}

QueryCommand::QueryCommand()
    : RegCommand("query", {"query KEY [/v NAME | /ve]"},
                 "print the value NAME of KEY (/ve: its default value), or every value of KEY and then its subkeys",
                 false) {}

std::optional<Failure> QueryCommand::execute(const Key& key, const Options& options, Io& io) const {
    // ParseSwitches accepts /f for every command, so query refuses it here.
    if (options.force) {
        return Failure{"Invalid syntax.", true};
    }
    reg::HKEY handle = 0;
    const Lib_Systeme::KeyGuard guard(handle);
    // Opening, not creating: a query never makes a key.
    if (const int32_t status = reg::RegOpenKeyExA(key.root, key.path.c_str(), 0, 0, &handle); status != 0) {
        return Failure{MessageOf(status)};
    }
    // The values are all read before anything is printed, so a failing read prints nothing of the
    // key.
    std::vector<std::string> lines;
    if (options.name) {
        const std::string name = platform::ansi::fromUtf8(*options.name);
        uint32_t type = 0;
        std::string bytes;
        if (const int32_t status = Lib_Systeme::Reg_ReadBytes(handle, name, type, bytes); status != 0) {
            return Failure{MessageOf(status)};
        }
        lines.push_back(ValueLine(name, type, bytes));
    } else {
        for (uint32_t index = 0;; ++index) {
            // nameSize is reset on each pass because the call writes the name's length back into
            // it.
            char name[16384];
            uint32_t nameSize = sizeof name;
            uint32_t type = 0;
            uint32_t size = 0;
            // Data is not asked for here; only the name and type are. The bytes are then read by
            // name.
            int32_t status = reg::RegEnumValueA(handle, index, name, &nameSize, nullptr, &type, nullptr, &size);
            // Only this status ends the list normally; any other failure ends the whole query.
            if (status == reg::ERROR_NO_MORE_ITEMS) {
                break;
            }
            std::string bytes;
            if (status == 0) {
                status = Lib_Systeme::Reg_ReadBytes(handle, name, type, bytes);
            }
            if (status != 0) {
                return Failure{MessageOf(status)};
            }
            lines.push_back(ValueLine(name, type, bytes));
        }
    }
    // The output is a blank line, the key's full name, one line per value, then a blank line.
    io.out << '\n' << key.display << '\n';
    for (const std::string& line : lines) {
        io.out << line << '\n';
    }
    io.out << '\n';
    if (!options.name) {
        // The subkeys follow, each by its full name, as reg.exe lists them.
        bool any = false;
        for (uint32_t index = 0;; ++index) {
            char name[256];
            // Any non-zero status ends the subkey list.
            if (reg::RegEnumKeyA(handle, index, name, sizeof name) != 0) {
                break;
            }
            // Subkey names are stored in Windows-1252 and are printed in UTF-8.
            io.out << key.display << '\\' << platform::ansi::toUtf8(name) << '\n';
            any = true;
        }
        // The closing blank line appears only when at least one subkey was printed.
        if (any) {
            io.out << '\n';
        }
    }
    return std::nullopt;
}

AddCommand::AddCommand()
    : RegCommand("add", {"add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD] [/d DATA] [/f]"},
                 "store DATA as the value NAME of KEY (made if missing), REG_SZ unless /t says otherwise; an "
                 "existing value is overwritten only with /f (no prompt is shown). Without /v or /ve, makes KEY",
                 true) {}

std::optional<Failure> AddCommand::execute(const Key& key, const Options& options, Io& io) const {
    // The type name is matched in any letter case and defaults to REG_SZ. Missing data stands for
    // an empty string.
    const std::string typeName = options.type ? upperCase(*options.type) : "REG_SZ";
    const std::string data = options.data.value_or("");
    std::string bytes;
    uint32_t type = 0;
    if (typeName == "REG_SZ" || typeName == "REG_EXPAND_SZ") {
        type = typeName == "REG_SZ" ? reg::REG_SZ : reg::REG_EXPAND_SZ;
        bytes = platform::ansi::fromUtf8(data);
        // The terminating NUL is part of the stored size.
        bytes.push_back('\0');
    } else if (typeName == "REG_DWORD") {
        // Decimal, or hexadecimal after one 0x, from 0 to 0xffffffff, as reg.exe takes it.
        const std::optional<uint32_t> number = ParseDword(data.empty() ? "0" : data);
        if (!number) {
            return Failure{"Invalid syntax. Specify valid numeric value for '/d'.", true};
        }
        type = reg::REG_DWORD;
        // The four bytes are stored low byte first. For example, 0x12345678 is stored as 78 56 34
        // 12.
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>((*number >> (8 * i)) & 0xFF));
        }
    } else {
        return Failure{"Invalid syntax. Supported types: REG_SZ, REG_EXPAND_SZ, REG_DWORD.", true};
    }

    // The type is checked before this, so a bad /t given without /v reports the type. For example,
    // "add HKCU\X /d 5" is refused here.
    if (!options.name && (options.type || options.data)) {
        return Failure{"Invalid syntax. Name the value with /v NAME or /ve.", true};
    }
    reg::HKEY handle = 0;
    const Lib_Systeme::KeyGuard guard(handle);
    // The key is created when missing, so add without /v only makes the key and reports success.
    if (const int32_t status = reg::RegCreateKeyA(key.root, key.path.c_str(), &handle); status != 0) {
        return Failure{MessageOf(status)};
    }
    if (options.name) {
        const std::string name = platform::ansi::fromUtf8(*options.name);
        const auto* stored = reinterpret_cast<const uint8_t*>(bytes.data());
        const auto size = static_cast<uint32_t>(bytes.size());
        // Without /f the value is stored only where there is none: the test and the store are one
        // transaction, so of two adds at the same moment one stores and the other finds its value.
        const int32_t status = options.force ? reg::RegSetValueExA(handle, name.c_str(), 0, type, stored, size)
                                             : reg::RegAddValueA(handle, name.c_str(), type, stored, size);
        if (status == reg::ERROR_ALREADY_EXISTS) {
            // The value is named as it was typed, or as "(Default)" for /ve.
            return Failure{"The value " + (options.name->empty() ? std::string("(Default)") : *options.name) +
                           " exists; add /f to overwrite it (no prompt is shown)."};
        }
        if (status != 0) {
            return Failure{MessageOf(status)};
        }
    }
    io.out << kCompleted;
    return std::nullopt;
}

DeleteCommand::DeleteCommand()
    : RegCommand("delete", {"delete KEY (/v NAME | /ve) /f"},
                 "delete the value NAME of KEY (/ve: its default value); keys are not deleted, and /f is needed",
                 false) {}

std::optional<Failure> DeleteCommand::execute(const Key& key, const Options& options, Io& io) const {
    // A missing name is reported before a missing /f.
    if (!options.name) {
        return Failure{"Invalid syntax. Name the value with /v NAME or /ve; keys are not deleted.", true};
    }
    if (!options.force) {
        return Failure{"Deleting a value needs /f (no prompt is shown).", true};
    }
    reg::HKEY handle = 0;
    const Lib_Systeme::KeyGuard guard(handle);
    if (const int32_t status = reg::RegOpenKeyExA(key.root, key.path.c_str(), 0, 0, &handle); status != 0) {
        return Failure{MessageOf(status)};
    }
    if (const int32_t status = reg::RegDeleteValueA(handle, platform::ansi::fromUtf8(*options.name).c_str());
        status != 0) {
        return Failure{MessageOf(status)};
    }
    io.out << kCompleted;
    return std::nullopt;
}

WatchCommand::WatchCommand()
    : RegCommand("watch", {"watch KEY"},
                 "print each change of a value of KEY as it happens, as query prints it, until interrupted", false,
                 false) {}

std::optional<Failure> WatchCommand::execute(const Key& key, const Options& /*options*/, Io& io) const {
    // ValueLine is handed in as the formatter, so each change prints as query prints that value.
    const int32_t status = reg_watch::Watch(key.root, key.path, key.display, ValueLine, io.out);
    return status == 0 ? std::nullopt : std::optional<Failure>(Failure{MessageOf(status)});
}

// The commands and the program are built once, on the first call, and live until the program
// exits.
const tools::Program& Program() {
    static const QueryCommand query;
    static const AddCommand add;
    static const DeleteCommand remove;
    static const WatchCommand watch;
    static const tools::Program program{
        "tools-user-reg",
        "The registry store of the Velmora suite, with the verbs, switches and output of Windows' reg.exe.",
        {&query, &add, &remove, &watch},
        {"/? | --help", "--version"},
        "KEY: HKLM\\path or HKCU\\path (also HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER). A switch\n"
        "is \"/\" or \"-\" and its name, in any letter case. See tools-user-reg(1).\n",
    };
    return program;
}

int Run(const std::vector<std::string>& args, Io& io) {
    // The global help and --version apply only when they are the sole argument. For example,
    // "query --help" reaches the query command's own usage.
    if (args.size() == 1 && asksForHelp(args[0])) {
        io.out << tools::Usage(Program());
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::setlocale(LC_TIME, ""); // the window reads a dated version with the station's date format
        io.out << Program().name << ' ' << Lib_Systeme::VersionApplication() << '\n';
        return 0;
    }
    const tools::Command* command = args.empty() ? nullptr : tools::FindCommand(Program(), args[0], true);
    if (command == nullptr) {
        printFailure(Failure{"Invalid syntax.", true}, io);
        return 1;
    }
    // The verb is dropped, so the command sees KEY as its first argument.
    return command->run(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

} // namespace tools_user_reg
