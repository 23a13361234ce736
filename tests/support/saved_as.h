#pragma once
// A text saved the ways an editor saves it: Windows-1252 (as on a Windows site), UTF-8, UTF-8 with
// its byte-order mark (as some Linux editors write it), and UTF-16 little-endian with its mark.

#include <string>

#include "platform/ansi.h"

namespace test_support {

enum class Encoding { Windows1252, Utf8, Utf8WithMark, Utf16leWithMark };

inline const char* nameOf(Encoding encoding) {
    switch (encoding) {
    case Encoding::Windows1252:
        return "Windows-1252";
    case Encoding::Utf8:
        return "UTF-8";
    case Encoding::Utf8WithMark:
        return "UTF-8 with its mark";
    case Encoding::Utf16leWithMark:
        return "UTF-16LE with its mark";
    }
    return "?";
}

// The bytes of `utf8` saved in `encoding`.
inline std::string savedAs(Encoding encoding, const std::string& utf8) {
    switch (encoding) {
    case Encoding::Windows1252:
        return platform::ansi::fromUtf8(utf8);
    case Encoding::Utf8:
        return utf8;
    case Encoding::Utf8WithMark:
        return "\xEF\xBB\xBF" + utf8;
    case Encoding::Utf16leWithMark:
        break;
    }
    std::string bytes = "\xFF\xFE";
    const auto unit = [&bytes](char32_t u) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    };
    for (char32_t c : platform::ansi::decode(utf8)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return bytes;
}

} // namespace test_support
