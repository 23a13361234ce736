// tools-user-db run as a program: its main paths and its errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"
#include "run_program.h"
#include "store_faults.h"
#include "temp_folder.h"
#include "tests/support/pg_cluster.h"
#include "users/lib_btrieve.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    int code;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& file) {
    return test_support::ReadFile(file.string());
}

class ToolsUserDbTest : public ::testing::Test {
protected:
    void SetUp() override { file_ = (dir_ / "FVEL000.bt6").string(); }

    // The program run: the built tool beside the engine library, unless a test moves it.
    std::string tool_ = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";

    // Runs the built tool with `args`, `input` on its standard input.
    Result run(const std::vector<std::string>& args, const std::string& input = "") {
        const fs::path in = dir_ / "stdin";
        std::ofstream(in, std::ios::binary) << input;
        return runFrom(in, args);
    }

    // Runs the built tool with `args`, its standard input read from `in`.
    Result runFrom(const fs::path& in, const std::vector<std::string>& args) {
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        const int code = test_support::WaitExitCode(start(in, args, out, err));
        return {code, slurp(out), slurp(err)};
    }

    // Starts the built tool with `args` and its three standard files; answers its process id.
    pid_t start(const fs::path& in, const std::vector<std::string>& args, const fs::path& out,
                const fs::path& err) const {
        const std::string tool = tool_;
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = test_support::StartProgram(argv, {in.string(), out.string(), err.string()});
        EXPECT_GT(pid, 0) << tool;
        return pid;
    }

    // A file of the test folder with `text` in it; answers its path.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }

    // A record put straight into the file with SQLite, as another program may write it.
    void insertRaw(const std::string& record) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2)", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_blob(st, 1, record.data(), 10, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    Result add(const std::string& code, const std::string& initials, const std::string& name, const std::string& rights,
               const std::string& password, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"add",    file_,    "--code", code,       "--initials",
                                         initials, "--name", name,     "--rights", rights};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("--password-stdin");
        return run(args, password);
    }

    // The stored record of `key`, read through the engine.
    Lib_BTRieve::USERS stored(const std::string& key) {
        std::array<char, btrieve::POSITION_BLOCK_SIZE> block{};
        std::array<char, 255> keyBuffer{};
        file_.copy(keyBuffer.data(), file_.size());
        std::string data(1000, ' ');
        uint32_t length = 1000;
        EXPECT_EQ(btrieve::Call(btrieve::B_OPEN, block.data(), nullptr, &length, keyBuffer.data(), 255, -2), 0);
        keyBuffer.fill(0);
        key.copy(keyBuffer.data(), key.size());
        EXPECT_EQ(btrieve::Call(btrieve::B_GET_GE, block.data(), data.data(), &length, keyBuffer.data(), 255, 0), 0);
        btrieve::Call(btrieve::B_CLOSE, block.data(), nullptr, &length, keyBuffer.data(), 255, -2);
        return Lib_BTRieve::USERS::fromBytes(data);
    }

    test_support::TempFolder temp_{"tools_user_db_test"};
    const fs::path dir_ = temp_.path();
    std::string file_;
};

const std::string kThirty = "Marie-Christine de La Rochelle";

TEST_F(ToolsUserDbTest, CreateAddAndListARecordFile) {
    const Result created = run({"create", file_});
    EXPECT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.out + created.err, "");

    const Result first = add("00002", "JD", "J\u00e9r\u00f4me Dupont", "555", "s3cr\u00e9t\nsecond line\n");
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out + first.err, "");
    EXPECT_EQ(add("00001", "  MC", kThirty, std::string(160, '5'), "pw\r\n").code, 0);
    EXPECT_EQ(add("00001", "AC", "Account", "1", "x", {"--table", "ACCTS"}).code, 0);

    const Result listed = run({"list", file_});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.out, "ACCTS\t00001\tAC\tAccount\t1\n"
                          "USERS\t00001\tMC\t" +
                              kThirty + "\t" + std::string(160, '5') +
                              "\n"
                              "USERS\t00002\tJD\tJ\u00e9r\u00f4me Dupont\t555\n");
    EXPECT_EQ(listed.out.find("s3cr"), std::string::npos);

    // The password is the first line of standard input, stored in Windows-1252; a CR before the
    // line feed is not part of it.
    EXPECT_EQ(stored("USERS00002").MotDePasse, "s3cr\u00e9t" + std::string(14, ' '));
    EXPECT_EQ(stored("USERS00001").MotDePasse, "pw" + std::string(18, ' '));
    EXPECT_EQ(stored("USERS00001").Initiales, "  MC" + std::string(16, ' '));
}

