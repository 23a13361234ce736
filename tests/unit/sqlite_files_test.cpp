// The SQLite layer: the read-only URI of a database file (any path, however written, names that
// file), and a busy timeout set through the environment.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "platform/sqlite/database.h"
#include "platform/sqlite/read_only.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(SqliteFilesTest, ImmutableUri_readsTheFileWhateverItsPathHolds) {
    const test_support::TempFolder folder("sqlite_files_test");
    const std::string base = folder.path().string();
    struct Case {
        std::string made;   // the path the database is made at
        std::string opened; // the same file, written as a caller may write it
    };
    const Case cases[] = {
        {base + "/plain.db", base + "/plain.db"},
        {base + "/share.db", "/" + base + "/share.db"}, // a Windows share "\\server\..." turned into "//..."
        {base + "/per%25cent?#.db", base + "/per%25cent?#.db"},
        {base + "/with space.db", base + "//with space.db"},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(c.opened);
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(c.made.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (42)", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
            db = nullptr;
            const std::string uri = platform::sqlite::immutableUri(c.opened);
            ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK)
                << uri << ": " << sqlite3_errmsg(db);
            sqlite3_stmt* read = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &read, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            EXPECT_EQ(sqlite3_step(read), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(read, 0), 42);
            sqlite3_finalize(read);
            sqlite3_close(db);
        }();
    }
}

TEST(SqliteFilesTest, BusyTimeoutFromEnvironment_takesOnlyAWholeNumberFromZeroUp) {
    constexpr const char* kName = "TOOLS_USER_TEST_BUSY_TIMEOUT_MS";
    struct Case {
        const char* value; // nullptr: not set
        int expected;
    };
    const Case cases[] = {
        {nullptr, 5000}, {"", 5000},    {"250", 250},          {"0", 0}, {"-1", 5000}, {"12x", 5000},
        {" 7", 5000},    {"abc", 5000}, {"99999999999", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not set)");
        if (c.value) {
            ::setenv(kName, c.value, 1);
        } else {
            ::unsetenv(kName);
        }
        EXPECT_EQ(platform::sqlite::busyTimeoutFromEnvironment(kName, 5000), c.expected);
    }
    ::unsetenv(kName);
}

} // namespace
