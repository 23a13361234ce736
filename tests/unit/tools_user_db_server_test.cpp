// tools-user-db's server commands, run in-process through the command table against a throw-away
// PostgreSQL cluster: a record file made on the server or moved there, used through its link by add
// and list; the refusals, none of which may echo a password; a check through a link; and a
// write-ahead-log file converted to the rollback journal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pg_cluster.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using ProgramResult = test_support::ToolResult;

const std::string kLinkFirstLine = "velmora-record-link 1";

// One cluster for the whole program: starting one takes seconds. Each test uses a database of its own.
PgCluster& cluster() {
    static PgCluster instance;
    return instance;
}

class ToolsUserDbServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The account the server's cluster knows, for libpq in this process.
        setenv("PGUSER", "postgres", 1);
        Lib_BTRieve::SetEngineForTesting(nullptr);
        dbname_ = "t_" + std::to_string(++databases_);
        cluster().psql("CREATE DATABASE " + dbname_ + ";");
        conninfo_ = "host=" + cluster().fact("PGHOST") + " port=" + cluster().fact("PGPORT") + " dbname=" + dbname_;
    }

    ProgramResult run(const std::vector<std::string>& args, const std::string& input = "") {
        const fs::path in = dir_ / "stdin";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
        const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        const ProgramResult result = test_support::RunDbFrom(fd, args);
        ::close(fd);
        return result;
    }

    ProgramResult add(const std::string& file, const std::string& code, const std::string& initials,
                      const std::string& password, const std::string& table = "USERS") {
        return run({"add", file, "--code", code, "--initials", initials, "--name", "Nom " + initials, "--rights",
                    "R" + code, "--table", table, "--password-stdin"},
                   password + "\n");
    }

    // The record file's listing, or its error.
    std::string list(const std::string& file) {
        const ProgramResult listed = run({"list", file});
        return listed.code == 0 ? listed.out : "error: " + listed.err;
    }

    // A local record file holding a few records of two tables.
    std::string localFile(const std::string& name) {
        const std::string file = (dir_ / name).string();
        EXPECT_EQ(run({"create", file}).code, 0);
        for (const char* code : {"00003", "00001", "00002"}) {
            EXPECT_EQ(add(file, code, std::string("I") + code, "pw").code, 0);
        }
        EXPECT_EQ(add(file, "00001", "AC", "pw", "ACCTS").code, 0);
        return file;
    }

    test_support::TempFolder temp_{"tools_user_db_server_test"};
    const fs::path dir_ = temp_.path();
    std::string dbname_;
    std::string conninfo_;
    static inline int databases_ = 0;
};

