// tools-user-db import, run in-process on real record files: its header, its encodings, every
// faulty line said at once, all or nothing, and its progress on a terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/tools_fixture.h"

namespace {

using test_support::ToolResult;

const std::string kHeader = "code\tinitials\tname\trights\tpassword\n";

class ImportTest : public test_support::ToolsUserDbFixture {
protected:
    void SetUp() override {
        ToolsUserDbFixture::SetUp();
        ASSERT_EQ(run({"create", file_}).code, 0);
        ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);
    }
    static constexpr const char* kBefore = "USERS\t00001\tLB\tLucien\t5\n";
};

// An import that fails at its last insert leaves none of its users in the file.
TEST_F(ImportTest, AnImportIsAllOrNothing) {
    // A record the tool cannot read, so only the insert of its code finds it there.
    ASSERT_NO_FATAL_FAILURE(insertRaw("USERS00003" + std::string(70000, 'x')));
    const std::string users = write("users.tsv", kHeader + "00002\tMD\tMarie\t5\tpw\n00003\tJD\tJean\t5\tpw\n");
    const ToolResult dryRun = run({"import", file_, users, "--dry-run"});
    EXPECT_EQ(dryRun.code, 0) << dryRun.err;
    const ToolResult r = run({"import", file_, users});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tools-user-db: " + users + ": line 3: a record with table USERS and code 00003 already exists\n");
    EXPECT_EQ(list().find("USERS\t00002"), std::string::npos);
}

// The first line names the columns, in English or in French; without it, nothing is taken, not
// even the first user that a header-less file would have lost.
TEST_F(ImportTest, TheFirstLineMustBeTheHeader) {
    const struct {
        const char* what;
        std::string text;
        int code;
        std::string err; // a part of the error output
    } cases[] = {
        {"English", kHeader + "00002\tMD\tMarie\t5\tpw\n", 0, ""},
        {"French, capitals, CRLF", "Code\tInitiales\tNom\tDroits\tMot de passe\r\n00002\tMD\tMarie\t5\tpw\r\n", 0, ""},
        {"blank lines first", "\n\r\n" + kHeader + "00002\tMD\tMarie\t5\tpw\n", 0, ""},
        {"no header", "00002\tMD\tMarie\t5\tpw\n00003\tJD\tJean\t5\tpw\n", 1,
         "line 1: not the header; the first line names the columns: code, initials, name, rights, password\n"},
        {"columns in another order", "initials\tcode\tname\trights\tpassword\n00002\tMD\tMarie\t5\tpw\n", 1,
         "line 1: not the header"},
        {"a header of 4 columns", "code\tinitials\tname\trights\n", 1, "line 1: 4 columns; 5 are needed"},
        {"empty", "", 1, "empty; the first line names the columns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tsv = write("users.tsv", c.text);
        const ToolResult r = run({"import", file_, tsv});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.code == 0) {
            EXPECT_EQ(r.out, "1 user added\n");
            EXPECT_EQ(list(), std::string(kBefore) + "USERS\t00002\tMD\tMarie\t5\n");
            EXPECT_EQ(run({"remove", file_, "--initials", "MD"}).code, 0);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(list(), kBefore);
        }
    }
}

// The file is read as the INI files are: UTF-8 (with or without its mark), UTF-16 with its mark,
// anything else Windows-1252, from a file or from a pipe alike.
TEST_F(ImportTest, TheInputIsReadInTheEncodingItsBytesShow) {
    const std::u16string header = u"code\tinitials\tname\trights\tpassword\r\n";
    const std::u16string row = u"00002\tJ\u00c9\tJ\u00e9r\u00f4me \u0152uvre\t5\tp\u00e2ss\r\n";
    const auto utf16 = [&](bool bigEndian) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (const char16_t unit : header + row) {
            const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    const std::string utf8Row = "00002\tJ\u00c9\tJ\u00e9r\u00f4me \u0152uvre\t5\tp\u00e2ss\n";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"UTF-8", kHeader + utf8Row},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + kHeader + utf8Row},
        {"UTF-16, little-endian", utf16(false)},
        {"UTF-16, big-endian", utf16(true)},
        {"Windows-1252", kHeader + "00002\tJ\xC9\tJ\xE9r\xF4me \x8Cuvre\t5\tp\xE2ss\n"},
    };
    for (const auto& c : cases) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (piped ? ", from a pipe" : ", from a file"));
            const ToolResult r =
                piped ? runPiped({"import", file_, "-"}, c.bytes) : run({"import", file_, write("users.tsv", c.bytes)});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "1 user added\n");
            EXPECT_EQ(list(), std::string(kBefore) + "USERS\t00002\tJ\u00c9\tJ\u00e9r\u00f4me \u0152uvre\t5\n");
            EXPECT_EQ(stored("USERS00002").MotDePasse, "p\u00e2ss" + std::string(16, ' '));
            EXPECT_EQ(run({"remove", file_, "--initials", "J\u00c9"}).code, 0);
        }
    }
    // A stream read once cannot be read again: a line that contradicts the encoding its first
    // accented line showed is refused, never misread.
    const ToolResult mixed =
        runPiped({"import", file_, "-"}, kHeader + "00002\tJE\tJ\u00e9r\u00f4me\t5\tpw\n00003\tZO\tZo\xEB\t5\tpw\n");
    EXPECT_EQ(mixed.code, 1);
    EXPECT_EQ(mixed.err, "tools-user-db: standard input: line 3: not UTF-8, while line 2 is: save the whole file "
                         "in one encoding (UTF-8, or Windows-1252)\n");
    EXPECT_EQ(list(), kBefore);
}