TEST_F(ToolsUserDbTest, EveryErrorIsOneLineAndANonZeroExit) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);
    ASSERT_EQ(add("00003", "MD", "Marie", "55", "pw").code, 0);
    // A file with one user, who cannot be removed.
    const std::string one = (dir_ / "one.bt6").string();
    ASSERT_EQ(run({"create", one}).code, 0);
    ASSERT_EQ(
        run({"add", one, "--code", "1", "--initials", "A", "--name", "N", "--rights", "5", "--password-stdin"}, "pw")
            .code,
        0);
    const std::string header = "code\tinitials\tname\trights\tpassword\n";
    const auto tsv = [&](const std::string& name, const std::string& rows) { return write(name, header + rows); };
    const std::string text = (dir_ / "notes.txt").string();
    std::ofstream(text) << "hello\n";
    const std::string missing = (dir_ / "missing.bt6").string();
    const std::vector<std::string> user = {"--code", "00002", "--initials", "AB", "--name", "Name", "--rights", "5"};
    const auto addArgs = [&](std::vector<std::string> extra, std::vector<std::string> fields) {
        std::vector<std::string> args = {"add", file_};
        args.insert(args.end(), fields.begin(), fields.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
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
        std::string message; // a part of the error line
    } cases[] = {
        {"no command", {}, "", "missing command"},
        {"unknown command", {"hunter2"}, "", "unknown command"},
        {"create an existing file", {"create", file_}, "", "already exists"},
        {"create in a missing folder", {"create", (dir_ / "no" / "f.bt6").string()}, "", "No such file"},
        {"create without a file", {"create"}, "", "create takes one FILE"},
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
        {"import UTF-16",
         {"import", file_,
          write("u16.tsv", "\xFF\xFE"
                           "c")},
         "",
         "the file is UTF-16"},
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
         "user MD: the login code MD belongs to another user"},
        {"import a code another user has",
         {"import", file_, tsv("code.tsv", "00004\tAA\tA\t5\thunter2\n00001\tBB\tB\t5\thunter2\n")},
         "",
         "user BB: a record with table USERS and code 00001 already exists"},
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
         "a line is longer than 4096 bytes"},
        {"import dry run of a login code another user has",
         {"import", file_, tsv("dry.tsv", "00004\tMD\tA\t5\thunter2\n"), "--dry-run"},
         "",
         "user MD: the login code MD belongs to another user"},
        {"list a missing file", {"list", missing}, "", "no such file"},
        {"list a text file", {"list", text}, "", "not a record file"},
        {"list two files", {"list", file_, file_}, "", "list takes one FILE"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args, c.input);
        EXPECT_NE(r.code, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err.rfind("tools-user-db: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.name;
    }
    // None of them touched the file.
    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\tLB\tLucien\t5\nUSERS\t00003\tMD\tMarie\t55\n");
    EXPECT_EQ(stored("USERS00001").MotDePasse, "JX" + std::string(18, ' '));
    EXPECT_EQ(run({"list", one}).out, "USERS\t1\tA\tN\t5\n");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(slurp(text), "hello\n");
}

// Each step runs one command on the same file; the listing after it shows what it did.
TEST_F(ToolsUserDbTest, AUserFromAddToRemove) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien BARTHOLDE", "5555", "JX").code, 0);
    const std::string users = write("users.tsv", "\xEF\xBB\xBF"
                                                 "Code\tInitiales\tNom\tDroits\tMot de passe\r\n"
                                                 "00002\tMD\tMarie DUVAL\t55\tD\u00e9but 1\r\n"
                                                 "\r\n"
                                                 "00003\tJD\tJ\u00e9r\u00f4me Dupont\t5\tmot de passe\r\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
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
         "1 users added\n",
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
    for (const auto& step : steps) {
        const Result r = run(step.args, step.input);
        EXPECT_EQ(r.code, 0) << step.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << step.name;
        EXPECT_EQ(r.out, step.out) << step.name;
        EXPECT_EQ(run({"list", file_}).out, step.listing) << step.name;
    }
    // The passwords, stored as given; the fields a command did not name are kept.
    EXPECT_EQ(stored("USERS00002").MotDePasse, "n\u00f6uveau" + std::string(13, ' '));
    EXPECT_EQ(stored("USERS00003").MotDePasse, "mot de passe" + std::string(8, ' '));
    EXPECT_EQ(stored("USERS00010").MotDePasse, "pw" + std::string(18, ' '));
    EXPECT_EQ(stored("USERS00009").MotDePasse, "pw" + std::string(18, ' '));
}

