#pragma once
// Module Lib_BTRieve: the USERS record and the calls to the record engine.
//
// The engine library (libwbtrv32.so) is loaded with dlopen at the first call, from beside the
// executable first, then from the usual library path. A library that cannot be loaded answers
// btrieve::STATUS_INACTIVE, which the program shows as a failed open.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/btrieve/btrcall.h"

namespace Lib_BTRieve {

// Field widths of the USERS record, in characters; 1000 bytes on file.
inline constexpr int kTableWidth = 5;
inline constexpr int kCodeWidth = 5;
inline constexpr int kNomWidth = 30;
inline constexpr int kMotDePasseWidth = 20;
inline constexpr int kInitialesWidth = 20;
inline constexpr int kDroitsWidth = 160;
inline constexpr int kReserveWidth = 760;
inline constexpr int kRecordSize = 1000;

// The engine's position block of an open file.
using PositionBlock = std::array<char, btrieve::POSITION_BLOCK_SIZE>;
// The length of the key buffer announced on every call.
inline constexpr uint8_t kKeyLength = 255;
// The key number passed with a close.
inline constexpr int16_t kCloseKeyNumber = -2;

// The seven fields as UTF-8 texts of exactly their widths in characters.
struct USERS {
    std::string Table = std::string(kTableWidth, ' ');
    std::string Code = std::string(kCodeWidth, ' ');
    std::string Nom = std::string(kNomWidth, ' ');
    std::string MotDePasse = std::string(kMotDePasseWidth, ' ');
    std::string Initiales = std::string(kInitialesWidth, ' ');
    std::string Droits = std::string(kDroitsWidth, ' ');
    std::string Reserve = std::string(kReserveWidth, ' ');

    // The 1000 Windows-1252 bytes handed to the engine.
    using Bytes = std::array<char, kRecordSize>;
    void writeBytes(Bytes& bytes) const;
    std::string toBytes() const;
    // The fields read back from the engine's bytes, in place.
    void readBytes(const Bytes& bytes);
    // The fields read back from engine bytes (a shorter buffer leaves the rest as spaces).
    static USERS fromBytes(const std::string& bytes);
    // The record as the program starts with it: every field holds zero bytes, so the first call,
    // the open, hands the engine 1000 zero bytes.
    static USERS zeroed();
};

// Stores `value` into a fixed-width field: padded with spaces or cut to `width` characters.
void StoreField(std::string& field, const std::string& value, int width);

// The program's one record and the state of its conversation with the engine (tests bring them
// back to the start with app::ResetProgramState). Used by start-up's reading of the site, on its
// thread; the join that ends it hands them to the main thread (see app::FrmMainSite).
extern USERS UserRecord;
extern int16_t BtrStatut;
extern int16_t BtrOperation;
extern int16_t BtrNumeroCle;
extern std::string BtrCle;

// One engine call on UserRecord. The record becomes its 1000 ANSI bytes before the call and is
// read back after it whatever the status; the key text is passed in a kKeyLength-byte buffer and read
// back keeping the length it had on entry (in characters).
int16_t BtrCall(int16_t operation, PositionBlock& positionBlock, uint32_t& dataLength, std::string& key,
                uint8_t keyLength, int16_t keyNumber);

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
