// tools-user-db's commands, run in-process through the command table on real record files: their
// main paths, their errors, their words, and their usage.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/store_faults.h"
#include "tests/support/tools_fixture.h"
#include "tools/command.h"
#include "tools/db_command.h"
#include "tools/reg_commands.h"

namespace {

namespace fs = std::filesystem;
using test_support::ToolResult;

// Drives tools-user-db's commands in-process through the fixture's run and add helpers on record
// files under dir_. Each test checks the exit code, standard output and standard error together,
// then checks what the file holds afterwards through a listing or stored(). The table-driven tests
// pair each argument vector and standard input with an expected result and run them in order on
// one file, so each step sees the state the earlier ones left. Passwords are checked only through
// stored(), never through listings or error lines. A closing helper parses the manual pages'
// SYNOPSIS sections so the test after it can compare them with the command tables.
class ToolsUserDbTest : public test_support::ToolsUserDbFixture {};

// Exactly 30 characters, the longest name a record holds; the tests append one character to it to
// get the 31-character rejection.
const std::string kThirty = "Marie-Christine de La Rochelle";

// On success create prints nothing on either stream, and it leaves a file that lists as empty.
TEST_F(ToolsUserDbTest, CreateAddAndListARecordFile) {
    const ToolResult created = run({"create", file_});
    EXPECT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.out + created.err, "");

    // The last argument of add is what the command reads on standard input; only its first line
    // becomes the password, and the second line is dropped.
    const ToolResult first = add("00002", "JD", "J\u00e9r\u00f4me Dupont", "555", "s3cr\u00e9t\nsecond line\n");
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out + first.err, "");
    // The initials keep their two leading spaces, the rights fill all 160 characters, and the
    // password line ends in CR LF.
    EXPECT_EQ(add("00001", "  MC", kThirty, std::string(160, '5'), "pw\r\n").code, 0);
    // Code 00001 is accepted a second time because it is in another table; a record is found by
    // table and code together, as the USERS00001 keys given to stored() below show.
    EXPECT_EQ(add("00001", "AC", "Account", "1", "x", {"--table", "ACCTS"}).code, 0);

    const ToolResult listed = run({"list", file_});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // One tab-separated line per record, ordered by table and then by code: ACCTS comes before
    // USERS, and 00001 comes before 00002 although it was added later. No password column appears.
    EXPECT_EQ(listed.out, "ACCTS\t00001\tAC\tAccount\t1\n"
                          "USERS\t00001\tMC\t" +
                              kThirty + "\t" + std::string(160, '5') +
                              "\n"
                              "USERS\t00002\tJD\tJ\u00e9r\u00f4me Dupont\t555\n");
    // No part of the password reaches the listing.
    EXPECT_EQ(listed.out.find("s3cr"), std::string::npos);

    // The password is the first line of standard input, stored in Windows-1252; a CR before the
    // line feed is not part of it.
    EXPECT_EQ(stored("USERS00002").MotDePasse, "s3cr\u00e9t" + std::string(14, ' '));
    // pw plus 18 spaces is again 20, so the CR was dropped and not kept as a third character.
    EXPECT_EQ(stored("USERS00001").MotDePasse, "pw" + std::string(18, ' '));
    // Initials are padded to 20 as well, and their leading spaces are kept rather than trimmed.
    EXPECT_EQ(stored("USERS00001").Initiales, "  MC" + std::string(16, ' '));
}

