// The registry store under faults: folders an ordinary account may not write, a value of a
// megabyte, and hive files whose pages were damaged.

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib_systeme/lib_systeme.h"
#include "platform/registry.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/registry_test_support.h"

using namespace platform::registry;

namespace {

namespace fs = std::filesystem;

std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int32_t set(HKEY key, const char* name, uint32_t type, const std::string& data) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()));
}

// Status, then the bytes of a value read whole.
std::pair<int32_t, std::string> get(HKEY key, const char* name) {
    uint32_t size = 0;
    uint32_t type = 0;
    int32_t status = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) {
        return {status, ""};
    }
    std::string data(size, '\0');
    status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size);
    data.resize(size);
    return {status, data};
}

class FaultRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    }
    RegistryFolder folder_;
};

TEST_F(FaultRegistryTest, FoldersAnOrdinaryAccountMayNotWrite_readsWorkStoresAnswer5) {
    // The store as the administrator left it: the session key with one value, hive readable by all.
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User", &key), ERROR_SUCCESS);
    ASSERT_EQ(set(key, "VM_User", REG_SZ, std::string("LB\0", 3)), ERROR_SUCCESS);
    RegCloseKey(key);
    // Two copies the account may read but not write: one in a folder where no program has the hive
    // open (no side files), one beside the file this process holds open (its side files exist).
    const std::string shut = folder_.path() + "/shut";
    fs::create_directory(shut);
    // Copied by another process: a connection opened and closed here beside the store's own would
    // leave its descriptor for a later open in this process to reuse, read-write.
    ASSERT_EQ(std::system(("sqlite3 '" + folder_.machineDb() + "' \"VACUUM INTO '" + shut +
                           "/machine.db'\" && sqlite3 '" + shut + "/machine.db' 'PRAGMA journal_mode=WAL' >/dev/null")
                              .c_str()),
              0);
    // Read-only for the owner too, so the cases hold when the tests do not run as root.
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto readOnlyFolder = readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const std::string& dir : {folder_.path(), shut}) {
        fs::permissions(dir + "/machine.db", readOnly);
        fs::permissions(dir, readOnlyFolder);
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(shut), fs::directory_iterator()), 1);
    // A folder that does not exist yet, inside one the account may not write.
    const std::string unmakeable = folder_.path() + "/missing/registry";

    for (const std::string& dir : {folder_.path(), shut}) {
        SCOPED_TRACE(dir);
        const std::string before = content(dir + "/machine.db");
        const std::string seen = test_support::asOrdinaryUser([&](std::ostream& out) {
            setenv("VELMORA_REGISTRY_DIR", dir.c_str(), 1);
            HKEY k = 0;
            out << "open " << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User", &k) << "\n";
            const auto [status, data] = get(k, "VM_User");
            out << "read " << status << " " << data.c_str() << "\n";
            out << "store " << set(k, "VM_User", REG_SZ, std::string("XX\0", 3)) << "\n";
            HKEY created = 0;
            out << "new key " << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Other", &created) << "\n";
            RegCloseKey(k);
            // The routines of the program: the failed store is a status, the read is the text.
            std::string text;
            out << "Reg_GetValue "
                << Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User",
                                             "VM_User", text)
                << " " << text << "\n";
            setenv("VELMORA_REGISTRY_DIR", unmakeable.c_str(), 1);
            out << "unmakeable folder " << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &created) << "\n";
        });
        // A folder the account may not make is access denied, as for any file it may not create.
        EXPECT_EQ(seen, "open 0\nread 0 LB\nstore 5\nnew key 5\nReg_GetValue 0 LB\nunmakeable folder 5\n");
        // Nothing changed, nothing was made.
        EXPECT_EQ(content(dir + "/machine.db"), before);
        EXPECT_FALSE(fs::exists(folder_.path() + "/missing"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(shut), fs::directory_iterator()), 1);
    for (const std::string& dir : {folder_.path(), shut}) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::permissions(dir + "/machine.db", fs::perms::owner_write, fs::perm_options::add);
    }
}

TEST_F(FaultRegistryTest, AMegabyteValue_isStoredAndReadWholeAndTheProgramReadsItsText) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Big", &key), ERROR_SUCCESS);
    std::string text(1 << 20, 'a');
    for (std::size_t i = 0; i < text.size(); i += 997) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    ASSERT_EQ(set(key, "Text", REG_SZ, text + '\0'), ERROR_SUCCESS);
    EXPECT_EQ(get(key, "Text"), std::make_pair(ERROR_SUCCESS, text + '\0'));
    // A buffer one byte short is told the size it needs and receives nothing past its end.
    std::vector<uint8_t> shortBuffer(text.size() + 1, 0xEE);
    uint32_t size = static_cast<uint32_t>(text.size());
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, nullptr, shortBuffer.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, text.size() + 1);
    EXPECT_EQ(shortBuffer.back(), 0xEE);

    std::string read;
    EXPECT_EQ(Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, "Software\\Big", "Text", read), 0);
    EXPECT_EQ(read, text);
    RegCloseKey(key);
}

