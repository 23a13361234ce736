// The registry store under faults: folders an ordinary account may not write, a value of a
// megabyte, and hive files whose pages were damaged.

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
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
#include "ordinary_user.h"
#include "registry_test_support.h"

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