// Every case must fail the same way: a nonzero exit, nothing on stdout, and a single stderr line
// that starts with the program name and holds the expected words. No error line may ever contain
// the sentinel password hunter2. After the loop the files are compared with their state before it,
// so a case that wrote anything before failing is caught.
TEST_F(ToolsUserDbTest, EveryErrorIsOneLineAndANonZeroExit) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);
    // LB and MD are the login codes, and 00001 and 00003 the codes, that the conflict cases below
    // collide with.
    ASSERT_EQ(add("00003", "MD", "Marie", "55", "pw").code, 0);
    // A file with one user, who cannot be removed.
    const std::string one = (dir_ / "one.bt6").string();
    // A second file with a single user, so the last-user removal can be tried without changing
    // file_.
    ASSERT_EQ(run({"create", one}).code, 0);
    ASSERT_EQ(
        run({"add", one, "--code", "1", "--initials", "A", "--name", "N", "--rights", "5", "--password-stdin"}, "pw")
            .code,
        0);
    // The five column names that import expects on its first line.
    const std::string header = "code\tinitials\tname\trights\tpassword\n";
    // Writes an import input under dir_ as the header followed by the given rows, and returns its
    // path for use as an argument.
    const auto tsv = [&](const std::string& name, const std::string& rows) { return write(name, header + rows); };
    const std::string text = (dir_ / "notes.txt").string();
    // A plain text file that the record commands must refuse and must leave unchanged.
    std::ofstream(text) << "hello\n";
    // Never created; add, remove and list on this path must fail without making it.
    const std::string missing = (dir_ / "missing.bt6").string();
    // Every field add needs except the password, which comes from standard input.
    const std::vector<std::string> user = {"--code", "00002", "--initials", "AB", "--name", "Name", "--rights", "5"};
    // Puts the fields before the extra arguments, so an extra --code comes second and gives the
    // option-given-twice error.
    const auto addArgs = [&](std::vector<std::string> extra, std::vector<std::string> fields) {
        std::vector<std::string> args = {"add", file_};
        args.insert(args.end(), fields.begin(), fields.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Copies user with one option's value replaced, walking option and value pairs two at a time.
    // For example, with("--code", "000001") keeps every other field but gives a 6-character code;
    // an option that is not in the list leaves the copy unchanged.
    const auto with = [&](const std::string& option, const std::string& value) {
        std::vector<std::string> fields = user;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            if (fields[i] == option) {
                fields[i + 1] = value;
            }
        }
        return fields;
    };

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        // Only a substring is checked, so the rest of the line, such as the path, may differ
        // between commands.
        std::string message; // a part of the error line
    } cases[] = {
        {"no command", {}, "", "missing command"},
        {"help of no command", {"help", "hunter2"}, "", "help: no such command"},
        {"unknown command", {"hunter2"}, "", "unknown command"},
        {"create an existing file", {"create", file_}, "", "already exists"},
        {"create in a missing folder", {"create", (dir_ / "no" / "f.bt6").string()}, "", "No such file"},
        {"create without a file", {"create"}, "", "create needs a FILE"},
        {"password option", addArgs({"--password", "hunter2"}, user), "", "never taken on the command line"},
        {"password option with =", addArgs({"--password=hunter2"}, user), "", "never taken on the command line"},
        {"password as an argument", addArgs({"hunter2", "--password-stdin"}, user), "pw", "unexpected argument"},
        {"no --password-stdin", addArgs({}, user), "pw", "needs --password-stdin"},
        {"no code", addArgs({"--password-stdin"}, {"--initials", "AB", "--name", "N", "--rights", "5"}), "pw",
         "needs --code"},
        {"name of 31 characters", addArgs({"--password-stdin"}, with("--name", kThirty + "X")), "pw",
         "the name is 31 characters long; at most 30 fit"},
        {"name outside Windows-1252", addArgs({"--password-stdin"}, with("--name", "\u03a9mega")), "pw",
         "the name has characters outside Windows-1252"},
        {"code of 6 characters", addArgs({"--password-stdin"}, with("--code", "000001")), "pw", "the code is 6"},
        {"code that ends the window's reading", addArgs({"--password-stdin"}, with("--code", "\u21220001")), "pw",
         "the code \u21220001 has a character that ends the login window's reading of the users"},
        {"rights of 161 characters", addArgs({"--password-stdin"}, with("--rights", std::string(161, '5'))), "pw",
         "the rights is 161"},
        {"initials with a tab", addArgs({"--password-stdin"}, with("--initials", "A\tB")), "pw", "control character"},
        {"password of 21 characters", addArgs({"--password-stdin"}, user), std::string(21, 'p') + "\n",
         "the password is 21"},
        {"no password on stdin", addArgs({"--password-stdin"}, user), "", "no password on standard input"},
        {"empty password", addArgs({"--password-stdin"}, user), "\n", "the password is empty"},
        {"password with a leading space", addArgs({"--password-stdin"}, user), " hunter2\n",
         "starts or ends with a space"},
        {"password with a trailing space", addArgs({"--password-stdin"}, user), "hunter2 \n",
         "starts or ends with a space"},
        {"password of spaces only", addArgs({"--password-stdin"}, user), "   \n", "only spaces"},
        {"password line without end", addArgs({"--password-stdin"}, user), "hunter2" + std::string(100000, 'x'),
         "the password line is longer than 256 bytes"},
        {"password with a tab", addArgs({"--password-stdin"}, user), "hunter2\tx\n", "control character"},
        {"option without its value", addArgs({"--password-stdin", "--table"}, user), "hunter2",
         "--table needs a value"},
        {"option given twice", addArgs({"--password-stdin", "--code", "00003"}, user), "hunter2",
         "--code is given twice"},
        {"duplicate code", addArgs({"--password-stdin"}, with("--code", "00001")), "pw",
         "a record with table USERS and code 00001 already exists"},
        {"add to a missing file",
         {"add", missing, "--code", "1", "--initials", "A", "--name", "N", "--rights", "5", "--password-stdin"},
         "pw",
         "no such file"},
        {"add to a text file",
         {"add", text, "--code", "1", "--initials", "A", "--name", "N", "--rights", "5", "--password-stdin"},
         "pw",
         "not a record file"},
        {"add a login code another user has", addArgs({"--password-stdin"}, with("--initials", "MD")), "hunter2",
         "the login code MD belongs to another user"},
        {"passwd without --initials", {"passwd", file_}, "hunter2", "passwd needs --initials"},
        {"passwd of no user", {"passwd", file_, "--initials", "ZZ"}, "hunter2", "no user has the login code ZZ"},
        {"passwd of a code in another letter case",
         {"passwd", file_, "--initials", "lb"},
         "hunter2",
         "no user has the login code lb"},
        {"passwd with the password as an option",
         {"passwd", file_, "--initials", "LB", "--password", "hunter2"},
         "",
         "never taken on the command line"},
        {"passwd with the password as an argument",
         {"passwd", file_, "--initials", "LB", "hunter2"},
         "",
         "unexpected argument"},
        {"passwd without a password", {"passwd", file_, "--initials", "LB"}, "", "no password on standard input"},
        {"passwd to a password with a space",
         {"passwd", file_, "--initials", "LB"},
         "hunter2 \n",
         "starts or ends with a space"},
        {"passwd of 21 characters",
         {"passwd", file_, "--initials", "LB"},
         "hunter2hunter2hunter2",
         "the password is 21"},
        {"set nothing", {"set", file_, "--initials", "LB"}, "", "set needs at least one of"},
        {"set without --initials", {"set", file_, "--name", "X"}, "", "set needs --initials"},
        {"set of no user", {"set", file_, "--initials", "ZZ", "--name", "X"}, "", "no user has the login code ZZ"},
        {"set to a login code another user has",
         {"set", file_, "--initials", "LB", "--new-initials", "MD"},
         "",
         "the login code MD belongs to another user"},
        {"set to a blank login code",
         {"set", file_, "--initials", "LB", "--new-initials", "  "},
         "",
         "must not be empty"},
        {"set to a code another user has",
         {"set", file_, "--initials", "LB", "--code", "00003"},
         "",
         "a record with table USERS and code 00003 already exists"},
        {"set a name of 31 characters",
         {"set", file_, "--initials", "LB", "--name", kThirty + "X"},
         "",
         "the name is 31 characters long; at most 30 fit"},
        {"set rights outside Windows-1252",
         {"set", file_, "--initials", "LB", "--rights", "\u0141"},
         "",
         "outside Windows-1252"},
        {"set a code of 6 characters", {"set", file_, "--initials", "LB", "--code", "000001"}, "", "the code is 6"},
        {"set a code that ends the window's reading",
         {"set", file_, "--initials", "LB", "--code", "\u201e0001"},
         "",
         "has a character that ends the login window's reading of the users"},
        {"set a password",
         {"set", file_, "--initials", "LB", "--password=hunter2"},
         "",
         "never taken on the command line"},
        {"remove without --initials", {"remove", file_}, "", "remove needs --initials"},
        {"remove no user", {"remove", file_, "--initials", "ZZ"}, "", "no user has the login code ZZ"},
        {"remove the last user", {"remove", one, "--initials", "A"}, "", "A is the last user"},
        {"remove from a missing file", {"remove", missing, "--initials", "LB"}, "", "no such file"},
        {"import without its input", {"import", file_}, "", "import needs a FILE and its input"},
        {"import a missing input", {"import", file_, (dir_ / "none.tsv").string()}, "", "No such file"},
        {"import an empty input", {"import", file_, write("empty.tsv", "")}, "", "empty; the first line names"},
        {"import 4 columns",
         {"import", file_, tsv("four.tsv", "00004\tAA\tName\t5\n")},
         "",
         "line 2: 4 columns; 5 are needed"},
        {"import 6 columns",
         {"import", file_, tsv("six.tsv", "00004\tAA\tName\t5\thunter2\tx\n")},
         "",
         "line 2: 6 columns"},
        {"import a header of 4 columns",
         {"import", file_, write("h4.tsv", "code\tinitials\tname\trights\n")},
         "",
         "line 1: 4 columns"},
        {"import without its header",
         {"import", file_, write("headless.tsv", "00004\tAA\tName\t5\thunter2\n")},
         "",
         "line 1: not the header; the first line names the columns"},
        {"import a code that ends the window's reading",
         {"import", file_, tsv("euro.tsv", "\u20ac0004\tAA\tName\t5\thunter2\n")},
         "",
         "line 2: the code \u20ac0004 has a character that ends the login window's reading of the users"},
        {"import a code twice",
         {"import", file_, tsv("twice.tsv", "00004\tAA\tA\t5\thunter2\n00004\tBB\tB\t5\thunter2\n")},
         "",
         "line 3: the code 00004 is on an earlier line too"},
        {"import a login code twice",
         {"import", file_, tsv("login.tsv", "00004\tAA\tA\t5\thunter2\n00005\tAA\tB\t5\thunter2\n")},
         "",
         "line 3: the login code AA is on an earlier line too"},
        {"import a login code another user has",
         {"import", file_, tsv("taken.tsv", "00004\tAA\tA\t5\thunter2\n00005\tMD\tB\t5\thunter2\n")},
         "",
         "line 3: the login code MD belongs to another user"},
        {"import a code another user has",
         {"import", file_, tsv("code.tsv", "00004\tAA\tA\t5\thunter2\n00001\tBB\tB\t5\thunter2\n")},
         "",
         "line 3: a record with table USERS and code 00001 already exists"},
        {"import a password with a space",
         {"import", file_, tsv("space.tsv", "00004\tAA\tA\t5\thunter2\n00005\tBB\tB\t5\thunter2 \n")},
         "",
         "line 3: the password starts or ends with a space"},
        {"import a name of 31 characters",
         {"import", file_, tsv("long.tsv", "00004\tAA\t" + kThirty + "X\t5\thunter2\n")},
         "",
         "line 2: the name is 31 characters long"},
        {"import a blank login code",
         {"import", file_, tsv("blank.tsv", "00004\t \tA\t5\thunter2\n")},
         "",
         "line 2: the code and initials must not be empty"},
        {"import a line without end",
         {"import", file_, tsv("endless.tsv", "00004\tAA\tA\t5\thunter2" + std::string(5000, 'x'))},
         "",
         "line 2: longer than 4096 bytes"},
        {"import dry run of a login code another user has",
         {"import", file_, tsv("dry.tsv", "00004\tMD\tA\t5\thunter2\n"), "--dry-run"},
         "",
         "line 2: the login code MD belongs to another user"},
        {"list a missing file", {"list", missing}, "", "no such file"},
        {"list a text file", {"list", text}, "", "not a record file"},
        {"list two files", {"list", file_, file_}, "", "unexpected argument 3 for list"},
    };
    // Every expectation carries the case name, so a failure points at its row.
    for (const auto& c : cases) {
        const ToolResult r = run(c.args, c.input);
        EXPECT_NE(r.code, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // rfind at position 0 is a starts-with test for the program-name prefix.
        EXPECT_EQ(r.err.rfind("tools-user-db: ", 0), 0u) << c.name << ": " << r.err;
        // Exactly one newline: a message spread over several lines, or one that lacks its final
        // line feed, fails here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        // Even errors about the password must not echo it, whether it came from the command line
        // or from standard input.
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.name;
    }
    // None of them touched the file.
    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\tLB\tLucien\t5\nUSERS\t00003\tMD\tMarie\t55\n");
    // 00001's password is still JX padded to 20, so no passwd, set or import case rewrote it.
    EXPECT_EQ(stored("USERS00001").MotDePasse, "JX" + std::string(18, ' '));
    // The single-user file still holds its user after the refused remove.
    EXPECT_EQ(run({"list", one}).out, "USERS\t1\tA\tN\t5\n");
    // None of the failed commands on the missing path created it.
    EXPECT_FALSE(fs::exists(missing));
    // The text file was neither converted nor overwritten.
    EXPECT_EQ(test_support::ReadFile(text), "hello\n");
}

