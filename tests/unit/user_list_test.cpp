// Loading the user list from the user file and seeding the default administrator, through the
// real engine library (found beside the test program) and through stand-in engines.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/program_state.h"
#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/paths.h"
#include "tests/support/engine_calls.h"
#include "tests/support/temp_folder.h"
#include "users/lib_btrieve.h"
#include "users/user_list.h"
#include "users/user_table.h"

namespace {

namespace fs = std::filesystem;
using namespace Lib_BTRieve;

using Row = std::vector<std::string>; // login code, password, name, rights, record code

std::vector<Row> rowsOf(const users::ListeUser& list) {
    std::vector<Row> rows;
    for (int row = 0; row < list.ListCount(0); ++row) {
        Row r;
        for (int column = 0; column < users::ListeUser::kColumns; ++column) {
            EXPECT_EQ(list.ListCount(column), list.ListCount(0));
            r.push_back(list.List(column, row));
        }
        rows.push_back(r);
    }
    return rows;
}

// Runs `work` and fails the whole run, rather than hang, when it does not end in time.
void bounded(const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the load did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

const std::string kAdminRights(68, '5');

class UserListTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = (dir_ / "FVEL000.bt6").string();
        ASSERT_EQ(test_support::MakeRecordFile(file_, kRecordSize), "");
        app::ResetProgramState();
        SetEngineForTesting(nullptr);
    }
    void TearDown() override { SetEngineForTesting(nullptr); }

    // Adds a record straight through the engine; `extra` bytes of tail make it longer than 1000.
    void add(const std::string& table, const std::string& code, const std::string& initials,
             const std::string& password, const std::string& name, const std::string& rights, uint32_t extra = 0) {
        std::string bytes =
            users::MakeUser(code, initials, name, rights, password, table).toBytes() + std::string(extra, '+');
        // A code that is not UTF-8 text is given as its five raw Windows-1252 bytes.
        if (platform::ansi::toUtf8(platform::ansi::fromUtf8(code)) != code) {
            ASSERT_EQ(code.size(), 5u);
            bytes.replace(5, 5, code);
        }
        test_support::Block block{};
        ASSERT_EQ(test_support::OpenRecordFile(block, file_), 0);
        EXPECT_EQ(test_support::InsertRecord(block, bytes), 0);
        EXPECT_EQ(test_support::CloseRecordFile(block), 0);
    }

    std::vector<std::string> keysInFile() {
        std::vector<std::string> keys;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key0 FROM records ORDER BY key0", -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) {
            keys.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return keys;
    }

    // Open, load and close as start-up does; answers the rows listed. The load answers `status`.
    std::vector<Row> load(int16_t status = 0) {
        users::UserFile file;
        file.path = platform::paths::fromNative(file_);
        users::ListeUser list;
        EXPECT_EQ(users::OpenUserFile(file), 0);
        EXPECT_EQ(file.dataLength, 1000u);
        bounded([&] { EXPECT_EQ(users::LoadUserList(file, list), status); });
        EXPECT_EQ(users::CloseUserFile(file), 0);
        return rowsOf(list);
    }

    test_support::TempFolder temp_{"user_list_test"};
    const fs::path dir_ = temp_.path();
    std::string file_;
};

TEST_F(UserListTest, ListsTheUserRecordsInKeyOrderAndNothingElse) {
    add("ACCTS", "00001", "AC", "acct", "Not a user", "1");
    add("USERS", "00003", "  CD ", "pw3", "  Claire Dupuis  ", "543");
    add("USERS", "00001", "AB", "pw1", "Andr\u00e9 B\u00e9ranger", "5 5");
    add("USERS", "00002", "", "pw2", "No login code", "");
    add("USERS", "zz9", "LZ", "pwz", "Lower-case code", "1");
    add("ZONES", "00001", "ZO", "zone", "Not a user either", "9");

    EXPECT_EQ(load(), (std::vector<Row>{
                          {"AB", "pw1", "Andr\u00e9 B\u00e9ranger", "5 5", "00001"},
                          {"", "pw2", "No login code", "", "00002"},
                          {"CD", "pw3", "Claire Dupuis", "543", "00003"},
                          {"LZ", "pwz", "Lower-case code", "1", "zz9"},
                      }));
    // Users were read, so nothing was added.
    EXPECT_EQ(keysInFile().size(), 6u);
}

