/*
 * Converts text between UTF-8 and a single-byte code page whose bytes 0x80 to 0x9F come from
 * kHighTable and whose other bytes equal Latin-1, and also handles code-point decoding and
 * encoding, UTF-16LE input, case mapping, caseless comparison and trimming. Every UTF-8 reader
 * goes through nextCodePoint, which moves by one byte past a malformed sequence, so each bad byte
 * becomes one U+FFFD, or one '?' when it is going to the page. The converters use asciiRun to copy
 * ASCII stretches whole and decode only the bytes between them. The only shared data is the
 * constant table, so nothing here keeps state between calls.
 */
#include "platform/ansi.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::ansi {
namespace {

// Code points of bytes 0x80 to 0x9F; the rest of the page equals Latin-1.
constexpr std::array<char32_t, 32> kHighTable = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t codePointOf(unsigned char byte) {
    // Byte 0x80 reads kHighTable[0] and byte 0x9F reads kHighTable[31]; every other byte is its
    // own code point, so each of the 256 bytes has exactly one code point.
    return (byte >= 0x80 && byte <= 0x9F) ? kHighTable[byte - 0x80] : static_cast<char32_t>(byte);
}

// The byte of a code point in the page, or -1. Below 0x80 and from 0xA0 to 0xFF the page is
// Latin-1; the 32 code points of bytes 0x80 to 0x9F are looked up in their table. Every record
// read goes through here, so the common cases cost a comparison.
int byteOf(char32_t cp) {
    // These are the code points whose byte is the same number, and they answer without touching
    // the table.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        return static_cast<int>(cp);
    }
    // This linear search over 32 entries is reached only by code points at or above 0x80 that are
    // outside 0xA0 to 0xFF; a miss answers -1, which appendAnsi writes as '?'.
    for (std::size_t i = 0; i < kHighTable.size(); ++i) {
        if (kHighTable[i] == cp) {
            return static_cast<int>(0x80 + i);
        }
    }
    return -1;
}

// The output takes one to four bytes depending on the code point's size. For example, U+00E9 gives
// 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at `pos`; answers false for a malformed one (pos then moves by one).
bool nextCodePoint(std::string_view s, std::size_t& pos, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    std::size_t extra = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        ++pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return false;
    }
    // The last continuation byte sits at pos + extra, so that index must be inside the text; a
    // sequence cut off by the end of the text counts as malformed.
    if (pos + extra >= s.size()) {
        ++pos;
        return false;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, such as 0xC0 0x80 for U+0000, fall below min and are refused. Values past
    // U+10FFFF and UTF-16 surrogates are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return false;
    }
    pos += extra + 1;
    return true;
}

// The number of bytes below 0x80 from `pos` on.
std::size_t asciiRun(std::string_view s, std::size_t pos) {
    std::size_t end = pos;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the mask of their high bits gives the first one set.
    constexpr std::size_t kBlock = 16;
    // _mm_movemask_epi8 packs the high bit of each of the 16 bytes into one bit. __builtin_ctz
    // then gives the index of the first non-ASCII byte inside the block, and the result is counted
    // from pos, not from the start of the text.
    while (end + kBlock <= s.size()) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + end));
        const auto highBits = static_cast<unsigned>(_mm_movemask_epi8(block));
        if (highBits != 0) {
            return end + static_cast<std::size_t>(__builtin_ctz(highBits)) - pos;
        }
        end += kBlock;
    }
#else
    // Eight bytes at a time while none has its high bit set.
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    uint64_t word = 0;
    while (end + sizeof word <= s.size()) {
        std::memcpy(&word, s.data() + end, sizeof word);
        // A word that holds any high byte stops the word loop, and the byte loop below finds that
        // byte's exact place.
        if ((word & kHighBits) != 0) {
            break;
        }
        end += sizeof word;
    }
#endif
    // The rest byte by byte: after the SSE2 blocks, a word at a time measured slower, not faster.
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) {
        ++end;
    }
    return end - pos;
}

char32_t upper(char32_t c) {
    // Only ASCII letters, Latin-1 letters and the four pairs below change; 0xF7 is skipped because
    // it falls inside the letter range. Every other code point comes back unchanged.
    if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return c - 0x20;
    }
    switch (c) {
    case 0xFF:
        return 0x178; // y with diaeresis
    case 0x161:       // s with caron
    case 0x153:       // oe
    case 0x17E:       // z with caron
        return c - 1;
    default:
        return c;
    }
}

char32_t lower(char32_t c) {
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return c + 0x20;
    }
    switch (c) {
    case 0x178:
        return 0xFF;
    case 0x160:
    case 0x152:
    case 0x17D:
        return c + 1;
    default:
        return c;
    }
}

template <typename Map> std::string mapped(std::string_view utf8, Map map) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        // A malformed byte goes out as U+FFFD and is not mapped.
        appendUtf8(out, nextCodePoint(utf8, pos, cp) ? map(cp) : U'\uFFFD');
    }
    return out;
}

} // namespace

