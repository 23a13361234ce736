// Lib_Systeme::Reg_SetValue and Reg_GetValue over the registry store.

#include "tests/support/trace_recorder.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/program_state.h"
#include "lib_public/erreur.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/registry.h"
#include "tests/support/registry_test_support.h"

namespace reg = platform::registry;
using Lib_Systeme::Reg_GetValue;
using Lib_Systeme::Reg_SetValue;

namespace {

// Checks Reg_SetValue and Reg_GetValue end to end. Each test either stores through Reg_SetValue
// and reads the stored type and bytes straight from the hive's SQLite file through ReadRaw, or
// plants bytes with the low-level registry calls in StoreRaw and reads them back through
// Reg_GetValue. Program state is reset before and after every test, so the platform id and the
// error globals start empty, and each test gets its own RegistryFolder. The trace recorder
// collects run-time fault traces, so an empty trace list shows that a call answered only with a
// status.
constexpr const char* kKey = "Software\\Quintalis\\Velmora\\Test";
// The same path in lower case, the form ReadRaw is given; Reg_GetValue and Reg_SetValue accept
// either case.
constexpr const char* kFoldedKey = "software\\quintalis\\velmora\\test";
constexpr uint32_t HKLM = Lib_Systeme::HKEY_LOCAL_MACHINE;
constexpr uint32_t HKCU = Lib_Systeme::HKEY_CURRENT_USER;

class RegAccessTest : public ::testing::Test {
protected:
    void SetUp() override { app::ResetProgramState(); }
    void TearDown() override { app::ResetProgramState(); }
    // Stores raw bytes as another program of the suite might.
    void StoreRaw(const char* name, uint32_t type, const std::string& bytes) {
        reg::HKEY key = 0;
        ASSERT_EQ(reg::RegCreateKeyA(reg::HKEY_LOCAL_MACHINE, kKey, &key), 0);
        ASSERT_EQ(reg::RegSetValueExA(key, name, 0, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size())),
                  0);
        reg::RegCloseKey(key);
    }
    // Reads a value from a hive file without going through Lib_Systeme; the name must already be
    // in lower case, and an empty db means the machine hive.
    std::optional<RawValue> Raw(const char* foldedName, const std::string& db = "") {
        return ReadRaw(db.empty() ? folder_.machineDb() : db, kFoldedKey, foldedName);
    }

    RegistryFolder folder_;
    test_support::TraceRecorder recorder_;
    // An alias into the recorder, so tests can clear and compare the recorded traces directly.
    std::vector<std::string>& traces_ = recorder_.traces;
};

TEST_F(RegAccessTest, SetThenGet_storesTheTypeAndBytesAndReadsTheText) {
    struct Case {
        std::string text;
        // The last argument of Reg_SetValue: 4 stores a REG_DWORD, and every other value tried
        // here (0, 1, 2, 7) stores a REG_SZ.
        int32_t selector;
        int rawType;
        std::string rawBytes;
        std::string readBack;
    };
    // Text becomes a REG_SZ in the code page with a NUL added unless it is empty, so "Déconnecter"
    // is 11 bytes plus NUL, 12. For REG_DWORD the text is read as an integer prefix: leading
    // spaces skipped, a sign allowed, the rest ignored, so "  42 apples" gives 42, "12.7" gives 12
    // and text without digits gives 0. Results wrap to 32 bits, little-endian: 4294967295 stores
    // FF FF FF FF and reads back as -1, and 2147483648 reads back as -2147483648.
    const Case cases[] = {
        {"ABC", 1, 1, std::string("ABC\0", 4), "ABC"},
        {"", 1, 1, "", ""}, // an existing value of 0 bytes, not a deletion
        {"X", 0, 1, std::string("X\0", 2), "X"},
        {"X", 2, 1, std::string("X\0", 2), "X"},
        {"X", 7, 1, std::string("X\0", 2), "X"},
        {"Déconnecter", 1, 1,
         std::string("D\xE9"
                     "connecter\0",
                     12),
         "Déconnecter"},
        {"12", 4, 4, std::string("\x0C\0\0\0", 4), "12"},
        {"", 4, 4, "", ""}, // a REG_DWORD of no data bytes
        {"  42 apples", 4, 4, std::string("\x2A\0\0\0", 4), "42"},
        {"apples", 4, 4, std::string("\0\0\0\0", 4), "0"},
        {"12.7", 4, 4, std::string("\x0C\0\0\0", 4), "12"},
        {"+7", 4, 4, std::string("\x07\0\0\0", 4), "7"},
        {"-1", 4, 4, "\xFF\xFF\xFF\xFF", "-1"},
        {"4294967295", 4, 4, "\xFF\xFF\xFF\xFF", "-1"},
        {"-2147483648", 4, 4, std::string("\0\0\0\x80", 4), "-2147483648"},
        {"2147483648", 4, 4, std::string("\0\0\0\x80", 4), "-2147483648"},
    };
    for (const Case& c : cases) {
        // Each case runs in a lambda so that a failing ASSERT returns from that case only and the
        // loop goes on with the next one.
        [&] {
            SCOPED_TRACE(c.text + " / " + std::to_string(c.selector));
            const int32_t selector = c.selector;
            ASSERT_EQ(Reg_SetValue(HKLM, kKey, "Value", c.text, selector), 0);
            // Confirms that the call leaves the selector as it was passed.
            EXPECT_EQ(selector, c.selector);
            const auto raw = Raw("value");
            ASSERT_TRUE(raw.has_value());
            EXPECT_EQ(raw->type, c.rawType);
            EXPECT_EQ(raw->data, c.rawBytes);
            // Starts non-empty, so the check shows that Reg_GetValue replaced the text.
            std::string text = "stale";
            // Read with the folded name: value names match without regard to case.
            EXPECT_EQ(Reg_GetValue(HKLM, kKey, "value", text), 0);
            EXPECT_EQ(text, c.readBack);
        }();
    }
    EXPECT_TRUE(traces_.empty());
}

