#pragma once
// What the two SQLite-backed stand-ins (the registry store and the record engine) both need to
// read a WAL database in a folder the account may not write.

#include <string>

namespace platform::sqlite_files {

// Whether SQLite can find or make the side files (-wal, -shm) it needs to read a WAL database:
// they exist already, or the folder lets us create them.
bool sideFilesPossible(const std::string& nativePath);

// An SQLite URI that reads `nativePath` as a file no one changes: no locks, no side files.
std::string immutableUri(const std::string& nativePath);

} // namespace platform::sqlite_files
