// The record engine's operations and statuses: one set of cases run against both engines, an
// SQLite file and a record file on a throw-away PostgreSQL server, then what is particular to each.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/file_head.h"
#include "platform/btrieve/server.h"
#include "tests/support/engine_calls.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace btrieve;

using test_support::Block;
using test_support::KeyBuffer;

constexpr uint32_t kLength = 1000;

// A record of `size` bytes whose key 0 is `key` (10 bytes), the rest `fill`.
std::string record(const std::string& key, char fill = 'x', uint32_t size = kLength) {
    return test_support::KeyedRecord(key, size, fill);
}

// A record file on a local file system, one on a file system that gives no shared view of its
// pages (a network share: the header is not watched), and a record file on the server.
enum class Engine { File, FileOnShare, Server };

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    switch (info.param) {
    case Engine::File:
        return "File";
    case Engine::FileOnShare:
        return "FileOnShare";
    case Engine::Server:
        break;
    }
    return "Server";
}

// The cluster of this test program, started at its first use and stopped at exit.
PgCluster& cluster() {
    static PgCluster instance;
    return instance;
}

// A database of its own for each test that asks, so that record files of the same name never meet.
std::string freshDatabase() {
    static int count = 0;
    const std::string name = "engine_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
    cluster().psql("CREATE DATABASE " + name + ";");
    return cluster().conninfo(name);
}

class EngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Copies of the blocks still name their files: whatever a test left open is closed.
        for (Block& block : opened_) {
            uint32_t length = 0;
            KeyBuffer key{};
            Call(B_CLOSE, block.data(), nullptr, &length, key.data(), 255, -2);
        }
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    virtual std::string createFile(const std::string& name, uint32_t recordLength = kLength) {
        EXPECT_EQ(test_support::MakeRecordFile(path(name), recordLength), "");
        return path(name);
    }

    // Open with the path bytes as given, in a 255-byte key buffer (NUL after the path).
    int16_t open(Block& block, const std::string& pathBytes, int8_t mode = MODE_NORMAL) {
        KeyBuffer key{};
        pathBytes.copy(key.data(), std::min(pathBytes.size(), key.size()));
        uint32_t length = 0;
        const int16_t status = Call(B_OPEN, block.data(), nullptr, &length, key.data(), 255, mode);
        if (status == STATUS_SUCCESS) {
            opened_.push_back(block);
        }
        return status;
    }

    int16_t insert(Block& block, std::string data, int8_t keyNumber = 0, KeyBuffer* keyOut = nullptr) {
        KeyBuffer key{};
        key.fill(' ');
        uint32_t length = static_cast<uint32_t>(data.size());
        const int16_t status = Call(B_INSERT, block.data(), data.data(), &length, key.data(), 255, keyNumber);
        if (keyOut != nullptr) {
            *keyOut = key;
        }
        return status;
    }

    // Update (3) with `data`, or delete (4); the key buffer receives the record's key 0 on success.
    int16_t write(Block& block, uint16_t operation, std::string data = std::string(), KeyBuffer* keyOut = nullptr,
                  int8_t keyNumber = 0) {
        KeyBuffer key{};
        key.fill(' ');
        uint32_t length = static_cast<uint32_t>(data.size());
        const int16_t status = Call(operation, block.data(), data.data(), &length, key.data(), 255, keyNumber);
        if (keyOut != nullptr) {
            *keyOut = key;
        }
        return status;
    }

    // Begin, end or abort transaction: they use no position block.
    static int16_t transaction(uint16_t operation) {
        uint32_t length = 0;
        return Call(operation, nullptr, nullptr, &length, nullptr, 0, 0);
    }

    int16_t close(Block& block) {
        uint32_t length = 0;
        KeyBuffer key{};
        return Call(B_CLOSE, block.data(), nullptr, &length, key.data(), 255, -2);
    }

    struct Read {
        int16_t status;
        std::string data; // the bytes the buffer holds after the call, up to the data length
        uint32_t length;
        std::string key; // the first 10 bytes of the key buffer
    };

    // A read with a buffer of `bufferSize` bytes filled with '#', a key buffer starting with `from`.
    Read read(Block& block, uint16_t operation, const std::string& from = std::string(KEY_SIZE, '\0'),
              int8_t keyNumber = 0, uint32_t bufferSize = kLength) {
        std::string buffer(bufferSize, '#');
        uint32_t length = bufferSize;
        KeyBuffer key{};
        key.fill('k');
        from.copy(key.data(), std::min(from.size(), key.size()));
        const int16_t status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, keyNumber);
        // Beyond its 10 bytes the engine leaves the caller's key buffer alone.
        EXPECT_EQ(std::string(key.begin() + KEY_SIZE, key.end()), std::string(255 - KEY_SIZE, 'k'));
        return {status, buffer.substr(0, std::min(length, bufferSize)), length, std::string(key.data(), KEY_SIZE)};
    }

    std::vector<std::string> readAllKeys(Block& block) {
        std::vector<std::string> keys;
        Read r = read(block, B_GET_GE);
        while (r.status == STATUS_SUCCESS) {
            keys.push_back(r.key);
            r = read(block, B_GET_NEXT);
        }
        EXPECT_EQ(r.status, STATUS_END_OF_FILE);
        return keys;
    }

    void exec(const std::string& file, const std::string& sql) { ASSERT_EQ(test_support::ExecSql(file, sql), ""); }

    test_support::TempFolder temp_{"btrieve_engine_test"};
    const fs::path dir_ = temp_.path();
    std::vector<Block> opened_;
};

// The cases every engine must answer alike: the record file is an SQLite file, or a link to a
// record file on the server.
class EachEngine : public EngineTest, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override { FileHead::SetWatchingForTesting(GetParam() != Engine::FileOnShare); }
    void TearDown() override {
        EngineTest::TearDown();
        FileHead::SetWatchingForTesting(true);
    }

    std::string createFile(const std::string& name, uint32_t recordLength = kLength) override {
        if (GetParam() != Engine::Server) {
            return EngineTest::createFile(name, recordLength);
        }
        if (conninfo_.empty()) {
            conninfo_ = freshDatabase();
        }
        EXPECT_EQ(test_support::MakeServerRecordFile(path(name), conninfo_, recordLength), "");
        return path(name);
    }

    std::string conninfo_;
};

INSTANTIATE_TEST_SUITE_P(, EachEngine, ::testing::Values(Engine::File, Engine::FileOnShare, Engine::Server),
                         engineName);

