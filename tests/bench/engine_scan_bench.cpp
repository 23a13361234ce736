// The whole user table read through the engine (get greater or equal, then get next) and through
// the login tool's load, each beside a plain SQLite scan of the same file: open, every row in key
// order copied into a 1000-byte buffer, close.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/paths.h"
#include "user_file.h"
#include "users/lib_btrieve.h"
#include "users/user_list.h"

namespace {

namespace fs = std::filesystem;

// One file per table size, made once for the whole run.
const std::string& userFile(int users) {
    // One made file per user count, kept for the whole run.
    static std::map<int, std::string> files;
    // mkdtemp fills the XXXXXX in place, which is why `pattern` is passed as writable data; the
    // folder is made once.
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "engine_scan_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        // The folder and every file made in it are removed when the program exits.
        std::atexit([] { fs::remove_all(dir); });
        return fs::path(pattern);
    }();
    auto it = files.find(users);
    if (it != files.end()) {
        return it->second;
    }
    const std::string file = (dir / ("users" + std::to_string(users) + ".bt6")).string();
    bench::MakeUserFile(file, users);
    // A std::map element keeps its address as other sizes are added, so the returned reference
    // stays valid for the run.
    return files[users] = file;
}

void EngineScan(benchmark::State& state) {
    const std::string& file = userFile(static_cast<int>(state.range(0)));
    bench::ScanThroughEngine(state, file);
}

void UserListLoad(benchmark::State& state) {
    const std::string& file = userFile(static_cast<int>(state.range(0)));
    // Points Lib_BTRieve at the BTRCALL engine before any load.
    Lib_BTRieve::SetEngineForTesting(&BTRCALL);
    int64_t records = 0;
    // Each iteration opens, loads the whole list and closes, so open and close are timed too.
    for (auto _ : state) {
        users::UserFile userFile;
        userFile.path = platform::paths::fromNative(file);
        users::ListeUser list;
        users::OpenUserFile(userFile);
        users::LoadUserList(userFile, list);
        users::CloseUserFile(userFile);
        records += list.ListCount(0);
        benchmark::DoNotOptimize(list);
    }
    // Records summed over every iteration give the items-per-second figure.
    state.SetItemsProcessed(records);
}

void SqliteScan(benchmark::State& state) {
    const std::string& file = userFile(static_cast<int>(state.range(0)));
    std::array<char, 1000> buffer{};
    int64_t records = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // The file is opened anew each iteration, matching the open and close the other two
        // benchmarks time.
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT key0, record FROM records ORDER BY key0", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
            // The copy is capped at the buffer's 1000 bytes, so a longer record is cut, never
            // written past the end.
            std::memcpy(buffer.data(), sqlite3_column_blob(st, 1), std::min(size, buffer.size()));
            ++records;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        // Keeps the copies from being removed as unused.
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(records);
}

} // namespace

// Every benchmark runs on the 1000-user and 100000-user files and reports milliseconds.
BENCHMARK(SqliteScan)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineScan)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(UserListLoad)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
