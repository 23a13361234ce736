#pragma once
// The record engine behind BTRCALL, as a C++ library: the same call, and the creation and
// conversion of an SQLite record file. The server engine's calls for the tools are in server.h.
//
// libwbtrv32.so exports this engine's Call as BTRCALL and its file maintenance as the C functions of
// btrcall.h; the programs reach it only there. The engine's tests link it directly.

#include <cstdint>
#include <string>

namespace btrieve {

// The engine's answer to one BTRCALL (see btrcall.h for the operations and statuses). Never throws.
int16_t Call(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength, void* keyBuffer,
             uint8_t keyLength, int8_t keyNumber) noexcept;

// The words of this thread's last Call, when it failed and the engine knows more than its status
// (wbtrv_last_error): emptied as each Call starts, set by the engine that failed.
void SetLastError(std::string words);
const std::string& LastError();

// Marks a file as the engine's: SQLite's application id, read from the database header.
inline constexpr int32_t kApplicationId = 0x564C4D42; // "VLMB"
// The version of the layout below, kept in the meta table.
inline constexpr int64_t kFormatVersion = 1;
// The longest fixed record length a file may declare.
inline constexpr uint32_t kMaxRecordLength = 65535;
// How long a call waits for another process's write lock before answering 2: the milliseconds
// the environment variable VELMORA_ENGINE_BUSY_TIMEOUT_MS names, else 5 seconds.
inline constexpr int kDefaultBusyTimeoutMs = 5000;
inline constexpr const char* kBusyTimeoutVariable = "VELMORA_ENGINE_BUSY_TIMEOUT_MS";
int BusyTimeoutMs();
// A new record file's group, when the system has it (else the folder's), and its mode: the file
// holds passwords in clear.
inline constexpr const char* kRecordGroup = "velmora";
inline constexpr unsigned kRecordFileMode = 0640;

// Creates an empty engine file with fixed records of `recordLength` bytes (key 0 is bytes 0 to 9).
// Refuses a file that already exists. Answers true on success; otherwise false with the reason in
// `error`, and no file is left behind.
bool CreateEngineFile(const std::string& nativePath, uint32_t recordLength, std::string& error);

// Moves a record file kept in WAL mode (as files were once made) to the rollback journal, which a
// shared folder needs, keeping every record. A file already there is left as it is. Refuses while
// another program has the file open. Answers true on success; otherwise false with the reason.
bool ConvertToRollbackJournal(const std::string& nativePath, std::string& error);

} // namespace btrieve