TEST_F(RegAccessTest, DwordWiderThan32Bits_isRefusedAndKeepsTheEarlierValue) {
    ASSERT_EQ(Reg_SetValue(HKLM, kKey, "Count", "5", 4), 0);
    // Each text lies outside the 32-bit range: one above the unsigned maximum, one below the
    // signed minimum, and one far beyond. These are refused, unlike 4294967295 and 2147483648
    // above, which wrap.
    for (const char* text : {"4294967296", "-2147483649", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        // Cleared each round, so the comparison sees only this call's trace.
        traces_.clear();
        EXPECT_EQ(Reg_SetValue(HKLM, kKey, "Count", text, 4), reg::ERROR_INVALID_DATA);
        EXPECT_EQ(Lib_Public::ErreurLigne, 280);
        EXPECT_EQ(Lib_Public::ErreurNumero, Lib_Public::kOverflow);
        EXPECT_EQ(traces_, std::vector<std::string>{"Lib_Systeme:Reg_SetValue"});
        std::string read;
        // The refused store left the earlier 5 in place.
        EXPECT_EQ(Reg_GetValue(HKLM, kKey, "Count", read), 0);
        EXPECT_EQ(read, "5");
    }
}

TEST_F(RegAccessTest, EmptyKeyPathOrValueName_answers1010AndOpensNothing) {
    // An empty key path or value name on a store, and an empty key path on a read, are refused
    // before any hive is opened, as the missing machine database then shows.
    EXPECT_EQ(Reg_SetValue(HKLM, "", "Name", "x", 1), reg::ERROR_BADKEY);
    EXPECT_EQ(Reg_SetValue(HKLM, kKey, "", "x", 1), reg::ERROR_BADKEY);
    std::string text = "stale";
    EXPECT_EQ(Reg_GetValue(HKLM, "", "Name", text), reg::ERROR_BADKEY);
    // The refused read also empties the output text.
    EXPECT_EQ(text, "");
    EXPECT_FALSE(std::filesystem::exists(folder_.machineDb()));

    // On reading, the empty name is the key's unnamed value.
    StoreRaw("", reg::REG_SZ, std::string("unnamed\0", 8));
    EXPECT_EQ(Reg_GetValue(HKLM, kKey, "", text), 0);
    EXPECT_EQ(text, "unnamed");
}

TEST_F(RegAccessTest, GetValue_readsEachStoredForm) {
    struct Case {
        const char* label;
        uint32_t type;
        std::string bytes;
        int32_t status;
        std::string text;
    };
    // A REG_SZ with a final NUL reads without it. "A" alone reads as empty, "ABC" without a NUL
    // reads as "ABC " with a trailing space, and an inner NUL is kept. A byte the code page leaves
    // undefined comes out as its two-byte UTF-8 form. A REG_DWORD of 8 bytes and a REG_BINARY of 2
    // bytes answer ERROR_MORE_DATA with empty text, while a 1-byte binary reads as empty with
    // status 0.
    const Case cases[] = {
        {"one letter and its NUL", reg::REG_SZ, std::string("A\0", 2), 0, "A"},
        {"empty string with its NUL", reg::REG_SZ, std::string("\0", 1), 0, ""},
        {"one byte without NUL", reg::REG_SZ, "A", 0, ""},
        {"string without NUL keeps the spare byte", reg::REG_SZ, "ABC", 0, "ABC "},
        {"inner NUL kept, last byte dropped", reg::REG_SZ, std::string("AB\0CD\0", 6), 0, std::string("AB\0CD", 5)},
        {"expand string as stored", reg::REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9), 0, "%HOME%\\x"},
        {"undefined code-page byte", reg::REG_SZ, std::string("\x81\0", 2), 0, "\xC2\x81"},
        {"dword all bits set", reg::REG_DWORD, "\xFF\xFF\xFF\xFF", 0, "-1"},
        {"dword of 8 bytes", reg::REG_DWORD, std::string("\x01\0\0\0\0\0\0\0", 8), reg::ERROR_MORE_DATA, ""},
        {"binary of 2 bytes", reg::REG_BINARY, std::string("\x01\x02", 2), reg::ERROR_MORE_DATA, ""},
        {"binary of 1 byte", reg::REG_BINARY, "\x01", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case overwrites the same value, so its type and bytes are those of this case only.
        StoreRaw("Stored", c.type, c.bytes);
        std::string text = "stale";
        // Looked up as "STORED" to show that the name match ignores case.
        EXPECT_EQ(Reg_GetValue(HKLM, kKey, "STORED", text), c.status);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_TRUE(traces_.empty());
}

TEST_F(RegAccessTest, GetValue_missingValueOrKey_readsEmptyAndCreatesTheKey) {
    std::string text = "stale";
    // Reading a key that does not exist answers 0 with empty text and leaves the key behind.
    EXPECT_EQ(Reg_GetValue(HKLM, "Software\\Nobody\\Here", "VM_User", text), 0);
    EXPECT_EQ(text, "");
    reg::HKEY key = 0;
    // A plain open does not create keys, so its success shows the read made this key.
    EXPECT_EQ(reg::RegOpenKeyExA(reg::HKEY_LOCAL_MACHINE, "software\\nobody\\here", 0, 0, &key), 0);
    reg::RegCloseKey(key);
}

TEST_F(RegAccessTest, HiveSelectorZero_followsThePlatformId) {
    // Platform id 2 sends selector 0 to the user hive and 1 sends it to the machine hive, as the
    // two files checked below show.
    Lib_Systeme::VersionSysteme.dwPlatformId = 2;
    ASSERT_EQ(Reg_SetValue(0, kKey, "Where", "nt", 1), 0);
    Lib_Systeme::VersionSysteme.dwPlatformId = 1;
    ASSERT_EQ(Reg_SetValue(0, kKey, "Where", "windows", 1), 0);
    EXPECT_EQ(Raw("where", folder_.userDb()).value_or(RawValue{}).data, std::string("nt\0", 3));
    EXPECT_EQ(Raw("where", folder_.machineDb()).value_or(RawValue{}).data, std::string("windows\0", 8));

    // No platform id yet: no hive, the store fails and writes nothing, a read finds nothing.
    app::ResetProgramState();
    EXPECT_NE(Reg_SetValue(0, kKey, "Where", "none", 1), 0);
    EXPECT_NE(Reg_SetValue(0, kKey, "Fresh", "none", 1), 0);
    EXPECT_FALSE(Raw("fresh", folder_.userDb()).has_value());
    EXPECT_FALSE(Raw("fresh", folder_.machineDb()).has_value());
    std::string text = "stale";
    // The read still answers 0 with empty text rather than a failing status.
    EXPECT_EQ(Reg_GetValue(0, kKey, "Where", text), 0);
    EXPECT_EQ(text, "");
    // An explicit hive ignores the platform id.
    EXPECT_EQ(Reg_GetValue(HKCU, kKey, "Where", text), 0);
    EXPECT_EQ(text, "nt");
}

TEST_F(RegAccessTest, UnusableStore_statusPassesThroughAndOutputStaysEmpty) {
    ASSERT_EQ(Reg_SetValue(HKLM, kKey, "Kept", "old", 1), 0);
    // The hive file replaced by something that is not a database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The SQLite write-ahead log and shared-memory files are removed too, so none of the
        // earlier database's side files sit beside the garbage file.
        std::filesystem::remove(folder_.machineDb() + suffix);
    }
    std::ofstream(folder_.machineDb()) << "garbage that is not an SQLite database at all\n";
    // The store's status passes straight through as ERROR_BADDB.
    EXPECT_EQ(Reg_SetValue(HKLM, kKey, "Kept", "new", 1), reg::ERROR_BADDB);
    std::string text = "stale";
    EXPECT_EQ(Reg_GetValue(HKLM, kKey, "Kept", text), reg::ERROR_BADDB);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(traces_.empty()); // a registry status, not a run-time fault
}

} // namespace
