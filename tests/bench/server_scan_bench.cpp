// The whole user table read through the server engine (BTRCALL on a server link: get greater or
// equal, then get next) beside a plain libpq query of the same rows over the same socket, each
// iteration connecting, reading every record in key order into a 1000-byte buffer, and closing.
// The server is a throw-away PostgreSQL cluster of the benchmark's own (tests/support/pg_cluster.sh).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"
#include "tests/support/pg_cluster.h"
#include "user_file.h"

namespace {

namespace fs = std::filesystem;

PgCluster& cluster() {
    static PgCluster instance;
    return instance;
}

std::string conninfo() {
    return cluster().conninfo("bench");
}

// One link per table size, made once for the whole run: a local record file filled in one SQLite
// transaction, then moved to the server.
const std::string& userLink(int users) {
    static std::map<int, std::string> links;
    static const fs::path dir = [] {
        cluster().psql("CREATE DATABASE bench;");
        std::string pattern = (fs::temp_directory_path() / "server_scan_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] { fs::remove_all(dir); });
        return fs::path(pattern);
    }();
    auto it = links.find(users);
    if (it != links.end()) {
        return it->second;
    }
    const std::string file = (dir / ("users" + std::to_string(users) + ".bt6")).string();
    bench::MakeUserFile(file, users);
    std::string error;
    if (!btrieve::MoveFileToServer(file, conninfo(), {}, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    // The server's statistics, as it keeps them once the table has settled: the floor's plan then
    // follows the primary key instead of sorting the file.
    cluster().psql("ANALYZE velmora.records;", "bench");
    return links[users] = file;
}

void ServerEngineScan(benchmark::State& state) {
    const std::string& link = userLink(static_cast<int>(state.range(0)));
    bench::ScanThroughEngine(state, link);
}

// The floor: one connection, one query for every row of the record file in key order, in binary.
constexpr const char* kPlainQuery = "SELECT record FROM velmora.records WHERE file = $1 ORDER BY key0";

void PlainQuery(benchmark::State& state) {
    const std::string& link = userLink(static_cast<int>(state.range(0)));
    const std::string name = fs::path(link).filename().string();
    std::array<char, 1000> buffer{};
    int64_t records = 0;
    for (auto _ : state) {
        PGconn* conn = PQconnectdb(conninfo().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            state.SkipWithError(PQerrorMessage(conn));
            PQfinish(conn);
            break;
        }
        const char* values[] = {name.c_str()};
        PGresult* result = PQexecParams(conn, kPlainQuery, 1, nullptr, values, nullptr, nullptr, 1);
        const int rows = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : 0;
        for (int row = 0; row < rows; ++row) {
            const auto size = static_cast<std::size_t>(PQgetlength(result, row, 0));
            std::memcpy(buffer.data(), PQgetvalue(result, row, 0), std::min(size, buffer.size()));
            ++records;
        }
        PQclear(result);
        PQfinish(conn);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(records);
}

} // namespace

BENCHMARK(PlainQuery)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ServerEngineScan)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
