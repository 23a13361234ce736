// tools-user-reg's words: reg.exe's texts for the store's statuses, and values as reg.exe shows them.

#include "tools/reg_values.h"

#include <cstdio>

#include "platform/ansi.h"
#include "platform/registry.h"

namespace tools_user_reg {

namespace reg = platform::registry;

// reg.exe's texts for the statuses the store answers.
std::string MessageOf(int32_t status) {
    // Any status not listed falls to the default text, which shows the status as a signed decimal
    // number.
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

namespace {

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
        // A type outside the nine listed shows its number, so type 12 prints as REG_UNKNOWN_12.
        return "REG_UNKNOWN_" + std::to_string(type);
    }
}

// Each byte becomes two uppercase digits, high half first, with no separator or prefix: bytes 0x0A
// 0xFF give "0AFF", and no bytes give "".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Walks from the last byte down, shifting the sum left each time, so the first byte ends lowest:
// bytes 01 02 00 00 give 0x201.
uint64_t LittleEndian(const std::string& bytes) {
    uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// A value's data as reg.exe shows it, in UTF-8.
std::string Shown(uint32_t type, const std::string& bytes) {
    char number[32];
    switch (type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
        // The text stops at its first NUL; with no NUL, find answers npos and substr keeps every
        // byte.
        return platform::ansi::toUtf8(bytes.substr(0, bytes.find('\0')));
    case reg::REG_DWORD:
        // DWORD data of any length other than 4 is shown as plain hex digits, without the "0x" of
        // a number.
        if (bytes.size() == 4) {
            // The 32-byte buffer holds "0x", at most 16 hex digits and the terminator.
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
    case reg::REG_MULTI_SZ: {
        std::string parts = bytes;
        // Trailing NULs that end the list are dropped, and each inner NUL becomes the two
        // characters "\0": "a", NUL, "b", NUL, NUL shows as a\0b.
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

} // namespace

std::string ValueLine(const std::string& ansiName, uint32_t type, const std::string& bytes) {
    // An empty name is the key's default value.
    const std::string name = ansiName.empty() ? "(Default)" : platform::ansi::toUtf8(ansiName);
    return "    " + name + "    " + TypeName(type) + "    " + Shown(type, bytes);
}

} // namespace tools_user_reg
