#pragma once
// The engine's calls as the tests make them most often: open a record file by its path, close it,
// insert one record; each answers the engine's status. And SQL run straight on a record file, as
// another program might.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"

namespace test_support {

using Block = std::array<char, btrieve::POSITION_BLOCK_SIZE>;
using KeyBuffer = std::array<char, 255>;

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

} // namespace test_support
