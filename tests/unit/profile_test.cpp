/*
 * Checks platform::profile::GetPrivateProfileStringA against the rules the tests name as
 * Windows's: how section and key names match, how values are trimmed and unquoted, and how a
 * file's encoding is chosen. It also covers how values and defaults are cut to the buffer, what
 * unreadable files and null arguments give, and content that must not break the reader.
 * readProfile calls the function with a guard byte past the announced size and checks the
 * terminating NUL. It returns the text together with the count. ProfileTest::write stores raw
 * bytes in a temporary folder and answers the path in program form, so each call goes through the
 * same path conversion the program uses.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ansi.h"
#include "platform/paths.h"
#include "tests/support/saved_as.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::Encoding;
using test_support::savedAs;

// Holds text and returned count together so that one EXPECT_EQ compares both, and a failure prints
// both.
struct Answer {
    std::string text;
    uint32_t count;
    friend bool operator==(const Answer&, const Answer&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
        return os << '"' << a.text << "\" (" << a.count << ")";
    }
};

// The program's form of a native path: "\" separators, Windows-1252 bytes.
std::string programPath(const fs::path& native) {
    // fromNative gives the "\" form in UTF-8; fromUtf8 then turns it into the Windows-1252 bytes
    // the reader takes as a file name.
    return platform::ansi::fromUtf8(platform::paths::fromNative(native.string()));
}

Answer readProfile(const std::string& fileName, const std::string& section, const std::string& key,
                   const std::string& defaultValue = "DEF", uint32_t size = 255) {
    // For size 5 the buffer holds 6 bytes, and buffer[5] must still be '#' after the call.
    std::string buffer(size + 1, '#'); // one guard byte past the announced size
    const uint32_t count = platform::profile::GetPrivateProfileStringA(
        section.c_str(), key.c_str(), defaultValue.c_str(), buffer.data(), size, fileName.c_str());
    EXPECT_EQ(buffer[size], '#') << "written past the buffer";
    // With size 0 nothing may be written, so buffer[0] is still the '#' guard and the NUL check
    // would not hold.
    if (size > 0) {
        EXPECT_EQ(buffer[count], '\0');
    }
    // The count excludes the terminating NUL, so it is also the text's length.
    return {buffer.substr(0, count), count};
}

class ProfileTest : public ::testing::Test {
protected:
    std::string write(const std::string& content, const std::string& name = "test.ini") {
        const fs::path file = folder / name;
        // Binary mode lets CR, NUL and byte-order marks reach the file unchanged.
        std::ofstream(file, std::ios::binary) << content;
        return programPath(file);
    }

    test_support::TempFolder temp_{"profile_test"};
    // Initialised after temp_, which is declared first, so the folder already exists.
    const fs::path folder = temp_.path();
};

struct LookupCase {
    const char* name;
    std::string content;
    std::string section;
    std::string key;
    // "DEF" matches readProfile's default argument, so that expectation means "nothing found".
    std::string expected; // "DEF" is the default
};

TEST_F(ProfileTest, findsValuesAsWindowsDoes) {
    const LookupCase cases[] = {
        {"plain", "[Site]\nDossier=C:\\Cfg\n", "Site", "Dossier", "C:\\Cfg"},
        {"namesIgnoreCase", "[SITE]\nDOSSIER=v\n", "site", "dossier", "v"},
        {"accentedNamesIgnoreCase", "[Syst\xE8me]\ncl\xE9=v\n", "SYST\xC8ME", "CL\xC9", "v"},
        {"argumentSpacesIgnored", "[Site]\nk=v\n", "  Site ", " k  ", "v"},
        {"argumentTabsKept", "[Site]\nk=v\n", "\tSite", "k", "DEF"},
        {"headerTrimmedInside", "  [ \tSite  ] trailing text\nk=v\n", "Site", "k", "v"},
        {"headerWithoutBracket", "[Site\nk=v\n", "Site", "k", "v"},
        {"keyNameTrimmed", "[S]\n \t k \v = v\n", "S", "k", "v"},
        {"valueTrimmed", "[S]\nk= \t v w \v\t \n", "S", "k", "v w"},
        {"doubleQuotesRemovedBlanksKept", "[S]\nk=  \"  a b  \"  \n", "S", "k", "  a b  "},
        {"singleQuotesRemoved", "[S]\nk='x y'\n", "S", "k", "x y"},
        {"unmatchedQuotesKept", "[S]\nk=\"abc'\n", "S", "k", "\"abc'"},
        {"wrongNestingKept", "[S]\nk=\"'abc\"'\n", "S", "k", "\"'abc\"'"},
        {"outermostPairOnly", "[S]\nk=\"\"x\"\"\n", "S", "k", "\"x\""},
        {"loneQuoteKept", "[S]\nk=\"\n", "S", "k", "\""},
        {"quotesAroundNothing", "[S]\nk=\"\"\n", "S", "k", ""},
        {"emptyValueIsNotDefault", "[S]\nk=\n", "S", "k", ""},
        {"splitAtFirstEquals", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"commentSkipped", "[S]\n;k=1\n  ; k=2\nk=3\n", "S", "k", "3"},
        {"semicolonInValue", "[S]\nk=a ; b\n", "S", "k", "a ; b"},
        {"hashIsOrdinary", "[S]\n#k=1\n", "S", "#k", "1"},
        {"hashLineIsNoComment", "[S]\n#k=1\n", "S", "k", "DEF"},
        {"firstKeyWins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        {"firstSectionOnly", "[S]\na=1\n[T]\nk=0\n[s]\nk=2\n", "S", "k", "DEF"},
        {"otherSectionNotRead", "[T]\nk=0\n[S]\na=1\n", "S", "k", "DEF"},
        {"keyBeforeAnySection", "k=v\n[S]\na=1\n", "S", "k", "DEF"},
        {"lineWithoutEquals", "[S]\nk\nk=v\n", "S", "k", "v"},
        {"missingSection", "[S]\nk=v\n", "T", "k", "DEF"},
        {"missingKey", "[S]\nk=v\n", "S", "x", "DEF"},
        {"crlf", "[S]\r\nk=v\r\nz=1\r\n", "S", "k", "v"},
        {"loneCr", "[S]\rk=v\rz=1", "S", "k", "v"},
        {"crNotInValue", "[S]\r\nk=v\r\n", "S", "k", "v"},
        {"noFinalNewline", "[S]\nk=v", "S", "k", "v"},
        {"utf8ByteOrderMarkSkipped", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
        {"valueEndsAtNul", "[S]\nk=ab\0cd\nz=1\n"s, "S", "k", "ab"},
        {"headerEndsAtNul", "[S\0junk\nk=v\n"s, "S", "k", "v"},
        {"emptyFile", "", "S", "k", "DEF"},
    };
    for (const LookupCase& c : cases) {
        const Answer answer = readProfile(write(c.content), c.section, c.key);
        EXPECT_EQ(answer.text, c.expected) << c.name;
        // The count must equal the expected length, the same value the terminating-NUL check
        // relies on.
        EXPECT_EQ(answer.count, c.expected.size()) << c.name;
        // The same rules hold in a file saved as UTF-16.
        if (c.content.starts_with("\xEF\xBB\xBF")) {
            // Contents that open with the UTF-8 mark get no UTF-16 copy; they are checked as UTF-8
            // only.
            continue;
        }
        // The Windows-1252 content is turned into UTF-8 and saved as UTF-16LE with its mark. The
        // expected answer stays the same, since values come back in Windows-1252 whatever the
        // file's encoding.
        const std::string utf16 = savedAs(Encoding::Utf16leWithMark, platform::ansi::toUtf8(c.content));
        EXPECT_EQ(readProfile(write(utf16), c.section, c.key), (Answer{c.expected, uint32_t(c.expected.size())}))
            << c.name << " in UTF-16";
    }
}

TEST_F(ProfileTest, readsAFileInTheEncodingItWasSavedIn) {
    // Accented names match in any letter case; the value comes back in Windows-1252.
    const std::string section = "SYST\xC8ME";
    const std::string key = "CL\xC9";
    // The Windows-1252 bytes that every readable encoding below must come back as.
    const std::string donnees = "Donn\351es \200";
    std::string bigEndian = savedAs(Encoding::Utf16leWithMark, "[Système]\nclé=v\n");
    // Swapping each byte pair, the mark included, turns the little-endian text into big-endian;
    // the bound i + 1 < size leaves an odd last byte alone.
    for (std::size_t i = 0; i + 1 < bigEndian.size(); i += 2) {
        std::swap(bigEndian[i], bigEndian[i + 1]);
    }
    // In "invalid UTF-8", one stray byte in a comment makes the whole file Windows-1252, so its
    // UTF-8 names no longer match and the default comes back. In the next case the names match as
    // Windows-1252, and the UTF-8 value bytes come back unconverted. In "odd last byte", the mark
    // is 2 bytes, "[Système]\nclé=" is 14 units (28 bytes) and "a" takes 2 more. Cutting at 33
    // bytes leaves half of "b", which is dropped.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected; // Windows-1252 bytes; "DEF" is the default
    } cases[] = {
        {"Windows-1252", "[Syst\350me]\ncl\351=Donn\351es \200\n", donnees},
        {"UTF-8", "[Système]\nclé=Données €\n", donnees},
        {"UTF-8 with its mark", "\xEF\xBB\xBF[Système]\nclé=Données €\n", donnees},
        {"UTF-16LE with its mark", savedAs(Encoding::Utf16leWithMark, "[Système]\r\nclé=Données €\r\n"), donnees},
        // One byte that is not UTF-8 anywhere in the file: all of it is Windows-1252, byte for byte.
        {"invalid UTF-8", "; R\xE9gie\n[Système]\nclé=v\n", "DEF"},
        {"invalid UTF-8, Windows-1252 names", "[Syst\350me]\ncl\351=Données\n", "Donn\303\251es"},
        // Characters that Windows-1252 cannot hold come back as "?", one each.
        {"UTF-8 outside the page", "[Système]\nclé=a日本b\n", "a??b"},
        {"UTF-16 outside the page", savedAs(Encoding::Utf16leWithMark, "[Système]\nclé=a日\U0001F600b\n"), "a??b"},
        {"UTF-16 unpaired surrogate", savedAs(Encoding::Utf16leWithMark, "[Système]\nclé=") + "a\0\0\330b\0"s, "a?b"},
        {"UTF-16 odd last byte", savedAs(Encoding::Utf16leWithMark, "[Système]\nclé=ab").substr(0, 33), "a"},
        {"mark of UTF-8, then a Windows-1252 byte", "\xEF\xBB\xBF[Système]\nclé=\xE9\n", "?"},
        // Windows knows no big-endian mark: such a file is Windows-1252 and nothing in it matches.
        {"UTF-16BE with its mark", bigEndian, "DEF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readProfile(write(c.bytes), section, key), (Answer{c.expected, uint32_t(c.expected.size())}))
            << c.name;
    }
}

TEST_F(ProfileTest, utf8ValueIsCutAt254Characters) {
    std::string accents;
    for (int i = 0; i < 300; ++i) {
        accents += "é";
    }
    // 300 two-byte UTF-8 characters become 254 one-byte characters: a 255-byte buffer holds 254
    // plus the NUL.
    EXPECT_EQ(readProfile(write("[S]\nk=" + accents + "\n"), "S", "k"), (Answer{std::string(254, '\xE9'), 254}));
}

TEST_F(ProfileTest, readsTheStationFixture) {
    // The fixture folder comes from the TOOLS_USER_FIXTURES macro.
    const std::string file = programPath(fs::path(TOOLS_USER_FIXTURES) / "profile" / "station.ini");
    EXPECT_EQ(readProfile(file, "Site", "Dossier_Config_Global").text, "C:\\Velmora\\Config Global\\");
    // Section "site" matches in any letter case, and the ";" inside the value is kept, since only
    // a line opening with ";" is a comment.
    EXPECT_EQ(readProfile(file, "site", "nom").text, "Studio 1 ; regie");
    EXPECT_EQ(readProfile(file, "Base_01", "Dossier_Data").text, "D:\\Data");
}

TEST_F(ProfileTest, longValueIsCutToTheBuffer) {
    const std::string value(300, 'v');
    const std::string file = write("[S]\nk=" + value + "\n");
    EXPECT_EQ(readProfile(file, "S", "k"), (Answer{value.substr(0, 254), 254}));
    // Size 5 leaves room for 4 characters and the NUL; size 1 holds only the NUL, so the count is
    // 0.
    EXPECT_EQ(readProfile(file, "S", "k", "", 5), (Answer{"vvvv", 4}));
    EXPECT_EQ(readProfile(file, "S", "k", "", 1), (Answer{"", 0}));
}

TEST_F(ProfileTest, defaultIsCutAndLosesTrailingSpacesOnly) {
    const std::string file = write("[S]\nk=v\n");
    struct Case {
        std::string defaultValue;
        std::string expected;
    };
    const Case cases[] = {
        {"one two  ", "one two"},
        {"  x", "  x"},
        {"x\t", "x\t"},
        {"   ", ""},
        {"", ""},
        {std::string(300, 'd'), std::string(254, 'd')},
        {std::string(253, 'd') + "  x", std::string(253, 'd')}, // cut first, then the blank at the end goes
    };
    for (const Case& c : cases) {
        // The same default rules apply whether the key or the whole section is missing.
        EXPECT_EQ(readProfile(file, "S", "missing", c.defaultValue).text, c.expected) << c.defaultValue;
        EXPECT_EQ(readProfile(file, "Missing", "k", c.defaultValue).text, c.expected) << c.defaultValue;
    }
}

TEST_F(ProfileTest, unreadableFilesGiveTheDefault) {
    EXPECT_EQ(readProfile(programPath(folder / "missing.ini"), "S", "k").text, "DEF");
    // An empty file name, a directory, a pipe, an endless device and a file without permissions
    // all answer the default.
    EXPECT_EQ(readProfile("", "S", "k").text, "DEF");
    fs::create_directory(folder / "dir.ini");
    EXPECT_EQ(readProfile(programPath(folder / "dir.ini"), "S", "k").text, "DEF");
    // A pipe with no writer must neither block nor be read.
    ASSERT_EQ(::mkfifo((folder / "pipe.ini").c_str(), 0600), 0);
    EXPECT_EQ(readProfile(programPath(folder / "pipe.ini"), "S", "k").text, "DEF");
    // /dev/zero never ends and has no line breaks, so it must not be read as a file.
    EXPECT_EQ(readProfile("/dev/zero", "S", "k").text, "DEF");
    if (::geteuid() != 0) { // permissions do not stop root
        const std::string locked = write("[S]\nk=v\n", "locked.ini");
        // No permission bits at all, so the open fails for any non-root owner.
        fs::permissions(folder / "locked.ini", fs::perms::none);
        EXPECT_EQ(readProfile(locked, "S", "k").text, "DEF");
    }
}

TEST_F(ProfileTest, nullArgumentsGiveTheDefault) {
    const std::string file = write("[S]\nk=v\n");
    char buffer[16] = "untouched";
    // Size 0 answers 0 and leaves the buffer as it was.
    EXPECT_EQ(platform::profile::GetPrivateProfileStringA("S", "k", "d", buffer, 0, file.c_str()), 0u);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(platform::profile::GetPrivateProfileStringA("S", "k", nullptr, nullptr, 16, file.c_str()), 0u);
    // A null default writes an empty string and answers 0.
    EXPECT_EQ(platform::profile::GetPrivateProfileStringA("S", "x", nullptr, buffer, 16, file.c_str()), 0u);
    EXPECT_STREQ(buffer, "");
    // A null file name answers the default "d", count 1.
    EXPECT_EQ(platform::profile::GetPrivateProfileStringA("S", "k", "d", buffer, 16, nullptr), 1u);
    EXPECT_STREQ(buffer, "d");
}

TEST_F(ProfileTest, hostileContentNeverBreaksTheReader) {
    // Pseudo-random bytes, repeatable, then a readable section after a line end.
    std::string binary;
    // A fixed seed gives the same 100000 bytes on every run; each byte is bits 16 to 23 of the
    // state.
    uint32_t state = 12345;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1103515245u + 12345u;
        binary.push_back(static_cast<char>(state >> 16));
    }
    const Answer noise = readProfile(write(binary), "S", "k");
    // Whatever the noise parses to, the count stays within the 254-character limit.
    EXPECT_LE(noise.count, 254u);
    // A section after the noise is still found, so a line end brings the reader back to normal
    // whatever bytes came before it.
    EXPECT_EQ(readProfile(write(binary + "\n[Tail]\nk=v\n"), "Tail", "k").text, "v");

    // 1 << 20 gives 1048576 bytes, one line far longer than the buffer.
    const std::string megabyte(1 << 20, 'x');
    // The megabyte line has no "=" and is skipped; the key after it is still read.
    EXPECT_EQ(readProfile(write("[S]\n" + megabyte + "\nk=v\n"), "S", "k").text, "v");
    EXPECT_EQ(readProfile(write("[S]\nk=" + megabyte), "S", "k").text, megabyte.substr(0, 254));
    // A section name of a megabyte still matches the same name given as an argument.
    EXPECT_EQ(readProfile(write("[" + megabyte + "]\nk=v\n"), megabyte, "k").text, "v");
}

TEST_F(ProfileTest, fileNameInProgramFormWithAccents) {
    fs::create_directory(folder / "Système");
    // On disk the folder's name is UTF-8; the reader gets it as Windows-1252 and must turn it back
    // to open the file.
    std::ofstream(folder / "Système" / "VM3.ini", std::ios::binary) << "[S]\nk=v\n";
    const std::string name = programPath(folder / "Système" / "VM3.ini");
    ASSERT_NE(name.find("\\Syst\xE8me\\"), std::string::npos); // one Windows-1252 byte for "è"
    EXPECT_EQ(readProfile(name, "S", "k").text, "v");
}

} // namespace