TEST_F(EngineTest, OpenAnswersTheStatusOfEachKindOfPath) {
    createFile("users.bt6");
    fs::create_directories(dir_ / "folder");
    std::ofstream(path("notes.txt")) << "not a database\n";
    std::ofstream(path("empty.bt6")).flush();
    {
        std::ofstream garbage(path("garbage.bt6"), std::ios::binary);
        for (int i = 0; i < 8192; ++i) {
            garbage.put(static_cast<char>((i * 131 + 7) % 256));
        }
    }
    exec(path("foreign.db"), "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
    // Ours by its header, but its tables are gone.
    exec(path("stripped.bt6"), "PRAGMA application_id = " + std::to_string(kApplicationId) + "; CREATE TABLE x (a);");
    // The file name "é.bt6" on disk is the byte 0xE9 in the key buffer.
    createFile("\u00e9.bt6");

    const std::string windowsStyle = path("users.bt6");
    std::string backslashes = windowsStyle;
    std::replace(backslashes.begin(), backslashes.end(), '/', '\\');

    const struct {
        const char* name;
        std::string pathBytes;
        int16_t status;
    } cases[] = {
        {"engine file", path("users.bt6"), STATUS_SUCCESS},
        {"\\ separators", backslashes, STATUS_SUCCESS},
        {"trailing spaces dropped", path("users.bt6") + "   ", STATUS_SUCCESS},
        {"Windows-1252 name", dir_.string() + "/\xE9.bt6", STATUS_SUCCESS},
        {"missing file", path("missing.bt6"), STATUS_FILE_NOT_FOUND},
        {"missing folder", path("nowhere/users.bt6"), STATUS_FILE_NOT_FOUND},
        {"empty name", "", STATUS_INVALID_FILE_NAME},
        {"spaces only", "     ", STATUS_INVALID_FILE_NAME},
        {"path filling the key buffer, padded with spaces",
         path("users.bt6") + std::string(255 - path("users.bt6").size(), ' '), STATUS_SUCCESS},
        {"text file", path("notes.txt"), STATUS_NOT_AN_ENGINE_FILE},
        {"zero-byte file", path("empty.bt6"), STATUS_NOT_AN_ENGINE_FILE},
        {"garbage bytes", path("garbage.bt6"), STATUS_NOT_AN_ENGINE_FILE},
        {"foreign SQLite database", path("foreign.db"), STATUS_NOT_AN_ENGINE_FILE},
        {"folder", path("folder"), STATUS_NOT_AN_ENGINE_FILE},
        {"engine header without tables", path("stripped.bt6"), STATUS_IO_ERROR},
    };
    for (const auto& c : cases) {
        Block block;
        block.fill(' ');
        EXPECT_EQ(open(block, c.pathBytes), c.status) << c.name;
        if (c.status != STATUS_SUCCESS) {
            // A failed open leaves nothing open on the block.
            EXPECT_EQ(read(block, B_GET_GE).status, STATUS_FILE_NOT_OPEN) << c.name;
        }
    }
    // Nothing was written into a file that is not ours.
    EXPECT_EQ(fs::file_size(path("empty.bt6")), 0u);
}

TEST_P(EachEngine, CallsWithoutAnOpenFileAnswer3AndUnknownOperationsAnswer1) {
    const std::string file = createFile("users.bt6");
    Block never;
    never.fill(' ');
    Block closed;
    ASSERT_EQ(open(closed, file), STATUS_SUCCESS);
    uint32_t length = 0;
    KeyBuffer key{};
    EXPECT_EQ(Call(B_CLOSE, closed.data(), nullptr, &length, key.data(), 255, -2), STATUS_SUCCESS);

    for (Block* block : {&never, &closed}) {
        EXPECT_EQ(Call(B_CLOSE, block->data(), nullptr, &length, key.data(), 255, -2), STATUS_FILE_NOT_OPEN);
        EXPECT_EQ(insert(*block, record("USERS00001")), STATUS_FILE_NOT_OPEN);
        EXPECT_EQ(read(*block, B_GET_GE).status, STATUS_FILE_NOT_OPEN);
        EXPECT_EQ(read(*block, B_GET_NEXT).status, STATUS_FILE_NOT_OPEN);
    }
    EXPECT_EQ(Call(B_GET_GE, nullptr, nullptr, nullptr, nullptr, 0, 0), STATUS_FILE_NOT_OPEN);
    for (const uint16_t operation : {B_UPDATE, B_DELETE, B_GET_EQUAL, B_GET_FIRST, B_GET_LAST}) {
        std::string data = record("USERS00001");
        length = kLength;
        EXPECT_EQ(Call(operation, never.data(), data.data(), &length, key.data(), 255, 0), STATUS_FILE_NOT_OPEN)
            << operation;
    }

    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    for (const uint16_t operation : {7, 8, 10, 11, 14, 22, 55, 102, 1019, 65535}) {
        EXPECT_EQ(Call(operation, block.data(), nullptr, &length, key.data(), 255, 0), STATUS_INVALID_OPERATION)
            << operation;
    }
}

TEST_P(EachEngine, ReadsFollowKey0AsUnsignedBytes) {
    Block block;
    ASSERT_EQ(open(block, createFile("users.bt6")), STATUS_SUCCESS);
    // Inserted out of order; 0x80 and 0xFF rank above every ASCII byte, 0x00 below.
    const std::vector<std::string> keys = {"USERS00002",
                                           std::string("USERS\xFF\xFF\xFF\xFF\xFF", 10),
                                           "ACCTS00001",
                                           std::string("USERS\x80"
                                                       "0001",
                                                       10),
                                           std::string("USERS\0\0\0\0\0", 10),
                                           "USERS00001",
                                           "ZONES00001"};
    for (const auto& key : keys) {
        KeyBuffer keyOut{};
        ASSERT_EQ(insert(block, record(key, key[6]), 0, &keyOut), STATUS_SUCCESS);
        // The key buffer receives the new record's key 0.
        EXPECT_EQ(std::string(keyOut.data(), KEY_SIZE), key);
    }
    const std::vector<std::string> expected = {"ACCTS00001",
                                               std::string("USERS\0\0\0\0\0", 10),
                                               "USERS00001",
                                               "USERS00002",
                                               std::string("USERS\x80"
                                                           "0001",
                                                           10),
                                               std::string("USERS\xFF\xFF\xFF\xFF\xFF", 10),
                                               "ZONES00001"};
    EXPECT_EQ(readAllKeys(block), expected);

    // Get greater or equal: the key itself, else the next greater; the record and its length come back.
    const Read exact = read(block, B_GET_GE, "USERS00002");
    EXPECT_EQ(exact.status, STATUS_SUCCESS);
    EXPECT_EQ(exact.data, record("USERS00002", '0'));
    EXPECT_EQ(exact.length, kLength);
    EXPECT_EQ(read(block, B_GET_GE, "USERS00003").key, std::string("USERS\x80"
                                                                   "0001",
                                                                   10));
    EXPECT_EQ(read(block, B_GET_NEXT).key, std::string("USERS\xFF\xFF\xFF\xFF\xFF", 10));
}

TEST_P(EachEngine, EndOfFileAndPositioning) {
    const std::string file = createFile("users.bt6");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    // Right after open there is no position; an empty file has nothing at or above any key.
    EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_INVALID_POSITIONING);
    EXPECT_EQ(read(block, B_GET_GE).status, STATUS_END_OF_FILE);
    EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_END_OF_FILE);

    ASSERT_EQ(insert(block, record("USERS00001")), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record("USERS00002")), STATUS_SUCCESS);

    // The last record read, then the end, which keeps answering 9.
    EXPECT_EQ(read(block, B_GET_GE, "USERS00002").status, STATUS_SUCCESS);
    const Read end = read(block, B_GET_NEXT, "unchanged!");
    EXPECT_EQ(end.status, STATUS_END_OF_FILE);
    EXPECT_EQ(end.data, std::string(kLength, '#'));
    EXPECT_EQ(end.key, "unchanged!");
    EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_END_OF_FILE);
    // Past the end after a get greater or equal above the last key.
    EXPECT_EQ(read(block, B_GET_GE, "USERS99999").status, STATUS_END_OF_FILE);
    EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_END_OF_FILE);

    // Key number errors fail the read and leave no position.
    const struct {
        const char* name;
        uint16_t operation;
        int8_t keyNumber;
        int16_t status;
    } failures[] = {
        {"get greater or equal on key 1", B_GET_GE, 1, STATUS_INVALID_KEY_NUMBER},
        {"get greater or equal on key -1", B_GET_GE, -1, STATUS_INVALID_KEY_NUMBER},
        {"get next on another key", B_GET_NEXT, 2, STATUS_DIFFERENT_KEY_NUMBER},
    };
    for (const auto& f : failures) {
        [&] {
            ASSERT_EQ(read(block, B_GET_GE).status, STATUS_SUCCESS) << f.name;
            const Read failed = read(block, f.operation, "USERS00001", f.keyNumber);
            EXPECT_EQ(failed.status, f.status) << f.name;
            EXPECT_EQ(failed.data, std::string(kLength, '#')) << f.name;
            EXPECT_EQ(failed.length, kLength) << f.name;
            EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_INVALID_POSITIONING) << f.name;
        }();
    }
}

