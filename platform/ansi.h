#pragma once
// The ANSI code page of the program: Windows-1252, fixed.
//
// Texts inside the program are UTF-8. At every call into the system or the record engine they
// become Windows-1252 bytes and come back after it. The conversion is a bijection on all 256
// byte values: the five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// map to the C1 code points of the same value, so bytes read from a file survive a round trip.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::ansi {

// Windows-1252 bytes to UTF-8. Never fails.
std::string toUtf8(std::string_view ansi);

// UTF-8 to Windows-1252 bytes. A character with no byte in the code page becomes "?", as the
// system's best-fit conversion does; a malformed UTF-8 sequence becomes "?" byte by byte.
std::string fromUtf8(std::string_view utf8);

// The same conversions, appended to `out` (whose memory is reused).
void appendUtf8(std::string& out, std::string_view ansi);
void appendAnsi(std::string& out, std::string_view utf8);

// Whether every byte is below 0x80, where both encodings agree byte for byte.
bool isAscii(std::string_view text);

// Text helpers that count characters, not bytes, on UTF-8 texts.
std::u32string decode(std::string_view utf8); // malformed bytes become U+FFFD
std::string encode(std::u32string_view text);
std::size_t length(std::string_view utf8); // number of characters

// Whether the bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
bool isUtf8(std::string_view bytes);

// UTF-16 little-endian code units to UTF-8. An unpaired surrogate becomes U+FFFD; an odd last byte
// is dropped.
std::string utf16leToUtf8(std::string_view bytes);

// Letter case as the system's ANSI conversions give it, on the characters of Windows-1252: a to z,
// the accented letters of Latin-1 (not the multiplication and division signs; sharp s and the
// micro sign have no capital), and the pairs s, z with caron, oe and y with diaeresis of the 0x80
// row. Every other character is kept. On UTF-8 texts; a malformed byte becomes U+FFFD.
std::string upperCase(std::string_view utf8);
std::string lowerCase(std::string_view utf8);
bool equalIgnoringCase(std::string_view utf8a, std::string_view utf8b);

// The text without the characters of `blanks` at either end; only spaces unless told.
std::string_view trim(std::string_view text, std::string_view blanks = " ");

} // namespace platform::ansi
