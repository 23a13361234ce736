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
#include "temp_folder.h"
#include "users/lib_btrieve.h"
#include "users/user_list.h"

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
        std::string error;
        ASSERT_TRUE(btrieve::CreateEngineFile(file_, kRecordSize, error)) << error;
        app::ResetProgramState();
        SetEngineForTesting(nullptr);
    }
    void TearDown() override { SetEngineForTesting(nullptr); }

    // Adds a record straight through the engine; `extra` bytes of tail make it longer than 1000.
    void add(const std::string& table, const std::string& code, const std::string& initials,
             const std::string& password, const std::string& name, const std::string& rights, uint32_t extra = 0) {
        USERS record;
        StoreField(record.Table, table, kTableWidth);
        StoreField(record.Code, code, kCodeWidth);
        StoreField(record.Nom, name, kNomWidth);
        StoreField(record.MotDePasse, password, kMotDePasseWidth);
        StoreField(record.Initiales, initials, kInitialesWidth);
        StoreField(record.Droits, rights, kDroitsWidth);
        std::string bytes = record.toBytes() + std::string(extra, '+');
        // A code that is not UTF-8 text is given as its five raw Windows-1252 bytes.
        if (platform::ansi::toUtf8(platform::ansi::fromUtf8(code)) != code) {
            ASSERT_EQ(code.size(), 5u);
            bytes.replace(5, 5, code);
        }
        std::array<char, btrieve::POSITION_BLOCK_SIZE> block{};
        std::array<char, 255> key{};
        file_.copy(key.data(), file_.size());
        uint32_t length = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(btrieve::Call(btrieve::B_OPEN, block.data(), nullptr, &length, key.data(), 255, 0), 0);
        EXPECT_EQ(btrieve::Call(btrieve::B_INSERT, block.data(), bytes.data(), &length, key.data(), 255, 0), 0);
        EXPECT_EQ(btrieve::Call(btrieve::B_CLOSE, block.data(), nullptr, &length, key.data(), 255, -2), 0);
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
                std::string error;
                ASSERT_TRUE(btrieve::CreateEngineFile(file_, kRecordSize, error)) << error;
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

TEST_F(UserListTest, AUserRecordThatCannotBeReadEndsTheLoadAndSeedsNothing) {
    // Damaged (a text record, as no engine writes), too long for the buffer: each answers its
    // status ahead of the real users, which must not be hidden behind a seeded administrator.
    const struct {
        const char* name;
        std::function<void(const std::string&)> spoil;
        int16_t status;
    } cases[] = {
        {"damaged record",
         [](const std::string& file) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "INSERT INTO records VALUES (CAST('USERS00001' AS BLOB), 'damaged')", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         btrieve::STATUS_IO_ERROR},
        {"record longer than the buffer", nullptr, btrieve::STATUS_DATA_BUFFER_TOO_SHORT},
    };
    for (const auto& c : cases) {
        [&] {
            SCOPED_TRACE(c.name);
            fs::remove(file_);
            std::string error;
            ASSERT_TRUE(btrieve::CreateEngineFile(file_, kRecordSize, error)) << error;
            if (c.spoil) {
                c.spoil(file_);
            } else {
                add("USERS", "00001", "LO", "pw", "Too long", "1", 200);
            }
            add("USERS", "00002", "AB", "pw2", "Second", "2");
            add("USERS", "00003", "CD", "pw3", "Third", "3");
            EXPECT_TRUE(load(c.status).empty());
            EXPECT_EQ(keysInFile().size(), 3u) << "nothing seeded";

            // The same record after the users: those before it are read, and the load still fails.
            fs::remove(file_);
            ASSERT_TRUE(btrieve::CreateEngineFile(file_, kRecordSize, error)) << error;
            add("USERS", "00000", "AB", "pw0", "First", "0");
            if (c.spoil) {
                c.spoil(file_);
            } else {
                add("USERS", "00001", "LO", "pw", "Too long", "1", 200);
            }
            EXPECT_EQ(load(c.status).size(), 1u);
        }();
    }
}

// Stand-in engines: each answers the open with 0 and counts the calls that follow.
struct Script {
    int reads = 0;
    int inserts = 0;
    int16_t firstRead = 0;
    int16_t otherReads = 0;
} script;

int16_t scriptedEngine(uint16_t operation, void*, void*, uint32_t*, void*, uint8_t, int8_t) {
    switch (operation) {
    case btrieve::B_OPEN:
    case btrieve::B_CLOSE:
        return 0;
    case btrieve::B_INSERT:
        ++script.inserts;
        return 0;
    default:
        return ++script.reads == 1 ? script.firstRead : script.otherReads;
    }
}

TEST(UserListLoop, AnyReadButEndOfFileEndsTheLoadWithItsStatus) {
    const struct {
        const char* name;
        int16_t firstRead;
        int16_t otherReads;
        int reads;      // reads made before the loop ends
        int16_t status; // what the load answers
        int inserts;    // the administrator is seeded only after a clean end
        int rows;       // rows listed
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
    };
    for (const auto& c : cases) {
        [&] {
            script = Script{0, 0, c.firstRead, c.otherReads};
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
