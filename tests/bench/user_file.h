#pragma once
// A record file of N user records, as the benchmarks read it: made by the engine, then filled in one
// SQLite transaction (codes 00000 up, 1000-byte USERS records).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "tests/support/engine_calls.h"
#include "users/lib_btrieve.h"
#include "users/user_table.h"

namespace bench {

inline void MakeUserFile(const std::string& file, int users) {
    std::string error = test_support::MakeRecordFile(file, Lib_BTRieve::kRecordSize);
    if (error.empty()) {
        error = test_support::InsertRawRecords(file, users, [](int i) {
            const std::string code = test_support::UserCode(i);
            return users::MakeUser(code, "U" + code, "Utilisateur n\u00b0 " + code, std::string(68, '5'), "pw")
                .toBytes();
        });
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        std::abort();
    }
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