// Each step runs one command on the same file; the listing after it shows what it did.
TEST_F(ToolsUserDbTest, AUserFromAddToRemove) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    // LB stays first in every listing until the last step removes it.
    ASSERT_EQ(add("00001", "LB", "Lucien BARTHOLDE", "5555", "JX").code, 0);
    // This import input starts with the UTF-8 byte-order mark, uses CRLF line ends and other names
    // in its header, and has a blank line between its rows; the import steps below still take it
    // as exactly two users.
    const std::string users = write("users.tsv", "\xEF\xBB\xBF"
                                                 "Code\tInitiales\tNom\tDroits\tMot de passe\r\n"
                                                 "00002\tMD\tMarie DUVAL\t55\tD\u00e9but 1\r\n"
                                                 "\r\n"
                                                 "00003\tJD\tJ\u00e9r\u00f4me Dupont\t5\tmot de passe\r\n");
    // Each listing is the whole file after its step, so it includes everything the earlier steps
    // did.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        // The exact stdout: on success add, passwd, set and remove print nothing, and import
        // prints a count, in the singular for one user.
        std::string out;
        std::string listing; // after the step
    } steps[] = {
        {"a login code in another letter case",
         {"add", file_, "--code", "00009", "--initials", "lb", "--name", "Low", "--rights", "1", "--password-stdin"},
         "pw\n",
         "",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00009\tlb\tLow\t1\n"},
        {"import, dry run",
         {"import", file_, users, "--dry-run"},
         "",
         "2 users checked; nothing was written (--dry-run)\n",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00009\tlb\tLow\t1\n"},
        {"import",
         {"import", file_, users},
         "",
         "2 users added\n",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00002\tMD\tMarie DUVAL\t55\n"
         "USERS\t00003\tJD\tJ\u00e9r\u00f4me Dupont\t5\nUSERS\t00009\tlb\tLow\t1\n"},
        {"import from standard input",
         {"import", file_, "-"},
         "code\tinitials\tname\trights\tpassword\n00004\tAC\tAnne CARON\t5\tpw\n",
         "1 user added\n",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00002\tMD\tMarie DUVAL\t55\n"
         "USERS\t00003\tJD\tJ\u00e9r\u00f4me Dupont\t5\nUSERS\t00004\tAC\tAnne CARON\t5\n"
         "USERS\t00009\tlb\tLow\t1\n"},
        {"passwd",
         {"passwd", file_, "--initials", "MD"},
         "n\u00f6uveau\n",
         "",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00002\tMD\tMarie DUVAL\t55\n"
         "USERS\t00003\tJD\tJ\u00e9r\u00f4me Dupont\t5\nUSERS\t00004\tAC\tAnne CARON\t5\n"
         "USERS\t00009\tlb\tLow\t1\n"},
        {"set name and rights",
         {"set", file_, "--initials", "JD", "--name", "-h", "--rights", "555"},
         "",
         "",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00002\tMD\tMarie DUVAL\t55\n"
         "USERS\t00003\tJD\t-h\t555\nUSERS\t00004\tAC\tAnne CARON\t5\nUSERS\t00009\tlb\tLow\t1\n"},
        {"set the login code and the code",
         {"set", file_, "--initials", "AC", "--new-initials", "ACa", "--code", "00010"},
         "",
         "",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00002\tMD\tMarie DUVAL\t55\n"
         "USERS\t00003\tJD\t-h\t555\nUSERS\t00009\tlb\tLow\t1\nUSERS\t00010\tACa\tAnne CARON\t5\n"},
        {"set the login code to its own",
         {"set", file_, "--initials", "MD", "--new-initials", "MD"},
         "",
         "",
         "USERS\t00001\tLB\tLucien BARTHOLDE\t5555\nUSERS\t00002\tMD\tMarie DUVAL\t55\n"
         "USERS\t00003\tJD\t-h\t555\nUSERS\t00009\tlb\tLow\t1\nUSERS\t00010\tACa\tAnne CARON\t5\n"},
        {"remove the default administrator",
         {"remove", file_, "--initials", "LB"},
         "",
         "",
         "USERS\t00002\tMD\tMarie DUVAL\t55\nUSERS\t00003\tJD\t-h\t555\nUSERS\t00009\tlb\tLow\t1\n"
         "USERS\t00010\tACa\tAnne CARON\t5\n"},
    };
    // lb is added beside LB because login codes keep their case. The dry run leaves the listing
    // alone, and passwd changes no listed field. Renumbering AC to 00010 moves that user last
    // because records list in code order, and setting MD to MD does not clash with itself.
    for (const auto& step : steps) {
        const ToolResult r = run(step.args, step.input);
        EXPECT_EQ(r.code, 0) << step.name << ": " << r.err;
        // A success writes nothing to stderr, not even a notice.
        EXPECT_EQ(r.err, "") << step.name;
        EXPECT_EQ(r.out, step.out) << step.name;
        // A separate list run reads the file back after each step.
        EXPECT_EQ(run({"list", file_}).out, step.listing) << step.name;
    }
    // The passwords, stored as given; the fields a command did not name are kept.
    EXPECT_EQ(stored("USERS00002").MotDePasse, "n\u00f6uveau" + std::string(13, ' '));
    // The inner spaces of an imported password are kept: 12 characters plus 8 spaces.
    EXPECT_EQ(stored("USERS00003").MotDePasse, "mot de passe" + std::string(8, ' '));
    // USERS00010 is the user imported from standard input as 00004; set changed its code and login
    // code but kept its password.
    EXPECT_EQ(stored("USERS00010").MotDePasse, "pw" + std::string(18, ' '));
    // From the first step's pw line, without its line feed.
    EXPECT_EQ(stored("USERS00009").MotDePasse, "pw" + std::string(18, ' '));
}

// The commands through a server link, with the record file on a PostgreSQL server.
TEST_F(ToolsUserDbTest, TheCommandsWorkThroughAServerLink) {
    // The PostgreSQL server that the link file will point at.
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    // create --server makes file_ a link to that database, so every later command on file_ works
    // through the server.
    const ToolResult created = run({"create", "--server", cluster.conninfo("velmora"), file_});
    ASSERT_EQ(created.code, 0) << created.err;
    const std::string header = "code\tinitials\tname\trights\tpassword\n";
    // Only code and initials vary here; every user gets the name N and the rights 5.
    const auto addArgs = [&](const std::string& code, const std::string& initials) {
        return std::vector<std::string>{"add",    file_, "--code",   code, "--initials",      initials,
                                        "--name", "N",   "--rights", "5",  "--password-stdin"};
    };
    // The exit code is given per step. A failing step expects the same listing as the step before
    // it, so a refused add or import must write nothing on the server.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string listing; // after the step
    } steps[] = {
        {"add", addArgs("00001", "LB"), "JX\n", 0, "USERS\t00001\tLB\tN\t5\n"},
        {"add a login code another user has", addArgs("00005", "LB"), "pw\n", 1, "USERS\t00001\tLB\tN\t5\n"},
        {"import",
         {"import", file_, write("users.tsv", header + "00002\tMD\tMarie\t5\tpw\n00003\tJD\tJean\t5\tpw\n")},
         "",
         0,
         "USERS\t00001\tLB\tN\t5\nUSERS\t00002\tMD\tMarie\t5\nUSERS\t00003\tJD\tJean\t5\n"},
        {"import a code the server holds",
         {"import", file_, write("again.tsv", header + "00004\tAC\tAnne\t5\tpw\n00003\tZZ\tZoe\t5\tpw\n")},
         "",
         1,
         "USERS\t00001\tLB\tN\t5\nUSERS\t00002\tMD\tMarie\t5\nUSERS\t00003\tJD\tJean\t5\n"},
        {"passwd",
         {"passwd", file_, "--initials", "MD"},
         "n3w pass\n",
         0,
         "USERS\t00001\tLB\tN\t5\nUSERS\t00002\tMD\tMarie\t5\nUSERS\t00003\tJD\tJean\t5\n"},
        {"set",
         {"set", file_, "--initials", "JD", "--new-initials", "JDU", "--code", "00009"},
         "",
         0,
         "USERS\t00001\tLB\tN\t5\nUSERS\t00002\tMD\tMarie\t5\nUSERS\t00009\tJDU\tJean\t5\n"},
        {"remove",
         {"remove", file_, "--initials", "LB"},
         "",
         0,
         "USERS\t00002\tMD\tMarie\t5\nUSERS\t00009\tJDU\tJean\t5\n"},
    };
    for (const auto& step : steps) {
        const ToolResult r = run(step.args, step.input);
        // The second import fails on 00003, which the server already holds, and its first row
        // 00004 is not added either, so an import is all or nothing here too.
        EXPECT_EQ(r.code, step.code) << step.name << ": " << r.err;
        EXPECT_EQ(list(), step.listing) << step.name;
    }
    // The password set through the server keeps its inner space: 8 characters and 12 spaces.
    EXPECT_EQ(stored("USERS00002").MotDePasse, "n3w pass" + std::string(12, ' '));
}

