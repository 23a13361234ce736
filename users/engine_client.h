#pragma once
// The program's side of the record engine: loading libwbtrv32.so (with its test seams), a handle on
// one open file that always closes, the engine's transactions, and the file maintenance.
//
// The engine library is loaded with dlopen at the first call, from beside the executable first,
// then from the usual library path. A library that cannot be loaded answers
// btrieve::STATUS_INACTIVE, which the window shows as a failed open. The engine's own code is
// reached only through the entry points of platform/btrieve/btrcall.h.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/btrieve/btrcall.h"

namespace Lib_BTRieve {

// The engine's position block of an open file.
using PositionBlock = std::array<char, btrieve::POSITION_BLOCK_SIZE>;
// The length of the key buffer announced on every call.
inline constexpr uint8_t kKeyLength = 255;
// The key buffer of a call, of the length the calls announce.
using KeyBuffer = std::array<char, kKeyLength>;
// The key number passed with a close.
inline constexpr int16_t kCloseKeyNumber = -2;

// ---- loading the engine ------------------------------------------------------------------------

// The engine's BTRCALL, loaded on first use; nullptr when the library cannot be loaded.
using BtrCallFunction = int16_t (*)(uint16_t, void*, void*, uint32_t*, void*, uint8_t, int8_t);
BtrCallFunction Engine();

// Test seams. The next Engine() loads `library` (a path for dlopen) instead of searching; an empty
// path restores the search.
void SetEngineLibraryForTesting(const std::string& library);
// Engine() answers `function` from now on; nullptr forgets it and loads again at the next call.
void SetEngineForTesting(BtrCallFunction function);

// The entry point `name` of the engine library that Engine() loads (loading it if need be), for its
// calls besides BTRCALL; nullptr when the library cannot be loaded or lacks it, or when a test set
// the engine with SetEngineForTesting.
void* EngineSymbol(const char* name);
// The same, as a function of type `Function` (a type of btrcall.h, such as
// decltype(&wbtrv_create_file)).
template <typename Function> Function EngineEntryPoint(const char* name) {
    return reinterpret_cast<Function>(EngineSymbol(name));
}

// Why this thread's last engine call failed, in the engine's words (wbtrv_last_error); empty when
// it succeeded, when the status says all, or when the library cannot be loaded.
std::string EngineLastError();

// The reason of a call made when the engine library cannot be loaded (status 20).
inline constexpr const char* kEngineCannotStart = "the record engine cannot start";

// ---- one open file -----------------------------------------------------------------------------

// One record file opened through the engine, closed when the handle goes out of scope. Calls answer
// the engine's status; words() holds why the last failed call failed, in the engine's words (or,
// for a path the engine cannot be given, the handle's own), empty when the status says all.
class EngineFile {
public:
    // Opens `nativePath` (the system's path, UTF-8) in `mode` (btrieve::MODE_NORMAL or
    // MODE_READ_ONLY); openStatus() tells how it went. A path the engine cannot take (characters
    // outside Windows-1252, longer than the key buffer) answers STATUS_INVALID_FILE_NAME.
    EngineFile(const std::string& nativePath, int8_t mode);
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;
    ~EngineFile();

    int16_t openStatus() const { return openStatus_; }
    bool isOpen() const { return openStatus_ == btrieve::STATUS_SUCCESS; }
    const std::string& path() const { return path_; }
    const std::string& words() const { return words_; }

    // One call on the file with the caller's buffers.
    int16_t call(uint16_t operation, void* data, uint32_t& length, KeyBuffer& key, int8_t keyNumber = 0);
    // A call that uses no buffer (the transactions).
    int16_t operate(uint16_t operation);

private:
    int16_t engineCall(uint16_t operation, void* data, uint32_t& length, KeyBuffer& key, int8_t keyNumber);

    std::string path_;
    PositionBlock block_{};
    int16_t openStatus_ = btrieve::STATUS_INACTIVE;
    std::string words_;
};

// Why a call on `file` failed with `status`, in words: the engine's own when it gave some (they never
// repeat the path), else what the status means. Status 20 from an engine that did load is never
// said to be an engine that cannot start.
std::string FailureWords(const EngineFile& file, int16_t status);

// The engine's transaction on one file: what happens within it is written whole or not at all.
// begin() and commit() answer the engine's status; a transaction begun and not committed is
// aborted when the object goes out of scope.
class Transaction {
public:
    explicit Transaction(EngineFile& file) : file_(file) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    int16_t begin();
    int16_t commit();

private:
    EngineFile& file_;
    bool active_ = false;
};

// ---- file maintenance --------------------------------------------------------------------------

// The engine library's file maintenance (btrcall.h), made in the library Engine() loads, so that a
// program carries no engine of its own. Paths are native. Each answers true on success; otherwise
// false with the reason in `error` (kEngineCannotStart when the library cannot be loaded).
bool CreateRecordFile(const std::string& path, uint32_t recordLength, std::string& error);
bool CreateServerRecordFile(const std::string& linkPath, const std::string& conninfo, uint32_t recordLength,
                            std::string& error);
// `progress` (may be empty) is told how many records of how many are copied; on success `message`
// holds a note of how the old file was kept, on failure the reason.
bool MoveRecordFileToServer(const std::string& path, const std::string& conninfo,
                            const std::function<void(uint64_t done, uint64_t total)>& progress, std::string& message);
bool ConvertToRollbackJournal(const std::string& path, std::string& error);

} // namespace Lib_BTRieve
