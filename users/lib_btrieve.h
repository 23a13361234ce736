#pragma once
// Module Lib_BTRieve: the USERS record, the program's one record and its calls to the record
// engine (BtrCall). Loading the engine, the handle on an open file and the file maintenance are
// users/engine_client.h's.

#include <array>
#include <cstdint>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "users/engine_client.h"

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

} // namespace Lib_BTRieve
