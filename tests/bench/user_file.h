#pragma once
// A record file of N user records, as the benchmarks read it: made by the engine, then filled in one
// SQLite transaction (codes 00000 up, 1000-byte USERS records).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "users/lib_btrieve.h"

namespace bench {

inline void MakeUserFile(const std::string& file, int users) {
    std::string error;
    if (!btrieve::CreateEngineFile(file, Lib_BTRieve::kRecordSize, error)) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        std::abort();
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2)", -1, &st, nullptr);
    for (int i = 0; i < users; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "%05d", i % 100000);
        Lib_BTRieve::USERS user;
        Lib_BTRieve::StoreField(user.Table, "USERS", Lib_BTRieve::kTableWidth);
        Lib_BTRieve::StoreField(user.Code, code, Lib_BTRieve::kCodeWidth);
        Lib_BTRieve::StoreField(user.Nom, std::string("Utilisateur n\u00b0 ") + code, Lib_BTRieve::kNomWidth);
        Lib_BTRieve::StoreField(user.MotDePasse, "pw", Lib_BTRieve::kMotDePasseWidth);
        Lib_BTRieve::StoreField(user.Initiales, std::string("U") + code, Lib_BTRieve::kInitialesWidth);
        Lib_BTRieve::StoreField(user.Droits, std::string(68, '5'), Lib_BTRieve::kDroitsWidth);
        const std::string bytes = user.toBytes();
        sqlite3_bind_blob(st, 1, bytes.data(), 10, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), sqlite3_errmsg(db));
        std::abort();
    }
    sqlite3_close(db);
}

// Each iteration opens the record file at `path` through BTRCALL, reads every record in key order
// (get greater or equal, then get next to the end) and closes it, as the login load does.
inline void ScanThroughEngine(benchmark::State& state, const std::string& path) {
    std::array<char, btrieve::POSITION_BLOCK_SIZE> block{};
    std::array<char, 255> key{};
    std::array<char, 1000> buffer{};
    int64_t records = 0;
    for (auto _ : state) {
        key.fill('\0');
        path.copy(key.data(), key.size() - 1);
        uint32_t length = 0;
        if (BTRCALL(btrieve::B_OPEN, block.data(), nullptr, &length, key.data(), 255, 0) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        key.fill('\0');
        uint16_t operation = btrieve::B_GET_GE;
        while (true) {
            length = static_cast<uint32_t>(buffer.size());
            if (BTRCALL(operation, block.data(), buffer.data(), &length, key.data(), 255, 0) != 0) {
                break;
            }
            ++records;
            operation = btrieve::B_GET_NEXT;
        }
        BTRCALL(btrieve::B_CLOSE, block.data(), nullptr, &length, key.data(), 255, 0);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(records);
}

} // namespace bench
