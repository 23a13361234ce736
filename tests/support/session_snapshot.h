#pragma once
// For the concurrency tests: the five session values read from the machine hive's file in one
// SELECT (one read transaction, so one consistent state), as another program of the suite would.

#include <sqlite3.h>

#include <optional>
#include <string>

namespace test_support {

struct SessionSnapshot {
    std::optional<std::string> user, name, droits, id, button; // stored bytes without the NUL
};

// Every value of the session key; false with `error` set when the read fails or a value is not a
// whole REG_SZ.
inline bool ReadSessionSnapshot(sqlite3* db, SessionSnapshot* out, std::string* error) {
    static const char* sql = "SELECT v.folded, v.type, v.data FROM vals v JOIN keys k4 ON v.key = k4.id"
                             " JOIN keys k3 ON k4.parent = k3.id JOIN keys k2 ON k3.parent = k2.id"
                             " JOIN keys k1 ON k2.parent = k1.id"
                             " WHERE k1.parent = 1 AND k1.folded = 'software' AND k2.folded = 'quintalis'"
                             " AND k3.folded = 'velmora' AND k4.folded = 'user'";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    *out = SessionSnapshot{};
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const std::string folded = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 2));
        std::string data(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 2)));
        if (sqlite3_column_int(stmt, 1) != 1 || (!data.empty() && data.back() != '\0')) {
            *error = "not a whole REG_SZ: " + folded;
        }
        if (!data.empty()) {
            data.pop_back();
        }
        std::optional<std::string>* slot = folded == "vm_user"          ? &out->user
                                           : folded == "vm_user_name"   ? &out->name
                                           : folded == "vm_user_droits" ? &out->droits
                                           : folded == "vm_user_id"     ? &out->id
                                           : folded == "vm_user_button" ? &out->button
                                                                        : nullptr;
        if (slot != nullptr) {
            *slot = data;
        }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db);
    }
    return error->empty();
}

// The iteration i < count whose text `value` is by `textOf`: -1 for an empty or absent value, -2
// for a text no sequence wrote (a torn value).
inline int IterationOf(const std::optional<std::string>& value, std::string (*textOf)(int), int count) {
    if (!value || value->empty()) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (*value == textOf(i)) {
            return i;
        }
    }
    return -2;
}

} // namespace test_support
