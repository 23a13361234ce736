#pragma once
// The engine's calls as the tests make them most often: make a record file (here or on a server),
// open it by its path, close it, insert one record; each answers the engine's status or words. And
// records and SQL put straight into a record file with SQLite, as another program might.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"

namespace test_support {

using Block = std::array<char, btrieve::POSITION_BLOCK_SIZE>;
using KeyBuffer = std::array<char, 255>;

// The five-digit code of user `n` (its last five digits), and key 0 of its record in `table`.
inline std::string UserCode(int n) {
    char code[16];
    std::snprintf(code, sizeof code, "%05d", n % 100000);
    return code;
}
inline std::string UserKey(int n, const std::string& table = "USERS") {
    return table.substr(0, 5) + UserCode(n);
}

// A record of `size` bytes whose key 0 is `key` (its first 10 bytes), the rest `fill`.
inline std::string KeyedRecord(const std::string& key, uint32_t size, char fill) {
    std::string record(size, fill);
    record.replace(0, btrieve::KEY_SIZE, key.substr(0, btrieve::KEY_SIZE));
    return record;
}

// Makes an empty record file at `path` whose records are `recordLength` bytes, as the tools make one;
// answers the engine's words when it cannot, empty when it is made.
inline std::string MakeRecordFile(const std::string& path, uint32_t recordLength) {
    std::string error;
    return btrieve::CreateEngineFile(path, recordLength, error) ? std::string() : "cannot make " + path + ": " + error;
}

// The same on the server of `conninfo`, its link at `link`.
inline std::string MakeServerRecordFile(const std::string& link, const std::string& conninfo, uint32_t recordLength) {
    std::string error;
    return btrieve::CreateServerFile(link, conninfo, recordLength, error) ? std::string()
                                                                          : "cannot make " + link + ": " + error;
}

inline int16_t OpenRecordFile(Block& block, const std::string& path, int8_t mode = btrieve::MODE_NORMAL) {
    KeyBuffer key{};
    path.copy(key.data(), key.size() - 1);
    uint32_t length = 0;
    return btrieve::Call(btrieve::B_OPEN, block.data(), nullptr, &length, key.data(), 255, mode);
}

inline int16_t CloseRecordFile(Block& block) {
    KeyBuffer key{};
    uint32_t length = 0;
    return btrieve::Call(btrieve::B_CLOSE, block.data(), nullptr, &length, key.data(), 255, 0);
}

inline int16_t InsertRecord(Block& block, std::string record) {
    KeyBuffer key{};
    uint32_t length = static_cast<uint32_t>(record.size());
    return btrieve::Call(btrieve::B_INSERT, block.data(), record.data(), &length, key.data(), 255, 0);
}

// Runs `sql` straight on the SQLite file `file` (to damage a record file on purpose, say); answers
// SQLite's message, empty on success.
inline std::string ExecSql(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + file;
    } else {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message != nullptr ? message : "failed";
        }
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return error;
}

// Inserts records straight with SQLite into a record file open as `db`, in the engine's layout (key
// 0 is a record's first 10 bytes), as another program may write them: `count` records, recordOf(0)
// to recordOf(count - 1), each in a transaction of its own unless `db` is in one. Answers SQLite's
// message, empty on success.
inline std::string InsertRawRecords(sqlite3* db, int count, const std::function<std::string(int)>& recordOf) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2)", -1, &st, nullptr) != SQLITE_OK) {
        return sqlite3_errmsg(db);
    }
    std::string error;
    for (int i = 0; i < count && error.empty(); ++i) {
        const std::string record = recordOf(i);
        sqlite3_bind_blob(st, 1, record.data(), btrieve::KEY_SIZE, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return error;
}

inline std::string InsertRawRecord(sqlite3* db, const std::string& record) {
    return InsertRawRecords(db, 1, [&](int) { return record; });
}

// The same into the record file `file`, all of them in one transaction.
inline std::string InsertRawRecords(const std::string& file, int count,
                                    const std::function<std::string(int)>& recordOf) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + file;
    } else {
        error = InsertRawRecords(db, count, recordOf);
        if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
        }
    }
    sqlite3_close(db);
    return error;
}

} // namespace test_support