// The commands through a server link, with the record file on a PostgreSQL server.
TEST_F(ToolsUserDbTest, TheCommandsWorkThroughAServerLink) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    std::string error;
    ASSERT_TRUE(btrieve::CreateServerFile(file_, cluster.conninfo("velmora"), Lib_BTRieve::kRecordSize, error))
        << error;
    const std::string header = "code\tinitials\tname\trights\tpassword\n";
    const auto addArgs = [&](const std::string& code, const std::string& initials) {
        return std::vector<std::string>{"add",    file_, "--code",   code, "--initials",      initials,
                                        "--name", "N",   "--rights", "5",  "--password-stdin"};
    };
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
        const Result r = run(step.args, step.input);
        EXPECT_EQ(r.code, step.code) << step.name << ": " << r.err;
        EXPECT_EQ(run({"list", file_}).out, step.listing) << step.name;
    }
    EXPECT_EQ(stored("USERS00002").MotDePasse, "n3w pass" + std::string(12, ' '));
}

// An import that fails at its last insert leaves none of its users in the file.
TEST_F(ToolsUserDbTest, AnImportIsAllOrNothing) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);
    // A record the tool cannot read, so only the insert of its code finds it there.
    ASSERT_NO_FATAL_FAILURE(insertRaw("USERS00003" + std::string(70000, 'x')));
    const std::string users = write("users.tsv", "code\tinitials\tname\trights\tpassword\n"
                                                 "00002\tMD\tMarie\t5\tpw\n"
                                                 "00003\tJD\tJean\t5\tpw\n");
    const Result dryRun = run({"import", file_, users, "--dry-run"});
    EXPECT_EQ(dryRun.code, 0) << dryRun.err;
    const Result r = run({"import", file_, users});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tools-user-db: " + file_ + ": user JD: a record with table USERS and code 00003 already exists\n");
    EXPECT_EQ(run({"list", file_}).out.find("USERS\t00002"), std::string::npos);
}

// Administrators adding the same login code at the same moment: exactly one of them succeeds.
TEST_F(ToolsUserDbTest, ALoginCodeAddedTwiceAtOnceIsStoredOnce) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const fs::path in = write("pw", "pw\n");
    for (const std::string login : {"AA", "BB", "CC"}) {
        std::vector<pid_t> adders;
        for (int i = 0; i < 3; ++i) {
            const std::string code = login + std::to_string(i);
            const fs::path out = dir_ / ("out" + code);
            adders.push_back(start(
                in,
                {"add", file_, "--code", code, "--initials", login, "--name", "N", "--rights", "5", "--password-stdin"},
                out, out));
        }
        int succeeded = 0;
        for (const pid_t pid : adders) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            succeeded += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        EXPECT_EQ(succeeded, 1) << login;
    }
    const std::string listed = run({"list", file_}).out;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed;
}

// A failure names its cause: a lock another process holds is not a damaged file.
TEST_F(ToolsUserDbTest, ALockHeldByAnotherProgramIsNamedAsSuch) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);

    // Another process holds the file's write lock until told to stop.
    test_support::LockHolder holder(file_);
    ASSERT_TRUE(holder.held());
    const Result locked = add("00002", "MD", "Marie", "5", "pw");
    holder.release();
    EXPECT_EQ(locked.code, 1);
    EXPECT_EQ(locked.err,
              "tools-user-db: " + file_ + ": another program kept the file locked; nothing was changed, try again\n");
    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\tLB\tLucien\t5\n");
}