TEST_P(EachEngine, InsertStatusesAndTheNewRecordBecomesCurrent) {
    const std::string file = createFile("users.bt6");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record("USERS00001", 'a')), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record("USERS00003", 'c')), STATUS_SUCCESS);

    EXPECT_EQ(insert(block, record("USERS00001", 'z')), STATUS_DUPLICATE_KEY);
    EXPECT_EQ(insert(block, record("USERS00004", 'd', kLength - 1)), STATUS_DATA_BUFFER_TOO_SHORT);
    EXPECT_EQ(insert(block, record("USERS00004", 'd'), 1), STATUS_INVALID_KEY_NUMBER);
    uint32_t length = kLength;
    std::string data = record("USERS00004");
    std::array<char, 9> shortKey{};
    EXPECT_EQ(Call(B_INSERT, block.data(), data.data(), &length, shortKey.data(), 9, 0), STATUS_KEY_BUFFER_TOO_SHORT);

    // Nothing of the failed inserts reached the file; the duplicate did not replace the first.
    EXPECT_EQ(readAllKeys(block), (std::vector<std::string>{"USERS00001", "USERS00003"}));
    EXPECT_EQ(read(block, B_GET_GE, "USERS00001").data, record("USERS00001", 'a'));

    // After an insert, get next goes on from the new record.
    ASSERT_EQ(insert(block, record("USERS00002", 'b')), STATUS_SUCCESS);
    EXPECT_EQ(read(block, B_GET_NEXT).key, "USERS00003");

    // Read-only open: reads work, inserts are refused.
    Block readOnly;
    ASSERT_EQ(open(readOnly, file, MODE_READ_ONLY), STATUS_SUCCESS);
    EXPECT_EQ(read(readOnly, B_GET_GE).key, "USERS00001");
    EXPECT_EQ(insert(readOnly, record("USERS00009")), STATUS_ACCESS_DENIED);
}

TEST_F(EngineTest, InsertIntoAFileTheSystemWillNotLetUsWriteAnswers46) {
    const std::string file = createFile("users.bt6");
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folder is open to the ordinary account; only the file refuses it. Permissions do not
    // bind root, so the calls run in a child under that account.
    fs::permissions(fs::path(file).parent_path(), fs::perms::all);
    const std::string seen = test_support::asOrdinaryUser([&](std::ostream& out) {
        Block block;
        out << "open " << open(block, file) << "\n";
        out << "insert " << insert(block, record("USERS00001")) << "\n";
        out << "read " << read(block, B_GET_GE).status << "\n";
    });
    EXPECT_EQ(seen, "open 0\ninsert 46\nread 9\n");
}

TEST_P(EachEngine, ARecordLongerThanTheBufferAnswers22AndBecomesCurrent) {
    const std::string file = createFile("users.bt6");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record("USERS00001", 'a')), STATUS_SUCCESS);
    // A record with a variable tail beyond the fixed length is kept whole.
    ASSERT_EQ(insert(block, record("USERS00002", 'b', 1200)), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record("USERS00003", 'c')), STATUS_SUCCESS);

    ASSERT_EQ(read(block, B_GET_GE).key, "USERS00001");
    const Read tooLong = read(block, B_GET_NEXT, "USERS00001");
    EXPECT_EQ(tooLong.status, STATUS_DATA_BUFFER_TOO_SHORT);
    EXPECT_EQ(tooLong.data, std::string(kLength, '#')); // nothing copied
    EXPECT_EQ(tooLong.length, kLength);
    EXPECT_EQ(tooLong.key, "USERS00002"); // but its key, so the caller sees where the read stands
    // The position moved onto it: the next read is the record after it.
    EXPECT_EQ(read(block, B_GET_NEXT).key, "USERS00003");

    // With a buffer that fits, the whole record and its length come back.
    const Read whole = read(block, B_GET_GE, "USERS00002", 0, 2000);
    EXPECT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.length, 1200u);
    EXPECT_EQ(whole.data, record("USERS00002", 'b', 1200));

    // The same from a get greater or equal.
    EXPECT_EQ(read(block, B_GET_GE, "USERS00002").status, STATUS_DATA_BUFFER_TOO_SHORT);
    EXPECT_EQ(read(block, B_GET_NEXT).key, "USERS00003");
}

