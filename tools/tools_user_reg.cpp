// tools-user-reg: the registry store for the site's administrator, with the verbs, switches and
// output of Windows' reg.exe.
//
//   tools-user-reg query  KEY [/v NAME | /ve]
//   tools-user-reg add    KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD] [/d DATA] [/f]
//   tools-user-reg delete KEY (/v NAME | /ve) /f
//
// KEY starts with HKLM or HKCU (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER). There is never a
// prompt: overwriting an existing value or deleting one needs /f, and without it the command
// fails and changes nothing.

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "platform/registry.h"
#include "tools/reg_watch.h"

namespace reg = platform::registry;

namespace {

// Printed on stdout, with exit status 0, only when the single argument is "/?", "-?" or "--help";
// the watch verb it lists is dispatched in Run to reg_watch::Watch.
constexpr const char* kUsage =
    "Usage: tools-user-reg query KEY [/v NAME | /ve]\n"
    "       tools-user-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD] [/d DATA] [/f]\n"
    "       tools-user-reg delete KEY (/v NAME | /ve) /f\n"
    "       tools-user-reg watch KEY      (each change of a value, as query prints it)\n"
    "       tools-user-reg --version\n"
    "KEY: HKLM\\path or HKCU\\path (also HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER).\n";

// Every error path of Run ends in one of these; main writes "ERROR: " and the message to stderr,
// adds the usage hint when hint is set, and exits with 1.
struct Failure {
    std::string message; // without the "ERROR: " prefix
    bool hint = false;   // followed by the usage hint
};

using platform::ansi::upperCase;

// reg.exe's texts for the statuses the store answers.
std::string MessageOf(int32_t status) {
    // A status without its own case still gets a line that carries the number, e.g. 1234 becomes
    // "The registry store answered status 1234."
    switch (status) {
    case reg::ERROR_FILE_NOT_FOUND:
        return "The system was unable to find the specified registry key or value.";
    case reg::ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case reg::ERROR_NOT_ENOUGH_MEMORY:
        return "Not enough memory resources are available to process this command.";
    case reg::ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case reg::ERROR_DISK_FULL:
        return "There is not enough space on the disk.";
    case reg::ERROR_BAD_PATHNAME:
        return "The specified path is invalid.";
    case reg::ERROR_BUSY:
        return "The requested resource is in use.";
    case reg::ERROR_BADDB:
        return "The configuration registry database is corrupt.";
    case reg::ERROR_REGISTRY_IO_FAILED:
        return "An I/O operation initiated by the registry failed unrecoverably.";
    default:
        return "The registry store answered status " + std::to_string(status) + ".";
    }
}

// Whether a text typed in UTF-8 has a Windows-1252 byte for each of its characters.
bool InCodePage(const std::string& text) {
    // Succeeds only when converting to the code page and back gives the same text, so any
    // character the conversion cannot carry makes the comparison fail.
    return platform::ansi::toUtf8(platform::ansi::fromUtf8(text)) == text;
}

// root selects the hive for the registry calls, display is only printed, and path is what the
// calls receive as the subkey.
struct Key {
    reg::HKEY root = 0;
    std::string display; // the full name as reg.exe prints it
    std::string path;    // below the root, Windows-1252 bytes
};

// The hive is the part before the first backslash, in any letter case. Example: "hkcu\Software\\"
// gives root HKEY_CURRENT_USER, display "HKEY_CURRENT_USER\Software" and path "Software"; "HKLM"
// alone gives an empty path and the bare hive name. Any other hive gives nullopt, which Run
// reports as "Invalid key name."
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
    // Trailing backslashes are dropped so the displayed name never ends in one and the path
    // matches it.
    while (!rest.empty() && rest.back() == '\\') {
        rest.pop_back();
    }
    if (!rest.empty()) {
        key.display += "\\" + rest;
    }
    // Converted here without a check; Run tests the raw argument against the code page later,
    // after the switches are parsed.
    key.path = platform::ansi::fromUtf8(rest);
    return key;
}

// Each optional stays empty until its switch is seen. name holds UTF-8 as typed, and Options does
// not record whether it came from /v or /ve.
struct Options {
    std::optional<std::string> name; // /v NAME, or "" for /ve
    std::optional<std::string> type;
    std::optional<std::string> data;
    bool force = false;
};