// A dry run and a failed run say every faulty line, up to twenty, in the order of the file, and
// how many more there are; the same lines either way, and nothing is written.
TEST_F(ImportTest, EveryFaultyLineIsListedUpToTwentyThenCounted) {
    ASSERT_EQ(add("00009", "MD", "Marie", "5", "pw").code, 0);
    std::string text = kHeader;
    std::vector<std::string> expected;
    const auto faulty = [&](const std::string& line, const std::string& fault) {
        text += line + "\n";
        const auto number = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        expected.push_back("line " + std::to_string(number) + ": " + fault);
    };
    text += "00002\tAA\tAnne\t5\thunter2\n";
    faulty("00003\tBB\tBob", "3 columns; 5 are needed, separated by tabs: code, initials, name, rights, password");
    faulty("00004\tCC\t" + std::string(31, 'n') + "\t5\thunter2", "the name is 31 characters long; at most 30 fit");
    faulty("00002\tDD\tDup\t5\thunter2", "the code 00002 is on an earlier line too (line 2)");
    faulty("00005\tAA\tDup\t5\thunter2", "the login code AA is on an earlier line too (line 2)");
    faulty("00001\tEE\tTaken\t5\thunter2", "a record with table USERS and code 00001 already exists");
    faulty("00006\tMD\tTaken\t5\thunter2", "the login code MD belongs to another user");
    faulty("00007\tFF\tSpace\t5\thunter2 ",
           "the password starts or ends with a space, which the login window drops: it could never log in");
    faulty("00008\t \tBlank\t5\thunter2", "the code and initials must not be empty");
    faulty("00010\tGG\t" + std::string(5000, 'x') + "\t5\thunter2", "longer than 4096 bytes; is it a users file?");
    text += "00011\tHH\tGood\t5\thunter2\n";
    for (int i = 0; i < 16; ++i) {
        faulty("0010" + std::to_string(i % 10) + "\tX" + std::to_string(i) + "\tN\t5",
               "4 columns; 5 are needed, "
               "separated by tabs: code, initials, name, rights, password");
    }
    ASSERT_EQ(expected.size(), 25u);
    const std::string tsv = write("users.tsv", text);
    std::string listed;
    for (std::size_t i = 0; i < 20; ++i) {
        listed += "tools-user-db: " + tsv + ": " + expected[i] + "\n";
    }
    listed += "tools-user-db: " + tsv + ": and 5 more faulty lines\n";
    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "import");
        std::vector<std::string> args = {"import", file_, tsv};
        if (dryRun) {
            args.push_back("--dry-run");
        }
        const ToolResult r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, listed);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "no password is ever printed";
        EXPECT_EQ(list(), std::string(kBefore) + "USERS\t00009\tMD\tMarie\t5\n");
    }
}

// On a terminal a large import shows how far it has gone, on the error output only; a script sees
// nothing of it, nor does a small import.
TEST_F(ImportTest, ALargeImportShowsItsProgressOnATerminalOnly) {
    std::string text = kHeader;
    const int users = 12000;
    for (int i = 0; i < users; ++i) {
        char row[64];
        std::snprintf(row, sizeof row, "%05d\tU%d\tUser %d\t5\tpw%d\n", i + 2, i, i, i);
        text += row;
    }
    const std::string tsv = write("many.tsv", text);
    const ToolResult quiet = run({"import", file_, tsv, "--dry-run"});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");

    const ToolResult shown = run({"import", file_, tsv}, "", true);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "12000 users added\n");
    EXPECT_EQ(shown.err.rfind("\rimport: 1000 of 12001 lines", 0), 0u) << shown.err.substr(0, 80);
    EXPECT_NE(shown.err.find("\rimport: 12000 of 12001 lines"), std::string::npos);
    // Wiped at the end, so the terminal's next line starts clean.
    EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\x1b[K");
    const std::string listed = list();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), users + 1);

    const ToolResult small = run({"import", file_, write("one.tsv", kHeader + "99999\tZZ\tZ\t5\tpw\n")}, "", true);
    EXPECT_EQ(small.code, 0) << small.err;
    EXPECT_EQ(small.err, "");
}

} // namespace
