/*
 * Gives each test its own registry folder by pointing VELMORA_REGISTRY_DIR at a temporary folder
 * and putting the previous value back afterwards, and reads a value from a hive file directly with
 * SQLite. ReadRaw finds the key by walking folded names down the keys table from the root (id 1),
 * then takes the matching row of vals.
 */
#pragma once
// A private registry folder per test: VELMORA_REGISTRY_DIR points at a fresh temporary folder for
// the test's lifetime and is restored afterwards.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_folder.h"

class RegistryFolder {
public:
    RegistryFolder() {
        // The old value is saved before setenv overwrites it, so the destructor can restore it, or
        // unset the variable when there was none.
        if (const char* old = std::getenv("VELMORA_REGISTRY_DIR")) {
            old_ = old;
        }
        setenv("VELMORA_REGISTRY_DIR", path_.c_str(), 1);
    }
    ~RegistryFolder() {
        if (old_) {
            setenv("VELMORA_REGISTRY_DIR", old_->c_str(), 1);
        } else {
            unsetenv("VELMORA_REGISTRY_DIR");
        }
    }
    RegistryFolder(const RegistryFolder&) = delete;
    RegistryFolder& operator=(const RegistryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string machineDb() const { return path_ + "/machine.db"; }
    std::string userDb() const { return path_ + "/user.db"; }

private:
    // folder_ must stay declared before path_, because path_ is initialised from folder_ and
    // members initialise in declaration order.
    test_support::TempFolder folder_{"velmora-registry"};
    std::string path_ = folder_.path().string();
    std::optional<std::string> old_;
};

// A value read straight from a hive file with SQLite, as another program of the suite would:
// the key found by walking folded names from the root (id 1). nullopt when absent.
struct RawValue {
    int type = 0;
    std::string data;
};
inline std::optional<RawValue> ReadRaw(const std::string& dbFile, const std::string& foldedPath,
                                       const std::string& foldedName) {
    sqlite3* db = nullptr;
    std::optional<RawValue> result;
    if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Each step of walk cuts the first backslash-ended segment off rest and follows the child
        // key with that folded name. For example, "a\b" becomes "a\b\", then "b\", then "", and
        // the empty rest marks the target key.
        const char* sql = "WITH RECURSIVE walk(id, rest) AS ("
                          " SELECT 1, ?1 || '\\'"
                          " UNION ALL SELECT k.id, substr(w.rest, instr(w.rest, '\\') + 1) FROM walk w"
                          " JOIN keys k ON k.parent = w.id AND k.folded = substr(w.rest, 1, instr(w.rest, '\\') - 1)"
                          " WHERE w.rest <> '')"
                          " SELECT v.type, v.data FROM walk w JOIN vals v ON v.key = w.id"
                          " WHERE w.rest = '' AND v.folded = ?2";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, foldedPath.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, foldedName.c_str(), -1, SQLITE_TRANSIENT);
            // Only the first matching row is read.
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                // A zero-length blob gives a null pointer, so "" stands in with a length of 0.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
                result = RawValue{sqlite3_column_int(stmt, 0),
                                  std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 1)))};
            }
        }
        sqlite3_finalize(stmt);
    }
    // A failed open can still leave a handle, so the handle is closed either way.
    sqlite3_close(db);
    return result;
}
