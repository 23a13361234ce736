// The registry calls: opening keys, storing, reading, listing and removing values, and the
// store group.

#include "platform/registry/registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/ansi.h"
#include "platform/registry/hive_cache.h"
#include "platform/registry/key_path.h"
#include "platform/registry/schema.h"
#include "platform/sqlite/database.h"

namespace platform::registry {
namespace {

using namespace detail;
using platform::sqlite::exec;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

// Resolves subKey under a predefined root (opening its hive, created when `create` is set) or
// under an open handle (reusing its connection and key id). It first checks the path with a plain
// read, and only when keys are missing and `create` is set does it take the write lock and insert
// them. On success *result gets a new handle for the last key; on any failure *result is left
// untouched.
int32_t openKey(HKEY root, const char* subKey, bool create, HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> names;
    if (const int32_t status = splitPath(subKey, &names); status != ERROR_SUCCESS) {
        return status;
    }
    int64_t parentId = kRootKeyId;
    std::shared_ptr<HiveConnection> connection;
    if (isPredefined(root)) {
        if (const int32_t status = openHive(root, &connection, create); status != ERROR_SUCCESS) {
            return status;
        }
    } else {
        OpenKey parent;
        if (!findHandle(root, &parent)) {
            return ERROR_INVALID_HANDLE;
        }
        connection = parent.connection;
        parentId = parent.keyId;
    }
    sqlite3* const db = connection->db.get();
    // Any failure that arrives as ERROR_SUCCESS is turned into ERROR_REGISTRY_IO_FAILED, so a
    // failing path never reports success. The status is also passed to dropIfDamaged with this
    // connection.
    auto fail = [&](int32_t status) {
        status = status != ERROR_SUCCESS ? status : ERROR_REGISTRY_IO_FAILED;
        dropIfDamaged(connection, status);
        return status;
    };
    // Most opens find every key: a plain read, which never waits for a writer.
    int64_t id = 0;
    // walk sets `found` to how many leading names already exist, and `id` to the key the insert
    // loop below uses as the parent of names[found]. For "A\B\C" with only A and B present, found
    // is 2 and only C is inserted.
    std::size_t found = 0;
    if (const int rc = walk(db, parentId, names, &id, &found); rc != SQLITE_OK) {
        return fail(statusOf(rc));
    }
    // An empty path leaves names empty and found at 0, so the handle refers to parentId itself:
    // the hive's root key or the parent handle's key.
    if (found < names.size()) {
        if (!create) {
            return fail(ERROR_FILE_NOT_FOUND);
        }
        // Another process may create the same keys meanwhile: look again inside the write lock.
        Transaction tx(db);
        if (const int rc = tx.begin(); rc != SQLITE_OK) {
            return fail(statusOf(rc));
        }
        // The second walk resets id and found to what the store holds now, so keys another writer
        // created between the two walks are reused rather than inserted again.
        if (const int rc = walk(db, parentId, names, &id, &found); rc != SQLITE_OK) {
            return fail(statusOf(rc));
        }
        for (; found < names.size(); ++found) {
            Statement insert(db, "INSERT INTO keys (parent, name, folded) VALUES (?1, ?2, ?3)");
            if (insert.prepareStatus() != SQLITE_OK) {
                return fail(statusOf(insert.prepareStatus()));
            }
            insert.bind(1, id);
            insert.bind(2, storedName(names[found]));
            insert.bind(3, foldedName(names[found]));
            if (const int rc = insert.step(); rc != SQLITE_DONE) {
                return fail(statusOf(rc));
            }
            // The new row becomes the parent of the next name, so each missing level is created
            // beneath the one before it.
            id = sqlite3_last_insert_rowid(db);
        }
        if (const int rc = tx.commit(); rc != SQLITE_OK) {
            return fail(statusOf(rc));
        }
    }
    *result = addHandle(OpenKey{connection, id});
    return ERROR_SUCCESS;
}

// Copies a found value out as RegQueryValueExA does.
int32_t copyValue(uint32_t storedType, const void* bytes, uint32_t storedSize, uint32_t* type, uint8_t* data,
                  uint32_t* size) {
    // The type is reported whenever asked for. A null data pointer turns the call into a size
    // query.
    if (type) {
        *type = storedType;
    }
    if (data == nullptr) {
        if (size) {
            *size = storedSize;
        }
        return ERROR_SUCCESS;
    }
    // Here *size must be readable, which both callers check. If the stored value is 12 bytes and
    // the buffer holds 8, *size becomes 12, ERROR_MORE_DATA is returned and nothing is copied.
    if (*size < storedSize) {
        *size = storedSize;
        return ERROR_MORE_DATA;
    }
    // Skipped for empty values, where SQLite may hand back a null pointer for a zero-length blob.
    if (storedSize > 0) {
        std::memcpy(data, bytes, storedSize);
    }
    *size = storedSize;
    return ERROR_SUCCESS;
}

// Steps `select` (whose ?1 is the key's id and ?2 the index) to the index-th row: ERROR_SUCCESS
// on a row, ERROR_NO_MORE_ITEMS past the last, or the store's status.
int32_t stepToIndex(const KeyRef& ref, Statement& select, uint32_t index) {
    if (select.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(select.prepareStatus()));
    }
    select.bind(1, ref.id());
    // OFFSET counts from zero, so index 0 is the first row in the statement's order.
    select.bind(2, static_cast<int64_t>(index));
    const int rc = select.step();
    if (rc == SQLITE_DONE) {
        return ERROR_NO_MORE_ITEMS;
    }
    return rc == SQLITE_ROW ? ERROR_SUCCESS : ref.answer(statusOf(rc));
}

// Copies a name read from the store into a caller's buffer of `size` bytes, NUL included.
int32_t copyName(const std::string& name, char* buffer, uint32_t size) {
    // The buffer must also hold the NUL: "Run" needs a size of at least 4. On ERROR_MORE_DATA
    // nothing is written, and the length needed is not reported.
    if (size <= name.size()) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return ERROR_SUCCESS;
}
// Stores a value, replacing one of the same name or, without `replace`, only where there is none
// (ERROR_ALREADY_EXISTS). One statement, so one transaction: a reader sees the old value or the new
// one, whole, and the test for an existing value and the store cannot be parted. The name keeps the
// case it was first stored with.
int32_t storeValue(HKEY key, const char* valueName, uint32_t type, const uint8_t* data, uint32_t size, bool replace) {
    // Null data with size 0 is allowed and stores an empty value.
    if (data == nullptr && size > 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Sizes above INT32_MAX are refused, so the length always fits a signed 32-bit count.
    if (size > static_cast<uint32_t>(INT32_MAX)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (valueName != nullptr && std::strlen(valueName) > kMaxValueNameLength) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    const std::string name = valueName ? valueName : "";
    // The conflict target is the folded name, so names differing only in case are the same value.
    // The update changes only type and data.
    Statement insert(ref.db(), replace ? "INSERT INTO vals (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                                         " ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type,"
                                         " data = excluded.data"
                                       : "INSERT INTO vals (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                                         " ON CONFLICT (key, folded) DO NOTHING");
    if (insert.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(insert.prepareStatus()));
    }
    insert.bind(1, ref.id());
    insert.bind(2, storedName(name));
    insert.bind(3, foldedName(name));
    insert.bind(4, static_cast<int64_t>(type));
    insert.bindBlob(5, data, size);
    if (const int rc = insert.step(); rc != SQLITE_DONE) {
        return ref.answer(statusOf(rc));
    }
    // DO NOTHING leaves the change count at 0, so without `replace` a zero count means a value of
    // that name was already there.
    return replace || sqlite3_changes(ref.db()) > 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

} // namespace

// connection_ is set only when this group began the transaction itself, and Commit and the
// destructor act only in that case. Inside an existing transaction, connection_ stays empty:
// Commit returns success and the enclosing transaction decides what is kept.
StoreGroup::StoreGroup(HKEY root) {
    std::shared_ptr<HiveConnection> connection;
    if (!isPredefined(root)) {
        status_ = ERROR_INVALID_HANDLE;
        return;
    }
    if (status_ = openHive(root, &connection); status_ != ERROR_SUCCESS) {
        return;
    }
    if (sqlite3_get_autocommit(connection->db.get()) == 0) {
        return; // inside a transaction already: the stores are part of it
    }
    // The write lock for the whole group, waiting for another writer as a single store would.
    if (const int rc = exec(connection->db.get(), "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
        status_ = failureStatusOf(rc);
        return;
    }
    connection_ = connection;
}

int32_t StoreGroup::Commit() {
    // A failed constructor, or a group that joined an existing transaction, returns its status
    // without touching the store.
    if (status_ != ERROR_SUCCESS || !connection_) {
        return status_;
    }
    sqlite3* db = connection_->db.get();
    int32_t status = ERROR_SUCCESS;
    // Autocommit switched back on means the transaction already ended, so the group's stores are
    // gone.
    if (sqlite3_get_autocommit(db) != 0) {
        status = ERROR_REGISTRY_IO_FAILED; // an error inside ended the transaction: nothing was kept
    } else if (const int rc = exec(db, "COMMIT"); rc != SQLITE_OK) {
        status = failureStatusOf(rc);
    }
    // The transaction can still be open here, for example after a COMMIT refused with SQLITE_BUSY,
    // and it is then rolled back.
    if (status != ERROR_SUCCESS && sqlite3_get_autocommit(db) == 0) {
        exec(db, "ROLLBACK");
    }
    // Cleared so the destructor does not roll back a finished group.
    connection_.reset();
    return status;
}

StoreGroup::~StoreGroup() {
    if (!connection_) {
        return;
    }
    // Not committed: none of the group's stores is kept.
    sqlite3* db = connection_->db.get();
    // If an error already ended the transaction, there is nothing left to roll back.
    if (sqlite3_get_autocommit(db) == 0) {
        exec(db, "ROLLBACK");
    }
}

int32_t RegCreateKeyA(HKEY root, const char* subKey, HKEY* result) {
    return openKey(root, subKey, true, result);
}

int32_t RegOpenKeyExA(HKEY root, const char* subKey, uint32_t /*options*/, uint32_t /*access*/, HKEY* result) {
    return openKey(root, subKey, false, result);
}

int32_t RegCloseKey(HKEY key) {
    // Predefined roots are not in the handle table, so closing one is accepted and does nothing.
    if (isPredefined(key)) {
        return ERROR_SUCCESS;
    }
    return closeHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

int32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t /*reserved*/, uint32_t type, const uint8_t* data,
                       uint32_t size) {
    return storeValue(key, valueName, type, data, size, true);
}

int32_t RegAddValueA(HKEY key, const char* valueName, uint32_t type, const uint8_t* data, uint32_t size) {
    return storeValue(key, valueName, type, data, size, false);
}

int32_t RegQueryValueExA(HKEY key, const char* valueName, uint32_t* /*reserved*/, uint32_t* type, uint8_t* data,
                         uint32_t* size) {
    // Data without a size is refused. A size without data is a length query.
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    Statement select(ref.db(), "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    if (select.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(select.prepareStatus()));
    }
    select.bind(1, ref.id());
    // The match uses the folded name, so it ignores case. A null name looks up the value whose
    // name is empty.
    select.bind(2, foldedName(valueName ? valueName : ""));
    const int rc = select.step();
    // On a miss, the type reads REG_NONE and a size-only query gets 0. The size of a supplied
    // buffer is left as it was.
    if (rc == SQLITE_DONE) {
        if (type) {
            *type = REG_NONE;
        }
        if (data == nullptr && size != nullptr) {
            *size = 0;
        }
        return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) {
        return ref.answer(statusOf(rc));
    }
    const void* bytes = sqlite3_column_blob(select.get(), 1);
    // The size is the blob's byte count, taken from the same row as the pointer above.
    const auto storedSize = static_cast<uint32_t>(sqlite3_column_bytes(select.get(), 1));
    return copyValue(static_cast<uint32_t>(sqlite3_column_int64(select.get(), 0)), bytes, storedSize, type, data, size);
}

int32_t RegDeleteValueA(HKEY key, const char* valueName) {
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    Statement remove(ref.db(), "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    if (remove.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(remove.prepareStatus()));
    }
    remove.bind(1, ref.id());
    remove.bind(2, foldedName(valueName ? valueName : ""));
    if (const int rc = remove.step(); rc != SQLITE_DONE) {
        return ref.answer(statusOf(rc));
    }
    // No row deleted means no value of that name existed under the key.
    return sqlite3_changes(ref.db()) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

int32_t RegEnumValueA(HKEY key, uint32_t index, char* valueName, uint32_t* valueNameSize, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    // Unlike a query, enumeration always requires a name buffer and its size.
    if (valueName == nullptr || valueNameSize == nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    // Values are listed in id order. Deleting one shifts every later index down by one.
    Statement select(ref.db(), "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (const int32_t status = stepToIndex(ref, select, index); status != ERROR_SUCCESS) {
        return status;
    }
    // The name is converted from UTF-8 to ANSI before it is measured, so the buffer size counts
    // converted bytes.
    const std::string name = ansi::fromUtf8(select.text(0));
    if (const int32_t status = copyName(name, valueName, *valueNameSize); status != ERROR_SUCCESS) {
        return status;
    }
    *valueNameSize = static_cast<uint32_t>(name.size());
    const void* bytes = sqlite3_column_blob(select.get(), 2);
    const auto storedSize = static_cast<uint32_t>(sqlite3_column_bytes(select.get(), 2));
    return copyValue(static_cast<uint32_t>(sqlite3_column_int64(select.get(), 1)), bytes, storedSize, type, data,
                     dataSize);
}

int32_t RegEnumKeyA(HKEY key, uint32_t index, char* name, uint32_t nameSize) {
    if (name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    // `id <> ?1` leaves out a key recorded as its own parent, so no key is listed as its own
    // child.
    Statement select(ref.db(), "SELECT name FROM keys WHERE parent = ?1 AND id <> ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (const int32_t status = stepToIndex(ref, select, index); status != ERROR_SUCCESS) {
        return status;
    }
    // nameSize is passed by value, so the caller never learns the length copied or the length
    // needed.
    return copyName(ansi::fromUtf8(select.text(0)), name, nameSize);
}

} // namespace platform::registry