// A failure names its cause: a lock another process holds is not a damaged file.
TEST_F(ToolsUserDbTest, ALockHeldByAnotherProgramIsNamedAsSuch) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);

    // Another process holds the file's write lock until told to stop.
    test_support::LockHolder holder(file_);
    // Without the lock the expected message could never appear, so the test stops here instead.
    ASSERT_TRUE(holder.held());
    const ToolResult locked = add("00002", "MD", "Marie", "5", "pw");
    // Released once the add has returned and before the listing below, which must be able to read
    // the file.
    holder.release();
    EXPECT_EQ(locked.code, 1);
    // The message tells a held lock apart from a damaged file and states that nothing was changed;
    // the listing then confirms that only the first user is there.
    EXPECT_EQ(locked.err,
              "tools-user-db: " + file_ + ": another program kept the file locked; nothing was changed, try again\n");
    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\tLB\tLucien\t5\n");
}

// Values that look like options, here -p as initials, -h as the name and --help as the rights, are
// taken as the values of their options and trigger no help.
TEST_F(ToolsUserDbTest, AValueIsAValueWhateverItLooksLike) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const ToolResult added = add("00001", "-p", "-h", "--help", "pw");
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "");
    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\t-p\t-h\t--help\n");
}

// /dev/zero never ends and has no line feed, so the password reader has to give up at its 256-byte
// limit instead of reading forever.
TEST_F(ToolsUserDbTest, AnEndlessStandardInputIsReadNoFurtherThanOneLine) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const ToolResult r = test_support::RunDbFrom(zero, {"add", file_, "--code", "00001", "--initials", "AB", "--name",
                                                        "N", "--rights", "5", "--password-stdin"});
    ::close(zero);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the password line is longer than 256 bytes"), std::string::npos) << r.err;
    // The refused add left the file empty.
    EXPECT_EQ(run({"list", file_}).out, "");
}

