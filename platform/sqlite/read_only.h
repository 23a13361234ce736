#pragma once
// Reading a database in a folder the account may not write: SQLite cannot make the side files
// (-wal, -shm) a WAL database needs there, so with no writer at work the file is read as it stands.

#include <string>

#include "platform/sqlite/database.h"

namespace platform::sqlite {

// Whether SQLite can find or make the side files (-wal, -shm) it needs to read a WAL database:
// they exist already, or the folder lets us create them.
bool sideFilesPossible(const std::string& nativePath);

// An SQLite URI that reads `nativePath` as a file no one changes: no locks, no side files.
std::string immutableUri(const std::string& nativePath);

// Whether a link in the file's own place is followed when opening it.
enum class Links { Follow, Refuse };

// Opens `nativePath` read-only as it stands on disk (see immutableUri). Answers the SQLite result
// code; with Links::Refuse a link in the file's place answers SQLITE_CANTOPEN_SYMLINK.
int openAsItStands(const std::string& nativePath, Links links, Connection& connection);

} // namespace platform::sqlite
