#pragma once
// The server engine: a record file kept on a PostgreSQL server, reached through a server link at
// the record file's path (see docs/record-engine.md), and the calls the tools make on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/btrieve/record_file.h"

namespace btrieve {

// The longest link file read.
inline constexpr std::size_t kMaxServerLinkSize = 4096;
// How long a connection may take, in seconds, unless the link's connection string says otherwise.
inline constexpr int kConnectTimeoutSeconds = 5;

struct ServerLink {
    std::string conninfo; // the connection string as written
    std::string fileName; // the record file's name on the server: the link's own file name
};

// Whether the bytes starting a file make it a server link.
bool IsServerLink(const std::string& head);

// Reads the link at `nativePath`. Answers false with the reason in `error` (no link, one that
// libpq cannot parse, or one that carries a password).
bool ReadServerLink(const std::string& nativePath, ServerLink& link, std::string& error);

// The record file's name on the server for the link at `linkPath`: the link's own file name.
std::string ServerFileName(const std::string& linkPath);

// Checks a connection string as a link may hold it: parsed by libpq, without a password, naming a
// server, a database or a service.
bool CheckConninfo(const std::string& conninfo, std::string& error);

// Opens the record file a link names, in `mode` (-2 read-only). Answers 0 with `file`, 30 for a
// link that is not valid, 20 for a server that cannot be reached, 46 for refused credentials or
// privileges, 12 for a record file the server does not hold.
int16_t OpenServerEngine(const std::string& nativePath, int8_t mode, std::unique_ptr<RecordFile>& file);

// Creates an empty record file of `recordLength`-byte records on the server of `conninfo`, named
// after `linkPath`, and writes the link at `linkPath`. Refuses a password in `conninfo`, anything
// existing at `linkPath`, and a record file the server already holds.
bool CreateServerFile(const std::string& linkPath, const std::string& conninfo, uint32_t recordLength,
                      std::string& error);

// Copies every record of the local record file at `localPath` to a new record file on the server
// in one transaction, checks the server's count and keys, then replaces `localPath` by a link in
// one atomic rename, keeping the old file as `localPath` + ".before-server" (itself, or a copy in a
// folder that refuses hard links). It holds the local file's write lock from its first read to the
// end (waiting up to the busy timeout for another writer, then refusing), and marks the old file
// replaced before it lets go, so that no writer that waited reports success into it. On any
// failure the server keeps nothing of the copy and `localPath` is as it was.
// `progress` is told how many records of how many are copied; on success `message` holds a note of
// how the old file was kept, on failure the reason.
using Progress = std::function<void(uint64_t done, uint64_t total)>;
bool MoveFileToServer(const std::string& localPath, const std::string& conninfo, const Progress& progress,
                      std::string& message);

// Test seam: MoveFileToServer keeps a copy of the old file, as in a folder that refuses hard links.
void SetHardLinksRefusedForTesting(bool refused);

} // namespace btrieve