TEST_F(ToolsUserDbTest, ListGoesOnPastARecordTooLongToRead) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "AB", "Anne", "5", "pw").code, 0);
    ASSERT_EQ(add("00003", "CD", "Claude", "5", "pw").code, 0);
    // A record with a tail longer than any read buffer, as another program may write.
    ASSERT_NO_FATAL_FAILURE(insertRaw("USERS00002" + std::string(70000, 'x')));

    // list reads past the unreadable record: it exits 1 but still prints the other two records in
    // code order.
    const ToolResult listed = run({"list", file_});
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(listed.out, "USERS\t00001\tAB\tAnne\t5\nUSERS\t00003\tCD\tClaude\t5\n");
    // The error gives the number of skipped records and the 65535-byte limit; a 10-byte key plus
    // 70000 bytes is past it.
    EXPECT_EQ(listed.err, "tools-user-db: " + file_ + ": 1 record is longer than 65535 bytes and not listed\n");
}

// Every way of asking for help, at the top level or after a command, prints on stdout and exits 0.
// Each case's expected first line shows which usage was printed: the whole program's usage starts
// with the create form.
TEST_F(ToolsUserDbTest, HelpPrintsTheUsageAndExits0) {
    const std::string usage = tools::Usage(tools_user_db::Program());
    const struct {
        std::vector<std::string> args;
        std::string first; // the usage's first line
    } cases[] = {
        {{"--help"}, "Usage: tools-user-db create FILE\n"},
        {{"-h"}, "Usage: tools-user-db create FILE\n"},
        {{"help"}, "Usage: tools-user-db create FILE\n"},
        {{"add", "--help"}, "Usage: tools-user-db add FILE --code CODE"},
        {{"help", "add"}, "Usage: tools-user-db add FILE --code CODE"},
        {{"list", "-h"}, "Usage: tools-user-db list FILE\n"},
        {{"create", "--help"}, "Usage: tools-user-db create FILE\n       tools-user-db create --server"},
        {{"to-server", "FILE", "--help"}, "Usage: tools-user-db to-server FILE --server CONNINFO\n"},
        {{"import", "-h"}, "Usage: tools-user-db import FILE TSV|- [--dry-run]\n"},
        {{"check", "--help"}, "Usage: tools-user-db check FILE\n"},
    };
    for (const auto& c : cases) {
        const ToolResult help = run(c.args);
        // args[0] labels the case in any failure output.
        EXPECT_EQ(help.code, 0) << c.args[0];
        EXPECT_EQ(help.err, "") << c.args[0];
        EXPECT_EQ(help.out.rfind(c.first, 0), 0u) << c.args[0] << ":\n" << help.out;
    }
    // The whole usage names every form of every command, the server ones included.
    for (const std::string& line : tools::SynopsisLines(tools_user_db::Program())) {
        // Each synopsis line has to appear as a whole line, ended by its line feed.
        EXPECT_NE(usage.find(line + '\n'), std::string::npos) << line;
    }
    // The server forms and the other forms are also named outright, so losing one is caught even
    // when SynopsisLines loses it too.
    for (const char* form : {"create --server CONNINFO FILE", "to-server FILE --server CONNINFO", "convert FILE",
                             "check FILE", "import FILE TSV|- [--dry-run]"}) {
        EXPECT_NE(usage.find(std::string("tools-user-db ") + form + '\n'), std::string::npos) << form;
    }
    // A command's usage describes its options.
    EXPECT_NE(run({"add", "--help"}).out.find("--password-stdin    required"), std::string::npos);
    // No help request took --help as a FILE and created it.
    EXPECT_FALSE(fs::exists("--help"));
}

