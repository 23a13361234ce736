// Lib_Systeme: the program's only access to the registry. Every value crosses as text; each routine
// opens its key, performs one store or one read, closes the key and answers a status.

#include <cstring>
#include <string>

#include "lib_public/erreur.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "platform/registry.h"

namespace Lib_Systeme {

platform::sysinfo::OSVERSIONINFOA VersionSysteme;

namespace {

namespace reg = platform::registry;

constexpr int32_t kBadKey = reg::ERROR_BADKEY;

// The number a text begins with, as a REG_DWORD: leading blanks skipped, an optional sign, then
// the decimal digits as far as they go (a fraction is cut off); no digits gives 0. Both readings
// of 32 bits are accepted, -2147483648 to 4294967295; anything wider is an overflow, never
// silently wrapped or clipped.
int32_t DwordOfText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr int64_t kLimit = 4294967295LL;
    int64_t magnitude = 0;
    bool tooWide = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kLimit) {
            tooWide = true;
            magnitude = kLimit + 1; // keeps the arithmetic in range for the digits that follow
        }
    }
    if (tooWide || (negative && magnitude > 2147483648LL)) {
        throw Lib_Public::RuntimeFault(Lib_Public::kOverflow, "Overflow");
    }
    const int64_t value = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

} // namespace

int32_t Reg_ReadBytes(HKEY key, const std::string& ansiName, uint32_t& type, std::string& bytes) {
    uint32_t size = 0;
    int32_t status = reg::RegQueryValueExA(key, ansiName.c_str(), nullptr, &type, nullptr, &size);
    while (status == reg::ERROR_SUCCESS) {
        bytes.assign(size, '\0');
        uint32_t got = size;
        status = reg::RegQueryValueExA(key, ansiName.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(bytes.data()),
                                       &got);
        if (status != reg::ERROR_MORE_DATA) {
            bytes.resize(got);
            break;
        }
        size = got;
        status = reg::ERROR_SUCCESS;
    }
    return status;
}

int32_t Reg_SetValue(HKEY hive, const std::string& keyPath, const std::string& valueName, const std::string& valueText,
                     const int32_t& typeSelector) {
    Lib_Public::Trap trap(Lib_Public::TrapMode::CaptureAndContinue, "Lib_Systeme:Reg_SetValue"); // 10
    int32_t status = 0;
    reg::HKEY root = 0;
    reg::HKEY key = 0;
    const KeyGuard guard(key);
    const int32_t zero = 0;

    trap.line(20, [&] { status = 0; });
    if (trap.test(30, [&] { return keyPath.empty(); })) {
        return kBadKey; // 40
    }
    if (trap.test(70, [&] { return valueName.empty(); })) {
        return kBadKey; // 80
    }

    if (trap.test(110, [&] { return hive != 0; })) {
        trap.line(120, [&] { root = hive; });
    } else if (trap.test(
                   130, [&] { return VersionSysteme.dwPlatformId == platform::sysinfo::VER_PLATFORM_WIN32_WINDOWS; })) {
        trap.line(140, [&] { root = reg::HKEY_LOCAL_MACHINE; });
    } else if (trap.test(150,
                         [&] { return VersionSysteme.dwPlatformId == platform::sysinfo::VER_PLATFORM_WIN32_NT; })) {
        trap.line(160, [&] { root = reg::HKEY_CURRENT_USER; });
    }
    // 170: no root for any other platform id; the store below then fails on the missing key.
    trap.line(180, [&] {
        if (root != 0) {
            status = reg::RegCreateKeyA(root, platform::ansi::fromUtf8(keyPath).c_str(), &key);
        }
    });
    if (trap.test(200, [&] { return status != 0; })) {
        return status; // 210
    }

    // The value name crosses in the code page, converted within each store's statement.
    auto name = [&] { return platform::ansi::fromUtf8(valueName); };
    if (trap.test(240, [&] { return typeSelector == kTypeDword; })) {
        if (trap.test(250, [&] { return valueText.empty(); })) {
            trap.line(260, [&] {
                status = reg::RegSetValueExA(key, name().c_str(), 0, reg::REG_DWORD,
                                             reinterpret_cast<const uint8_t*>(&zero), 0);
            });
        } else {
            // A number wider than 32 bits is refused: the fault is recorded at 280 and the call
            // answers ERROR_INVALID_DATA rather than a success that stored nothing.
            const bool stored = trap.line(280, [&] {
                const int32_t number = DwordOfText(valueText);
                status = reg::RegSetValueExA(key, name().c_str(), 0, reg::REG_DWORD,
                                             reinterpret_cast<const uint8_t*>(&number), sizeof number);
            });
            if (!stored) {
                status = reg::ERROR_INVALID_DATA;
            }
        }
    } else {
        if (trap.test(310, [&] { return valueText.empty(); })) {
            trap.line(320, [&] {
                status = reg::RegSetValueExA(key, name().c_str(), 0, reg::REG_SZ,
                                             reinterpret_cast<const uint8_t*>(&zero), 0);
            });
        } else {
            trap.line(340, [&] {
                // The text in the code page followed by its NUL.
                const std::string bytes = platform::ansi::fromUtf8(valueText);
                status = reg::RegSetValueExA(key, name().c_str(), 0, reg::REG_SZ,
                                             reinterpret_cast<const uint8_t*>(bytes.c_str()),
                                             static_cast<uint32_t>(bytes.size() + 1));
            });
        }
    }

    trap.line(360, [&] {
        if (key != 0) {
            reg::RegCloseKey(key);
            key = 0;
        }
    });
    return status; // 370
}

