// The read-only URI of a database file: any path, however written, names that file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/sqlite_files.h"
#include "temp_folder.h"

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
            const std::string uri = platform::sqlite_files::immutableUri(c.opened);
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

} // namespace
