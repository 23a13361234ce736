#pragma once
// The file engine: a record file that is an SQLite database (see docs/record-engine.md).

#include <sqlite3.h>

#include <memory>
#include <string>

#include "platform/btrieve/file_head.h"
#include "platform/btrieve/record_file.h"

namespace btrieve {

// Opens the SQLite record file at `nativePath` (an existing regular file we may read, whose `head`
// the caller has opened) in `mode` (-2 read-only, anything else normal). Answers 0 with `file`, or
// the open's status.
int16_t OpenFileEngine(const std::string& nativePath, int8_t mode, std::shared_ptr<FileHead> head,
                       std::unique_ptr<RecordFile>& file);

// The row of engine_meta that marks a record file replaced at its path while programs had it open
// (moved to the server): writes to it answer 2, so that a writer that waited for its lock never
// reports success into a file nobody reads any more.
inline constexpr const char* kReplacedMark = "replaced";

// Whether the record file open on `db` carries that mark. Asked under the write lock, so that a
// writer that waited for a move never writes into the file it left behind.
bool MarkedReplaced(sqlite3* db);

// Leaves WAL for the rollback journal on the open connection `db`. SQLite first copies every
// committed record of the log into the file, and refuses (SQLITE_BUSY, or the mode stays "wal")
// while another connection, in any process, holds the file. Answers whether the file is now in
// rollback-journal mode.
bool LeaveWal(sqlite3* db);

} // namespace btrieve
