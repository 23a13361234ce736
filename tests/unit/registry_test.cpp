// The registry store against the Windows registry's documented answers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/registry_test_support.h"

using namespace platform::registry;

namespace {

// Exercises the platform::registry calls directly against the SQLite hive files in a per-test
// RegistryFolder, checking statuses, reported sizes and stored bytes against the answers the
// Windows registry documents. The RegistryTest fixture opens keys through Create, which records
// every handle for TearDown to close, and reads values whole through Get. Other checks look at the
// hive files themselves: ReadRaw reads stored rows, FileContent reads a whole file as bytes so a
// refused call can be shown to leave it unchanged, and raw sqlite3 connections stand in for
// another process holding a lock. The last test forks processes that race to create the same new
// hive.
std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Handles from Create are kept in open_ and closed in TearDown, which also restores the default
// busy timeout that one test lowers.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (HKEY key : open_) {
            RegCloseKey(key);
        }
        SetBusyTimeoutForTesting(kDefaultBusyTimeoutMs);
    }
    HKEY Create(const char* path, HKEY root = HKEY_LOCAL_MACHINE) {
        HKEY key = 0;
        EXPECT_EQ(RegCreateKeyA(root, path, &key), ERROR_SUCCESS) << path;
        open_.push_back(key);
        return key;
    }
    int32_t Set(HKEY key, const char* name, uint32_t type, std::string_view data) {
        return RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<uint32_t>(data.size()));
    }
    // Reads a value whole: status, type and bytes.
    int32_t Get(HKEY key, const char* name, uint32_t* type, std::string* data) {
        uint32_t size = 0;
        // The first call, with no buffer, only asks for the size.
        int32_t status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        // One extra byte holding 0xEE works as a sentinel: it changes if the second call writes
        // more than size bytes.
        std::vector<uint8_t> buffer(size + 1, 0xEE);
        status = RegQueryValueExA(key, name, nullptr, type, buffer.data(), &size);
        EXPECT_EQ(buffer[size], 0xEE) << "written past the value";
        // Only the size bytes the call reported are kept.
        data->assign(buffer.begin(), buffer.begin() + size);
        return status;
    }

    RegistryFolder folder_;
    std::vector<HKEY> open_;
};

