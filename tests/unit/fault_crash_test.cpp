// Processes killed with SIGKILL in the middle of their writes: the administrator's insert into the
// record file and the registry stores. What they leave must pass SQLite's integrity check and hold
// each record and each value whole, old or new.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/registry.h"
#include "tests/support/engine_calls.h"
#include "tests/support/registry_test_support.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "users/lib_btrieve.h"
#include "users/user_table.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Answers the first row of SQLite's integrity check, which is "ok" for a sound file. It answers
// "cannot open" when the open fails, or SQLite's error message when the check cannot be prepared
// or stepped. The file is opened read-write so that SQLite can roll back a journal left by a
// killed writer before it checks.
std::string integrityOf(const std::string& file) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        } else {
            result = sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    // The handle is closed even when the open failed, because SQLite may hand back a handle then;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return result;
}

// Every row of `sql` as (text of column 0, bytes of column 1).
std::vector<std::pair<std::string, std::string>> rows(const std::string& file, const char* sql) {
    std::vector<std::pair<std::string, std::string>> result;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                // Both columns are read as blobs, so column 0 comes back as raw bytes even when it
                // is text. A NULL or empty value gives a null pointer, which becomes an empty
                // string. The byte count is read after the blob call, which is the order SQLite
                // expects.
                const auto* a = static_cast<const char*>(sqlite3_column_blob(st, 0));
                const auto* b = static_cast<const char*>(sqlite3_column_blob(st, 1));
                result.emplace_back(std::string(a ? a : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0))),
                                    std::string(b ? b : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 1))));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

// Starts `argv` with its standard input from `input` (a file), its output discarded.
pid_t spawn(const std::vector<std::string>& argv, const std::string& input) {
    return test_support::StartProgram(argv, {input});
}

// Kills `pid` after `delay` unless it ended before; answers true when the kill landed.
bool killAfter(pid_t pid, std::chrono::microseconds delay) {
    std::this_thread::sleep_for(delay);
    // kill also succeeds on a child that has already exited but not yet been reaped. So the kill
    // only counts when waitpid reports that the child ended by a signal; a child that finished its
    // work first exits normally and gives false.
    const bool killed = ::kill(pid, SIGKILL) == 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return killed && WIFSIGNALED(status);
}

class FaultCrashTest : public ::testing::Test {
protected:
    test_support::TempFolder temp_{"fault_crash"};
    const fs::path dir_ = temp_.path();
    // A fixed seed gives the same sequence of kill delays on every run.
    std::mt19937 random_{20261212};
};

// The record bytes of user `code` as tools-user-db writes them.
std::string expectedRecord(const std::string& code) {
    // Mirrors the add lambda's arguments: initials "I" plus the code, name "Name " plus the code,
    // rights "5" plus the code, and the password "secret" taken from the input file.
    return users::MakeUser(code, "I" + code, "Name " + code, "5" + code, "secret").toBytes();
}

TEST_F(FaultCrashTest, KilledAdministratorsInserts_leaveAWholeFileWithEachRecordWholeOrAbsent) {
    const std::string file = (dir_ / "FVEL000.bt6").string();
    ASSERT_EQ(test_support::MakeRecordFile(file, Lib_BTRieve::kRecordSize), "");
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";

    // How long one insert takes here, to spread the kills over its whole run.
    const std::string input = (dir_ / "password").string();
    {
        FILE* f = std::fopen(input.c_str(), "w");
        std::fputs("secret\n", f);
        std::fclose(f);
    }
    auto add = [&](const std::string& code) {
        return spawn({tool, "add", file, "--code", code, "--initials", "I" + code, "--name", "Name " + code, "--rights",
                      "5" + code, "--password-stdin"},
                     input);
    };
    // Code 90000 runs to completion and is timed, which gives the span over which the later kills
    // are spread.
    const auto start = Clock::now();
    const pid_t first = add("90000");
    ASSERT_GT(first, 0);
    int status = 0;
    ::waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto once = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

    constexpr int kRuns = 40;
    int killed = 0;
    // Delays run from zero to 120% of one insert. For example, if the insert took 50000 us, the
    // range is 0 to 60000 us, so some kills land before the write and some after the insert has
    // already ended.
    std::uniform_int_distribution<long> when(0, once.count() * 12 / 10);
    for (int i = 0; i < kRuns; ++i) {
        char code[16];
        // The codes run from 00000 to 00039, zero-padded to five characters so they sort in the
        // same order as their numbers.
        std::snprintf(code, sizeof code, "%05d", i);
        const pid_t pid = add(code);
        ASSERT_GT(pid, 0);
        killed += killAfter(pid, std::chrono::microseconds(when(random_)));

        // The file is checked after every kill, so a corruption is tied to the run that caused it.
        ASSERT_EQ(integrityOf(file), "ok") << "after run " << i;
    }
    // Every record there is whole, the password from the first line of the input included.
    const auto records = rows(file, "SELECT key0, record FROM records ORDER BY key0");
    std::set<std::string> codes;
    for (const auto& [key, record] : records) {
        // The code is taken from byte 5 of key0 onward.
        const std::string code = key.substr(5);
        // A record must equal exactly the bytes its full insert writes, so a half-written record
        // fails here.
        EXPECT_EQ(record, expectedRecord(code)) << code;
        codes.insert(code);
    }
    // The completed first insert must survive all forty later kills.
    EXPECT_TRUE(codes.count("90000"));
    std::printf("%d of %d inserts killed in flight (one takes %lld us); %zu records whole\n", killed, kRuns,
                static_cast<long long>(once.count()), records.size());
    // If no kill landed in flight, the loop has tested nothing.
    EXPECT_GT(killed, 0);
}

