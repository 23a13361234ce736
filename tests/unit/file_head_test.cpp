// The head of a record file: one per file in the process, a commit by any process seen through it
// at once, a file emptied or restored under it read without a fault, and no lock of one open
// dropped by another open of the same file.

#include "platform/btrieve/file_head.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "tests/support/engine_calls.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "users/lib_btrieve.h"

namespace {

using namespace btrieve;
using test_support::Block;

// The head's stamp, or nothing when the header is not watched.
std::optional<HeaderStamp> stampOf(const FileHead& head) {
    HeaderStamp stamp{};
    return head.stamp(stamp) ? std::optional(stamp) : std::nullopt;
}

std::string record(const std::string& code) {
    std::string bytes = "USERS" + code;
    bytes.resize(Lib_BTRieve::kRecordSize, ' ');
    return bytes;
}

// Whether another process (the sqlite3 shell, which shares none of this process's SQLite state)
// gets the file's write lock at once.
bool anotherProcessGetsTheWriteLock(const std::string& file) {
    const pid_t pid = test_support::StartProgram(
        {"/usr/bin/sqlite3", "-bail", "-cmd", ".timeout 0", file, "BEGIN IMMEDIATE; ROLLBACK;"});
    return test_support::WaitExitCode(pid) == 0;
}

class FileHeadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(test_support::MakeRecordFile(file_, Lib_BTRieve::kRecordSize), ""); }
    void TearDown() override { FileHead::SetWatchingForTesting(true); }

    test_support::TempFolder temp_{"file_head_test"};
    const std::string file_ = (temp_.path() / "FVEL000.bt6").string();
};

TEST_F(FileHeadTest, OneHeadPerFile_whoseStampChangesAtEveryCommitOfAnyProcess) {
    const auto head = FileHead::Open(file_);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(FileHead::Open(file_), head);
    const auto before = stampOf(*head);
    ASSERT_TRUE(before) << "the temporary folder is not on a local file system";

    // A read changes nothing; a commit by another process does, seen at once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(stampOf(*head), before);
    const pid_t pid = test_support::StartProgram(
        {"/usr/bin/sqlite3", file_, "INSERT INTO records VALUES (CAST('USERS00001' AS BLOB), zeroblob(1000));"});
    ASSERT_EQ(test_support::WaitExitCode(pid), 0);
    const auto committed = stampOf(*head);
    ASSERT_TRUE(committed);
    EXPECT_NE(committed, before);

    // A file in WAL mode, whose commits leave the header alone, is not watched.
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(stampOf(*head));
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(stampOf(*head));

    // Emptied in place, then restored (as "cp BACKUP FILE" does): not watched while the header is
    // missing, and a read of it never faults; watched again once it is back.
    const std::string copy = (temp_.path() / "copy.bt6").string();
    std::filesystem::copy_file(file_, copy);
    const auto copied = stampOf(*head);
    std::filesystem::resize_file(file_, 0);
    EXPECT_FALSE(stampOf(*head));
    std::filesystem::resize_file(file_, 20);
    EXPECT_FALSE(stampOf(*head));
    std::filesystem::copy_file(copy, file_, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(stampOf(*head), copied);
}

TEST_F(FileHeadTest, NotWatchedWhereTheFileSystemGivesNoSuchPromise) {
    FileHead::SetWatchingForTesting(false);
    const auto head = FileHead::Open(file_);
    ASSERT_NE(head, nullptr);
    EXPECT_FALSE(stampOf(*head));
    EXPECT_EQ(FileHead::Open(temp_.path() / "missing.bt6"), nullptr);
}

TEST_F(FileHeadTest, AnotherOpenOfTheFileKeepsTheLockOfATransaction) {
    Block writer;
    ASSERT_EQ(test_support::OpenRecordFile(writer, file_), STATUS_SUCCESS);
    test_support::KeyBuffer key{};
    uint32_t length = 0;
    ASSERT_EQ(Call(B_BEGIN_TRANSACTION, writer.data(), nullptr, &length, key.data(), 255, 0), STATUS_SUCCESS);
    ASSERT_EQ(test_support::InsertRecord(writer, record("00001")), STATUS_SUCCESS);
    ASSERT_FALSE(anotherProcessGetsTheWriteLock(file_));

    // Another open and close of the same file here, as a second program module would make.
    Block reader;
    ASSERT_EQ(test_support::OpenRecordFile(reader, file_), STATUS_SUCCESS);
    ASSERT_EQ(test_support::CloseRecordFile(reader), STATUS_SUCCESS);
    EXPECT_FALSE(anotherProcessGetsTheWriteLock(file_)) << "the transaction's lock was dropped";

    ASSERT_EQ(Call(B_END_TRANSACTION, writer.data(), nullptr, &length, key.data(), 255, 0), STATUS_SUCCESS);
    EXPECT_TRUE(anotherProcessGetsTheWriteLock(file_));
    ASSERT_EQ(test_support::CloseRecordFile(writer), STATUS_SUCCESS);
}

} // namespace