TEST_F(RegistryTest, CreateKey_makesEveryMissingKeyAndReopensThemWithoutRegardToCase) {
    const HKEY deep = Create("Software\\Quintalis\\Velmora\\User");
    ASSERT_EQ(Set(deep, "VM_User", REG_SZ, std::string("LB\0", 3)), ERROR_SUCCESS);

    // Every key on the way exists, each with the case it was created with.
    const HKEY middle = Create("SOFTWARE\\quintalis");
    char name[64] = {};
    // Index 0 is the only subkey, spelled as it was first created, although this open used a
    // different case.
    EXPECT_EQ(RegEnumKeyA(middle, 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Velmora");
    EXPECT_EQ(RegEnumKeyA(middle, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);

    // An existing key opens with its values untouched, whatever the case or trailing backslashes.
    for (const char* path : {"software\\QUINTALIS\\velmora\\user", "Software\\Quintalis\\Velmora\\User\\\\"}) {
        uint32_t type = 0;
        std::string data;
        // Value names fold too: "vm_user" finds "VM_User".
        EXPECT_EQ(Get(Create(path), "vm_user", &type, &data), ERROR_SUCCESS) << path;
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(data, std::string("LB\0", 3));
    }
}

TEST_F(RegistryTest, CreateKey_pathForms) {
    // 256 characters, one more than a key name may hold.
    const std::string longName = "Software\\" + std::string(256, 'k');
    struct Case {
        const char* path;
        bool withHandle;
        int32_t status;
    };
    // A leading or doubled backslash is an empty component and is refused, and a missing result
    // pointer is refused. An empty or null path opens the root, and a single trailing backslash is
    // ignored.
    const Case cases[] = {
        {"\\Software", true, ERROR_BAD_PATHNAME},
        {"Software\\\\Quintalis", true, ERROR_BAD_PATHNAME},
        {"Software", false, ERROR_INVALID_PARAMETER},
        {"", true, ERROR_SUCCESS},
        {nullptr, true, ERROR_SUCCESS},
        {"Sub\\", true, ERROR_SUCCESS},
        {longName.c_str(), true, ERROR_INVALID_PARAMETER}, // a key name of more than 255 characters
    };
    for (const Case& c : cases) {
        HKEY key = 0;
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, c.path, c.withHandle ? &key : nullptr), c.status)
            << (c.path ? c.path : "(null)");
        // Only successful cases leave a handle to close.
        if (key != 0) {
            RegCloseKey(key);
        }
    }
    // "" opens the root itself: a value stored there is seen through the predefined handle.
    const HKEY root = Create("");
    ASSERT_EQ(Set(root, "AtRoot", REG_DWORD, std::string("\x07\0\0\0", 4)), ERROR_SUCCESS);
    uint32_t type = 0;
    std::string data;
    // Read through the predefined handle and with a different case.
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "atroot", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // "Sub\" was created as "Sub", not with an empty name after it.
    char name[16] = {};
    EXPECT_EQ(RegEnumKeyA(root, 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Sub");
    EXPECT_EQ(RegEnumKeyA(root, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumKeyA(root, 0, name, 3), ERROR_MORE_DATA); // "Sub" and its NUL need 4
}

TEST_F(RegistryTest, StoredValues_keepTheirTypeAndExactBytes) {
    const HKEY key = Create("Software\\Values");
    struct Case {
        const char* name;
        uint32_t type;
        std::string data;
    };
    // Set stores the bytes as given, so every case, including a string without its NUL, an empty
    // value and an unknown type code, must come back byte for byte.
    const Case cases[] = {
        {"Text", REG_SZ, std::string("ABC\0", 4)},
        {"NoNul", REG_SZ, "ABC"}, // kept without its NUL
        {"EmptySz", REG_SZ, ""},  // a value of 0 bytes, not a deletion
        {"EmptyDword", REG_DWORD, ""},
        {"Dword", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"Expand", REG_EXPAND_SZ, std::string("%HOME%\0", 7)},
        {"Binary", REG_BINARY, std::string("\0\x01\x80\xFF\0", 5)},
        {"Ansi\xE9", REG_SZ,
         std::string("D\xE9"
                     "connecter\0",
                     12)},                         // Windows-1252 bytes
        {"", REG_SZ, std::string("default\0", 8)}, // the key's unnamed value
        {"Odd", 0x12345, "x"},                     // any type code survives
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    }
    // Read only after all stores, so each value is checked once the others have been written.
    for (const Case& c : cases) {
        uint32_t type = 0;
        // A non-empty start shows that Get replaced the text, even for the empty values.
        std::string data = "untouched";
        EXPECT_EQ(Get(key, c.name, &type, &data), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
}

TEST_F(RegistryTest, StoringAgain_lastStoreWinsTypeIncludedAndNameKeepsItsFirstCase) {
    const HKEY key = Create("Software\\Again");
    ASSERT_EQ(Set(key, "Mixed_Case", REG_SZ, std::string("one\0", 4)), ERROR_SUCCESS);
    // The same name in a different case replaces the value, its type included.
    ASSERT_EQ(Set(key, "MIXED_case", REG_DWORD, std::string("\x02\0\0\0", 4)), ERROR_SUCCESS);
    // Windows-1252 letters fold too: É and é, Œ and œ name the same value.
    ASSERT_EQ(Set(key, "\xC9t\x8C", REG_SZ, "a"), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, "\xE9T\x9C", REG_SZ, "b"), ERROR_SUCCESS);

    uint32_t type = 0;
    std::string data;
    EXPECT_EQ(Get(key, "mixed_case", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, std::string("\x02\0\0\0", 4));
    EXPECT_EQ(Get(key, "\xC9T\x8C", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "b");

    // Enumeration: two values, in creation order, under the names they were created with.
    char name[32];
    uint32_t nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Mixed_Case");
    // The size written back is the name's length without its NUL: "Mixed_Case" gives 10.
    EXPECT_EQ(nameSize, 10u);
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "\xC9t\x8C");
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 2, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // 3 cannot hold 10 characters and the NUL, so the call answers ERROR_MORE_DATA.
    nameSize = 3;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
}

TEST_F(RegistryTest, Query_sizeReportingAndBufferRules) {
    const HKEY key = Create("Software\\Query");
    ASSERT_EQ(Set(key, "Text", REG_SZ, std::string("ABC\0", 4)), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, "Empty", REG_SZ, ""), ERROR_SUCCESS);
    ASSERT_EQ(Set(key, "NoNul", REG_SZ, "XY"), ERROR_SUCCESS);

    struct Case {
        const char* label;
        const char* name;
        bool withBuffer;
        uint32_t sizeIn;
        int32_t status;
        uint32_t type;
        uint32_t sizeOut;
        std::string buffer; // the first 6 bytes after the call (the buffer starts as "######")
    };
    // A buffer that is too small, even one announced as 0 bytes, gets ERROR_MORE_DATA with the
    // needed size 4 and is left untouched. A buffer that is large enough gets exactly the stored
    // bytes and no added NUL. A missing value sets the type to REG_NONE; it leaves size as given
    // when a buffer was passed and sets it to 0 when none was.
    const Case cases[] = {
        {"too small", "Text", true, 3, ERROR_MORE_DATA, REG_SZ, 4, "######"},
        {"announced 0", "Text", true, 0, ERROR_MORE_DATA, REG_SZ, 4, "######"},
        {"exact", "Text", true, 4, ERROR_SUCCESS, REG_SZ, 4, std::string("ABC\0##", 6)},
        {"larger", "Text", true, 6, ERROR_SUCCESS, REG_SZ, 4, std::string("ABC\0##", 6)},
        {"size only", "Text", false, 0, ERROR_SUCCESS, REG_SZ, 4, "######"},
        {"no NUL added", "NoNul", true, 6, ERROR_SUCCESS, REG_SZ, 2, "XY####"},
        {"0 bytes", "Empty", true, 6, ERROR_SUCCESS, REG_SZ, 0, "######"},
        {"missing, buffer", "Nope", true, 6, ERROR_FILE_NOT_FOUND, REG_NONE, 6, "######"},
        {"missing, no buffer", "Nope", false, 6, ERROR_FILE_NOT_FOUND, REG_NONE, 0, "######"},
    };
    for (const Case& c : cases) {
        std::string buffer = "######";
        // 0xBAD shows whether the call wrote the type, for missing values too.
        uint32_t type = 0xBAD;
        uint32_t size = c.sizeIn;
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type,
                                   c.withBuffer ? reinterpret_cast<uint8_t*>(buffer.data()) : nullptr, &size),
                  c.status)
            << c.label;
        EXPECT_EQ(type, c.type) << c.label;
        EXPECT_EQ(size, c.sizeOut) << c.label;
        EXPECT_EQ(buffer, c.buffer) << c.label;
    }
    uint8_t buffer[4];
    // A buffer without a size pointer is refused.
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, Handles_openDeleteCloseAndInvalidHandles) {
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, 0, &key), ERROR_FILE_NOT_FOUND);
    // Opening did not create it: creating the parent shows no subkey.
    char name[16];
    EXPECT_EQ(RegEnumKeyA(Create("Software"), 0, name, sizeof name), ERROR_NO_MORE_ITEMS);

    const HKEY made = Create("Software\\Made");
    ASSERT_EQ(Set(made, "V", REG_SZ, "1"), ERROR_SUCCESS);
    // Opening finds the key whatever the case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\made", 0, 0, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_SUCCESS);
    // The second delete finds nothing to remove.
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A closed handle is invalid for both close and store, and so is handle 0.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Set(key, "V", REG_SZ, "1"), ERROR_INVALID_HANDLE);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueExA(0, "V", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyA(0x80000000u, "Software", &key), ERROR_INVALID_HANDLE); // a root we do not keep
    // A subkey opened below an open key.
    ASSERT_EQ(RegCreateKeyA(made, "Child", &key), ERROR_SUCCESS);
    open_.push_back(key);
    ASSERT_EQ(Set(key, "C", REG_SZ, "c"), ERROR_SUCCESS);
    uint32_t type = 0;
    std::string data;
    // The child made below the open handle is the same key that the full path from the root
    // reaches.
    EXPECT_EQ(Get(Create("software\\made\\child"), "C", &type, &data), ERROR_SUCCESS);
}