// Reads the switches after KEY; a switch is "/" or "-" and a name in any letter case.
std::optional<Failure> ParseSwitches(const std::vector<std::string>& args, std::size_t from, bool allowValueSwitches,
                                     Options* options) {
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A token that is not a switch, or a lone "/" or "-", gets an empty sw and so falls
        // through to the failure below.
        const std::string sw = (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-')) ? upperCase(arg.substr(1)) : "";
        // Takes the next argument as the operand by advancing i, so the loop skips it. It fails
        // when the slot is already filled or no argument follows, e.g. a trailing "/v".
        auto operand = [&](std::optional<std::string>* slot) -> bool {
            if (slot->has_value() || i + 1 >= args.size()) {
                return false; // repeated, or no operand
            }
            *slot = args[++i];
            return true;
        };
        bool ok = false;
        if (sw == "V") {
            // /v after an earlier /v or /ve is refused because name already holds a value.
            ok = !options->name && operand(&options->name);
        } else if (sw == "VE") {
            // /ve stores an empty name, which every later step treats as the default value.
            ok = !options->name;
            options->name = std::string();
        } else if (sw == "T" && allowValueSwitches) {
            ok = operand(&options->type);
        } else if (sw == "D" && allowValueSwitches) {
            ok = operand(&options->data);
        } else if (sw == "F") {
            ok = !options->force;
            options->force = true;
        }
        // The first bad token stops parsing; the options already filled are left as they are, and
        // the caller discards them.
        if (!ok) {
            return Failure{"Invalid syntax.", true};
        }
    }
    return std::nullopt;
}

// A type without its own case is printed with its number, e.g. 12 becomes "REG_UNKNOWN_12".
std::string TypeName(uint32_t type) {
    switch (type) {
    case reg::REG_NONE:
        return "REG_NONE";
    case reg::REG_SZ:
        return "REG_SZ";
    case reg::REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case reg::REG_BINARY:
        return "REG_BINARY";
    case reg::REG_DWORD:
        return "REG_DWORD";
    case reg::REG_DWORD_BIG_ENDIAN:
        return "REG_DWORD_BIG_ENDIAN";
    case reg::REG_LINK:
        return "REG_LINK";
    case reg::REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case reg::REG_QWORD:
        return "REG_QWORD";
    default:
        return "REG_UNKNOWN_" + std::to_string(type);
    }
}

// Two uppercase digits per byte, high nibble first: bytes 0A FF give "0AFF", and no bytes give an
// empty string.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Walks from the last byte to the first, so the first byte ends up least significant: bytes 01 02
// give 0x0201.
uint64_t LittleEndian(const std::string& bytes) {
    uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// A value's data as reg.exe shows it, in UTF-8.
std::string Shown(uint32_t type, const std::string& bytes) {
    // Large enough for "0x", sixteen hex digits and the terminator.
    char number[32];
    switch (type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
        // The text ends at the first NUL, so the terminator and anything stored after it are not
        // shown.
        return platform::ansi::toUtf8(bytes.substr(0, bytes.find('\0')));
    case reg::REG_DWORD:
        // Data of any other length is shown as hex bytes rather than as a number.
        if (bytes.size() == 4) {
            std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(LittleEndian(bytes)));
            return number;
        }
        return Hex(bytes);
    case reg::REG_QWORD:
        if (bytes.size() == 8) {
            std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(LittleEndian(bytes)));
            return number;
        }
        return Hex(bytes);
    // Trailing NULs are dropped and each separator between strings is shown as a literal \0: "a",
    // NUL, "b", NUL, NUL gives "a\0b".
    case reg::REG_MULTI_SZ: {
        std::string parts = bytes;
        while (!parts.empty() && parts.back() == '\0') {
            parts.pop_back();
        }
        std::string shown;
        for (char c : parts) {
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        return platform::ansi::toUtf8(shown);
    }
    default:
        return Hex(bytes);
    }
}

// The same formatter is handed to reg_watch::Watch, so watch lines match query lines. An empty
// name is shown as (Default).
std::string ValueLine(const std::string& ansiName, uint32_t type, const std::string& bytes) {
    const std::string name = ansiName.empty() ? "(Default)" : platform::ansi::toUtf8(ansiName);
    return "    " + name + "    " + TypeName(type) + "    " + Shown(type, bytes);
}