TEST_F(UserListTest, TheEndKeyStopsAtTheFirstCodeAboveYWithDiaeresisInCapitals) {
    // In capitals a code of 0xFF bytes is U+0178, the end key itself: above every Latin-1 letter.
    add("USERS", "\u00e9t\u00e9", "ET", "pw", "Accented code", "1");
    add("USERS", "00001", "AB", "pw", "First", "1");
    add("USERS", std::string(5, '\xFF'), "YY", "pw", "Top code", "1");
    add("ZONES", "00001", "ZO", "zone", "Not a user", "9");
    std::vector<std::string> logins;
    for (const Row& row : load()) {
        logins.push_back(row[0]);
    }
    EXPECT_EQ(logins, (std::vector<std::string>{"AB", "ET", "YY"}));

    // The euro sign (byte 0x80, U+20AC) ranks above U+0178: the reading ends at the first code
    // that holds one, before the records after it in key order.
    add("USERS",
        std::string("\x80"
                    "0001",
                    5),
        "EU", "pw", "Euro code", "1");
    logins.clear();
    for (const Row& row : load()) {
        logins.push_back(row[0]);
    }
    EXPECT_EQ(logins, (std::vector<std::string>{"AB"}));
}

TEST_F(UserListTest, AFileWithoutUsersGetsTheDefaultAdministrator) {
    for (const bool otherKinds : {false, true}) {
        [&] {
            SCOPED_TRACE(otherKinds ? "other kinds of records only" : "empty file");
            if (otherKinds) {
                fs::remove(file_);
                ASSERT_EQ(test_support::MakeRecordFile(file_, kRecordSize), "");
                add("ACCTS", "00001", "AC", "acct", "Account", "1");
                add("ZONES", "00001", "ZO", "zone", "Zone", "9");
            }
            EXPECT_EQ(load(), (std::vector<Row>{{"LB", "JX", "Lucien BARTHOLDE", kAdminRights, "00001"}}));
            EXPECT_EQ(BtrCle, "USERS00001");
            EXPECT_EQ(UserRecord.Droits, kAdminRights + std::string(92, ' '));
            EXPECT_EQ(UserRecord.Nom, "Lucien BARTHOLDE" + std::string(14, ' '));
            EXPECT_EQ(UserRecord.Reserve, std::string(kReserveWidth, ' '));

            // In the file, and read at the next start instead of being added again.
            EXPECT_EQ(load(), (std::vector<Row>{{"LB", "JX", "Lucien BARTHOLDE", kAdminRights, "00001"}}));
            EXPECT_EQ(keysInFile().size(), otherKinds ? 3u : 1u);
        }();
    }
}

// A row written into the file straight with SQLite, as no engine writes it: `record` is the SQL of
// the record column (a text, bytes too short, bytes that name another key).
void insertRow(const std::string& file, const std::string& key, const std::string& record) {
    ASSERT_EQ(test_support::ExecSql(file, "INSERT INTO records VALUES (CAST('" + key + "' AS BLOB), " + record + ")"),
              "");
}

TEST_F(UserListTest, ARecordThatCannotBeReadEndsStartUpOnlyInsideTheUserRecords) {
    // Beside users MD (00001) and CD (00003), or alone: one record that cannot be read, damaged or
    // too long for the 1000-byte buffer. Inside the user records it ends the load with its status
    // (start-up shows it and never opens the window on part of the users); before or after them it
    // is never listed and stops nothing.
    const struct {
        const char* name;
        bool users;
        std::function<void()> unreadable;
        int16_t status;
        std::vector<std::string> logins;
        bool seeded;
    } cases[] = {
        {"damaged record of another kind before the users",
         true,
         [this] { insertRow(file_, "ACCTS00001", "'damaged'"); },
         0,
         {"MD", "CD"},
         false},
        {"damaged record first among the users",
         true,
         [this] { insertRow(file_, "USERS00000", "'damaged'"); },
         btrieve::STATUS_IO_ERROR,
         {},
         false},
        {"record naming another key, between two users",
         true,
         [this] { insertRow(file_, "USERS00002", "CAST(printf('%-1000s', 'OTHER00002') AS BLOB)"); },
         btrieve::STATUS_IO_ERROR,
         {"MD"},
         false},
        {"record too long, between two users",
         true,
         [this] { add("USERS", "00002", "LO", "pw", "Too long", "1", 200); },
         btrieve::STATUS_DATA_BUFFER_TOO_SHORT,
         {"MD"},
         false},
        {"record cut short, after the users",
         true,
         [this] { insertRow(file_, "ZZZZZ00001", "CAST('ZZZZZ00001 short' AS BLOB)"); },
         0,
         {"MD", "CD"},
         false},
        {"record of another kind too long, after the users",
         true,
         [this] { add("ZONES", "00001", "ZO", "zone", "Zone", "9", 200); },
         0,
         {"MD", "CD"},
         false},
        {"no user, a damaged record after where they would be",
         false,
         [this] { insertRow(file_, "ZZZZZ00001", "'damaged'"); },
         0,
         {"LB"},
         true},
    };
    for (const auto& c : cases) {
        [&] {
            SCOPED_TRACE(c.name);
            fs::remove(file_);
            ASSERT_EQ(test_support::MakeRecordFile(file_, kRecordSize), "");
            if (c.users) {
                add("USERS", "00001", "MD", "pw1", "Marie Durand", "1");
                add("USERS", "00003", "CD", "pw3", "Claire Dupuis", "3");
            }
            ASSERT_NO_FATAL_FAILURE(c.unreadable());
            const std::size_t before = keysInFile().size();
            std::vector<std::string> logins;
            for (const Row& row : load(c.status)) {
                logins.push_back(row[0]);
            }
            EXPECT_EQ(logins, c.logins);
            EXPECT_EQ(keysInFile().size(), before + (c.seeded ? 1 : 0));
        }();
    }
}