// A process out of file descriptors is not refused access.
TEST_F(ToolsUserDbTest, AShortageOfDescriptorsIsNamedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    GTEST_SKIP() << "the sanitizers' own reports need descriptors the limit leaves none of";
#endif
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "LB", "Lucien", "5", "JX").code, 0);
    // An account whose limit of open files leaves the engine too few to write.
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
    const std::string err = (dir_ / "limited").string();
    const std::string password = write("password", "pw\n");
    const std::string command =
        "exec 2>\"$2\" <\"$3\" && ulimit -n 4 && exec \"$0\" add \"$1\" --code 00002 --initials MD --name Marie "
        "--rights 5 --password-stdin";
    std::vector<std::string> all = {"/bin/sh", "-c", command, tool, file_, err, password};
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // With nothing open but its standard files, whatever the test runner left open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t shell = 0;
    ASSERT_EQ(posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(slurp(err), "tools-user-db: " + file_ + ": no file descriptor is left to use it (see ulimit -n)\n");

    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\tLB\tLucien\t5\n");
}

TEST_F(ToolsUserDbTest, WithoutTheEngineLibraryEveryFileCommandSaysTheEngineCannotStart) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    // A copy of the tool in a folder without libwbtrv32.so, which the library path does not hold either.
    fs::create_directory(dir_ / "alone");
    fs::copy_file(tool_, dir_ / "alone" / "tools-user-db");
    tool_ = (dir_ / "alone" / "tools-user-db").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", file_}, {"remove", file_, "--initials", "LB"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.err, "tools-user-db: " + file_ + ": the record engine cannot start\n") << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    // The file maintenance too is the library's: the tool has no engine of its own to fall back on.
    const std::string fresh = (dir_ / "new.bt6").string();
    const struct {
        std::vector<std::string> args;
        std::string file;
    } maintenance[] = {
        {{"create", fresh}, fresh},
        {{"create", "--server", "dbname=velmora", fresh}, fresh},
        {{"to-server", file_, "--server", "dbname=velmora"}, file_},
        {{"convert", file_}, file_},
    };
    for (const auto& c : maintenance) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0];
        EXPECT_EQ(r.err, "tools-user-db: " + c.file + ": the record engine cannot start\n") << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(file_ + btrieve::kBeforeServerSuffix));
}

// One engine per process: the tool carries none of the engine's code (nor the server engine's
// libpq) and reaches it all through libwbtrv32.so, which exports its entry points and nothing else.
TEST_F(ToolsUserDbTest, TheToolCarriesNoEngineOfItsOwn) {
    const auto outputOf = [this](std::vector<std::string> argv) {
        const fs::path out = dir_ / "tool.out";
        EXPECT_EQ(test_support::WaitExitCode(test_support::StartProgram(argv, {"/dev/null", out.string(), ""})), 0)
            << argv[0] << ' ' << argv.back();
        return slurp(out);
    };
    std::istringstream symbols(outputOf({"/usr/bin/nm", "-C", "--defined-only", tool_}));
    int defined = 0;
    for (std::string line; std::getline(symbols, line); ++defined) {
        EXPECT_EQ(line.find("btrieve::"), std::string::npos) << line;
    }
    EXPECT_GT(defined, 100); // a symbol table was read, not an empty answer
    EXPECT_EQ(outputOf({"/usr/bin/readelf", "-d", tool_}).find("libpq"), std::string::npos);

    std::istringstream exported(outputOf({"/usr/bin/nm", "-D", "--defined-only", "--format=just-symbols",
                                          std::string(TOOLS_USER_BIN_DIR) + "/libwbtrv32.so"}));
    std::set<std::string> names;
    for (std::string name; exported >> name;) {
        names.insert(name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"BTRCALL", "wbtrv_convert_to_rollback_journal", "wbtrv_create_file",
                                     "wbtrv_create_server_file", "wbtrv_last_error", "wbtrv_move_file_to_server"}));
}

TEST_F(ToolsUserDbTest, HelpPrintsTheUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"add", "--help"}, {"list", "-h"}, {"create", "--help"}}) {
        const Result help = run(args);
        EXPECT_EQ(help.code, 0) << args.back();
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find("Usage: tools-user-db"), std::string::npos);
        EXPECT_NE(help.out.find("--password-stdin"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists("--help"));
}

TEST_F(ToolsUserDbTest, AValueIsAValueWhateverItLooksLike) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const Result added = add("00001", "-p", "-h", "--help", "pw");
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "");
    EXPECT_EQ(run({"list", file_}).out, "USERS\t00001\t-p\t-h\t--help\n");
}

