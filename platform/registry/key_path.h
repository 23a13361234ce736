#pragma once
// Key paths and names: how a path splits into key names, the forms a name is stored and compared
// in, and the walk down the keys table. Used by the store's own files only.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry::detail {

// Windows refuses key names longer than this, and value names longer than the second.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// The stored forms of a name: its Windows-1252 bytes as UTF-8 (a bijection, so exact), and the
// folded form the unique indexes compare.
std::string storedName(std::string_view ansi);
std::string foldedName(std::string_view ansi);

// Splits a key path into its names; trailing backslashes are ignored. Answers a Windows status.
int32_t splitPath(const char* subKey, std::vector<std::string>* names);

// Walks the path from `start`; stops at the first missing name, reporting how far it got.
// Answers an SQLite result code.
int walk(sqlite3* db, int64_t start, const std::vector<std::string>& names, int64_t* id, std::size_t* found);

} // namespace platform::registry::detail
