// Record files in a folder that several accounts and hosts share: the rollback journal, the move of
// older WAL files to it, no side file left by a reader, and the group and mode of a new file.

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "tests/support/engine_calls.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace btrieve;

using test_support::Block;
using test_support::KeyBuffer;
constexpr uint32_t kLength = 100;

std::string record(int n) {
    return test_support::KeyedRecord(test_support::UserKey(n), kLength, 'r');
}

class SharedFolderTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static int16_t open(Block& block, const std::string& file, int8_t mode = MODE_NORMAL) {
        return test_support::OpenRecordFile(block, file, mode);
    }
    static int16_t close(Block& block) { return test_support::CloseRecordFile(block); }
    static int16_t insert(Block& block, std::string data) { return test_support::InsertRecord(block, std::move(data)); }
    // The number of records read in key order, or -status when the reading ends otherwise than at 9.
    static int count(Block& block) {
        std::string buffer(kLength, '\0');
        KeyBuffer key{};
        int n = 0;
        for (uint16_t operation = B_GET_FIRST;; operation = B_GET_NEXT, ++n) {
            uint32_t length = kLength;
            const int16_t status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, 0);
            if (status != STATUS_SUCCESS) {
                return status == STATUS_END_OF_FILE ? n : -status;
            }
        }
    }
    // The names in the folder.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // Bytes 18 and 19 of the header: 1 1 for the rollback journal, 2 2 for WAL.
    static std::string versions(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::array<char, 20> header{};
        in.read(header.data(), header.size());
        return std::to_string(header[18]) + std::to_string(header[19]);
    }
    // Puts a new record file in WAL mode, as files were once made, with `records` records: in
    // the log only when `leaveLog`, as a program that ended without closing it leaves them.
    void makeWalFile(const std::string& file, int records, bool leaveLog) {
        ASSERT_EQ(test_support::MakeRecordFile(file, kLength), "");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sqlite3* db = nullptr;
            bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr,
                                   nullptr) == SQLITE_OK;
            for (int i = 1; ok && i <= records; ++i) {
                ok = test_support::InsertRawRecord(db, record(i)).empty();
            }
            if (!leaveLog) {
                sqlite3_close(db);
            }
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(versions(file), "22");
        ASSERT_EQ(fs::exists(file + "-wal"), leaveLog);
    }

    test_support::TempFolder temp_{"shared_folder_test"};
    const fs::path dir_ = temp_.path();
};

TEST_F(SharedFolderTest, NewFilesUseTheRollbackJournalAndAreReadableByTheirGroupOnly) {
    // The folder belongs to another group; the file goes to group velmora when the system has it.
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(-1), test_support::kNoGroup), 0);
    const struct group* velmora = ::getgrnam(kRecordGroup);
    const gid_t expectedGroup = velmora != nullptr ? velmora->gr_gid : test_support::kNoGroup;
    for (const mode_t mask : {0000, 0022, 0077, 0777}) {
        [&] {
            const std::string file = path("users" + std::to_string(mask) + ".bt6");
            const mode_t previous = ::umask(mask);
            std::string error;
            const bool created = CreateEngineFile(file, kLength, error);
            ::umask(previous);
            ASSERT_TRUE(created) << error;
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0640u) << "umask " << mask;
            EXPECT_EQ(info.st_gid, expectedGroup) << "umask " << mask;
            EXPECT_EQ(versions(file), "11") << "umask " << mask;
        }();
    }
    // Writes go through the journal, which is gone once they are committed.
    Block block;
    ASSERT_EQ(open(block, path("users0.bt6")), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record(1)), STATUS_SUCCESS);
    EXPECT_EQ(entries().count("users0.bt6-journal"), 0u);
    EXPECT_EQ(entries().count("users0.bt6-wal"), 0u);
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(SharedFolderTest, AWalFileMovesToTheRollbackJournalAtAWriteOpenKeepingEveryRecord) {
    const std::string file = path("FVEL000.bt6");
    // Forty records that only the log holds: the file itself has none of them yet.
    makeWalFile(file, 40, true);

    // A read-only open reads them and changes nothing.
    Block reader;
    ASSERT_EQ(open(reader, file, MODE_READ_ONLY), STATUS_SUCCESS);
    EXPECT_EQ(count(reader), 40);
    ASSERT_EQ(close(reader), STATUS_SUCCESS);
    EXPECT_EQ(versions(file), "22");

    Block writer;
    ASSERT_EQ(open(writer, file), STATUS_SUCCESS);
    EXPECT_EQ(versions(file), "11");
    EXPECT_EQ(count(writer), 40);
    ASSERT_EQ(insert(writer, record(41)), STATUS_SUCCESS);
    ASSERT_EQ(close(writer), STATUS_SUCCESS);
    // No log is left beside it, and every record is in the file itself.
    EXPECT_EQ(entries(), std::set<std::string>{"FVEL000.bt6"});
    ASSERT_EQ(open(reader, file, MODE_READ_ONLY), STATUS_SUCCESS);
    EXPECT_EQ(count(reader), 41);
    EXPECT_EQ(close(reader), STATUS_SUCCESS);
}

