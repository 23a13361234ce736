#pragma once
// The registry store: the call shape and statuses of the Windows registry's ANSI entry points,
// kept in one SQLite database per hive under VELMORA_REGISTRY_DIR. Texts are Windows-1252 bytes.
//
// Threads: the store keeps process-wide tables (open keys, one connection per hive) without
// locks, and a StoreGroup holds its hive's transaction: call it from one thread at a time. In the
// login tool that is start-up's thread while it reads the site, then, from the join that ends it,
// the main thread. Another thread that needs a value opens its own process (a tool).

#include <cstdint>
#include <memory>
#include <string>

namespace platform::registry {

struct HiveConnection;

using HKEY = std::uintptr_t;

inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

inline constexpr int32_t ERROR_SUCCESS = 0;
inline constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr int32_t ERROR_ACCESS_DENIED = 5;
inline constexpr int32_t ERROR_INVALID_HANDLE = 6;
inline constexpr int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int32_t ERROR_INVALID_DATA = 13;
inline constexpr int32_t ERROR_DISK_FULL = 112;
inline constexpr int32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr int32_t ERROR_BAD_PATHNAME = 161;
inline constexpr int32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr int32_t ERROR_BUSY = 170;
inline constexpr int32_t ERROR_MORE_DATA = 234;
inline constexpr int32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr int32_t ERROR_BADDB = 1009;
inline constexpr int32_t ERROR_BADKEY = 1010;
inline constexpr int32_t ERROR_REGISTRY_IO_FAILED = 1016;

int32_t RegCreateKeyA(HKEY root, const char* subKey, HKEY* result);
int32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t size);
int32_t RegQueryValueExA(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* size);
int32_t RegCloseKey(HKEY key);

// For the administrator's tool: removing and listing values.
int32_t RegOpenKeyExA(HKEY root, const char* subKey, uint32_t options, uint32_t access, HKEY* result);
int32_t RegDeleteValueA(HKEY key, const char* valueName);
// RegSetValueExA for a value the key does not hold yet: ERROR_ALREADY_EXISTS, and nothing changes,
// when it holds one of that name. The test and the store are one transaction.
int32_t RegAddValueA(HKEY key, const char* valueName, uint32_t type, const uint8_t* data, uint32_t size);
// Enumerates values in the order they were created; ERROR_NO_MORE_ITEMS past the last.
int32_t RegEnumValueA(HKEY key, uint32_t index, char* valueName, uint32_t* valueNameSize, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize);

// Enumerates the subkeys of `key` in the order they were created; `nameSize` counts the buffer's
// bytes, NUL included. ERROR_MORE_DATA when the name does not fit, ERROR_NO_MORE_ITEMS past the last.
int32_t RegEnumKeyA(HKEY key, uint32_t index, char* name, uint32_t nameSize);

// The database file of a predefined root ("" for any other root or when no folder can be named):
// machine.db / user.db in VELMORA_REGISTRY_DIR, else the hive's default folder.
std::string HiveFile(HKEY root);

// The status of a system error (errno) met reaching a hive's file or folder: not found (2), denied
// (5), out of memory or descriptors (8), a full disk (112), else ERROR_REGISTRY_IO_FAILED.
int32_t StatusOfErrno(int error);

// How long a store waits for another process's write to finish before answering ERROR_BUSY.
inline constexpr int kDefaultBusyTimeoutMs = 5000;
void SetBusyTimeoutForTesting(int milliseconds);

// Several stores into one hive made as one: while a StoreGroup lives, the stores this process
// makes into its hive are one SQLite transaction, so a reader that reads the key in one statement
// sees all of them or none. The group takes the hive's write lock when it is made, waiting for
// another writer up to the busy timeout; Status() tells whether it holds it. The stores stand or
// fall together: they are kept only by Commit(), and a group ended without it (a store failed)
// leaves every value as it was. Without a group every store is a transaction of its own.
class StoreGroup {
public:
    explicit StoreGroup(HKEY root);
    ~StoreGroup();
    StoreGroup(const StoreGroup&) = delete;
    StoreGroup& operator=(const StoreGroup&) = delete;

    // ERROR_SUCCESS when the group holds the write lock, else why it could not take it.
    int32_t Status() const { return status_; }
    // Keeps the stores made in the group; on failure none is kept and the status is returned.
    int32_t Commit();

private:
    std::shared_ptr<HiveConnection> connection_; // the hive's connection, held open while the group lives
    int32_t status_ = ERROR_SUCCESS;
};

} // namespace platform::registry