TEST_F(FaultCrashTest, KilledRegistryStores_leaveEveryValueWholeOldOrNew) {
    RegistryFolder folder;
    // Two versions of each value, large enough that a store spans several pages.
    const std::array<std::string, 2> versions = {std::string(20000, 'o') + '\0', std::string(30000, 'n') + '\0'};
    const char* const names[] = {"VM_User", "VM_User_Name", "VM_User_Droits", "VM_User_Id", "VM_User_Button"};

    constexpr int kRuns = 25;
    int killedInFlight = 0;
    for (int run = 0; run < kRuns; ++run) {
        // The writer acknowledges each store it completed through a pipe.
        int acks[2];
        // The pipe is made before the fork, so the child inherits its write end.
        ASSERT_EQ(::pipe(acks), 0);
        const pid_t writer = ::fork();
        ASSERT_NE(writer, -1);
        // The child stores forever. Names cycle with i % 5 and versions with i % 2, so one name
        // receives the old version at i = 0, the new one at i = 5 and the old one again at i = 10.
        if (writer == 0) {
            ::close(acks[0]);
            using namespace platform::registry;
            HKEY key = 0;
            if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User", &key) != ERROR_SUCCESS) {
                ::_exit(1);
            }
            for (int i = 0;; ++i) {
                const std::string& data = versions[static_cast<std::size_t>(i % 2)];
                if (RegSetValueExA(key, names[i % 5], 0, REG_SZ, reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<uint32_t>(data.size())) != ERROR_SUCCESS) {
                    ::_exit(2);
                }
                // One byte is written per completed store, and the result of the write is not
                // needed.
                [[maybe_unused]] const ssize_t n = ::write(acks[1], "+", 1);
            }
        }
        ::close(acks[1]);
        std::uniform_int_distribution<int> when(1000, 60000);
        const bool killed = killAfter(writer, std::chrono::microseconds(when(random_)));
        char buffer[4096];
        long stores = 0;
        ssize_t got;
        // Each byte counts one completed store. The loop ends at end-of-file once the killed
        // child's write end is gone.
        while ((got = ::read(acks[0], buffer, sizeof buffer)) > 0) {
            stores += got;
        }
        ::close(acks[0]);
        // A run counts only when the kill landed and at least one store had finished, so that the
        // kill fell inside the store loop rather than before the key existed.
        killedInFlight += killed && stores > 0;

        ASSERT_EQ(integrityOf(folder.machineDb()), "ok") << "after run " << run;
        for (const char* name : names) {
            std::string folded = name;
            for (char& c : folded) {
                // The name is lowered byte by byte; the cast to unsigned char keeps tolower
                // defined for bytes above 127.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const auto value = ReadRaw(folder.machineDb(), "software\\quintalis\\velmora\\user", folded);
            // A name may still be absent when the writer died before its first store.
            if (value) {
                EXPECT_EQ(value->type, 1) << name;
                // On failure the size is printed, which shows how much of a torn value was read.
                EXPECT_TRUE(value->data == versions[0] || value->data == versions[1])
                    << name << ": " << value->data.size() << " bytes after run " << run;
            }
        }
    }
    // At least 13 of the 25 runs must be killed after storing.
    EXPECT_GT(killedInFlight, kRuns / 2);

    // The administrator's tool killed while it stores: the same holds.
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-reg";
    int toolKills = 0;
    for (int run = 0; run < 20; ++run) {
        // Odd runs write 3000 'b' and even runs write 2000 'a'. Each run replaces Tool, so
        // whichever value is left must be one of the two, whole, with its terminator.
        const std::string data = std::string(run % 2 ? 3000 : 2000, run % 2 ? 'b' : 'a');
        const pid_t pid = spawn(
            {tool, "add", "HKLM\\Software\\Quintalis\\Velmora\\User", "/v", "Tool", "/d", data, "/f"}, "/dev/null");
        ASSERT_GT(pid, 0);
        // Delays run from 0 to 8000 us, with no timing of the tool, so some kills may land after
        // it has finished.
        std::uniform_int_distribution<int> when(0, 8000);
        toolKills += killAfter(pid, std::chrono::microseconds(when(random_)));
        ASSERT_EQ(integrityOf(folder.machineDb()), "ok") << "after tool run " << run;
        const auto value = ReadRaw(folder.machineDb(), "software\\quintalis\\velmora\\user", "tool");
        if (value) {
            EXPECT_TRUE(value->data == std::string(2000, 'a') + '\0' || value->data == std::string(3000, 'b') + '\0')
                << value->data.size() << " bytes";
        }
    }
    std::printf("%d of %d writers killed after storing; %d of 20 tool runs killed in flight\n", killedInFlight, kRuns,
                toolKills);
}

} // namespace