TEST_F(SharedFolderTest, AWalFileHeldByAnotherConnectionStaysAsItIsUntilItIsFree) {
    const std::string file = path("FVEL000.bt6");
    makeWalFile(file, 3, false);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM records", nullptr, nullptr, nullptr), SQLITE_OK);

    // Opened and written as it is, without waiting for the holder.
    Block writer;
    ASSERT_EQ(open(writer, file), STATUS_SUCCESS);
    ASSERT_EQ(insert(writer, record(4)), STATUS_SUCCESS);
    ASSERT_EQ(close(writer), STATUS_SUCCESS);
    EXPECT_EQ(versions(file), "22");
    std::string error;
    EXPECT_FALSE(ConvertToRollbackJournal(file, error));
    EXPECT_NE(error.find("another program"), std::string::npos) << error;
    EXPECT_EQ(versions(file), "22");

    sqlite3_close(holder);
    EXPECT_TRUE(ConvertToRollbackJournal(file, error)) << error;
    EXPECT_EQ(versions(file), "11");
    // Converting again is a no-op; something that is not a record file is refused.
    EXPECT_TRUE(ConvertToRollbackJournal(file, error)) << error;
    std::ofstream(path("notes.txt")) << "not a database\n";
    EXPECT_FALSE(ConvertToRollbackJournal(path("notes.txt"), error));
    Block reader;
    ASSERT_EQ(open(reader, file, MODE_READ_ONLY), STATUS_SUCCESS);
    EXPECT_EQ(count(reader), 4);
    EXPECT_EQ(close(reader), STATUS_SUCCESS);
}

TEST_F(SharedFolderTest, AReaderLeavesNoSideFileSoAnyMemberCanStillWrite) {
    ASSERT_EQ(test_support::MakeRecordFile(path("journal.bt6"), kLength), "");
    makeWalFile(path("wal.bt6"), 2, false);
    for (const char* name : {"journal.bt6", "wal.bt6"}) {
        [&] {
            const std::string file = path(name);
            // Root reads, as an administrator's list does.
            Block reader;
            ASSERT_EQ(open(reader, file, MODE_READ_ONLY), STATUS_SUCCESS) << name;
            EXPECT_GE(count(reader), 0) << name;
            EXPECT_EQ(entries().count(std::string(name) + "-shm"), 0u) << name;
            EXPECT_EQ(entries().count(std::string(name) + "-wal"), 0u) << name;
            ASSERT_EQ(close(reader), STATUS_SUCCESS);
        }();
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"journal.bt6", "wal.bt6"}));

    // Then another account that may write the folder and the files inserts into both.
    fs::permissions(dir_, fs::perms::all);
    for (const char* name : {"journal.bt6", "wal.bt6"}) {
        fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
    const std::string seen = test_support::asOrdinaryUser([&](std::ostream& out) {
        for (const char* name : {"journal.bt6", "wal.bt6"}) {
            Block block;
            out << name << " " << open(block, path(name)) << " " << insert(block, record(9)) << " " << count(block)
                << " " << close(block) << "\n";
        }
    });
    EXPECT_EQ(seen, "journal.bt6 0 0 1 0\nwal.bt6 0 0 3 0\n");
}

} // namespace
