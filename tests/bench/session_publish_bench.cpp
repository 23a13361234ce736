// The five values of a connection published in the registry store (WriteConnect: four values,
// then "VM_User_Button"), alone and with another process polling the store as the suite's
// programs do: the five values in one SELECT, again and again without pause.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "session/session.h"

namespace {

namespace fs = std::filesystem;

const std::string& registryFolder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "session_publish_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        setenv("VELMORA_REGISTRY_DIR", pattern.c_str(), 1);
        std::atexit([] { fs::remove_all(folder); });
        return pattern;
    }();
    return folder;
}

// A reader in another process: reads the session key's values in one statement until killed;
// answers its pid.
pid_t startPollingReader() {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    const std::string file = registryFolder() + "/machine.db";
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT v.name, v.data FROM keys k1 JOIN keys k2 ON k2.parent = k1.id AND k2.folded = 'quintalis'"
        " JOIN keys k3 ON k3.parent = k2.id AND k3.folded = 'velmora'"
        " JOIN keys k4 ON k4.parent = k3.id AND k4.folded = 'user'"
        " JOIN vals v ON v.key = k4.id WHERE k1.parent = 1 AND k1.folded = 'software'",
        -1, &st, nullptr);
    for (;;) {
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
    }
}

void Connect(benchmark::State& state) {
    registryFolder();
    session::WriteDisconnect(); // the key and the hive exist before the first measure
    const bool withReader = state.range(0) != 0;
    const pid_t reader = withReader ? startPollingReader() : 0;
    int i = 0;
    for (auto _ : state) {
        session::WriteConnect("LB", "Lucien BARTHOLDE", std::string(68, '5'), std::to_string(10000 + (i++ % 1000)));
        state.PauseTiming();
        session::WriteDisconnect();
        state.ResumeTiming();
    }
    if (withReader) {
        ::kill(reader, SIGKILL);
        ::waitpid(reader, nullptr, 0);
    }
}

} // namespace

BENCHMARK(Connect)->ArgName("polling_reader")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