TEST_F(FaultRegistryTest, DamagedHivePages_answerAStatusAndNeverCrash) {
    // A hive with enough keys and values to span many pages.
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User", &key), ERROR_SUCCESS);
    for (int i = 0; i < 400; ++i) {
        HKEY sub = 0;
        ASSERT_EQ(RegCreateKeyA(key, ("Sub" + std::to_string(i)).c_str(), &sub), ERROR_SUCCESS);
        ASSERT_EQ(set(sub, "Value", REG_SZ, std::string(200, static_cast<char>('a' + i % 26)) + '\0'), ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    RegCloseKey(key);
    // Close the process's shared connection so the file is whole on disk without its log.
    const std::string pristine = folder_.path() + "/pristine.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(folder_.machineDb().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + pristine + "'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string bytes = content(pristine);
    ASSERT_GT(bytes.size(), 64u * 1024u);

    struct Case {
        const char* name;
        std::size_t from;
        std::size_t to; // bytes [from, to) overwritten with noise
    };
    const Case cases[] = {
        {"header", 0, 100},
        {"first page after the header", 100, 4096},
        {"middle pages", bytes.size() / 3, bytes.size() / 3 * 2},
        {"last pages", bytes.size() - 16384, bytes.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case: the process's connection to the previous file is not reused.
        RegistryFolder caseFolder;
        std::string damaged = bytes;
        for (std::size_t i = c.from; i < c.to; ++i) {
            damaged[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        std::ofstream(caseFolder.machineDb(), std::ios::binary) << damaged;

        // Every call answers; a store answers a status and the earlier value is not replaced by
        // anything half written: either the store worked, or the value reads as it did.
        HKEY k = 0;
        const int32_t opened = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User\\Sub7", &k);
        EXPECT_TRUE(opened == ERROR_SUCCESS || opened == ERROR_BADDB || opened == ERROR_REGISTRY_IO_FAILED ||
                    opened == ERROR_FILE_NOT_FOUND)
            << opened;
        if (opened == ERROR_SUCCESS) {
            const auto [status, data] = get(k, "Value");
            EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_BADDB || status == ERROR_REGISTRY_IO_FAILED ||
                        status == ERROR_FILE_NOT_FOUND)
                << status;
            if (status == ERROR_SUCCESS) {
                EXPECT_EQ(data, std::string(200, 'h') + '\0');
            }
            const int32_t stored = set(k, "Value", REG_SZ, std::string("new\0", 4));
            EXPECT_TRUE(stored == ERROR_SUCCESS || stored == ERROR_BADDB || stored == ERROR_REGISTRY_IO_FAILED)
                << stored;
            RegCloseKey(k);
        }
        std::string text;
        const int32_t status = Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE,
                                                         "Software\\Quintalis\\Velmora\\User\\Sub7", "Value", text);
        EXPECT_TRUE(text.empty() || text == std::string(200, 'h') || text == "new") << text;
        EXPECT_TRUE(status == 0 || text.empty()) << status;
    }
    // A damaged header is refused as not a database, and the file is left as it was.
    {
        RegistryFolder caseFolder;
        std::string damaged = bytes;
        damaged.replace(0, 16, "garbage garbage!");
        std::ofstream(caseFolder.machineDb(), std::ios::binary) << damaged;
        HKEY k = 0;
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &k), ERROR_BADDB);
        EXPECT_EQ(content(caseFolder.machineDb()), damaged);
    }
}

} // namespace