// Stand-in engines: each answers the open with 0 and counts the calls that follow.
struct Script {
    int reads = 0;
    int inserts = 0;
    int16_t firstRead = 0;
    int16_t otherReads = 0;
    const char* failedKey = nullptr; // the key a failed read leaves in the key buffer, if any
} script;

int16_t scriptedEngine(uint16_t operation, void*, void*, uint32_t*, void* keyBuffer, uint8_t, int8_t) {
    switch (operation) {
    case btrieve::B_OPEN:
    case btrieve::B_CLOSE:
        return 0;
    case btrieve::B_INSERT:
        ++script.inserts;
        return 0;
    default: {
        const int16_t status = ++script.reads == 1 ? script.firstRead : script.otherReads;
        if (status != btrieve::STATUS_SUCCESS && status != btrieve::STATUS_END_OF_FILE && script.failedKey != nullptr) {
            std::memcpy(keyBuffer, script.failedKey, btrieve::KEY_SIZE);
        }
        return status;
    }
    }
}

TEST(UserListLoop, AnyReadButEndOfFileEndsTheLoadWithItsStatus_unlessItLeftAKeyPastTheUsers) {
    const struct {
        const char* name;
        int16_t firstRead;
        int16_t otherReads;
        int reads;      // reads made before the loop ends
        int16_t status; // what the load answers
        int inserts;    // the administrator is seeded only after a clean end
        int rows;       // rows listed
        const char* failedKey = nullptr;
    } cases[] = {
        {"empty file", btrieve::STATUS_END_OF_FILE, btrieve::STATUS_END_OF_FILE, 1, 0, 1, 1},
        {"first read fails", btrieve::STATUS_IO_ERROR, btrieve::STATUS_INVALID_POSITIONING, 1, btrieve::STATUS_IO_ERROR,
         0, 0},
        {"no position from the start", btrieve::STATUS_INVALID_POSITIONING, btrieve::STATUS_INVALID_POSITIONING, 1,
         btrieve::STATUS_INVALID_POSITIONING, 0, 0},
        {"file not open", btrieve::STATUS_FILE_NOT_OPEN, btrieve::STATUS_FILE_NOT_OPEN, 1,
         btrieve::STATUS_FILE_NOT_OPEN, 0, 0},
        {"record too long", btrieve::STATUS_DATA_BUFFER_TOO_SHORT, btrieve::STATUS_END_OF_FILE, 1,
         btrieve::STATUS_DATA_BUFFER_TOO_SHORT, 0, 0},
        {"engine unavailable", btrieve::STATUS_INACTIVE, btrieve::STATUS_INACTIVE, 1, btrieve::STATUS_INACTIVE, 0, 0},
        // A success that does not move past the key read before would go round for ever.
        {"success that stays in place", btrieve::STATUS_SUCCESS, btrieve::STATUS_SUCCESS, 2, btrieve::STATUS_IO_ERROR,
         0, 1},
        // The end key is tested on the key a failed read left, before its status.
        {"failed read past the users", btrieve::STATUS_IO_ERROR, btrieve::STATUS_INVALID_POSITIONING, 1, 0, 1, 1,
         "ZZZZZ00001"},
        {"record too long past the users", btrieve::STATUS_DATA_BUFFER_TOO_SHORT, btrieve::STATUS_END_OF_FILE, 1, 0, 1,
         1, "ZONES00001"},
        {"failed read among the users", btrieve::STATUS_IO_ERROR, btrieve::STATUS_INVALID_POSITIONING, 1,
         btrieve::STATUS_IO_ERROR, 0, 0, "USERS00005"},
        {"failed read among the users, in lower case", btrieve::STATUS_IO_ERROR, btrieve::STATUS_INVALID_POSITIONING, 1,
         btrieve::STATUS_IO_ERROR, 0, 0, "users00005"},
    };
    for (const auto& c : cases) {
        [&] {
            script = Script{0, 0, c.firstRead, c.otherReads, c.failedKey};
            SetEngineForTesting(&scriptedEngine);
            users::UserFile file;
            file.path = "C:\\Data\\FVEL000.bt6";
            users::ListeUser list;
            app::ResetProgramState();
            ASSERT_EQ(users::OpenUserFile(file), 0);
            bounded([&] { EXPECT_EQ(users::LoadUserList(file, list), c.status) << c.name; });
            EXPECT_EQ(script.reads, c.reads) << c.name;
            EXPECT_EQ(script.inserts, c.inserts) << c.name;
            EXPECT_EQ(list.ListCount(0), c.rows) << c.name;
        }();
    }
    SetEngineForTesting(nullptr);
}

