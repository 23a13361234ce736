#pragma once
// The entry points libwbtrv32.so exports: the record engine's call, BTRCALL, and the file
// maintenance the administrator's tool makes, which is no BTRCALL operation.

#include <cstddef>
#include <cstdint>

extern "C" {
int16_t BTRCALL(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength, void* keyBuffer,
                uint8_t keyLength, int8_t keyNumber);

// File maintenance. Paths are the system's own (UTF-8, "/" separators), not the suite's convention
// that BTRCALL takes. Each answers 0 on success; otherwise -1, with the reason as one NUL-ended
// line in `error` (cut to `errorSize` bytes; nothing is written when `error` is null or
// `errorSize` is 0). None of them throws.

// Creates an empty record file of fixed `recordLength`-byte records at `path`; refuses anything
// existing there, and leaves no file behind on failure.
int wbtrv_create_file(const char* path, uint32_t recordLength, char* error, size_t errorSize);
// Creates an empty record file of `recordLength`-byte records on the PostgreSQL server of the libpq
// connection string `conninfo` (never with a password), and writes the server link to it at
// `linkPath`; refuses anything existing at `linkPath`.
int wbtrv_create_server_file(const char* linkPath, const char* conninfo, uint32_t recordLength, char* error,
                             size_t errorSize);
// How far a long operation has gone: `done` of `total` records; `context` is the caller's.
typedef void (*wbtrv_progress)(uint64_t done, uint64_t total, void* context);
// Copies every record of the local record file at `path` to the server of `conninfo` in one
// transaction, checks them, then replaces `path` by the link, keeping the old file as `path` +
// ".before-server". On failure nothing is changed. `progress` (may be null) is called as records
// are copied. On success `message` holds a note of how the old file was kept; on failure, the
// reason.
int wbtrv_move_file_to_server(const char* path, const char* conninfo, wbtrv_progress progress, void* context,
                              char* message, size_t messageSize);
// Converts the record file at `path`, kept with a write-ahead log, to the rollback journal; a file
// already there is left as it is. Refuses while another program holds it.
int wbtrv_convert_to_rollback_journal(const char* path, char* error, size_t errorSize);

// Why this thread's last BTRCALL failed, in words, where the engine knows more than the status
// says (which server refused and with what message, which account the file refused and why): one
// NUL-ended line in `text`, cut to `size` bytes, empty after a call that succeeded or when the
// status says all. The words never repeat the file's path, which the caller names. Answers the
// length of the whole line, which may exceed `size`.
size_t wbtrv_last_error(char* text, size_t size);
}

namespace btrieve {

inline constexpr uint16_t B_OPEN = 0;
inline constexpr uint16_t B_CLOSE = 1;
inline constexpr uint16_t B_INSERT = 2;
inline constexpr uint16_t B_UPDATE = 3;
inline constexpr uint16_t B_DELETE = 4;
inline constexpr uint16_t B_GET_EQUAL = 5;
inline constexpr uint16_t B_GET_NEXT = 6;
inline constexpr uint16_t B_GET_GE = 9;
inline constexpr uint16_t B_GET_FIRST = 12;
inline constexpr uint16_t B_GET_LAST = 13;
inline constexpr uint16_t B_BEGIN_TRANSACTION = 19;
inline constexpr uint16_t B_END_TRANSACTION = 20;
inline constexpr uint16_t B_ABORT_TRANSACTION = 21;

inline constexpr int16_t STATUS_SUCCESS = 0;
inline constexpr int16_t STATUS_INVALID_OPERATION = 1;
inline constexpr int16_t STATUS_IO_ERROR = 2;
inline constexpr int16_t STATUS_FILE_NOT_OPEN = 3;
inline constexpr int16_t STATUS_KEY_NOT_FOUND = 4;
inline constexpr int16_t STATUS_DUPLICATE_KEY = 5;
inline constexpr int16_t STATUS_INVALID_KEY_NUMBER = 6;
inline constexpr int16_t STATUS_DIFFERENT_KEY_NUMBER = 7;
inline constexpr int16_t STATUS_INVALID_POSITIONING = 8;
inline constexpr int16_t STATUS_END_OF_FILE = 9;
inline constexpr int16_t STATUS_INVALID_FILE_NAME = 11;
inline constexpr int16_t STATUS_FILE_NOT_FOUND = 12;
inline constexpr int16_t STATUS_INACTIVE = 20;
inline constexpr int16_t STATUS_KEY_BUFFER_TOO_SHORT = 21;
inline constexpr int16_t STATUS_DATA_BUFFER_TOO_SHORT = 22;
inline constexpr int16_t STATUS_NOT_AN_ENGINE_FILE = 30;
inline constexpr int16_t STATUS_TRANSACTION_ACTIVE = 37;
inline constexpr int16_t STATUS_NO_TRANSACTION = 39;
inline constexpr int16_t STATUS_NOT_ALLOWED_IN_TRANSACTION = 41;
inline constexpr int16_t STATUS_ACCESS_DENIED = 46;

// What a status means, in a few words, for the lines the programs print beside the number.
constexpr const char* StatusMeaning(int16_t status) {
    switch (status) {
    case STATUS_SUCCESS:
        return "success";
    case STATUS_INVALID_OPERATION:
        return "invalid operation";
    case STATUS_IO_ERROR:
        return "the file could not be read or written, or the connection to its server was lost";
    case STATUS_FILE_NOT_OPEN:
        return "file not open";
    case STATUS_KEY_NOT_FOUND:
        return "key not found";
    case STATUS_DUPLICATE_KEY:
        return "a record with this key already exists";
    case STATUS_INVALID_KEY_NUMBER:
        return "invalid key number";
    case STATUS_DIFFERENT_KEY_NUMBER:
        return "different key number";
    case STATUS_INVALID_POSITIONING:
        return "invalid positioning";
    case STATUS_END_OF_FILE:
        return "end of file";
    case STATUS_INVALID_FILE_NAME:
        return "invalid file name";
    case STATUS_FILE_NOT_FOUND:
        return "no such file";
    case STATUS_INACTIVE:
        return "the record engine cannot start or the server cannot be reached";
    case STATUS_KEY_BUFFER_TOO_SHORT:
        return "key buffer too short";
    case STATUS_DATA_BUFFER_TOO_SHORT:
        return "a record is longer than the buffer";
    case STATUS_NOT_AN_ENGINE_FILE:
        return "not a record file";
    case STATUS_TRANSACTION_ACTIVE:
        return "a transaction is already active";
    case STATUS_NO_TRANSACTION:
        return "no transaction";
    case STATUS_NOT_ALLOWED_IN_TRANSACTION:
        return "not allowed in a transaction";
    case STATUS_ACCESS_DENIED:
        return "access denied";
    default:
        return "record engine status";
    }
}

inline constexpr int8_t MODE_NORMAL = 0;
inline constexpr int8_t MODE_READ_ONLY = -2;

inline constexpr std::size_t POSITION_BLOCK_SIZE = 128;
inline constexpr std::size_t KEY_SIZE = 10;

// The first line of every server link, a documented format (docs/record-engine.md): a file that
// starts with it sends every call on its path to the server it names.
inline constexpr const char* kServerLinkMark = "velmora-record-link 1";
// The name a local record file keeps beside its link once moved to the server: FILE + this.
inline constexpr const char* kBeforeServerSuffix = ".before-server";

} // namespace btrieve