TEST_F(ToolsUserDbServerTest, CreateOnServerThenAddAndListThroughTheLink) {
    const std::string link = (dir_ / "FVEL000.bt6").string();
    const ProgramResult created = run({"create", "--server", conninfo_, link});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(test_support::ReadFile(link).substr(0, kLinkFirstLine.size() + 1), kLinkFirstLine + "\n");

    EXPECT_EQ(add(link, "00002", "JD", "s3cret").code, 0);
    EXPECT_EQ(add(link, "00001", "MD", "other").code, 0);
    const ProgramResult again = add(link, "00002", "XX", "x");
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(list(link), "USERS\t00001\tMD\tNom MD\tR00001\nUSERS\t00002\tJD\tNom JD\tR00002\n");

    // A second link to the same server and name, as another station's data folder holds it.
    fs::create_directory(dir_ / "station2");
    fs::copy_file(link, dir_ / "station2" / "FVEL000.bt6");
    EXPECT_EQ(list((dir_ / "station2" / "FVEL000.bt6").string()), list(link));

    // The server holds the file already: a second create is refused, and leaves no link behind.
    const std::string second = (dir_ / "station3" / "FVEL000.bt6").string();
    fs::create_directory(dir_ / "station3");
    const ProgramResult twice = run({"create", "--server", conninfo_, second});
    EXPECT_EQ(twice.code, 1);
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(ToolsUserDbServerTest, ToServerMovesEveryRecordAndKeepsTheOldFile) {
    const std::string file = localFile("FVEL000.bt6");
    const std::string before = list(file);

    const ProgramResult moved = run({"to-server", file, "--server", conninfo_});
    ASSERT_EQ(moved.code, 0) << moved.err;
    // The count at the end; no progress line off a terminal.
    EXPECT_EQ(moved.out.rfind(file + ": 4 records are on the server; ", 0), 0u) << moved.out;
    EXPECT_EQ(moved.err, "");
    EXPECT_EQ(test_support::ReadFile(file).substr(0, kLinkFirstLine.size() + 1), kLinkFirstLine + "\n");
    EXPECT_EQ(list(file), before);
    EXPECT_EQ(list(file + ".before-server"), before);
    EXPECT_NE(moved.out.find("kept as " + file + ".before-server"), std::string::npos) << moved.out;
    // The old file itself, marked replaced, so that a program that still had it open writes no more.
    EXPECT_EQ(add(file + ".before-server", "00005", "I00005", "pw").code, 1);
    EXPECT_EQ(list(file + ".before-server"), before);
    EXPECT_EQ(add(file, "00004", "I00004", "pw").code, 0);
    EXPECT_NE(list(file).find("USERS\t00004\tI00004"), std::string::npos);

    // Moved once: the link is no local file to move again, and the link stays as it is.
    const std::string link = test_support::ReadFile(file);
    const ProgramResult again = run({"to-server", file, "--server", conninfo_});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(test_support::ReadFile(file), link);
}

TEST_F(ToolsUserDbServerTest, ToServerThatFailsLeavesTheFileAndTheServerAsTheyWere) {
    // The server already holds a record file of that name, made from another folder.
    fs::create_directory(dir_ / "first");
    ASSERT_EQ(run({"create", "--server", conninfo_, (dir_ / "first" / "FVEL000.bt6").string()}).code, 0);
    ASSERT_EQ(add((dir_ / "first" / "FVEL000.bt6").string(), "00009", "Z9", "pw").code, 0);
    const std::string file = localFile("FVEL000.bt6");
    const std::string before = list(file);
    const std::string bytes = test_support::ReadFile(file);

    struct Case {
        const char* what;
        std::string conninfo;
    };
    const Case cases[] = {
        {"the server holds that name already", conninfo_},
        {"no server listens there", "host=" + dir_.string() + " port=1 dbname=x"},
        {"no such database",
         "host=" + cluster().fact("PGHOST") + " port=" + cluster().fact("PGPORT") + " dbname=missing"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = run({"to-server", file, "--server", c.conninfo});
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.err.rfind("tools-user-db: ", 0), 0u) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.what << ": one line: " << result.err;
        EXPECT_EQ(test_support::ReadFile(file), bytes) << c.what;
        EXPECT_FALSE(fs::exists(file + ".before-server")) << c.what;
    }
    EXPECT_EQ(list(file), before);
    EXPECT_EQ(list((dir_ / "first" / "FVEL000.bt6").string()), "USERS\t00009\tZ9\tNom Z9\tR00009\n");
}

// Every refusal is one line, exit status 1, leaves nothing made or changed, and never shows the
// password that a connection string carried.
TEST_F(ToolsUserDbServerTest, RefusalsNeverEchoAPassword) {
    const std::string local = localFile("local.bt6");
    const std::string localBytes = test_support::ReadFile(local);
    const std::string missing = (dir_ / "new.bt6").string();
    const std::string secret = "Sekr3tPw";
    const std::string host = "host=" + cluster().fact("PGHOST") + " port=" + cluster().fact("PGPORT");

    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"create, keyword password", {"create", "--server", host + " dbname=x password=" + secret, missing}},
        {"create, quoted password", {"create", "--server", host + " password='" + secret + " x' dbname=x", missing}},
        {"create, URI password", {"create", "--server", "postgresql://postgres:" + secret + "@localhost/x", missing}},
        {"to-server, keyword password", {"to-server", local, "--server", host + " dbname=x password=" + secret}},
        {"to-server, URI password", {"to-server", local, "--server", "postgres://u:" + secret + "@h:5432/db"}},
        {"create, unparsable", {"create", "--server", "host=" + secret + " 'dbname", missing}},
        {"create, existing file", {"create", "--server", conninfo_, local}},
        {"create, no FILE", {"create", "--server", conninfo_}},
        {"create, --server without value", {"create", missing, "--server"}},
        {"to-server, no --server", {"to-server", local}},
        {"to-server, missing file", {"to-server", missing, "--server", conninfo_}},
        {"to-server, stray word", {"to-server", local, "--server", conninfo_, "--password=" + secret}},
        {"convert, no file", {"convert"}},
        {"convert, missing file", {"convert", missing}},
    };
    for (const Case& c : cases) {
        const ProgramResult result = run(c.args);
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err.rfind("tools-user-db: ", 0), 0u) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.what << ": one line: " << result.err;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << c.what << ": " << result.err;
        EXPECT_FALSE(fs::exists(missing)) << c.what;
        EXPECT_EQ(test_support::ReadFile(local), localBytes) << c.what;
        EXPECT_FALSE(fs::exists(local + ".before-server")) << c.what;
    }
    // The refusal of a password says why.
    const ProgramResult withPassword = run(cases[0].args);
    EXPECT_NE(withPassword.err.find("password"), std::string::npos) << withPassword.err;
}

