/*
 * Tests the platform::ansi functions that convert between a single-byte code page and UTF-8, and
 * the helpers built on them: character counting, case mapping kept inside the page, trimming,
 * UTF-8 validation and UTF-16LE decoding. Each test calls the free functions directly with literal
 * inputs or with loops over all 256 byte values, so no state is shared between tests.
 */
#include "platform/ansi.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace std::string_literals;

namespace {

// Every byte must come back unchanged and count as one character, whatever its UTF-8 length: 0xE9
// takes two UTF-8 bytes but length gives 1.
TEST(Ansi, everyByteSurvivesARoundTrip) {
    for (int value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        const std::string utf8 = platform::ansi::toUtf8(byte);
        EXPECT_EQ(platform::ansi::fromUtf8(utf8), byte) << "byte " << value;
        EXPECT_EQ(platform::ansi::length(utf8), 1u) << "byte " << value;
    }
}

// Together with the round trip, 256 distinct UTF-8 strings show that the mapping is one-to-one, so
// no two bytes share a character.
TEST(Ansi, distinctBytesGiveDistinctCharacters) {
    std::set<std::string> seen;
    for (int value = 0; value < 256; ++value) {
        seen.insert(platform::ansi::toUtf8(std::string(1, static_cast<char>(value))));
    }
    EXPECT_EQ(seen.size(), 256u);
}

TEST(Ansi, mapsTheCodePageCharacters) {
    struct Case {
        std::string ansi;
        std::string utf8;
    };
    // Each case is checked both ways; the embedded NUL case shows the conversions go by the
    // string's size and not by NUL termination.
    const Case cases[] = {
        {"D\351connecter", "Déconnecter"},
        {"\x80", "€"},
        {"\x9F", "Ÿ"},
        {"\xFF", "ÿ"},
        {"\x81", "\xC2\x81"}, // undefined byte: the C1 code point of the same value
        {"\x9D", "\xC2\x9D"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::ansi::toUtf8(c.ansi), c.utf8);
        EXPECT_EQ(platform::ansi::fromUtf8(c.utf8), c.ansi);
    }
}

TEST(Ansi, charactersOutsideThePageAndMalformedBytesBecomeQuestionMarks) {
    // A character the page lacks and any invalid sequence each become a single '?', so two bad
    // lead bytes give two of them.
    EXPECT_EQ(platform::ansi::fromUtf8("a\xE2\x82\255b"), "a?b"); // U+20AD
    EXPECT_EQ(platform::ansi::fromUtf8("\xC3"), "?");             // cut sequence
    EXPECT_EQ(platform::ansi::fromUtf8("\xFF\xFE"), "??");
    EXPECT_EQ(platform::ansi::fromUtf8("\xC0\xAF"), "??"); // overlong "/"
}

// length counts decoded characters: "Déconnecter" is 12 UTF-8 bytes but 11 characters.
TEST(Ansi, countsCharactersNotBytes) {
    EXPECT_EQ(platform::ansi::length("Déconnecter"), 11u);
    EXPECT_EQ(platform::ansi::decode("é€").size(), 2u);
    EXPECT_EQ(platform::ansi::encode(platform::ansi::decode("Zodov é")), "Zodov é");
}

// "ß" has no capital in the page and matches only itself; "×" and "÷" are not a case pair, and
// texts of different lengths never match.
TEST(Ansi, letterCaseStaysInThePageAndPairsItsLetters) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"Système", "SYSTÈME", true},
        {"œuvre", "ŒUVRE", true},
        {"ÿ", "Ÿ", true},
        {"š ž", "Š Ž", true},
        {"ß", "ß", true},
        {"×", "÷", false},
        {"é", "E", false},
        {"ab", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ansi::equalIgnoringCase(c.a, c.b), c.same) << c.a << " / " << c.b;
    }
    // Over the whole page: both cases of a letter are in the page and the two directions agree.
    // 60 small letters have a capital: a to z, 30 of Latin-1, and s, z with caron, oe, y.
    int paired = 0;
    // For each byte, the upper and lower forms must both be encodable in the page and map onto
    // each other; paired counts the bytes whose upper form differs from the byte, that is, the
    // small letters.
    for (int value = 0; value < 256; ++value) {
        const std::string text = platform::ansi::toUtf8(std::string(1, static_cast<char>(value)));
        const std::string upper = platform::ansi::upperCase(text);
        const std::string lower = platform::ansi::lowerCase(text);
        EXPECT_EQ(platform::ansi::toUtf8(platform::ansi::fromUtf8(upper)), upper) << "byte " << value;
        EXPECT_EQ(platform::ansi::toUtf8(platform::ansi::fromUtf8(lower)), lower) << "byte " << value;
        EXPECT_EQ(platform::ansi::lowerCase(upper), lower) << "byte " << value;
        EXPECT_EQ(platform::ansi::upperCase(lower), upper) << "byte " << value;
        paired += upper != text ? 1 : 0;
    }
    EXPECT_EQ(paired, 60);
}