namespace {

// A copy of a hive made by this process, written by SQLite alone, so that no connection of this
// process stays open on the copy.
void copyHive(const std::string& from, const std::string& to) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + to + "'").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(FaultRegistryTest, ALinkInTheHivesPlace_answersAccessDeniedAndWritesNothing) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis", &key), ERROR_SUCCESS);
    ASSERT_EQ(set(key, "V", REG_SZ, std::string("x\0", 2)), ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string target = folder_.path() + "/target";
    const std::string dangling = folder_.path() + "/nowhere";
    struct Case {
        const char* name;
        const char* link;   // the name planted as a link, beside machine.db
        std::string points; // where it leads
        bool hive;          // whether a real hive stands beside the link
    };
    const Case cases[] = {
        {"the hive, to a missing file", "machine.db", dangling, false},
        {"the hive, to an empty file", "machine.db", target, false},
        {"the hive, to another hive", "machine.db", folder_.machineDb(), false},
        {"the write-ahead log, to a missing file", "machine.db-wal", dangling, true},
        {"the shared index, to an empty file", "machine.db-shm", target, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryFolder station;
        std::ofstream(target).close();
        const std::string hiveBefore = content(folder_.machineDb());
        if (c.hive) {
            copyHive(folder_.machineDb(), station.machineDb());
        }
        fs::create_symlink(c.points, station.path() + "/" + c.link);
        HKEY k = 0;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quintalis", 0, 0, &k), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis", &k), ERROR_ACCESS_DENIED);
        EXPECT_EQ(set(HKEY_LOCAL_MACHINE, "V", REG_SZ, std::string("y\0", 2)), ERROR_ACCESS_DENIED);
        // Nothing made or written where the link leads; the link itself stays.
        EXPECT_FALSE(fs::exists(dangling));
        EXPECT_EQ(fs::file_size(target), 0u);
        EXPECT_EQ(content(folder_.machineDb()), hiveBefore);
        EXPECT_TRUE(fs::is_symlink(station.path() + "/" + c.link));
    }
    // A folder reached through a link is the folder itself: its hive is used as usual.
    const std::string real = folder_.path() + "/real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, folder_.path() + "/linked");
    setenv("VELMORA_REGISTRY_DIR", (folder_.path() + "/linked").c_str(), 1);
    EXPECT_EQ(set(HKEY_LOCAL_MACHINE, "V", REG_SZ, std::string("z\0", 2)), ERROR_SUCCESS);
    EXPECT_EQ(get(HKEY_LOCAL_MACHINE, "V"), std::make_pair(ERROR_SUCCESS, std::string("z\0", 2)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real + "/machine.db")));
}

// Whether this process holds a lock on the file at `path`, as SQLite holds one on a hive's shared
// index while its connection is open.
bool holdsALock(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find(pid) != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(FaultRegistryTest, TwoAccountsOfTheGroup_eachWritesTheHiveWhoeverMadeItOrItsSideFiles) {
    // Two members of the station's group, each with a group of its own and the usual umask 022,
    // and a third that only reads.
    constexpr gid_t kStation = 4242;
    const test_support::Account first{4201, 4201, {kStation}, 022};
    const test_support::Account second{4202, 4202, {kStation}, 022};
    const test_support::Account reader{4203, 4203, {kStation}, 077};
    struct Case {
        const char* name;
        fs::perms mode;
    };
    const Case cases[] = {
        {"setgid and sticky, as the package makes it", static_cast<fs::perms>(03775)},
        {"group-writable only", static_cast<fs::perms>(0775)},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(c.name);
            RegistryFolder station;
            ASSERT_EQ(::chown(station.path().c_str(), 0, kStation), 0);
            fs::permissions(station.path(), c.mode);
            auto store = [&station](const char* text) {
                return [text, &station](std::ostream& out) {
                    HKEY k = 0;
                    out << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Quintalis\\Velmora\\User", &k) << " ";
                    out << set(k, "VM_User", REG_SZ, std::string(text) + '\0') << " ";
                    out << get(k, "VM_User").second.c_str();
                    // The store keeps its connection's locks while it sees to the side files.
                    out << (holdsALock(station.machineDb() + "-shm") ? " locked" : " unlocked") << "\n";
                };
            };
            // The first member makes the hive and leaves its side files, as a program still running does.
            EXPECT_EQ(test_support::asAccount(first, store("AA")), "0 0 AA locked\n");
            EXPECT_TRUE(fs::exists(station.machineDb() + "-shm"));
            EXPECT_EQ(test_support::asAccount(second, store("BB")), "0 0 BB locked\n");
            // Once every program has closed the hive, a reader opens it first.
            {
                sqlite3* db = nullptr;
                ASSERT_EQ(sqlite3_open(station.machineDb().c_str(), &db), SQLITE_OK);
                ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM vals", nullptr, nullptr, nullptr), SQLITE_OK);
                sqlite3_close(db);
            }
            ASSERT_FALSE(fs::exists(station.machineDb() + "-shm"));
            EXPECT_EQ(test_support::asAccount(reader,
                                              [](std::ostream& out) {
                                                  HKEY k = 0;
                                                  out << RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                                                       "Software\\Quintalis\\Velmora\\User", 0, 0, &k)
                                                      << " " << get(k, "VM_User").second.c_str() << "\n";
                                              }),
                      "0 BB\n");
            EXPECT_EQ(test_support::asAccount(first, store("CC")), "0 0 CC locked\n");
            EXPECT_EQ(test_support::asAccount(second, store("DD")), "0 0 DD locked\n");
            for (const char* suffix : {"", "-wal", "-shm"}) {
                SCOPED_TRACE(suffix);
                struct stat info {};
                ASSERT_EQ(::stat((station.machineDb() + suffix).c_str(), &info), 0);
                EXPECT_EQ(info.st_gid, kStation);
                EXPECT_EQ(info.st_mode & 0660, 0660u);
            }
        }();
    }
}

} // namespace
