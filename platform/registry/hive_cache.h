#pragma once
// The hive cache: one connection per hive file and process, shared by every key open on it
// (opening and closing a connection per call would checkpoint and remove the WAL each time), and
// the table of open key handles. Used by the store's own files only, from the one thread at a
// time that calls the store (see registry.h).

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "platform/registry/registry.h"
#include "platform/sqlite/database.h"

namespace platform::registry {

// A hive's connection as the cache keeps it.
struct HiveConnection {
    platform::sqlite::Connection db;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;
    bool readOnlySnapshot = false; // the file as it stood when opened: not reused by later calls
    HiveConnection() = default;
    HiveConnection(const HiveConnection&) = delete;
    HiveConnection& operator=(const HiveConnection&) = delete;
    ~HiveConnection();
};

namespace detail {

bool isPredefined(HKEY key);

// The connection to a predefined root's hive file, from the cache or opened now (with `create`
// the hive's folder and file are made when missing).
int32_t openHive(HKEY root, std::shared_ptr<HiveConnection>* result, bool create = true);

// Forgets a connection that answered a damaged-store status, so the next call opens the file again.
void dropIfDamaged(const std::shared_ptr<HiveConnection>& connection, int32_t status);

// An open key: the connection to its hive and the key's row.
struct OpenKey {
    std::shared_ptr<HiveConnection> connection;
    int64_t keyId = 0;
};

// Finds an open key handle; false when `key` is none.
bool findHandle(HKEY key, OpenKey* found);
// Records an open key and answers its new handle.
HKEY addHandle(OpenKey key);
// Forgets a handle; false when `key` is none.
bool closeHandle(HKEY key);

// The key a call works on: an open handle, or a predefined root opened for the call alone.
class KeyRef {
public:
    explicit KeyRef(HKEY key);
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    int32_t status() const { return status_; }
    sqlite3* db() const { return key_.connection->db.get(); }
    int64_t id() const { return key_.keyId; }
    // The status of a store or query, remembering a damaged store.
    int32_t answer(int32_t status) const {
        dropIfDamaged(key_.connection, status);
        return status;
    }

private:
    OpenKey key_;
    int32_t status_ = ERROR_SUCCESS;
};

} // namespace detail
} // namespace platform::registry
