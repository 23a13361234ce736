#include "platform/ansi.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Ansi, everyByteSurvivesARoundTrip) {
    for (int value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        const std::string utf8 = platform::ansi::toUtf8(byte);
        EXPECT_EQ(platform::ansi::fromUtf8(utf8), byte) << "byte " << value;
        EXPECT_EQ(platform::ansi::length(utf8), 1u) << "byte " << value;
    }
}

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
    const Case cases[] = {
        {"D\xE9" "connecter", "Déconnecter"},
        {"\x80", "€"},
        {"\x9F", "Ÿ"},
        {"\xFF", "ÿ"},
        {"\x81", "\xC2\x81"},  // undefined byte: the C1 code point of the same value
        {"\x9D", "\xC2\x9D"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::ansi::toUtf8(c.ansi), c.utf8);
        EXPECT_EQ(platform::ansi::fromUtf8(c.utf8), c.ansi);
    }
}

TEST(Ansi, charactersOutsideThePageAndMalformedBytesBecomeQuestionMarks) {
    EXPECT_EQ(platform::ansi::fromUtf8("a\xE2\x82\xAD" "b"), "a?b");  // U+20AD
    EXPECT_EQ(platform::ansi::fromUtf8("\xC3"), "?");                 // cut sequence
    EXPECT_EQ(platform::ansi::fromUtf8("\xFF\xFE"), "??");
    EXPECT_EQ(platform::ansi::fromUtf8("\xC0\xAF"), "??");            // overlong "/"
}

TEST(Ansi, countsCharactersNotBytes) {
    EXPECT_EQ(platform::ansi::length("Déconnecter"), 11u);
    EXPECT_EQ(platform::ansi::decode("é€").size(), 2u);
    EXPECT_EQ(platform::ansi::encode(platform::ansi::decode("Zodov é")), "Zodov é");
}

} // namespace