TEST_P(EachEngine, TwoPositionBlocksOnOneFileKeepTheirOwnPositions) {
    const std::string file = createFile("users.bt6");
    Block first;
    Block second;
    ASSERT_EQ(open(first, file), STATUS_SUCCESS);
    ASSERT_EQ(open(second, file), STATUS_SUCCESS);
    for (const char* key : {"USERS00001", "USERS00002", "USERS00003"}) {
        ASSERT_EQ(insert(first, record(key)), STATUS_SUCCESS);
    }
    EXPECT_EQ(read(first, B_GET_GE).key, "USERS00001");
    EXPECT_EQ(read(second, B_GET_GE, "USERS00003").key, "USERS00003");
    EXPECT_EQ(read(first, B_GET_NEXT).key, "USERS00002");
    EXPECT_EQ(read(second, B_GET_NEXT).status, STATUS_END_OF_FILE);

    // A record inserted through one block is read through the other.
    ASSERT_EQ(insert(second, record("USERS00004")), STATUS_SUCCESS);
    EXPECT_EQ(read(first, B_GET_GE, "USERS00004").key, "USERS00004");

    uint32_t length = 0;
    KeyBuffer key{};
    ASSERT_EQ(Call(B_CLOSE, second.data(), nullptr, &length, key.data(), 255, -2), STATUS_SUCCESS);
    EXPECT_EQ(read(second, B_GET_GE).status, STATUS_FILE_NOT_OPEN);
    EXPECT_EQ(read(first, B_GET_GE).key, "USERS00001");
}

TEST_P(EachEngine, AnotherProcessReadsAndWritesTheFileWhileItIsOpen) {
    const std::string file = createFile("users.bt6");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, record("USERS00001", ' ')), STATUS_SUCCESS);
    ASSERT_EQ(read(block, B_GET_GE).status, STATUS_SUCCESS);

    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
    const std::string out = path("list.txt");
    ASSERT_EQ(std::system(("'" + tool + "' list '" + file + "' > '" + out + "'").c_str()), 0);
    std::ifstream listed(out);
    std::string line;
    ASSERT_TRUE(std::getline(listed, line));
    EXPECT_EQ(line.substr(0, 11), "USERS\t00001");

    ASSERT_EQ(std::system(("echo pw | '" + tool + "' add '" + file +
                           "' --code 00002 --initials AB --name Other --rights 5 --password-stdin")
                              .c_str()),
              0);
    if (GetParam() == Engine::Server) {
        // The server engine's get next answers from the rows its last query read ahead; a
        // positioning call answers from the table as it stands.
        EXPECT_EQ(read(block, B_GET_GE, "USERS00002").key, "USERS00002");
    } else {
        // Our position goes on to the record the other process added.
        EXPECT_EQ(read(block, B_GET_NEXT).key, "USERS00002");
    }
}