TEST_F(RegistryTest, Hives_liveInTheirOwnFiles) {
    // With VELMORA_REGISTRY_DIR pointing at the test folder, each root maps to its own file there.
    EXPECT_EQ(HiveFile(HKEY_LOCAL_MACHINE), folder_.machineDb());
    EXPECT_EQ(HiveFile(HKEY_CURRENT_USER), folder_.userDb());
    ASSERT_EQ(Set(Create("Software\\Hive"), "Where", REG_SZ, "machine"), ERROR_SUCCESS);
    ASSERT_EQ(Set(Create("Software\\Hive", HKEY_CURRENT_USER), "Where", REG_SZ, "user"), ERROR_SUCCESS);
    // Each file holds only its own hive's value.
    EXPECT_EQ(ReadRaw(folder_.machineDb(), "software\\hive", "where").value_or(RawValue{}).data, "machine");
    EXPECT_EQ(ReadRaw(folder_.userDb(), "software\\hive", "where").value_or(RawValue{}).data, "user");

    // Without the variable: the machine hive in /var/lib, the user's under XDG_STATE_HOME or HOME.
    const std::string saved = folder_.path();
    unsetenv("VELMORA_REGISTRY_DIR");
    setenv("XDG_STATE_HOME", "/tmp/state-home", 1);
    EXPECT_EQ(HiveFile(HKEY_LOCAL_MACHINE), "/var/lib/velmora/registry/machine.db");
    EXPECT_EQ(HiveFile(HKEY_CURRENT_USER), "/tmp/state-home/velmora/registry/user.db");
    unsetenv("XDG_STATE_HOME");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/tmp/home-of-test", 1);
    EXPECT_EQ(HiveFile(HKEY_CURRENT_USER), "/tmp/home-of-test/.local/state/velmora/registry/user.db");
    // A root with no hive maps to an empty path.
    EXPECT_EQ(HiveFile(0x80000003u), "");
    // HOME and the folder variable are restored so that later tests use the test folder.
    setenv("HOME", home.c_str(), 1);
    setenv("VELMORA_REGISTRY_DIR", saved.c_str(), 1);
}