int32_t Reg_GetValue(HKEY hive, const std::string& keyPath, const std::string& valueName, std::string& valueText) {
    Lib_Public::Trap trap(Lib_Public::TrapMode::CaptureAndContinue, "Lib_Systeme:Reg_GetValue"); // 10
    int32_t status = 0;
    reg::HKEY root = 0;
    reg::HKEY key = 0;
    const KeyGuard guard(key);
    uint32_t type = 0;
    uint32_t size = 0;
    uint8_t scratch[2] = {};
    std::string buffer; // the read text's bytes in the code page
    int32_t number = 0;

    trap.line(20, [&] { status = 0; });
    trap.line(30, [&] { valueText.clear(); });
    if (trap.test(40, [&] { return keyPath.empty(); })) {
        return kBadKey; // 50
    }

    if (trap.test(70, [&] { return hive != 0; })) {
        trap.line(80, [&] { root = hive; });
    } else if (trap.test(
                   90, [&] { return VersionSysteme.dwPlatformId == platform::sysinfo::VER_PLATFORM_WIN32_WINDOWS; })) {
        trap.line(100, [&] { root = reg::HKEY_LOCAL_MACHINE; });
    } else if (trap.test(110,
                         [&] { return VersionSysteme.dwPlatformId == platform::sysinfo::VER_PLATFORM_WIN32_NT; })) {
        trap.line(120, [&] { root = reg::HKEY_CURRENT_USER; });
    }
    // 130: no root for any other platform id; the queries below then find nothing.
    trap.line(140, [&] {
        if (root != 0) {
            status = reg::RegCreateKeyA(root, platform::ansi::fromUtf8(keyPath).c_str(), &key);
        }
    });
    if (trap.test(160, [&] { return status != 0; })) {
        return status; // 170
    }

    // The value name crosses in the code page, converted within each query's statement.
    auto name = [&] { return platform::ansi::fromUtf8(valueName); };
    // The size query: a 2-byte scratch buffer announced as 0 bytes reports the stored size.
    trap.line(200, [&] { status = reg::RegQueryValueExA(key, name().c_str(), nullptr, &type, scratch, &size); });
    if (trap.test(210, [&] { return size < 2; })) {
        return 0; // missing, empty, or an empty string with its NUL
    }

    // The text read into (size + 1) spaces, the announced size one byte less than the buffer.
    auto makeBuffer = [&] {
        const int64_t length = static_cast<int64_t>(size) + 1;
        if (length > INT32_MAX) {
            throw Lib_Public::RuntimeFault(Lib_Public::kOverflow, "Overflow");
        }
        buffer.assign(static_cast<std::size_t>(length), ' ');
    };
    auto readText = [&] {
        if (buffer.size() != static_cast<std::size_t>(size) + 1) {
            throw Lib_Public::RuntimeFault(Lib_Public::kInvalidProcedureCall, "Invalid procedure call or argument");
        }
        status = reg::RegQueryValueExA(key, name().c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(buffer.data()),
                                       &size);
        valueText = platform::ansi::toUtf8(buffer);
    };
    const uint32_t storedType = type;
    if (trap.test(230, [&] { return storedType == reg::REG_SZ; })) {
        trap.line(240, makeBuffer);
        trap.line(250, readText);
    } else if (trap.test(260, [&] { return storedType == reg::REG_EXPAND_SZ; })) {
        trap.line(270, makeBuffer);
        trap.line(280, readText);
    } else if (trap.test(290, [&] { return storedType == reg::REG_DWORD; })) {
        trap.line(300, [&] {
            size = sizeof number;
            status =
                reg::RegQueryValueExA(key, name().c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(&number), &size);
        });
    }
    // Any other type: the size query's status stands (234 for data of 2 bytes or more).

    if (trap.test(320, [&] { return status != 0; })) {
        // Nothing was read: a value that changed between the two queries would otherwise leave
        // the spare spaces of the buffer as if they were the value.
        valueText.clear();
        return status; // 330
    }

    if (trap.test(350, [&] { return storedType == reg::REG_SZ || storedType == reg::REG_EXPAND_SZ; })) {
        if (trap.test(360, [&] { return buffer.find('\0') != std::string::npos; })) {
            // Drops the stored NUL and the spare byte: the first (size - 1) bytes.
            trap.line(370, [&] {
                if (size == 0) {
                    throw Lib_Public::RuntimeFault(Lib_Public::kInvalidProcedureCall,
                                                   "Invalid procedure call or argument");
                }
                valueText = platform::ansi::toUtf8(std::string_view(buffer).substr(0, size - 1));
            });
        } else {
            // No NUL: the bytes read and the spare byte after them. When the value shrank between
            // the two queries only what the second one read counts, and an emptied value reads
            // empty, never as the buffer's filler spaces.
            trap.line(380, [&] {
                valueText =
                    size == 0 ? std::string() : platform::ansi::toUtf8(std::string_view(buffer).substr(0, size + 1));
            });
        }
    } else if (trap.test(390, [&] { return storedType == reg::REG_DWORD; })) {
        trap.line(400, [&] { valueText = std::to_string(number); });
    }

    trap.line(410, [&] {
        reg::RegCloseKey(key);
        key = 0;
    });
    return 0; // 420
}

} // namespace Lib_Systeme