TEST_F(UserListTest, OpenAndCloseAnswerTheEngineStatus) {
    users::UserFile missing;
    missing.path = platform::paths::fromNative((dir_ / "MISSING.bt6").string());
    EXPECT_EQ(users::OpenUserFile(missing), btrieve::STATUS_FILE_NOT_FOUND);
    // Start-up gives the engine a block of spaces and a data length of 1000.
    EXPECT_EQ(std::string(missing.positionBlock.data(), 128), std::string(128, ' '));
    EXPECT_EQ(missing.dataLength, 1000u);

    users::UserFile file;
    file.path = platform::paths::fromNative(file_);
    ASSERT_EQ(users::OpenUserFile(file), 0);
    EXPECT_EQ(users::CloseUserFile(file), 0);
    EXPECT_EQ(users::CloseUserFile(file), btrieve::STATUS_FILE_NOT_OPEN);

    SetEngineLibraryForTesting("/nonexistent/libwbtrv32.so");
    users::UserFile unreachable;
    unreachable.path = file.path;
    EXPECT_EQ(users::OpenUserFile(unreachable), btrieve::STATUS_INACTIVE);
    SetEngineLibraryForTesting("");
}

TEST(ListeUserColumns, AddCountAndRowsOutsideTheList) {
    users::ListeUser list;
    list.AddItem(2, "x");
    list.AddItem(2, "y");
    EXPECT_EQ(list.ListCount(2), 2);
    EXPECT_EQ(list.ListCount(0), 0);
    EXPECT_EQ(list.List(2, 1), "y");
    EXPECT_THROW(list.List(2, 2), std::out_of_range);
    EXPECT_THROW(list.List(2, -1), std::out_of_range);
    EXPECT_THROW(list.AddItem(5, "z"), std::out_of_range);
}

// A large list keeps every entry whole, empty ones and those that fall across the list's blocks of
// text included, and a copy of it reads the same and grows on its own.
TEST(ListeUserColumns, EntriesOfAnyLengthComeBackWhole) {
    users::ListeUser list;
    std::vector<std::string> added;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t length = i == 1500 ? 150000 : static_cast<std::size_t>(i % 7 == 0 ? 0 : 17 + i % 160);
        added.push_back(std::string(length, static_cast<char>('a' + i % 26)) + (length > 0 ? "\u00e9" : ""));
        list.AddItem(users::ListeUser::kRights, added.back());
    }
    const users::ListeUser copy = list;
    list.AddItem(users::ListeUser::kRights, "after the copy");
    ASSERT_EQ(copy.ListCount(users::ListeUser::kRights), 3000);
    ASSERT_EQ(list.ListCount(users::ListeUser::kRights), 3001);
    for (int row = 0; row < 3000; ++row) {
        ASSERT_EQ(list.List(users::ListeUser::kRights, row), added[static_cast<std::size_t>(row)]) << "row " << row;
        ASSERT_EQ(copy.List(users::ListeUser::kRights, row), added[static_cast<std::size_t>(row)]) << "row " << row;
    }
    EXPECT_EQ(list.List(users::ListeUser::kRights, 3000), "after the copy");
}

} // namespace
