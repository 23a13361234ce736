#pragma once
// Reading a database in a folder the account may not write: SQLite cannot make the side files
// (-wal, -shm) a WAL database needs there, so with no writer at work the file is read as it stands.

#include <string>

#include "platform/sqlite/database.h"

namespace platform::sqlite {

// Whether SQLite can find or make the side files (-wal, -shm) it needs to read a WAL database:
// they exist already, or the folder lets us create them.
bool sideFilesPossible(const std::string& nativePath);

// Whether a rollback journal with content lies beside the file: a writer is at work, or died
// mid-transaction and part of its changes may already be in the file. Only a connection that may
// write the file can undo them; read as it stands, the file would show them half done.
bool journalBeside(const std::string& nativePath);

// Whether a reader that cannot open the file the usual way may read it as it stands: SQLite can
// neither find nor make its side files, so no writer works in WAL mode, and no journal lies beside
// it. The file then holds every committed change and nothing else.
bool readableAsItStands(const std::string& nativePath);

// An SQLite URI that reads `nativePath` as a file no one changes: no locks, no side files.
std::string immutableUri(const std::string& nativePath);

// Whether a link in the file's own place is followed when opening it.
enum class Links { Follow, Refuse };

// Opens `nativePath` read-only as it stands on disk (see immutableUri). Answers the SQLite result
// code; with Links::Refuse a link in the file's place answers SQLITE_CANTOPEN_SYMLINK.
int openAsItStands(const std::string& nativePath, Links links, Connection& connection);

} // namespace platform::sqlite