// All lines are collected before anything is printed, so a read that fails partway leaves stdout
// empty and only the error appears.
std::optional<Failure> Query(const Key& key, const Options& options) {
    reg::HKEY handle = 0;
    const Lib_Systeme::KeyGuard guard(handle);
    // Opening, not creating: a query never makes a key.
    if (const int32_t status = reg::RegOpenKeyExA(key.root, key.path.c_str(), 0, 0, &handle); status != 0) {
        return Failure{MessageOf(status)};
    }
    std::vector<std::string> lines;
    // With /v or /ve only that one value is read; a missing value is reported through MessageOf.
    if (options.name) {
        const std::string name = platform::ansi::fromUtf8(*options.name);
        uint32_t type = 0;
        std::string bytes;
        if (const int32_t status = Lib_Systeme::Reg_ReadBytes(handle, name, type, bytes); status != 0) {
            return Failure{MessageOf(status)};
        }
        lines.push_back(ValueLine(name, type, bytes));
    } else {
        // Enumerates by index until ERROR_NO_MORE_ITEMS. This call asks for the name and type
        // only, and Reg_ReadBytes then reads the data by that name; any other nonzero status ends
        // the whole query with a failure.
        for (uint32_t index = 0;; ++index) {
            char name[16384];
            // Set again on each pass because the call receives it by pointer.
            uint32_t nameSize = sizeof name;
            uint32_t type = 0;
            uint32_t size = 0;
            int32_t status = reg::RegEnumValueA(handle, index, name, &nameSize, nullptr, &type, nullptr, &size);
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
    // The layout: a blank line, the key's full name, one line per value, then a blank line.
    std::cout << '\n' << key.display << '\n';
    for (const std::string& line : lines) {
        std::cout << line << '\n';
    }
    std::cout << '\n';
    // Subkeys are listed only when the whole key is queried. Enumeration stops at the first
    // nonzero status, and the closing blank line appears only after at least one subkey.
    if (!options.name) {
        // The subkeys follow, each by its full name, as reg.exe lists them.
        bool any = false;
        for (uint32_t index = 0;; ++index) {
            char name[256];
            const int32_t status = reg::RegEnumKeyA(handle, index, name, sizeof name);
            if (status != 0) {
                break;
            }
            std::cout << key.display << '\\' << platform::ansi::toUtf8(name) << '\n';
            any = true;
        }
        if (any) {
            std::cout << '\n';
        }
    }
    return std::nullopt;
}

// A REG_DWORD's data: decimal digits, or hexadecimal digits after a single "0x", at most 32 bits.
std::optional<uint32_t> ParseDword(const std::string& text) {
    // The 0x prefix counts only when digits follow, so "0x" alone is read as decimal and fails.
    // Example: "0x1F" gives 31, while "4294967296" exceeds 0xFFFFFFFF on its last digit and gives
    // nullopt.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (const char c : digits) {
        // OR-ing with 0x20 turns 'A' to 'F' into lowercase, so both cases map to 10 to 15.
        const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        number = number * (hex ? 16 : 10) + digit;
        // Tested after every digit, so the 64-bit value never grows beyond 0xFFFFFFFF * 16 + 15
        // and cannot wrap.
        if (number > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(number);
}

std::optional<Failure> Add(const Key& key, const Options& options) {
    // The type defaults to REG_SZ and the data to empty. The type and data are checked before the
    // name rule below, so a bad type is reported first.
    const std::string typeName = options.type ? upperCase(*options.type) : "REG_SZ";
    const std::string data = options.data.value_or("");
    std::string bytes;
    uint32_t type = 0;
    if (typeName == "REG_SZ" || typeName == "REG_EXPAND_SZ") {
        type = typeName == "REG_SZ" ? reg::REG_SZ : reg::REG_EXPAND_SZ;
        // String data is stored with one terminating NUL; empty data stores that NUL alone.
        bytes = platform::ansi::fromUtf8(data);
        bytes.push_back('\0');
    } else if (typeName == "REG_DWORD") {
        // Decimal, or hexadecimal after one 0x, from 0 to 0xffffffff, as reg.exe takes it.
        const std::optional<uint32_t> number = ParseDword(data.empty() ? "0" : data);
        if (!number) {
            return Failure{"Invalid syntax. Specify valid numeric value for '/d'.", true};
        }
        type = reg::REG_DWORD;
        // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>((*number >> (8 * i)) & 0xFF));
        }
    } else {
        return Failure{"Invalid syntax. Supported types: REG_SZ, REG_EXPAND_SZ, REG_DWORD.", true};
    }

    // /t or /d without a value name is refused; with none of the three, add only creates or opens
    // the key.
    if (!options.name && (options.type || options.data)) {
        return Failure{"Invalid syntax. Name the value with /v NAME or /ve.", true};
    }
    reg::HKEY handle = 0;
    const Lib_Systeme::KeyGuard guard(handle);
    // Unlike query and delete, add opens an existing key or creates a missing one.
    if (const int32_t status = reg::RegCreateKeyA(key.root, key.path.c_str(), &handle); status != 0) {
        return Failure{MessageOf(status)};
    }
    if (!options.name) {
        return std::nullopt; // the key alone
    }
    const std::string name = platform::ansi::fromUtf8(*options.name);
    const auto* stored = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto size = static_cast<uint32_t>(bytes.size());
    // Without /f the value is stored only where there is none: the test and the store are one
    // transaction, so of two adds at the same moment one stores and the other finds its value.
    const int32_t status = options.force ? reg::RegSetValueExA(handle, name.c_str(), 0, type, stored, size)
                                         : reg::RegAddValueA(handle, name.c_str(), type, stored, size);
    // The message names the value as typed, in UTF-8, not in its stored code page form.
    if (status == reg::ERROR_ALREADY_EXISTS) {
        return Failure{"The value " + (options.name->empty() ? std::string("(Default)") : *options.name) +
                       " exists; add /f to overwrite it (no prompt is shown)."};
    }
    if (status != 0) {
        return Failure{MessageOf(status)};
    }
    return std::nullopt;
}

// Both switch checks come before the store is touched. The key is opened, never created, so a
// missing key or value is reported through MessageOf.
std::optional<Failure> Delete(const Key& key, const Options& options) {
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
    return std::nullopt;
}

// The checks run in a fixed order: verb (any case), key, watch, switches, code page, then
// dispatch. The success line below is printed only for add and delete, since query prints its own
// output.
std::optional<Failure> Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Failure{"Invalid syntax.", true};
    }
    const std::string verb = upperCase(args[0]);
    if (verb != "QUERY" && verb != "ADD" && verb != "DELETE" && verb != "WATCH") {
        return Failure{"Invalid syntax.", true};
    }
    if (args.size() < 2) {
        return Failure{"Invalid syntax.", true};
    }
    const std::optional<Key> key = ParseKey(args[1]);
    if (!key) {
        return Failure{"Invalid key name.", true};
    }
    // watch takes no switches and reports a nonzero status from Watch as an error.
    if (verb == "WATCH") {
        if (args.size() != 2) {
            return Failure{"Invalid syntax.", true};
        }
        const int32_t status = reg_watch::Watch(key->root, key->path, key->display, ValueLine);
        return status == 0 ? std::nullopt : std::optional<Failure>(Failure{MessageOf(status)});
    }
    Options options;
    if (auto failure = ParseSwitches(args, 2, verb == "ADD", &options)) {
        return failure;
    }
    // The store keeps Windows-1252 bytes: a character without one is refused, never turned into "?".
    if (!InCodePage(args[1])) {
        return Failure{"The key name has characters outside Windows-1252."};
    }
    if (options.name && !InCodePage(*options.name)) {
        return Failure{"The value name has characters outside Windows-1252."};
    }
    if (options.data && !InCodePage(*options.data)) {
        return Failure{"The data has characters outside Windows-1252."};
    }
    if (verb == "QUERY") {
        // query accepts /v and /ve but not /f.
        if (options.force) {
            return Failure{"Invalid syntax.", true};
        }
        return Query(*key, options);
    }
    if (verb == "ADD") {
        if (auto failure = Add(*key, options)) {
            return failure;
        }
    } else if (auto failure = Delete(*key, options)) {
        return failure;
    }
    std::cout << "The operation completed successfully.\n";
    return std::nullopt;
}

} // namespace

// Help and --version count only as the single argument, and the help switches are compared
// exactly, in the letter case shown.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "/?" || args[0] == "-?" || args[0] == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::setlocale(LC_TIME, ""); // the window reads a dated version with the station's date format
        std::cout << "tools-user-reg " << Lib_Systeme::VersionApplication() << '\n';
        return 0;
    }
    const std::optional<Failure> failure = Run(args);
    if (!failure) {
        // What was asked for is printed whole, or the command fails.
        if (!std::cout.flush()) {
            std::cerr << "ERROR: The output could not be written.\n";
            return 1;
        }
        return 0;
    }
    std::cerr << "ERROR: " << failure->message << '\n';
    if (failure->hint) {
        std::cerr << "Type \"tools-user-reg /?\" for usage.\n";
    }
    return 1;
}