// Each byte of the page yields one code point, so no input byte is dropped and the output is never
// shorter than the input.
void appendUtf8(std::string& out, std::string_view ansi) {
    std::size_t pos = 0;
    while (pos < ansi.size()) {
        // Runs of ASCII, nearly all of a record, are copied as they are.
        const std::size_t run = asciiRun(ansi, pos);
        out.append(ansi.substr(pos, run));
        pos += run;
        if (pos < ansi.size()) {
            appendUtf8(out, codePointOf(static_cast<unsigned char>(ansi[pos++])));
        }
    }
}

void appendAnsi(std::string& out, std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t run = asciiRun(utf8, pos);
        out.append(utf8.substr(pos, run));
        pos += run;
        if (pos == utf8.size()) {
            break;
        }
        char32_t cp = 0;
        // A malformed sequence costs one '?' per byte, because nextCodePoint moves by one.
        if (!nextCodePoint(utf8, pos, cp)) {
            out.push_back('?');
            continue;
        }
        const int byte = byteOf(cp);
        out.push_back(byte >= 0 ? static_cast<char>(byte) : '?');
    }
}

std::string toUtf8(std::string_view ansi) {
    std::string out;
    // The reserve is only a guess at the growth from non-ASCII bytes; the string grows beyond it
    // when needed.
    out.reserve(ansi.size() + ansi.size() / 4);
    appendUtf8(out, ansi);
    return out;
}

std::string fromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    appendAnsi(out, utf8);
    return out;
}

bool isAscii(std::string_view text) {
    return asciiRun(text, 0) == text.size();
}

// This yields one element per code point and one U+FFFD per malformed byte, which is the character
// count that Calibre cuts and pads by.
std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        out.push_back(nextCodePoint(utf8, pos, cp) ? cp : U'\uFFFD');
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) {
        appendUtf8(out, cp);
    }
    return out;
}

// The count matches decode(utf8).size(), because each failing byte is counted as one character.
std::size_t length(std::string_view utf8) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        nextCodePoint(utf8, pos, cp);
        ++count;
    }
    return count;
}

bool isUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // The ASCII stretch is skipped whole, and the first malformed sequence after it answers
        // false.
        pos += asciiRun(bytes, pos);
        char32_t cp = 0;
        if (pos < bytes.size() && !nextCodePoint(bytes, pos, cp)) {
            return false;
        }
    }
    return true;
}

std::string utf16leToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    const auto unitAt = [&bytes](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    // A trailing odd byte is not part of any unit and is ignored.
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t cp = unitAt(2 * i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
            const char32_t low = unitAt(2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, the pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. A high surrogate without a low one after it falls through and becomes
                // U+FFFD below.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        appendUtf8(out, (cp >= 0xD800 && cp <= 0xDFFF) ? U'\uFFFD' : cp);
    }
    return out;
}

std::string upperCase(std::string_view utf8) {
    // Pure ASCII text is changed in place without decoding; any other text goes through upper one
    // code point at a time.
    if (isAscii(utf8)) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - ('a' - 'A'));
            }
        }
        return out;
    }
    return mapped(utf8, upper);
}

std::string lowerCase(std::string_view utf8) {
    return mapped(utf8, lower);
}

bool equalIgnoringCase(std::string_view utf8a, std::string_view utf8b) {
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < utf8a.size() && b < utf8b.size()) {
        char32_t x = 0;
        char32_t y = 0;
        if (!nextCodePoint(utf8a, a, x)) {
            x = U'\uFFFD';
        }
        if (!nextCodePoint(utf8b, b, y)) {
            y = U'\uFFFD';
        }
        // Both texts are compared by their upper-case forms, one code point at a time; a malformed
        // byte on either side compares as U+FFFD.
        if (upper(x) != upper(y)) {
            return false;
        }
    }
    // The texts are equal only when both are used up together, so a text and a longer one starting
    // with it differ.
    return a == utf8a.size() && b == utf8b.size();
}

// The result is a view into text, so it is valid only while text's bytes are.
std::string_view trim(std::string_view text, std::string_view blanks) {
    if (blanks.size() == 1) {
        // One blank character, as nearly always: compared directly.
        const char blank = blanks.front();
        std::size_t first = 0;
        std::size_t last = text.size();
        while (first < last && text[first] == blank) {
            ++first;
        }
        // Fields end in long runs of padding: eight at a time first.
        constexpr uint64_t kEightSpaces = 0x2020202020202020ULL;
        uint64_t word = 0;
        // The eight-byte step applies only when the blank is a space; memcpy reads the last eight
        // bytes without assuming any alignment.
        while (blank == ' ' && last - first >= sizeof word) {
            std::memcpy(&word, text.data() + last - sizeof word, sizeof word);
            if (word != kEightSpaces) {
                break;
            }
            last -= sizeof word;
        }
        while (last > first && text[last - 1] == blank) {
            --last;
        }
        return text.substr(first, last - first);
    }
    // With several blanks, a text made only of blanks comes back empty. An empty blanks argument
    // also lands here and leaves the text whole.
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace platform::ansi