TEST_F(ToolsUserDbTest, AnEndlessStandardInputIsReadNoFurtherThanOneLine) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const Result r = runFrom("/dev/zero", {"add", file_, "--code", "00001", "--initials", "AB", "--name", "N",
                                           "--rights", "5", "--password-stdin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the password line is longer than 256 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(run({"list", file_}).out, "");
}

// The tool on a terminal, as a person types at it: the password is asked twice and never echoed.
TEST_F(ToolsUserDbTest, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    const struct {
        const char* name;
        std::string first;
        std::string second;
        std::string expect; // in the terminal's text, after the prompts
        bool added;
    } cases[] = {
        {"same twice", "s3cr\u00e9t", "s3cr\u00e9t", "", true},
        {"different", "s3cr\u00e9t", "s3cret", "the two passwords differ", false},
        {"empty", "", "", "the password is empty", false},
        {"a space at the end", "s3cret ", "s3cret ", "starts or ends with a space", false},
    };
    int code = 0;
    for (const auto& c : cases) {
        [&] {
            const std::string recordCode = "0000" + std::to_string(++code);
            int master = -1, slave = -1;
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
            std::vector<std::string> all = {
                tool,     "add",  file_,      "--code", recordCode,        "--initials", "T" + recordCode,
                "--name", "Name", "--rights", "5",      "--password-stdin"};
            std::vector<char*> argv;
            for (std::string& arg : all) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            for (int fd = 0; fd < 3; ++fd) {
                posix_spawn_file_actions_adddup2(&actions, slave, fd);
            }
            posix_spawn_file_actions_addclose(&actions, master);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(slave);

            // Everything the terminal shows, read until `text` appears or the tool ends.
            std::string screen;
            const auto readUntil = [&](const std::string& text) {
                while (screen.find(text) == std::string::npos) {
                    pollfd ready{master, POLLIN, 0};
                    if (::poll(&ready, 1, 10000) <= 0) {
                        return false;
                    }
                    char buffer[256];
                    const ssize_t got = ::read(master, buffer, sizeof buffer);
                    if (got <= 0) {
                        return false;
                    }
                    screen.append(buffer, static_cast<std::size_t>(got));
                }
                return true;
            };
            EXPECT_TRUE(readUntil("Password: ")) << c.name << ": " << screen;
            // Typed as a person does, the Enter key included.
            const std::string firstKeys = c.first + "\r";
            EXPECT_EQ(::write(master, firstKeys.data(), firstKeys.size()), static_cast<ssize_t>(firstKeys.size()));
            if (c.expect.empty() || c.expect == "the two passwords differ") {
                EXPECT_TRUE(readUntil("Password again: ")) << c.name << ": " << screen;
                const std::string secondKeys = c.second + "\r";
                EXPECT_EQ(::write(master, secondKeys.data(), secondKeys.size()),
                          static_cast<ssize_t>(secondKeys.size()));
            }
            readUntil("\x01"); // the rest, up to the tool's end
            int status = 0;
            ::waitpid(pid, &status, 0);
            ::close(master);

            EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.added) << c.name << ": " << screen;
            EXPECT_NE(screen.find(c.expect), std::string::npos) << c.name << ": " << screen;
            if (!c.first.empty()) {
                EXPECT_EQ(screen.find(c.first), std::string::npos) << c.name << ": the password was echoed";
            }
            const bool listed = run({"list", file_}).out.find("T" + recordCode) != std::string::npos;
            EXPECT_EQ(listed, c.added) << c.name;
            if (c.added) {
                EXPECT_EQ(stored("USERS" + recordCode).MotDePasse, c.first + std::string(14, ' '));
            }
        }();
    }
}

TEST_F(ToolsUserDbTest, ListGoesOnPastARecordTooLongToRead) {
    ASSERT_EQ(run({"create", file_}).code, 0);
    ASSERT_EQ(add("00001", "AB", "Anne", "5", "pw").code, 0);
    ASSERT_EQ(add("00003", "CD", "Claude", "5", "pw").code, 0);
    // A record with a tail longer than any read buffer, as another program may write.
    ASSERT_NO_FATAL_FAILURE(insertRaw("USERS00002" + std::string(70000, 'x')));

    const Result listed = run({"list", file_});
    EXPECT_EQ(listed.code, 1);
    EXPECT_EQ(listed.out, "USERS\t00001\tAB\tAnne\t5\nUSERS\t00003\tCD\tClaude\t5\n");
    EXPECT_EQ(listed.err, "tools-user-db: " + file_ + ": 1 record is longer than 65535 bytes and not listed\n");
}

} // namespace
