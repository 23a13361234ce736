/*
 * Checks the Lib_Public text routines CheckRep, NomFichierCorrect and Calibre against tables of
 * cases, through a fixture whose TraceRecorder collects the traces the routines leave. Most tests
 * end by checking that no trace was recorded. The negative-width Calibre test instead expects
 * Lib_Public's error number and line to be set and exactly one trace naming the routine. Several
 * cases hold multi-byte UTF-8 text to show that widths and separators count characters, not bytes.
 */
#include "lib_public/lib_public.h"

#include <gtest/gtest.h>

#include "tests/support/trace_recorder.h"

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

class TextRoutines : public ::testing::Test {
protected:
    test_support::TraceRecorder recorder;
    // A reference to the recorder's own list, so each test reads the traces gathered so far
    // without copying them.
    std::vector<std::string>& traces = recorder.traces;
};

TEST_F(TextRoutines, checkRepGivesExactlyOneTrailingSeparator) {
    struct Case {
        std::string path;
        std::string separator;
        std::string expected;
    };
    // Only one trailing separator is dropped when there are several: three backslashes after
    // Velmora leave two, so the result ends with exactly one only when the input had at most two.
    const Case cases[] = {
        {"C:\\Velmora", "\\", "C:\\Velmora\\"},
        {"C:\\", "\\", "C:\\"},                         // a drive root keeps its one separator
        {"C:\\Velmora\\\\", "\\", "C:\\Velmora\\"},     // two lose the last
        {"C:\\Velmora\\\\\\", "\\", "C:\\Velmora\\\\"}, // three keep two
        {"\\", "\\", "\\"},
        {"", "\\", ""},                     // not a lone separator
        {"C:\\Velmora", "", "C:\\Velmora"}, // an empty separator changes nothing
        {"\\\\", "\\", "\\"},
        {"C:\\Données", "\\", "C:\\Données\\"},
        {"dossierà", "à", "dossierà"}, // the separator compares as a character
        {"dossieràà", "à", "dossierà"},
        {"a\xE9", "\\", "a\xE9\\"}, // bytes that are not UTF-8 stay as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Lib_Public::CheckRep(c.path, c.separator), c.expected) << c.path << " / " << c.separator;
    }
    EXPECT_TRUE(traces.empty());
}

TEST_F(TextRoutines, nomFichierCorrectRejectsOnlyFourCharacters) {
    for (const char* bad : {"a*b", "*", "file?.ini", "C:\\x\\\"quoted\".ini", "pipe|", "|start"}) {
        EXPECT_FALSE(Lib_Public::NomFichierCorrect(bad)) << bad;
    }
    for (const char* good : {"C:\\Velmora\\Settings\\VM3_Config.ini", "", "<>:/\\", "tab\there", "Système.ini"}) {
        EXPECT_TRUE(Lib_Public::NomFichierCorrect(good)) << good;
    }
    EXPECT_TRUE(traces.empty());
}

TEST_F(TextRoutines, calibreCutsOrPadsToTheWidth) {
    struct Case {
        std::string text;
        std::string fill;
        int32_t width;
        std::string expected;
    };
    // Only the first character of the fill repeats: "ab" with fill "xyz" at width 5 becomes "ab"
    // followed by three "x". A width of 0 gives empty text.
    const Case cases[] = {
        {"ab", "*", 5, "ab***"}, {"abcdefg", "*", 5, "abcde"},  {"ab", "xyz", 5, "abxxx"},
        {"ab", "*", 0, ""},      {"", "\0"s, 5, "\0\0\0\0\0"s}, // the lower bound of the user-record keys
        {"", "ÿ", 5, "ÿÿÿÿÿ"},                                  // the upper bound: five characters of code 255
        {"éèà", "*", 2, "éè"},                                  // widths count characters, not bytes
        {"é", "ç", 3, "éçç"},
    };
    // Each case is taken as a copy rather than a const reference because Calibre can write to its
    // fill argument, as the empty-fill test shows.
    for (Case c : cases) {
        EXPECT_EQ(Lib_Public::Calibre(c.text, c.fill, c.width), c.expected) << c.text << " / " << c.width;
    }
    EXPECT_TRUE(traces.empty());
}

TEST_F(TextRoutines, calibreWithEmptyFillPadsWithSpaceAndSetsTheCallersFill) {
    std::string fill;
    EXPECT_EQ(Lib_Public::Calibre("ab", fill, 4), "ab  ");
    EXPECT_EQ(fill, " ");
}

TEST_F(TextRoutines, calibreWithNegativeWidthIsEmptyAndCaptured) {
    std::string fill = "*";
    EXPECT_EQ(Lib_Public::Calibre("abc", fill, -1), "");
    EXPECT_EQ(Lib_Public::ErreurNumero, Lib_Public::kInvalidProcedureCall);
    EXPECT_EQ(Lib_Public::ErreurLigne, 40);
    EXPECT_EQ(traces, std::vector<std::string>{"Lib_Public:Calibre"});
}

} // namespace
