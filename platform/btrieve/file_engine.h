#pragma once
// The file engine: a record file that is an SQLite database (see docs/record-engine.md).

#include <memory>
#include <string>

#include "platform/btrieve/record_file.h"

namespace btrieve {

// Opens the SQLite record file at `nativePath` (an existing regular file we may read) in `mode`
// (-2 read-only, anything else normal). Answers 0 with `file`, or the open's status.
int16_t OpenFileEngine(const std::string& nativePath, int8_t mode, std::unique_ptr<RecordFile>& file);

} // namespace btrieve
