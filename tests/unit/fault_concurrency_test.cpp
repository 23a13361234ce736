// Readers in several processes while a long series of connections, disconnections and leaves
// ("Fermer") runs in another: each value is always whole, and whenever "VM_User_Button" reads
// "Connecter" the four other values of that connection are there. session_test covers connect and
// disconnect with one reader; this adds the leaves, which keep a connection's values under another
// button, and readers side by side.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ansi.h"
#include "session/session.h"
#include "tests/support/registry_test_support.h"
#include "tests/support/session_snapshot.h"

namespace {

using test_support::IterationOf;

constexpr int kSequences = 600;
constexpr int kReaders = 3;

std::string userOf(int i) {
    return std::string("U").append(std::to_string(i));
}
std::string nameOf(int i) {
    return "Nom \xE9 " + std::to_string(i); // stored bytes: Windows-1252
}
std::string droitsOf(int i) {
    return std::string(static_cast<std::size_t>(40 + i % 100), '5') + std::to_string(i);
}
std::string idOf(int i) {
    return std::to_string(10000 + i);
}

// One consistent state of the session key, read in one SELECT; "" when consistent, else why not.
std::string checkSnapshot(sqlite3* db, long* connected) {
    test_support::SessionSnapshot snapshot;
    std::string error;
    if (!test_support::ReadSessionSnapshot(db, &snapshot, &error)) {
        return error == "no such table: vals" ? "" : error;
    }
    const auto& [user, name, droits, id, button] = snapshot;
    const int u = IterationOf(user, userOf, kSequences), n = IterationOf(name, nameOf, kSequences),
              d = IterationOf(droits, droitsOf, kSequences), i = IterationOf(id, idOf, kSequences);
    if (u == -2 || n == -2 || d == -2 || i == -2) {
        return "a torn value";
    }
    if (button && *button != "Connecter" && *button != "Fermer" &&
        *button != "D\xE9"
                   "connecter") {
        return "a torn button: " + *button;
    }
    if (button && *button == "Connecter") {
        ++*connected;
        // Connection i is complete; a disconnection after it may have emptied a prefix of the
        // user, name and rights, nothing else.
        if (i < 0) {
            return "Connecter without an id";
        }
        bool emptied = true;
        for (const int f : {u, n, d}) {
            if ((f == -1 && !emptied) || (f != -1 && f != i)) {
                return "Connecter with a value of another connection";
            }
            emptied = emptied && f == -1;
        }
    }
    return "";
}

TEST(FaultConcurrencyTest, ReadersInOtherProcesses_neverSeeATornValueOrAnIncompleteConnection) {
    RegistryFolder folder;
    const std::string stop = folder.path() + "/stop";
    std::vector<pid_t> readers;
    for (int r = 0; r < kReaders; ++r) {
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            long snapshots = 0, connected = 0;
            std::string failure;
            sqlite3* db = nullptr;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
            while (failure.empty() && !std::filesystem::exists(stop) && std::chrono::steady_clock::now() < deadline) {
                if (db == nullptr && std::filesystem::exists(folder.machineDb())) {
                    sqlite3_open_v2(folder.machineDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
                    sqlite3_busy_timeout(db, 5000);
                }
                if (db != nullptr) {
                    failure = checkSnapshot(db, &connected);
                    ++snapshots;
                }
            }
            sqlite3_close(db);
            std::ofstream(folder.path() + "/reader" + std::to_string(r)) << snapshots << ' ' << connected << '\n'
                                                                         << failure;
            ::_exit(0);
        }
        readers.push_back(pid);
    }

    // Connections, each followed by a random mix of leaves and a disconnection, as a station's
    // day goes: leave and come back, disconnect, connect the next user.
    std::mt19937 random(5);
    for (int i = 0; i < kSequences; ++i) {
        session::WriteConnect(userOf(i), platform::ansi::toUtf8(nameOf(i)), droitsOf(i), idOf(i));
        if (random() % 2 == 0) {
            session::WriteLeave();
        }
        if (random() % 3 != 0) {
            session::WriteDisconnect();
            if (random() % 2 == 0) {
                session::WriteLeave();
            }
        }
    }
    std::ofstream(stop) << "stop";
    for (int r = 0; r < kReaders; ++r) {
        int status = 0;
        ASSERT_EQ(::waitpid(readers[static_cast<std::size_t>(r)], &status, 0), readers[static_cast<std::size_t>(r)]);
        std::ifstream in(folder.path() + "/reader" + std::to_string(r));
        long snapshots = 0, connected = 0;
        in >> snapshots >> connected;
        std::string failure;
        std::getline(in >> std::ws, failure);
        EXPECT_EQ(failure, "") << "reader " << r;
        EXPECT_GT(snapshots, 0) << "reader " << r;
        std::printf("reader %d: %ld consistent states, %ld while connected\n", r, snapshots, connected);
    }
}

} // namespace