// By default only spaces are trimmed, so tabs stay unless they are named in the second argument;
// text made only of blanks trims to empty.
TEST(Ansi, trimsOnlyTheGivenBlanksAtTheEnds) {
    EXPECT_EQ(platform::ansi::trim("  a b  "), "a b");
    EXPECT_EQ(platform::ansi::trim("\t a \t"), "\t a \t");
    EXPECT_EQ(platform::ansi::trim("\t\v a \t", " \t\v"), "a");
    EXPECT_EQ(platform::ansi::trim("    "), "");
}

// Record fields are long runs of ASCII and padding, read in blocks: a character outside ASCII, or
// the end of the padding, must be found wherever it falls within or across a block.
TEST(Ansi, longFieldsKeepEveryCharacterWhereverItFalls) {
    // These positions put the non-ASCII byte at both ends and just before, on and just after
    // multiples of 8, 32 and 64.
    for (const std::size_t at : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 99u}) {
        std::string ansi(100, 'a');
        ansi[at] = '\xE9';
        const std::string utf8 = std::string(at, 'a') + "\u00E9" + std::string(99 - at, 'a');
        EXPECT_EQ(platform::ansi::toUtf8(ansi), utf8) << "at " << at;
        EXPECT_EQ(platform::ansi::fromUtf8(utf8), ansi) << "at " << at;
        EXPECT_FALSE(platform::ansi::isAscii(ansi)) << "at " << at;
        EXPECT_EQ(platform::ansi::upperCase(utf8), std::string(at, 'A') + "\u00C9" + std::string(99 - at, 'A'))
            << "at " << at;
        // appendUtf8 adds the converted text after the existing content instead of replacing it.
        std::string appended = "kept";
        platform::ansi::appendUtf8(appended, ansi);
        EXPECT_EQ(appended, "kept" + utf8) << "at " << at;
    }
    EXPECT_TRUE(platform::ansi::isAscii(std::string(100, 'a')));
    EXPECT_EQ(platform::ansi::upperCase("users00001 z{}"), "USERS00001 Z{}");
    // A tab after the padding stops the trim, so the spaces before the tab are kept.
    for (const std::size_t spaces : {1u, 7u, 8u, 9u, 16u, 17u, 40u}) {
        const std::string padding(spaces, ' ');
        EXPECT_EQ(platform::ansi::trim("x" + padding), "x") << spaces;
        EXPECT_EQ(platform::ansi::trim(padding + "x y" + padding), "x y") << spaces;
        EXPECT_EQ(platform::ansi::trim(padding), "") << spaces;
        EXPECT_EQ(platform::ansi::trim("x" + padding + "\t"), "x" + padding + "\t") << spaces;
    }
}

TEST(Ansi, tellsUtf8AndReadsUtf16) {
    const struct {
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"Données €", true},
        {"Donn\351es", false},
        {"\303", false},
        {"\300\257", false},         // cut, overlong "/"
        {"\355\240\200", false},     // a surrogate
        {"\364\220\200\200", false}, // past U+10FFFF
    };
    // isUtf8 rejects cut sequences, overlong forms, surrogates and code points above U+10FFFF;
    // empty text counts as valid UTF-8.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::ansi::isUtf8(c.bytes), c.utf8) << c.bytes;
    }
    // The input is read as pairs of bytes, low byte first, and a surrogate pair makes one
    // four-byte UTF-8 character.
    EXPECT_EQ(platform::ansi::utf16leToUtf8("a\0\351\0\254 =\330\0\336"s), "aé€😀");
    // A lone surrogate of either kind becomes U+FFFD.
    EXPECT_EQ(platform::ansi::utf16leToUtf8("\0\334z\0=\330"s), "\uFFFDz\uFFFD"); // unpaired surrogates
    // An odd last byte is dropped.
    EXPECT_EQ(platform::ansi::utf16leToUtf8("a\0b"s), "a");                       // odd last byte
}

} // namespace