// A file that cannot be used is named with the engine's words, or what its status means: the same
// words whatever the command, and never blame on an engine that did start.
TEST_F(ToolsUserDbTest, EveryCommandSaysWhyAFileCannotBeUsedInTheSameWords) {
    // Never created; the final check confirms that no command made it.
    const std::string missing = (dir_ / "missing.bt6").string();
    const std::string text = write("notes.txt", "hello\n");
    // A link whose connection string libpq cannot read: no server is ever asked.
    const std::string link = write("link.bt6", std::string(btrieve::kServerLinkMark) + "\nhost=db 'dbname\n");
    // A valid import input, so an import fails because of the file and not because of its input.
    const std::string tsv = write("users.tsv", "code\tinitials\tname\trights\tpassword\n00002\tMD\tM\t5\tpw\n");
    // Every command that opens FILE, each paired with the stdin it needs; given the same file,
    // they must all fail with the same words.
    const auto commands = [&](const std::string& file) {
        return std::vector<std::pair<std::vector<std::string>, std::string>>{
            {{"list", file}, ""},
            {{"add", file, "--code", "1", "--initials", "A", "--name", "N", "--rights", "5", "--password-stdin"}, "pw"},
            {{"passwd", file, "--initials", "A"}, "pw"},
            {{"set", file, "--initials", "A", "--name", "X"}, ""},
            {{"remove", file, "--initials", "A"}, ""},
            {{"import", file, tsv}, ""},
            {{"import", file, tsv, "--dry-run"}, ""},
        };
    };
    // An empty words field means that only the agreement between commands is checked, not the
    // exact text.
    const struct {
        const char* what;
        std::string file;
        std::string words; // the whole of what follows "FILE: "
    } files[] = {
        {"a missing file", missing, btrieve::StatusMeaning(btrieve::STATUS_FILE_NOT_FOUND)},
        {"a text file", text, ""},
        {"a link libpq cannot read", link, ""},
    };
    for (const auto& f : files) {
        std::string first; // every command says the same
        for (const auto& [args, input] : commands(f.file)) {
            const ToolResult r = run(args, input);
            SCOPED_TRACE(std::string(f.what) + ", " + args[0]);
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            const std::string prefix = "tools-user-db: " + f.file + ": ";
            // ASSERT ends the test at a line without the prefix, because the words cut out below
            // would otherwise start at the wrong place.
            ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            // The words lie between the prefix and the final line feed.
            const std::string words = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
            // The engine did start for each of these files, so none of them may be blamed on it.
            EXPECT_EQ(words.find("the record engine cannot start"), std::string::npos) << words;
            EXPECT_EQ(words.find(f.file), std::string::npos) << "the path is not said twice: " << words;
            if (!f.words.empty()) {
                EXPECT_EQ(words, f.words);
            }
            // The first command's words become the reference that every later command must match.
            if (first.empty()) {
                first = words;
            }
            EXPECT_EQ(words, first);
        }
        // A link that cannot be read must be reported as the link's fault, and not as a file that
        // is not a record file.
        if (f.file == link) {
            EXPECT_EQ(first.find("not a record file"), std::string::npos) << "a link's fault is the link's: " << first;
            EXPECT_NE(first.find("link"), std::string::npos) << first;
        }
    }
    // Even add and import did not create the missing file.
    EXPECT_FALSE(fs::exists(missing));
}

