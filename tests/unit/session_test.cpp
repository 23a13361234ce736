// The session values: the three write sequences, and what another process sees while they run.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"
#include "platform/registry.h"
#include "session/session.h"
#include "tests/support/registry_test_support.h"
#include "tests/support/session_snapshot.h"
#include "tests/support/store_faults.h"
#include "tests/support/wait_until.h"

namespace {

constexpr const char* kFoldedKey = "software\\quintalis\\velmora\\user";
const char* const kNames[] = {"VM_User", "VM_User_Name", "VM_User_Droits", "VM_User_Id", "VM_User_Button"};

class SessionTest : public ::testing::Test {
protected:
    static std::optional<RawValue> Raw(const RegistryFolder& folder, const std::string& name) {
        std::string folded = name;
        for (char& c : folded) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return ReadRaw(folder.machineDb(), kFoldedKey, folded);
    }
    // The five values as published: nullopt for a value never written.
    std::map<std::string, std::optional<std::string>> Published() { return Published(folder_); }
    static std::map<std::string, std::optional<std::string>> Published(const RegistryFolder& folder) {
        std::map<std::string, std::optional<std::string>> values;
        for (const char* name : kNames) {
            const auto raw = Raw(folder, name);
            EXPECT_TRUE(!raw || raw->type == 1) << name << " is not a REG_SZ";
            values[name] = raw ? std::optional<std::string>(raw->data) : std::nullopt;
        }
        return values;
    }
    RegistryFolder folder_;
};

std::optional<std::string> Sz(const std::string& text) {
    return text.empty() ? text : text + '\0';
}

TEST_F(SessionTest, WriteSequences_publishTheStatesInTheirOrder) {
    // Stored bytes: Windows-1252 with the NUL; an empty text is an existing value of 0 bytes.
    using Values = std::map<std::string, std::optional<std::string>>;
    const Values nothing = {{"VM_User", std::nullopt},
                            {"VM_User_Name", std::nullopt},
                            {"VM_User_Droits", std::nullopt},
                            {"VM_User_Id", std::nullopt},
                            {"VM_User_Button", std::nullopt}};
    EXPECT_EQ(Published(), nothing);
    EXPECT_EQ(session::ReadValue("VM_User"), "");

    struct Step {
        const char* label;
        void (*write)();
        Values expected;
    };
    const Step steps[] = {
        {"leave before any connection",
         [] { session::WriteLeave(); },
         {{"VM_User", std::nullopt},
          {"VM_User_Name", std::nullopt},
          {"VM_User_Droits", std::nullopt},
          {"VM_User_Id", std::nullopt},
          {"VM_User_Button", Sz("Fermer")}}},
        {"connect",
         [] { session::WriteConnect("LB", "Léa Bâtard", "ABCDEF", "00001"); },
         {{"VM_User", Sz("LB")},
          {"VM_User_Name", Sz("L\xE9"
                              "a B\xE2tard")},
          {"VM_User_Droits", Sz("ABCDEF")},
          {"VM_User_Id", Sz("00001")},
          {"VM_User_Button", Sz("Connecter")}}},
        {"leave while connected",
         [] { session::WriteLeave(); },
         {{"VM_User", Sz("LB")},
          {"VM_User_Name", Sz("L\xE9"
                              "a B\xE2tard")},
          {"VM_User_Droits", Sz("ABCDEF")},
          {"VM_User_Id", Sz("00001")},
          {"VM_User_Button", Sz("Fermer")}}},
        {"disconnect",
         [] { session::WriteDisconnect(); },
         {{"VM_User", Sz("")},
          {"VM_User_Name", Sz("")},
          {"VM_User_Droits", Sz("")},
          {"VM_User_Id", Sz("00001")},
          {"VM_User_Button", Sz("D\xE9"
                                "connecter")}}},
        {"leave after disconnecting",
         [] { session::WriteLeave(); },
         {{"VM_User", Sz("")},
          {"VM_User_Name", Sz("")},
          {"VM_User_Droits", Sz("")},
          {"VM_User_Id", Sz("00001")},
          {"VM_User_Button", Sz("Fermer")}}},
        {"connect another user",
         [] { session::WriteConnect("JD", "Jean Dupont", "A", "00002"); },
         {{"VM_User", Sz("JD")},
          {"VM_User_Name", Sz("Jean Dupont")},
          {"VM_User_Droits", Sz("A")},
          {"VM_User_Id", Sz("00002")},
          {"VM_User_Button", Sz("Connecter")}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.write();
        EXPECT_EQ(Published(), step.expected);
    }
    EXPECT_EQ(session::ReadValue("VM_User_Name"), "Jean Dupont");
    session::WriteDisconnect();
    EXPECT_EQ(session::ReadValue("VM_User_Button"), "Déconnecter");
    EXPECT_EQ(session::ReadValue("vm_user_id"), "00002");
}

// A connect or disconnect whose stores do not all succeed says so and leaves all five values as
// they were, from every published state: never one user's code beside another's rights, nor a
// button ahead of its values.
TEST_F(SessionTest, AFailedSequenceReportsItsStatusAndLeavesEveryValueAsItWas) {
    using Values = std::map<std::string, std::optional<std::string>>;
    // The published states a station is found in, each reached from a fresh store.
    struct Before {
        const char* label;
        void (*reach)();
    };
    const Before states[] = {
        {"Connecter", [] { session::WriteConnect("LB", "Lucien", "555", "00001"); }},
        {"Fermer after a connection",
         [] {
             session::WriteConnect("LB", "Lucien", "555", "00001");
             session::WriteLeave();
         }},
        {"Déconnecter",
         [] {
             session::WriteConnect("LB", "Lucien", "555", "00001");
             session::WriteDisconnect();
         }},
        // The key as the first start leaves it (reading creates it), no value in it.
        {"an empty store", [] { session::ReadValue(session::kUser); }},
    };
    enum class Fault { HeldLock, FailingStore };
    struct Command {
        const char* label;
        bool disconnect;
        Fault fault;
        const char* failingValue; // folded, for FailingStore
        int32_t status;
    };
    const Command commands[] = {
        {"connect, lock held by another process", false, Fault::HeldLock, "", 170},
        {"connect, its rights failing", false, Fault::FailingStore, "vm_user_droits", 1016},
        {"connect, its button failing", false, Fault::FailingStore, "vm_user_button", 1016},
        {"disconnect, lock held by another process", true, Fault::HeldLock, "", 170},
        {"disconnect, the name failing", true, Fault::FailingStore, "vm_user_name", 1016},
        {"disconnect, its button failing", true, Fault::FailingStore, "vm_user_button", 1016},
    };
    platform::registry::SetBusyTimeoutForTesting(100);
    for (const Before& state : states) {
        for (const Command& command : commands) {
            [&] {
                SCOPED_TRACE(std::string("from ") + state.label + ": " + command.label);
                const RegistryFolder folder; // a fresh hive, and so a fresh connection with the short timeout
                state.reach();
                const Values before = Published(folder);
                std::optional<test_support::HiveLockHolder> holder;
                if (command.fault == Fault::HeldLock) {
                    holder.emplace(folder.machineDb());
                    ASSERT_TRUE(holder->held());
                } else {
                    ASSERT_TRUE(test_support::FailStoresOf(folder.machineDb(), command.failingValue));
                }

                const int32_t status = command.disconnect ? session::WriteDisconnect()
                                                          : session::WriteConnect("MD", "Marie", "ABCD", "00007");

                EXPECT_EQ(status, command.status);
                holder.reset();
                EXPECT_EQ(Published(folder), before) << "a value changed although the sequence failed";
            }();
        }
    }
    platform::registry::SetBusyTimeoutForTesting(platform::registry::kDefaultBusyTimeoutMs);
}

// At start-up the published user is read while another process holds the hive's write lock: an
// existing key is opened for reading without waiting for that writer.
TEST_F(SessionTest, ReadingThePublishedUserDoesNotWaitForAWriter) {
    ASSERT_EQ(session::WriteConnect("LB", "Lucien", "555", "00001"), 0);
    test_support::HiveLockHolder holder(folder_.machineDb());
    ASSERT_TRUE(holder.held());
    // A fresh process, as the window at start-up, with no patience: a read that needed the lock
    // would fail at once.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(out[0]);
        platform::registry::SetBusyTimeoutForTesting(0);
        std::string code;
        std::string name;
        const int32_t codeStatus =
            Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, "VM_User", code);
        const int32_t nameStatus =
            Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, "VM_User_Name", name);
        const std::string report =
            std::to_string(codeStatus) + " " + code + " " + std::to_string(nameStatus) + " " + name;
        (void)!write(out[1], report.data(), report.size());
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(report, "0 LB 0 Lucien");
}

// Iteration i of the writer publishes texts tagged with i, so a reader can tell which sequence
// each value it sees came from.
std::string UserOf(int i) {
    return std::string("U").append(std::to_string(i));
}
std::string NameOf(int i) {
    return "Nom \xE9 " + std::to_string(i);
} // stored bytes: Windows-1252
std::string DroitsOf(int i) {
    return std::string("D").append(std::to_string(i));
}
std::string IdOf(int i) {
    return std::to_string(10000 + i);
}

using test_support::IterationOf;
using Snapshot = test_support::SessionSnapshot;

// Checks one consistent state against the write orders. Each sequence is one transaction, so a
// state read in one statement is a whole connection or a whole disconnection, never a part of
// one. Empty string: consistent.
std::string Check(const Snapshot& s, int count) {
    const int u = IterationOf(s.user, UserOf, count);
    const int n = IterationOf(s.name, NameOf, count);
    const int d = IterationOf(s.droits, DroitsOf, count);
    const int id = IterationOf(s.id, IdOf, count);
    if (u == -2 || n == -2 || d == -2 || id == -2) {
        return "a value that no sequence wrote";
    }
    if (!s.button) {
        return u == -1 && n == -1 && d == -1 && id == -1 ? "" : "values before any button";
    }
    if (*s.button == "Connecter") {
        if (id < 0) {
            return "Connecter without an id";
        }
        return u == id && n == id && d == id ? "" : "Connecter beside values of another sequence";
    }
    if (*s.button == "D\xE9"
                     "connecter") {
        if (u != -1 || n != -1 || d != -1) {
            return "Déconnecter beside a user's values";
        }
        return id >= 0 ? "" : "Déconnecter without the last user's id";
    }
    return "an unknown button text";
}

TEST_F(SessionTest, AnotherProcess_seesEachValueWholeAndTheButtonLast) {
    constexpr int kSequences = 1000;
    const std::string stopFile = folder_.path() + "/stop";
    const std::string resultFile = folder_.path() + "/result";
    const std::string startedFile = folder_.path() + "/started";

    const pid_t reader = fork();
    ASSERT_NE(reader, -1);
    if (reader == 0) {
        // The reader: consistent states through SQLite, as the suite's programs read the store, and
        // single values through Reg_GetValue.
        long snapshots = 0, connected = 0, disconnected = 0, values = 0, failedReads = 0;
        std::string failure;
        sqlite3* db = nullptr;
        // Bounded even if the writer never says stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (failure.empty() && !std::filesystem::exists(stopFile) && std::chrono::steady_clock::now() < deadline) {
            if (!db && std::filesystem::exists(folder_.machineDb())) {
                sqlite3_open_v2(folder_.machineDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
                sqlite3_busy_timeout(db, 5000);
            }
            Snapshot s;
            std::string error;
            if (db && test_support::ReadSessionSnapshot(db, &s, &error)) {
                failure = Check(s, kSequences);
                ++snapshots;
                connected += s.button == std::optional<std::string>("Connecter");
                disconnected += s.button == std::optional<std::string>("D\xE9"
                                                                       "connecter");
            } else if (db && error != "no such table: vals") {
                failure = "snapshot: " + error;
            }
            // A value read whole, or a failed read (it changed between the two queries): never a
            // text of neither the old nor the new value.
            std::string button;
            const int32_t buttonStatus =
                Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, "VM_User_Button", button);
            if ((buttonStatus == 0 && !button.empty() && button != "Connecter" && button != "Déconnecter") ||
                (buttonStatus != 0 && !button.empty())) {
                failure = "Reg_GetValue read a torn button: [" + button + "] " + std::to_string(buttonStatus);
            }
            std::string name;
            const int32_t nameStatus =
                Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, session::kKeyPath, "VM_User_Name", name);
            if ((nameStatus == 0 && !name.empty() &&
                 IterationOf(platform::ansi::fromUtf8(name), NameOf, kSequences) < 0) ||
                (nameStatus != 0 && !name.empty())) {
                failure = "Reg_GetValue read a torn name: [" + name + "] " + std::to_string(nameStatus);
            }
            failedReads += (buttonStatus != 0) + (nameStatus != 0);
            values += 2;
            // Its first pass has made the key (reading creates it): from now on the reader never
            // needs the write lock, which the writer's sequences would keep from it to the end.
            if (values == 2) {
                std::ofstream(startedFile) << "started";
            }
        }
        sqlite3_close(db);
        std::ofstream(resultFile) << snapshots << ' ' << connected << ' ' << disconnected << ' ' << values << ' '
                                  << failedReads << '\n'
                                  << failure;
        _exit(0);
    }

    test_support::WaitUntil([&] { return std::filesystem::exists(startedFile); }, std::chrono::minutes(1),
                            std::chrono::milliseconds(1));
    for (int i = 0; i < kSequences; ++i) {
        session::WriteConnect(UserOf(i), platform::ansi::toUtf8(NameOf(i)), DroitsOf(i), IdOf(i));
        session::WriteDisconnect();
    }
    std::ofstream(stopFile) << "stop";
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status));

    std::ifstream in(resultFile);
    long snapshots = 0, connected = 0, disconnected = 0, values = 0, failedReads = 0;
    in >> snapshots >> connected >> disconnected >> values >> failedReads;
    std::string failure;
    std::getline(in >> std::ws, failure);
    EXPECT_EQ(failure, "");
    EXPECT_GT(snapshots, 0);
    std::cout << "reader: " << snapshots << " consistent states (" << connected << " connected, " << disconnected
              << " disconnected), " << values << " single values (" << failedReads
              << " changed between their two queries)\n";
    EXPECT_EQ(session::ReadValue("VM_User_Id"), IdOf(kSequences - 1));
}

} // namespace
