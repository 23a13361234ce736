// A far station's start-up on the record server: the login tool's own open, load and close of the
// user file (users::OpenUserFile, LoadUserList, CloseUserFile through BTRCALL) on a server link,
// against the floor of one libpq connection and one query of the same rows, both through a relay
// that holds every piece of data 1 ms each way (a 2 ms round trip) and counts the round trips
// (tests/support/turn_relay.h). The station connects over TCP with a password (SCRAM), as a site's
// stations do; the server is a throw-away cluster of the benchmark's own.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/server.h"
#include "platform/paths.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/turn_relay.h"
#include "user_file.h"
#include "users/lib_btrieve.h"
#include "users/user_list.h"

namespace {

namespace fs = std::filesystem;

// The round trip the relay stands for.
constexpr auto kDelayEachWay = std::chrono::milliseconds(1);

struct Site {
    PgCluster cluster{PgCluster::Auth::Password};
    std::string passwords;
    std::unique_ptr<TurnRelay> relay;
    fs::path dir;
    std::map<int, std::string> links;
    // The station's connection string: through the relay, as the station role.
    std::string conninfo() const {
        return "host=127.0.0.1 port=" + std::to_string(relay->port()) + " dbname=velmora user=velmora_station";
    }
};

Site& site() {
    static Site instance;
    static const bool made = [] {
        instance.passwords = instance.cluster.role("velmora_station");
        instance.cluster.psql("CREATE DATABASE velmora;");
        instance.relay =
            std::make_unique<TurnRelay>("127.0.0.1", std::stoi(instance.cluster.fact("PGPORT")), kDelayEachWay);
        std::string pattern = (fs::temp_directory_path() / "server_round_trips_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        instance.dir = pattern;
        ::setenv("PGPASSFILE", instance.passwords.c_str(), 1);
        return std::atexit([] { fs::remove_all(instance.dir); }) == 0;
    }();
    (void)made;
    return instance;
}

// The link of a record file of `users` users, made once: a local file moved to the server, then a
// link to it through the relay in a station's data folder.
const std::string& userLink(int users) {
    Site& s = site();
    auto it = s.links.find(users);
    if (it != s.links.end()) {
        return it->second;
    }
    const std::string name = "users" + std::to_string(users) + ".bt6";
    const std::string file = (s.dir / name).string();
    bench::MakeUserFile(file, users);
    std::string error;
    if (!btrieve::MoveFileToServer(file, s.cluster.conninfo("velmora"), {}, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    s.cluster.psql("GRANT USAGE ON SCHEMA velmora TO velmora_station; GRANT SELECT ON ALL TABLES IN SCHEMA velmora "
                   "TO velmora_station; ANALYZE velmora.records;",
                   "velmora");
    fs::create_directories(s.dir / "station");
    const std::string link = (s.dir / "station" / name).string();
    FILE* out = std::fopen(link.c_str(), "w");
    std::fprintf(out, "%s\n%s\n", btrieve::kServerLinkMark, s.conninfo().c_str());
    std::fclose(out);
    return s.links[users] = link;
}

// The login tool's start-up on the user file: open, load, close.
void StationStartUp(benchmark::State& state) {
    const std::string& link = userLink(static_cast<int>(state.range(0)));
    Lib_BTRieve::SetEngineForTesting(&BTRCALL);
    TurnRelay& relay = *site().relay;
    relay.reset();
    int64_t users = 0;
    for (auto _ : state) {
        users::UserFile userFile;
        userFile.path = platform::paths::fromNative(link);
        users::ListeUser list;
        if (users::OpenUserFile(userFile) != btrieve::STATUS_SUCCESS) {
            state.SkipWithError("open failed");
            break;
        }
        users::LoadUserList(userFile, list);
        users::CloseUserFile(userFile);
        users = list.ListCount(0);
        benchmark::DoNotOptimize(list);
    }
    state.counters["users"] = static_cast<double>(users);
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(relay.turns()), benchmark::Counter::kAvgIterations);
}

// The floor: one connection, one query for the users' rows in key order, in binary.
void PlainStartUp(benchmark::State& state) {
    const std::string& link = userLink(static_cast<int>(state.range(0)));
    const std::string name = fs::path(link).filename().string();
    TurnRelay& relay = *site().relay;
    relay.reset();
    int rows = 0;
    for (auto _ : state) {
        PGconn* conn = PQconnectdb(site().conninfo().c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            state.SkipWithError(PQerrorMessage(conn));
            PQfinish(conn);
            break;
        }
        const char* values[] = {name.c_str()};
        PGresult* result = PQexecParams(conn,
                                        "SELECT record FROM velmora.records WHERE file = $1 AND key0 >= 'USERS' "
                                        "AND key0 < 'USERT' ORDER BY key0",
                                        1, nullptr, values, nullptr, nullptr, 1);
        rows = PQntuples(result);
        PQclear(result);
        PQfinish(conn);
    }
    state.counters["users"] = rows;
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(relay.turns()), benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(PlainStartUp)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(StationStartUp)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