TEST_F(EngineTest, DamagedFilesAnswerAStatusNeverACrash) {
    // Rows the engine would never write, among whole ones: a text record, a record shorter than the
    // fixed length, a record whose bytes name another key, a key of 11 bytes, a text key.
    const std::string rows = createFile("rows.bt6");
    exec(rows,
         "INSERT INTO records VALUES (CAST('USERS00001' AS BLOB), CAST(printf('%-1000s', 'USERS00001') AS BLOB));"
         "INSERT INTO records VALUES (CAST('USERS00002' AS BLOB), 'text record');"
         "INSERT INTO records VALUES (CAST('USERS00003' AS BLOB), CAST('USERS00003 short' AS BLOB));"
         "INSERT INTO records VALUES (CAST('USERS00004' AS BLOB), CAST(printf('%-1000s', 'OTHER00004') AS BLOB));"
         "INSERT INTO records VALUES (CAST('USERS00005' AS BLOB), CAST(printf('%-1000s', 'USERS00005') AS BLOB));"
         "INSERT INTO records VALUES (CAST('USERS000061' AS BLOB), CAST(printf('%-1000s', 'USERS000061') AS BLOB));"
         "INSERT INTO records VALUES (CAST('USERS00007' AS BLOB), CAST(printf('%-1000s', 'USERS00007') AS BLOB));"
         "INSERT INTO records VALUES ('USERS00008', CAST(printf('%-1000s', 'USERS00008') AS BLOB));");
    Block block;
    ASSERT_EQ(open(block, rows), STATUS_SUCCESS);
    // A damaged record whose key is whole answers 2 with its key, and becomes current: a get next
    // goes on past it. A row whose key is not a key of 10 bytes answers 2 and leaves no position.
    const struct {
        uint16_t operation;
        const char* from;
        int16_t status;
        const char* key; // the key buffer afterwards
    } walk[] = {
        {B_GET_GE, "USERS00000", STATUS_SUCCESS, "USERS00001"},
        {B_GET_NEXT, "----------", STATUS_IO_ERROR, "USERS00002"},
        {B_GET_NEXT, "----------", STATUS_IO_ERROR, "USERS00003"},
        {B_GET_NEXT, "----------", STATUS_IO_ERROR, "USERS00004"},
        {B_GET_NEXT, "----------", STATUS_SUCCESS, "USERS00005"},
        {B_GET_NEXT, "----------", STATUS_IO_ERROR, "----------"},
        {B_GET_NEXT, "----------", STATUS_INVALID_POSITIONING, "----------"},
        {B_GET_EQUAL, "USERS00003", STATUS_IO_ERROR, "USERS00003"},
        {B_GET_GE, "USERS00007", STATUS_SUCCESS, "USERS00007"},
        // Text sorts before every key of bytes in SQLite: the text key is never reached from one.
        {B_GET_NEXT, "----------", STATUS_END_OF_FILE, "----------"},
        {B_GET_FIRST, "----------", STATUS_IO_ERROR, "----------"},
    };
    for (const auto& step : walk) {
        const Read r = read(block, step.operation, step.from);
        EXPECT_EQ(r.status, step.status) << step.operation << " from " << step.from;
        EXPECT_EQ(r.key, step.key) << step.operation << " from " << step.from;
        // Nothing of a damaged record reaches the data buffer.
        if (r.status != STATUS_SUCCESS) {
            EXPECT_EQ(r.data, std::string(kLength, '#'));
            EXPECT_EQ(r.length, kLength);
        }
    }
    // A damaged record is current once read: it can be deleted, and the reading goes on.
    ASSERT_EQ(read(block, B_GET_EQUAL, "USERS00002").status, STATUS_IO_ERROR);
    EXPECT_EQ(write(block, B_DELETE), STATUS_SUCCESS);
    EXPECT_EQ(read(block, B_GET_NEXT).key, "USERS00003");
    EXPECT_EQ(read(block, B_GET_GE, "USERS00002").key, "USERS00003");

    // A meta table that lost its record length.
    const std::string meta = createFile("meta.bt6");
    exec(meta, "DELETE FROM engine_meta WHERE name = 'record_length';");
    Block metaBlock;
    EXPECT_EQ(open(metaBlock, meta), STATUS_IO_ERROR);

    // A file cut short, and a file with garbage over its pages.
    const std::string source = createFile("source.bt6");
    {
        Block writer;
        ASSERT_EQ(open(writer, source), STATUS_SUCCESS);
        for (int i = 0; i < 200; ++i) {
            char key[11];
            std::snprintf(key, sizeof key, "USERS%05d", i);
            ASSERT_EQ(insert(writer, record(key, static_cast<char>('a' + i % 26))), STATUS_SUCCESS);
        }
        uint32_t length = 0;
        KeyBuffer key{};
        ASSERT_EQ(Call(B_CLOSE, writer.data(), nullptr, &length, key.data(), 255, -2), STATUS_SUCCESS);
    }
    const auto size = fs::file_size(source);
    fs::copy_file(source, path("truncated.bt6"));
    fs::resize_file(path("truncated.bt6"), size / 2);
    fs::copy_file(source, path("overwritten.bt6"));
    {
        // Garbage over the middle pages; the header, the schema and the meta table stay whole.
        std::fstream f(path("overwritten.bt6"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        for (uintmax_t i = size / 2; i < size * 3 / 4; ++i) {
            f.put(static_cast<char>((i * 7919) % 251));
        }
    }
    // A file cut short is found out at the open.
    Block truncated;
    EXPECT_EQ(open(truncated, path("truncated.bt6")), STATUS_IO_ERROR);

    // Garbage in the record pages: the reads stop with 2 before they reach the end.
    Block overwritten;
    ASSERT_EQ(open(overwritten, path("overwritten.bt6")), STATUS_SUCCESS);
    int reads = 0;
    Read r = read(overwritten, B_GET_GE);
    while (r.status == STATUS_SUCCESS && ++reads < 1000) {
        r = read(overwritten, B_GET_NEXT);
    }
    EXPECT_LT(reads, 200);
    EXPECT_EQ(r.status, STATUS_IO_ERROR) << "after " << reads << " reads";
    EXPECT_EQ(read(overwritten, B_GET_NEXT).status, STATUS_INVALID_POSITIONING);
}

TEST_P(EachEngine, GetEqualFirstAndLast) {
    const std::string file = createFile("users.bt6");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    // An empty file: first and last find nothing and leave the position past the end.
    for (const uint16_t operation : {B_GET_FIRST, B_GET_LAST}) {
        EXPECT_EQ(read(block, operation).status, STATUS_END_OF_FILE) << operation;
        EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_END_OF_FILE) << operation;
    }
    for (const char* key : {"USERS00002", "USERS00001", "USERS00003"}) {
        ASSERT_EQ(insert(block, record(key, key[9])), STATUS_SUCCESS);
    }

    const struct {
        const char* name;
        uint16_t operation;
        std::string from;
        int8_t keyNumber;
        int16_t status;
        std::string key;    // the record read, when the status is 0
        int16_t nextStatus; // a get next right after
        std::string nextKey;
    } cases[] = {
        {"get equal", B_GET_EQUAL, "USERS00002", 0, STATUS_SUCCESS, "USERS00002", STATUS_SUCCESS, "USERS00003"},
        {"get equal, missing key", B_GET_EQUAL, "USERS00004", 0, STATUS_KEY_NOT_FOUND, "", STATUS_INVALID_POSITIONING,
         ""},
        {"get equal, a key that only starts like one", B_GET_EQUAL, "USERS0000 ", 0, STATUS_KEY_NOT_FOUND, "",
         STATUS_INVALID_POSITIONING, ""},
        {"get equal on key 1", B_GET_EQUAL, "USERS00002", 1, STATUS_INVALID_KEY_NUMBER, "", STATUS_INVALID_POSITIONING,
         ""},
        {"get first", B_GET_FIRST, "ignored!!!", 0, STATUS_SUCCESS, "USERS00001", STATUS_SUCCESS, "USERS00002"},
        {"get first on key 2", B_GET_FIRST, "", 2, STATUS_INVALID_KEY_NUMBER, "", STATUS_INVALID_POSITIONING, ""},
        {"get last", B_GET_LAST, "ignored!!!", 0, STATUS_SUCCESS, "USERS00003", STATUS_END_OF_FILE, ""},
        {"get last on key -1", B_GET_LAST, "", -1, STATUS_INVALID_KEY_NUMBER, "", STATUS_INVALID_POSITIONING, ""},
    };
    for (const auto& c : cases) {
        [&] {
            // Start each case on a position, so that a failure visibly drops it.
            ASSERT_EQ(read(block, B_GET_GE).status, STATUS_SUCCESS) << c.name;
            const Read r = read(block, c.operation, c.from, c.keyNumber);
            EXPECT_EQ(r.status, c.status) << c.name;
            if (c.status == STATUS_SUCCESS) {
                EXPECT_EQ(r.key, c.key) << c.name;
                EXPECT_EQ(r.data, record(c.key, c.key[9])) << c.name;
                EXPECT_EQ(r.length, kLength) << c.name;
            } else {
                EXPECT_EQ(r.data, std::string(kLength, '#')) << c.name;
            }
            const Read next = read(block, B_GET_NEXT, "", c.keyNumber == 0 ? 0 : c.keyNumber);
            EXPECT_EQ(next.status, c.nextStatus) << c.name;
            if (c.nextStatus == STATUS_SUCCESS) {
                EXPECT_EQ(next.key, c.nextKey) << c.name;
            }
        }();
    }
    // A record too long for the buffer answers 22 and becomes current, as for the other reads.
    ASSERT_EQ(insert(block, record("USERS00009", 'l', 1500)), STATUS_SUCCESS);
    EXPECT_EQ(read(block, B_GET_LAST).status, STATUS_DATA_BUFFER_TOO_SHORT);
    EXPECT_EQ(read(block, B_GET_NEXT).status, STATUS_END_OF_FILE);
    EXPECT_EQ(read(block, B_GET_EQUAL, "USERS00009").status, STATUS_DATA_BUFFER_TOO_SHORT);
    EXPECT_EQ(read(block, B_GET_LAST, "", 0, 2000).length, 1500u);
}

TEST_P(EachEngine, UpdateAndDeleteWorkOnTheCurrentRecord) {
    // How the case reaches its position before the write, on a file holding 00001, 00002, 00003.
    enum class Position { AfterOpen, OnSecond, MissedKey, PastEnd, AfterDelete, AfterInsert, ReadOnly };
    const struct {
        const char* name;
        Position position;
        uint16_t operation;
        std::string data; // the record written by an update
        int8_t keyNumber;
        int16_t status;
        std::vector<std::string> records; // every record afterwards, as key then fill
        int16_t nextStatus;               // a get next right after
        std::string nextKey;
    } cases[] = {
        {"update in place",
         Position::OnSecond,
         B_UPDATE,
         record("USERS00002", 'z'),
         0,
         STATUS_SUCCESS,
         {"USERS000011", "USERS00002z", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"update to a new key",
         Position::OnSecond,
         B_UPDATE,
         record("USERS00007", 'z'),
         0,
         STATUS_SUCCESS,
         {"USERS000011", "USERS000033", "USERS00007z"},
         STATUS_END_OF_FILE,
         ""},
        {"update with a longer record",
         Position::OnSecond,
         B_UPDATE,
         record("USERS00002", 'z', 1200),
         0,
         STATUS_SUCCESS,
         {"USERS000011", "USERS00002z", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"update to a key another record has",
         Position::OnSecond,
         B_UPDATE,
         record("USERS00003", 'z'),
         0,
         STATUS_DUPLICATE_KEY,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"update after open",
         Position::AfterOpen,
         B_UPDATE,
         record("USERS00002", 'z'),
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_INVALID_POSITIONING,
         ""},
        {"update after a missed get equal",
         Position::MissedKey,
         B_UPDATE,
         record("USERS00002", 'z'),
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_INVALID_POSITIONING,
         ""},
        {"update past the end",
         Position::PastEnd,
         B_UPDATE,
         record("USERS00003", 'z'),
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_END_OF_FILE,
         ""},
        {"update after a delete",
         Position::AfterDelete,
         B_UPDATE,
         record("USERS00002", 'z'),
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"update of the record just inserted",
         Position::AfterInsert,
         B_UPDATE,
         record("USERS00004", 'z'),
         0,
         STATUS_SUCCESS,
         {"USERS000011", "USERS000022", "USERS000033", "USERS00004z"},
         STATUS_END_OF_FILE,
         ""},
        {"update shorter than the record length",
         Position::OnSecond,
         B_UPDATE,
         record("USERS00002", 'z', 999),
         0,
         STATUS_DATA_BUFFER_TOO_SHORT,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"update on key 1",
         Position::OnSecond,
         B_UPDATE,
         record("USERS00002", 'z'),
         1,
         STATUS_INVALID_KEY_NUMBER,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"update on a read-only open",
         Position::ReadOnly,
         B_UPDATE,
         record("USERS00002", 'z'),
         0,
         STATUS_ACCESS_DENIED,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"delete",
         Position::OnSecond,
         B_DELETE,
         "",
         0,
         STATUS_SUCCESS,
         {"USERS000011", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"delete twice",
         Position::AfterDelete,
         B_DELETE,
         "",
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
        {"delete after open",
         Position::AfterOpen,
         B_DELETE,
         "",
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_INVALID_POSITIONING,
         ""},
        {"delete after a missed get equal",
         Position::MissedKey,
         B_DELETE,
         "",
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_INVALID_POSITIONING,
         ""},
        {"delete past the end",
         Position::PastEnd,
         B_DELETE,
         "",
         0,
         STATUS_INVALID_POSITIONING,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_END_OF_FILE,
         ""},
        {"delete of the record just inserted",
         Position::AfterInsert,
         B_DELETE,
         "",
         0,
         STATUS_SUCCESS,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_END_OF_FILE,
         ""},
        {"delete on a read-only open",
         Position::ReadOnly,
         B_DELETE,
         "",
         0,
         STATUS_ACCESS_DENIED,
         {"USERS000011", "USERS000022", "USERS000033"},
         STATUS_SUCCESS,
         "USERS00003"},
    };
    int n = 0;
    for (const auto& c : cases) {
        [&] {
            const std::string file = createFile("case" + std::to_string(n++) + ".bt6");
            Block block;
            ASSERT_EQ(open(block, file), STATUS_SUCCESS) << c.name;
            for (const char* key : {"USERS00001", "USERS00002", "USERS00003"}) {
                ASSERT_EQ(insert(block, record(key, key[9])), STATUS_SUCCESS) << c.name;
            }
            Block target;
            ASSERT_EQ(open(target, file, c.position == Position::ReadOnly ? MODE_READ_ONLY : MODE_NORMAL),
                      STATUS_SUCCESS);
            switch (c.position) {
            case Position::AfterOpen:
                break;
            case Position::OnSecond:
            case Position::ReadOnly:
                ASSERT_EQ(read(target, B_GET_EQUAL, "USERS00002").status, STATUS_SUCCESS) << c.name;
                break;
            case Position::MissedKey:
                ASSERT_EQ(read(target, B_GET_EQUAL, "USERS00009").status, STATUS_KEY_NOT_FOUND) << c.name;
                break;
            case Position::PastEnd:
                ASSERT_EQ(read(target, B_GET_LAST).status, STATUS_SUCCESS) << c.name;
                ASSERT_EQ(read(target, B_GET_NEXT).status, STATUS_END_OF_FILE) << c.name;
                break;
            case Position::AfterDelete:
                ASSERT_EQ(read(target, B_GET_EQUAL, "USERS00002").status, STATUS_SUCCESS) << c.name;
                ASSERT_EQ(write(target, B_DELETE), STATUS_SUCCESS) << c.name;
                break;
            case Position::AfterInsert:
                ASSERT_EQ(insert(target, record("USERS00004", '4')), STATUS_SUCCESS) << c.name;
                break;
            }
            KeyBuffer keyOut{};
            keyOut.fill(' ');
            EXPECT_EQ(write(target, c.operation, c.data, &keyOut, c.keyNumber), c.status) << c.name;
            if (c.operation == B_UPDATE && c.status == STATUS_SUCCESS) {
                // The key buffer receives the record's key 0 (and nothing more).
                EXPECT_EQ(std::string(keyOut.data(), KEY_SIZE + 1), c.data.substr(0, KEY_SIZE) + " ") << c.name;
            }
            const Read next = read(target, B_GET_NEXT);
            EXPECT_EQ(next.status, c.nextStatus) << c.name;
            if (c.nextStatus == STATUS_SUCCESS) {
                EXPECT_EQ(next.key, c.nextKey) << c.name;
            }
            // What the file holds, read afresh through the other block.
            std::vector<std::string> records;
            Read r = read(block, B_GET_FIRST, "", 0, 2000);
            while (r.status == STATUS_SUCCESS) {
                EXPECT_EQ(r.data, record(r.key, r.data[KEY_SIZE], r.length)) << c.name;
                records.push_back(r.key + r.data[KEY_SIZE]);
                r = read(block, B_GET_NEXT, "", 0, 2000);
            }
            EXPECT_EQ(r.status, STATUS_END_OF_FILE) << c.name;
            EXPECT_EQ(records, c.records) << c.name;
            if (std::string(c.name) == "update with a longer record") {
                EXPECT_EQ(read(block, B_GET_EQUAL, "USERS00002", 0, 2000).length, 1200u);
            }
        }();
    }
}

TEST_P(EachEngine, ARecordDeletedByAnotherBlockCannotBeUpdated) {
    const std::string file = createFile("users.bt6");
    Block first;
    Block second;
    ASSERT_EQ(open(first, file), STATUS_SUCCESS);
    ASSERT_EQ(open(second, file), STATUS_SUCCESS);
    ASSERT_EQ(insert(first, record("USERS00001")), STATUS_SUCCESS);
    ASSERT_EQ(read(second, B_GET_EQUAL, "USERS00001").status, STATUS_SUCCESS);
    ASSERT_EQ(write(first, B_DELETE), STATUS_SUCCESS);
    // The record second read is gone: neither an update nor a delete brings anything back.
    EXPECT_EQ(write(second, B_UPDATE, record("USERS00001", 'z')), STATUS_INVALID_POSITIONING);
    EXPECT_EQ(write(second, B_DELETE), STATUS_INVALID_POSITIONING);
    EXPECT_EQ(read(first, B_GET_FIRST).status, STATUS_END_OF_FILE);
}

TEST_P(EachEngine, ATransactionIsAllOrNothing) {
    const std::string file = createFile("users.bt6");
    Block writer;
    Block reader;
    ASSERT_EQ(open(writer, file), STATUS_SUCCESS);
    ASSERT_EQ(open(reader, file), STATUS_SUCCESS);
    ASSERT_EQ(insert(writer, record("USERS00001", 'a')), STATUS_SUCCESS);

    // Out of order: nothing to end or abort, and no second begin.
    EXPECT_EQ(transaction(B_END_TRANSACTION), STATUS_NO_TRANSACTION);
    EXPECT_EQ(transaction(B_ABORT_TRANSACTION), STATUS_NO_TRANSACTION);
    ASSERT_EQ(transaction(B_BEGIN_TRANSACTION), STATUS_SUCCESS);
    EXPECT_EQ(transaction(B_BEGIN_TRANSACTION), STATUS_TRANSACTION_ACTIVE);

    // Aborted: inserts, an update and a delete all undone.
    ASSERT_EQ(insert(writer, record("USERS00002", 'b')), STATUS_SUCCESS);
    ASSERT_EQ(insert(writer, record("USERS00003", 'c')), STATUS_SUCCESS);
    // A duplicate inside the transaction answers 5 and spoils nothing else.
    EXPECT_EQ(insert(writer, record("USERS00002", 'x')), STATUS_DUPLICATE_KEY);
    // The transaction's own reads see its writes; the other block does not until the end.
    EXPECT_EQ(readAllKeys(writer), (std::vector<std::string>{"USERS00001", "USERS00002", "USERS00003"}));
    EXPECT_EQ(readAllKeys(reader), std::vector<std::string>{"USERS00001"});
    ASSERT_EQ(read(writer, B_GET_EQUAL, "USERS00001").status, STATUS_SUCCESS);
    ASSERT_EQ(write(writer, B_UPDATE, record("USERS00001", 'z')), STATUS_SUCCESS);
    ASSERT_EQ(read(writer, B_GET_EQUAL, "USERS00003").status, STATUS_SUCCESS);
    ASSERT_EQ(write(writer, B_DELETE), STATUS_SUCCESS);
    // A file with writes in the transaction stays open until it ends.
    EXPECT_EQ(close(writer), STATUS_NOT_ALLOWED_IN_TRANSACTION);
    EXPECT_EQ(open(writer, file), STATUS_NOT_ALLOWED_IN_TRANSACTION);
    ASSERT_EQ(transaction(B_ABORT_TRANSACTION), STATUS_SUCCESS);
    EXPECT_EQ(readAllKeys(reader), std::vector<std::string>{"USERS00001"});
    EXPECT_EQ(read(reader, B_GET_FIRST).data, record("USERS00001", 'a'));
    EXPECT_EQ(readAllKeys(writer), std::vector<std::string>{"USERS00001"});

    // Ended: every write lands at once.
    ASSERT_EQ(transaction(B_BEGIN_TRANSACTION), STATUS_SUCCESS);
    for (int i = 2; i <= 50; ++i) {
        char key[11];
        std::snprintf(key, sizeof key, "USERS%05d", i);
        ASSERT_EQ(insert(writer, record(key)), STATUS_SUCCESS) << key;
    }
    EXPECT_EQ(readAllKeys(reader).size(), 1u);
    ASSERT_EQ(transaction(B_END_TRANSACTION), STATUS_SUCCESS);
    EXPECT_EQ(readAllKeys(reader).size(), 50u);
    EXPECT_EQ(transaction(B_END_TRANSACTION), STATUS_NO_TRANSACTION);
    EXPECT_EQ(close(writer), STATUS_SUCCESS);
}

TEST_P(EachEngine, AProcessThatDiesInATransactionLeavesNoneOfItsWrites) {
    const std::string file = createFile("users.bt6");
    {
        Block block;
        ASSERT_EQ(open(block, file), STATUS_SUCCESS);
        ASSERT_EQ(insert(block, record("USERS00001")), STATUS_SUCCESS);
        ASSERT_EQ(close(block), STATUS_SUCCESS);
        opened_.clear();
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Half an import: inserts, an update and a delete, then the process ends without end transaction.
        Block block;
        bool ok = open(block, file) == STATUS_SUCCESS && transaction(B_BEGIN_TRANSACTION) == STATUS_SUCCESS;
        for (int i = 2; ok && i <= 100; ++i) {
            char key[11];
            std::snprintf(key, sizeof key, "USERS%05d", i);
            ok = insert(block, record(key)) == STATUS_SUCCESS;
        }
        ok = ok && read(block, B_GET_FIRST).status == STATUS_SUCCESS && write(block, B_DELETE) == STATUS_SUCCESS;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    EXPECT_EQ(readAllKeys(block), std::vector<std::string>{"USERS00001"});
}

// Writes through another open of the file in this process, and for a file by another process too
// (the server engine's promise for other processes is in server_engine_test).
TEST_P(EachEngine, WritesBetweenTwoGetNextCallsAreSeenByTheNext) {
    const std::string file = createFile("users.bt6");
    Block reader;
    Block other;
    ASSERT_EQ(open(reader, file), STATUS_SUCCESS);
    ASSERT_EQ(open(other, file), STATUS_SUCCESS);
    for (int i = 1; i <= 9; i += 2) {
        ASSERT_EQ(insert(other, record("USERS0000" + std::to_string(i), 'a')), STATUS_SUCCESS);
    }
    // The first get next may read the following records ahead; each write after it must show.
    ASSERT_EQ(read(reader, B_GET_FIRST).key, "USERS00001");
    ASSERT_EQ(read(reader, B_GET_NEXT).key, "USERS00003");
    ASSERT_EQ(insert(other, record("USERS00004", 'n')), STATUS_SUCCESS);
    EXPECT_EQ(read(reader, B_GET_NEXT).key, "USERS00004");
    ASSERT_EQ(read(other, B_GET_EQUAL, "USERS00005").status, STATUS_SUCCESS);
    ASSERT_EQ(write(other, B_UPDATE, record("USERS00005", 'u')), STATUS_SUCCESS);
    EXPECT_EQ(read(reader, B_GET_NEXT).data, record("USERS00005", 'u'));
    ASSERT_EQ(read(other, B_GET_EQUAL, "USERS00007").status, STATUS_SUCCESS);
    ASSERT_EQ(write(other, B_DELETE), STATUS_SUCCESS);
    EXPECT_EQ(read(reader, B_GET_NEXT).key, "USERS00009");
    if (GetParam() == Engine::Server) {
        return;
    }
    // And by another process: the administrator's tool adds a user after the last one.
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
    ASSERT_EQ(std::system(("echo pw | '" + tool + "' add '" + file +
                           "' --code 0000A --initials ZZ --name Late --rights 5 --password-stdin")
                              .c_str()),
              0);
    EXPECT_EQ(read(reader, B_GET_NEXT).key, "USERS0000A");
    EXPECT_EQ(read(reader, B_GET_NEXT).status, STATUS_END_OF_FILE);
}

TEST(EngineCreate, RefusesAnExistingFileAndABadRecordLength) {
    const test_support::TempFolder temp("btrieve_create_test");
    const fs::path& dir = temp.path();
    const std::string file = (dir / "users.bt6").string();
    std::string error;
    ASSERT_TRUE(CreateEngineFile(file, kLength, error)) << error;
    EXPECT_FALSE(CreateEngineFile(file, kLength, error));
    EXPECT_FALSE(error.empty());
    // The existing file is untouched: still an engine file.
    Block block;
    KeyBuffer key{};
    file.copy(key.data(), file.size());
    uint32_t length = 0;
    EXPECT_EQ(Call(B_OPEN, block.data(), nullptr, &length, key.data(), 255, 0), STATUS_SUCCESS);
    EXPECT_EQ(Call(B_CLOSE, block.data(), nullptr, &length, key.data(), 255, -2), STATUS_SUCCESS);

    for (const uint32_t bad : {0u, 9u, kMaxRecordLength + 1}) {
        const std::string other = (dir / ("bad" + std::to_string(bad))).string();
        EXPECT_FALSE(CreateEngineFile(other, bad, error)) << bad;
        EXPECT_FALSE(fs::exists(other)) << bad;
    }
    EXPECT_FALSE(CreateEngineFile((dir / "nowhere" / "users.bt6").string(), kLength, error));
}

// A new file's pages hold whole records, a user record of 1000 bytes among them: no record spills
// to an overflow page of its own, which would take a file of users four times the room.
TEST(EngineCreate, EachRecordLiesWholeOnItsPage) {
    const test_support::TempFolder temp("btrieve_create_test");
    for (const uint32_t length : {10u, 1000u, 2100u, 16000u}) {
        const std::string file = (temp.path() / ("records" + std::to_string(length) + ".bt6")).string();
        ASSERT_EQ(test_support::MakeRecordFile(file, length), "");
        Block block;
        ASSERT_EQ(test_support::OpenRecordFile(block, file), STATUS_SUCCESS);
        for (int i = 0; i < 40; ++i) {
            std::array<char, 16> key{};
            std::snprintf(key.data(), key.size(), "K%09d", i);
            std::string record(key.data());
            record.resize(length, static_cast<char>('a' + i % 26));
            ASSERT_EQ(test_support::InsertRecord(block, record), STATUS_SUCCESS) << length;
        }
        ASSERT_EQ(test_support::CloseRecordFile(block), STATUS_SUCCESS);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM dbstat WHERE pagetype = 'overflow'", -1, &st, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), 0) << "overflow pages with records of " << length << " bytes";
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
}

} // namespace