// The check follows a link to its server and reads the user records there, read-only; a link to
// a server or database that is not there fails at the open, in the engine's words.
TEST_F(ToolsUserDbServerTest, CheckFollowsTheLinkToTheServer) {
    const std::string link = (dir_ / "FVEL000.bt6").string();
    ASSERT_EQ(run({"create", "--server", conninfo_, link}).code, 0);
    ASSERT_EQ(add(link, "00001", "LB", "pw").code, 0);
    ASSERT_EQ(add(link, "00002", "MD", "pw").code, 0);
    const ProgramResult good = run({"check", link});
    EXPECT_EQ(good.code, 0) << good.out;
    const std::string server = "host=" + cluster().fact("PGHOST") + " port=" + cluster().fact("PGPORT");
    EXPECT_NE(good.out.find("ok    user file: " + link + ": a server link ("), std::string::npos) << good.out;
    EXPECT_NE(good.out.find(") to " + server + " dbname=" + dbname_ + "\n"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("ok    users: 2 user records, read to their end; the first logs in as LB\n"),
              std::string::npos)
        << good.out;

    const struct {
        const char* what;
        std::string conninfo;
    } broken[] = {
        {"no such database", server + " dbname=missing"},
        {"no server listens there", "host=" + dir_.string() + " port=1 dbname=x"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.what);
        fs::create_directories(dir_ / c.what);
        const std::string other = (dir_ / c.what / "FVEL000.bt6").string();
        std::ofstream(other) << kLinkFirstLine << "\n" << c.conninfo << "\n";
        const ProgramResult checked = run({"check", other});
        EXPECT_EQ(checked.code, 1);
        EXPECT_NE(checked.out.find("\nFAIL  open: status "), std::string::npos) << checked.out;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list", other}, std::vector<std::string>{"check", other}}) {
            const ProgramResult r = run(args);
            const std::string said = r.out + r.err;
            EXPECT_EQ(said.find("the record engine cannot start"), std::string::npos) << said;
            EXPECT_EQ(said.find("not a record file"), std::string::npos) << said;
        }
        EXPECT_EQ(run({"list", other}).err.rfind("tools-user-db: " + other + ": ", 0), 0u);
    }
}

// A record file as older versions made it: the engine's layout, with a write-ahead log.
void makeWalFile(const std::string& file, int records) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = "PRAGMA application_id = 1447841090; PRAGMA journal_mode = WAL;"
                      "CREATE TABLE engine_meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
                      "INSERT INTO engine_meta VALUES ('format', 1), ('record_length', 1000), ('key0_offset', 0),"
                      " ('key0_length', 10);"
                      "CREATE TABLE records (key0 BLOB PRIMARY KEY NOT NULL, record BLOB NOT NULL) WITHOUT ROWID;"
                      "BEGIN;";
    for (int i = 0; i < records; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "%05d", i);
        const std::string record = "USERS" + std::string(code) + std::string(990, 'x');
        sql += "INSERT INTO records VALUES (CAST('USERS" + std::string(code) + "' AS BLOB), CAST('" + record +
               "' AS BLOB));";
    }
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

std::string journalMode(const std::string& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    std::string mode = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return mode;
}

TEST_F(ToolsUserDbServerTest, ConvertKeepsEveryRecordAndWaitsForTheFileToBeFree) {
    const std::string file = (dir_ / "FVEL000.bt6").string();
    makeWalFile(file, 300);
    const std::string before = list(file);
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 300) << before;

    // Held by another connection, inside a read: refused, and the file stays as it was.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN; SELECT count(*) FROM records;", nullptr, nullptr, nullptr), SQLITE_OK);
    const ProgramResult held = run({"convert", file});
    EXPECT_EQ(held.code, 1);
    EXPECT_EQ(held.err.rfind("tools-user-db: ", 0), 0u) << held.err;
    sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(journalMode(file), "wal");

    const ProgramResult converted = run({"convert", file});
    EXPECT_EQ(converted.code, 0) << converted.err;
    EXPECT_EQ(journalMode(file), "delete");
    EXPECT_FALSE(fs::exists(file + "-wal"));
    EXPECT_EQ(list(file), before);
    // Once more: nothing to do, and nothing changes.
    EXPECT_EQ(run({"convert", file}).code, 0);
    EXPECT_EQ(list(file), before);
}

} // namespace