// The manual pages' SYNOPSIS is kept by hand (the page is not made by running a program during the
// build); it must list what the command tables list, form for form.
std::vector<std::string> manualSynopsis(const std::string& page) {
    // TOOLS_USER_FIXTURES is a macro fixed at build time, and the manual pages are found relative
    // to it.
    std::ifstream in(std::string(TOOLS_USER_FIXTURES) + "/../../docs/man/" + page);
    // A page that does not open yields no lines, so the test's comparison fails as well.
    EXPECT_TRUE(in) << page;
    // The arguments of a request line, quotes honoured.
    const auto arguments = [](const std::string& text) {
        std::vector<std::string> words;
        std::string word;
        // quoted flips at each double quote, and any marks that a word has begun, so a quoted
        // empty string still yields an empty word.
        bool quoted = false, any = false;
        for (const char c : text) {
            if (c == '"') {
                quoted = !quoted;
                any = true;
            } else if (c == ' ' && !quoted) {
                if (any) {
                    words.push_back(word);
                }
                word.clear();
                any = false;
            } else {
                word += c;
                any = true;
            }
        }
        if (any) {
            words.push_back(word);
        }
        return words;
    };
    const auto unescaped = [](std::string text) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\-", "-"}, {"\\e", "\\"}, {"\\ ", " "}}) {
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    };
    std::vector<std::string> lines;
    std::string current;
    bool inSynopsis = false;
    for (std::string line; std::getline(in, line);) {
        // A .SH line starts a section; lines are read only from .SH SYNOPSIS up to the next .SH.
        if (line.rfind(".SH", 0) == 0) {
            inSynopsis = line == ".SH SYNOPSIS";
            continue;
        }
        if (!inSynopsis) {
            continue;
        }
        // .br ends one synopsis form.
        if (line == ".br") {
            lines.push_back(current);
            current.clear();
            continue;
        }
        std::string piece;
        // For a request line such as .B or .BR, the request name runs from after the dot to the
        // first space, and its arguments follow.
        if (line.rfind('.', 0) == 0) {
            const std::string request =
                line.substr(1, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 1);
            const std::vector<std::string> words =
                arguments(line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1));
            // One font: the words with spaces; alternating fonts: the words run together.
            const bool oneFont = request == "B" || request == "I";
            for (std::size_t i = 0; i < words.size(); ++i) {
                piece += (oneFont && i > 0 ? " " : "") + words[i];
            }
        } else {
            piece = line;
        }
        // The pieces of one form are joined by single spaces, so .B tools-user-db followed by .I
        // FILE gives tools-user-db FILE.
        current += (current.empty() ? "" : " ") + unescaped(piece);
    }
    // A form after the last .br has no .br to push it, so it is added here.
    if (!current.empty()) {
        lines.push_back(current);
    }
    return lines;
}

// Each program's page is compared with its own command table, form for form and in the same order.
TEST(ToolsManualTest, TheManualsSynopsisListsTheCommandTableFormForForm) {
    EXPECT_EQ(manualSynopsis("tools-user-db.1"), tools::SynopsisLines(tools_user_db::Program()));
    EXPECT_EQ(manualSynopsis("tools-user-reg.1"), tools::SynopsisLines(tools_user_reg::Program()));
}

} // namespace