TEST_F(RegistryTest, UnusableStores_answerAStatusAndAlterNothing) {
    // A folder path that is a regular file: the hive's folder cannot be made.
    const std::string blocker = folder_.path() + "/plain-file";
    std::ofstream(blocker) << "x";
    // The folder variable points below a regular file, so no folder can be created there.
    setenv("VELMORA_REGISTRY_DIR", (blocker + "/registry").c_str(), 1);
    HKEY key = 0;
    // Both a create and a query on the root answer ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), ERROR_FILE_NOT_FOUND);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "V", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    setenv("VELMORA_REGISTRY_DIR", folder_.path().c_str(), 1);

    // A hive file that is not a database, and another program's SQLite database: both refused
    // and left byte for byte as they were.
    const std::string text = "this is not a database, just some text that is long enough\n";
    std::ofstream(folder_.machineDb()) << text;
    // Neither the create nor the store changes the file that is not a database.
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), ERROR_BADDB);
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, "V", REG_SZ, "x"), ERROR_BADDB);
    EXPECT_EQ(FileContent(folder_.machineDb()), text);

    std::filesystem::remove(folder_.machineDb());
    sqlite3* other = nullptr;
    // A valid SQLite database without the registry's tables is refused too, rather than taken
    // over.
    ASSERT_EQ(sqlite3_open(folder_.machineDb().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); INSERT INTO t VALUES (42)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    const std::string before = FileContent(folder_.machineDb());
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), ERROR_BADDB);
    EXPECT_EQ(FileContent(folder_.machineDb()), before);

    // A hive path that is a folder cannot be opened as a file.
    std::filesystem::remove(folder_.userDb());
    std::filesystem::create_directory(folder_.userDb());
    // A directory in place of the user hive file answers ERROR_ACCESS_DENIED.
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software", &key), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, LockedStore_answersBusyAfterTheTimeoutAndKeepsTheValue) {
    // 200 ms keeps the refused writes below from waiting for the default timeout.
    SetBusyTimeoutForTesting(200);
    const HKEY key = Create("Software\\Busy");
    ASSERT_EQ(Set(key, "Kept", REG_SZ, "old"), ERROR_SUCCESS);

    // Another connection (as another process would) holds the write lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(folder_.machineDb().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until COMMIT.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Set(key, "Kept", REG_SZ, "new"), ERROR_BUSY);
    HKEY created = 0;
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Busy\\New", &created), ERROR_BUSY);
    // Readers are not held up by a writer.
    uint32_t type = 0;
    std::string data;
    // The read still sees "old" while the lock is held.
    EXPECT_EQ(Get(key, "Kept", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "old");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    // The other transaction wrote nothing, so "old" remains; once the lock is released the store
    // succeeds.
    EXPECT_EQ(Get(key, "Kept", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "old");
    EXPECT_EQ(Set(key, "Kept", REG_SZ, "new"), ERROR_SUCCESS);
}

// Processes that make the same new hive at the same moment all store their value: switching the
// new file to WAL is retried rather than answered busy to the loser of the race.
TEST_F(RegistryTest, ProcessesMakingTheSameNewHiveAtOnce_allStore) {
    constexpr int kRounds = 120;
    constexpr int kProcesses = 6;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A new folder each round, so every round races on a hive that does not exist yet.
        const std::string folder = folder_.path() + "/round" + std::to_string(round);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        setenv("VELMORA_REGISTRY_DIR", folder.c_str(), 1);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            // Each child creates the key and stores its own value, then exits with 0 only if both
            // calls succeeded. _exit skips the test framework's cleanup in the forked copy.
            if (pid == 0) {
                HKEY key = 0;
                int32_t status = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Race", &key);
                if (status == ERROR_SUCCESS) {
                    const std::string name = "v" + std::to_string(i);
                    status = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>("x"), 1);
                }
                _exit(status == ERROR_SUCCESS ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (const pid_t pid : children) {
            int wstatus = 0;
            ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
            // A child counts as refused when it failed or did not exit normally.
            refused += WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? 0 : 1;
        }
    }
    // Restores the fixture's folder for TearDown and later tests.
    setenv("VELMORA_REGISTRY_DIR", folder_.path().c_str(), 1);
    EXPECT_EQ(refused, 0) << "of " << kRounds * kProcesses << " stores into a hive made at that moment";
}

} // namespace
