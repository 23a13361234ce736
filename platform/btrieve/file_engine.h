#pragma once
// The file engine: a record file that is an SQLite database (see docs/record-engine.md).

#include <memory>
#include <string>
#include <vector>

#include "platform/btrieve/file_head.h"
#include "platform/btrieve/record_file.h"

namespace btrieve {

// Opens the SQLite record file at `nativePath` (an existing regular file we may read, whose `head`
// the caller has opened) in `mode` (-2 read-only, anything else normal). Answers 0 with `file`, or
// the open's status.
int16_t OpenFileEngine(const std::string& nativePath, int8_t mode, std::shared_ptr<FileHead> head,
                       std::unique_ptr<RecordFile>& file);

// Every record of a local record file, read in key order in one read transaction, with the file's
// record length and the header's change counter at that moment (which any later commit changes).
struct LocalRecords {
    uint32_t recordLength = 0;
    uint32_t changeCounter = 0;
    std::vector<Record> records;
};
bool ReadLocalRecords(const std::string& nativePath, LocalRecords& local, std::string& error);

// The change counter of the database header (bytes 24 to 27) of the file at `nativePath`.
bool ReadChangeCounter(const std::string& nativePath, uint32_t& counter);

} // namespace btrieve
