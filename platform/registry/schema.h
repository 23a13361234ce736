#pragma once
// The hive database: its marks and tables, opening (and making) a hive file, and the Windows
// status of an SQLite result. Used by the store's own files only.

#include <cstdint>
#include <string>

#include "platform/sqlite/database.h"

namespace platform::registry::detail {

// Marks a database as a registry hive ("VMRG"), so a foreign SQLite file is refused, not altered.
inline constexpr int kApplicationId = 0x564D5247;
inline constexpr int kSchemaVersion = 1;
inline constexpr int64_t kRootKeyId = 1;

// The Windows status of an SQLite result code (a system error's is StatusOfErrno, registry.h).
int32_t statusOf(int rc);
// The status of a failed step: never ERROR_SUCCESS.
int32_t failureStatusOf(int rc);

// Opens a hive's database file, ready for use, waiting up to `busyTimeoutMs` for another writer;
// with `create` a missing file is made so that every account of its folder's group can use it,
// without it a missing file is ERROR_FILE_NOT_FOUND. The file is never reached through a link: a
// link in its place answers ERROR_ACCESS_DENIED and nothing is written. `readOnlySnapshot` tells
// that the file could only be read as it stands on disk: such a connection serves the calls of
// the moment and must not be kept.
int32_t openDatabase(const std::string& file, bool create, int busyTimeoutMs, platform::sqlite::Connection& result,
                     bool* readOnlySnapshot);

} // namespace platform::registry::detail
