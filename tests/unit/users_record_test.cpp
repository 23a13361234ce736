// The USERS record: field widths, padding and cut by characters, Windows-1252 bytes, and the
// conversions BtrCall makes around each engine call.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/program_state.h"
#include "platform/btrieve/btrcall.h"
#include "tests/support/temp_folder.h"
#include "users/lib_btrieve.h"

namespace {

using namespace Lib_BTRieve;

TEST(StoreField, PadsOrCutsByCharacters) {
    const std::string thirty = "Marie-Christine de La Rochelle"; // 30 characters
    ASSERT_EQ(thirty.size(), 30u);
    const struct {
        const char* name;
        std::string value;
        int width;
        std::string expected;
    } cases[] = {
        {"short value padded", "LB", 20, "LB" + std::string(18, ' ')},
        {"empty value is spaces", "", 5, "     "},
        {"30-character name fills the field", thirty, 30, thirty},
        {"31-character name loses its last character", thirty + "X", 30, thirty},
        {"accented letters count once", "J\u00e9r\u00f4me", 5, "J\u00e9r\u00f4m"},
        {"accented value padded by characters", "\u00e9t\u00e9", 5, "\u00e9t\u00e9  "},
        {"inner and leading spaces kept", " a b", 6, " a b  "},
        {"width 0", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        std::string field = "previous";
        StoreField(field, c.value, c.width);
        EXPECT_EQ(field, c.expected) << c.name;
    }
}

TEST(UsersRecord, ToBytesLaysOutTheSevenFieldsInWindows1252) {
    USERS record;
    StoreField(record.Table, "USERS", kTableWidth);
    StoreField(record.Code, "00042", kCodeWidth);
    StoreField(record.Nom, "Ren\u00e9e \u00c9lo\u00efse", kNomWidth);
    StoreField(record.MotDePasse, "p\u20acss", kMotDePasseWidth); // the euro sign is byte 0x80
    StoreField(record.Initiales, "RE", kInitialesWidth);
    StoreField(record.Droits, std::string(160, '5'), kDroitsWidth);
    StoreField(record.Reserve, "", kReserveWidth);

    const std::string bytes = record.toBytes();
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kRecordSize));
    EXPECT_EQ(bytes.substr(0, 10), "USERS00042");
    EXPECT_EQ(bytes.substr(10, 30), "Ren\xE9"
                                    "e \xC9lo\xEFse" +
                                        std::string(18, ' '));
    EXPECT_EQ(bytes.substr(40, 20), "p\x80ss" + std::string(16, ' '));
    EXPECT_EQ(bytes.substr(60, 20), "RE" + std::string(18, ' '));
    EXPECT_EQ(bytes.substr(80, 160), std::string(160, '5'));
    EXPECT_EQ(bytes.substr(240), std::string(760, ' '));

    // The bytes read back give the same fields.
    const USERS back = USERS::fromBytes(bytes);
    EXPECT_EQ(back.Nom, record.Nom);
    EXPECT_EQ(back.MotDePasse, record.MotDePasse);
    EXPECT_EQ(back.toBytes(), bytes);
}

TEST(UsersRecord, BytesAreAlways1000WhateverTheFieldsHold) {
    USERS record;
    record.Table = "TOO LONG TAG"; // assigned without StoreField
    record.Code = "";
    record.Nom = "\u03a9mega"; // Omega has no byte in Windows-1252
    const std::string bytes = record.toBytes();
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kRecordSize));
    EXPECT_EQ(bytes.substr(0, 10), "TOO L     ");
    EXPECT_EQ(bytes.substr(10, 5), "?mega");
}

TEST(UsersRecord, FromBytesKeepsEveryByteAndPadsAShortBuffer) {
    // Every byte value, the five that Windows-1252 leaves undefined among them, survives.
    std::string bytes(kRecordSize, ' ');
    for (int i = 0; i < 256; ++i) {
        bytes[static_cast<std::size_t>(240 + i)] = static_cast<char>(i);
    }
    EXPECT_EQ(USERS::fromBytes(bytes).toBytes(), bytes);

    const USERS shortRecord = USERS::fromBytes("USERS00001Jo");
    EXPECT_EQ(shortRecord.Table, "USERS");
    EXPECT_EQ(shortRecord.Nom, "Jo" + std::string(28, ' '));
    EXPECT_EQ(shortRecord.Reserve, std::string(kReserveWidth, ' '));

    // A longer buffer: the first 1000 bytes are the record.
    EXPECT_EQ(USERS::fromBytes(bytes + "tail").toBytes(), bytes);
}

// A stand-in engine that keeps what it was handed and answers what the test sets.
struct Seen {
    uint16_t operation = 0;
    std::string data;
    uint32_t dataLength = 0;
    std::string key;
    uint8_t keyLength = 0;
    int8_t keyNumber = 0;
    int16_t status = 0;
    std::string writeData; // written at the start of the data buffer
    std::string writeKey;  // written at the start of the key buffer
    uint32_t writeLength = 0;
} seen;

int16_t recordingEngine(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength,
                        void* keyBuffer, uint8_t keyLength, int8_t keyNumber) {
    static_cast<void>(positionBlock);
    seen.operation = operation;
    seen.dataLength = *dataLength;
    seen.data.assign(static_cast<const char*>(dataBuffer), *dataLength);
    seen.key.assign(static_cast<const char*>(keyBuffer), keyLength);
    seen.keyLength = keyLength;
    seen.keyNumber = keyNumber;
    std::memcpy(dataBuffer, seen.writeData.data(), seen.writeData.size());
    std::memcpy(keyBuffer, seen.writeKey.data(), seen.writeKey.size());
    if (seen.writeLength != 0) {
        *dataLength = seen.writeLength;
    }
    return seen.status;
}

class BtrCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        seen = Seen{};
        app::ResetProgramState();
        SetEngineForTesting(&recordingEngine);
    }
    void TearDown() override {
        SetEngineForTesting(nullptr);
        SetEngineLibraryForTesting("");
    }
    PositionBlock block_{};
};

TEST_F(BtrCallTest, HandsTheEngineAnsiBytesAndReadsTheAnswerBack) {
    StoreField(UserRecord.Nom, "Andr\u00e9", kNomWidth);
    uint32_t length = 1000;
    std::string key = "C:\\Donn\u00e9es\\FVEL000.bt6";
    seen.writeData = "USERS00007Z\xE9lie";
    seen.writeKey = std::string("not a key", 9);
    EXPECT_EQ(BtrCall(btrieve::B_OPEN, block_, length, key, 255, -2), 0);

    EXPECT_EQ(seen.operation, btrieve::B_OPEN);
    EXPECT_EQ(seen.dataLength, 1000u);
    EXPECT_EQ(seen.data.substr(10, 6), "Andr\xE9 ");
    // The key in a 255-byte buffer: its Windows-1252 bytes, then zeros.
    EXPECT_EQ(seen.keyLength, 255);
    EXPECT_EQ(seen.key, "C:\\Donn\xE9"
                        "es\\FVEL000.bt6" +
                            std::string(255 - 22, '\0'));
    EXPECT_EQ(seen.keyNumber, -2);

    // The record comes back in UTF-8; the key keeps its 22 characters of entry.
    EXPECT_EQ(UserRecord.Code, "00007");
    EXPECT_EQ(UserRecord.Nom, "Z\u00e9lie" + std::string(25, ' '));
    EXPECT_EQ(key, "not a keys\\FVEL000.bt6");
    EXPECT_EQ(length, 1000u);
}

TEST_F(BtrCallTest, KeyKeepsItsEntryLengthAndRecordComesBackWhateverTheStatus) {
    uint32_t length = 1000;
    seen.status = btrieve::STATUS_INVALID_POSITIONING;
    seen.writeData = "ACCTS";
    seen.writeKey = std::string("USERS\xFF\xFF\xFF\xFF\xFF", 10);
    std::string key = std::string("USERS") + std::string(5, '\0');
    EXPECT_EQ(BtrCall(btrieve::B_GET_GE, block_, length, key, 255, 0), btrieve::STATUS_INVALID_POSITIONING);
    EXPECT_EQ(key, "USERS\u00ff\u00ff\u00ff\u00ff\u00ff"); // ten characters, as on entry
    EXPECT_EQ(UserRecord.Table, "ACCTS");

    // An empty key text stays empty: the engine's key is not read back beyond the entry length.
    std::string empty;
    BtrCall(btrieve::B_GET_NEXT, block_, length, empty, 255, 0);
    EXPECT_EQ(empty, "");

    // The engine may shorten the data length; it is never handed more than the record's buffer.
    seen.writeLength = 400;
    BtrCall(btrieve::B_GET_NEXT, block_, length, key, 255, 0);
    EXPECT_EQ(length, 400u);
    length = 5000;
    seen.writeLength = 0;
    BtrCall(btrieve::B_INSERT, block_, length, key, 255, 0);
    EXPECT_EQ(seen.dataLength, 1000u);
}

TEST_F(BtrCallTest, AResetBringsBackTheStartStateWhoseOpenHandsTheEngineZeroBytes) {
    StoreField(UserRecord.Nom, "Left over", kNomWidth);
    BtrCle = "USERS00001";
    BtrStatut = btrieve::STATUS_END_OF_FILE;
    app::ResetProgramState();
    EXPECT_TRUE(BtrCle.empty());
    EXPECT_EQ(BtrStatut, 0);

    uint32_t length = kRecordSize;
    std::string key = "C:\\FVEL000.bt6";
    EXPECT_EQ(BtrCall(btrieve::B_OPEN, block_, length, key, kKeyLength, 0), 0);
    EXPECT_EQ(seen.data, std::string(kRecordSize, '\0'));
}

TEST_F(BtrCallTest, AnEngineThatCannotBeLoadedAnswers20) {
    SetEngineForTesting(nullptr);
    SetEngineLibraryForTesting("/nonexistent/libwbtrv32.so");
    EXPECT_EQ(Engine(), nullptr);
    StoreField(UserRecord.Nom, "Kept", kNomWidth);
    uint32_t length = 1000;
    std::string key = "C:\\FVEL000.bt6";
    EXPECT_EQ(BtrCall(btrieve::B_OPEN, block_, length, key, 255, 0), btrieve::STATUS_INACTIVE);
    EXPECT_EQ(UserRecord.Nom, "Kept" + std::string(26, ' '));
    EXPECT_EQ(key, "C:\\FVEL000.bt6");

    // A library without BTRCALL does not do either.
    SetEngineLibraryForTesting("libc.so.6");
    EXPECT_EQ(Engine(), nullptr);
}

TEST_F(BtrCallTest, TheEngineIsFoundBesideTheExecutable) {
    // The test programs are built into the folder of libwbtrv32.so, as the tools are installed.
    SetEngineForTesting(nullptr);
    const BtrCallFunction engine = Engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Engine(), engine); // loaded once
    std::array<char, 128> block{};
    uint32_t length = 0;
    EXPECT_EQ(engine(77, block.data(), nullptr, &length, nullptr, 0, 0), btrieve::STATUS_INVALID_OPERATION);
    EXPECT_EQ(engine(btrieve::B_GET_NEXT, block.data(), nullptr, &length, nullptr, 0, 0),
              btrieve::STATUS_FILE_NOT_OPEN);
}

// The file maintenance comes from the very library Engine() loaded, across a C border that never
// writes past the caller's buffer.
TEST_F(BtrCallTest, TheFileMaintenanceComesFromTheLibraryTheEngineCameFrom) {
    SetEngineForTesting(nullptr);
    const BtrCallFunction engine = Engine();
    ASSERT_NE(engine, nullptr);
    const auto create = EngineEntryPoint<decltype(&wbtrv_create_file)>("wbtrv_create_file");
    ASSERT_NE(create, nullptr);
    Dl_info engineLibrary{};
    Dl_info createLibrary{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(engine), &engineLibrary), 0);
    ASSERT_NE(dladdr(reinterpret_cast<void*>(create), &createLibrary), 0);
    EXPECT_EQ(engineLibrary.dli_fbase, createLibrary.dli_fbase);
    EXPECT_EQ(EngineSymbol("no_such_entry"), nullptr);

    const test_support::TempFolder temp("maintenance_test");
    const std::string file = (temp.path() / "FVEL000.bt6").string();
    std::string error;
    ASSERT_TRUE(CreateRecordFile(file, kRecordSize, error)) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_FALSE(CreateRecordFile(file, kRecordSize, error));
    EXPECT_EQ(error, "File exists");
    EXPECT_TRUE(ConvertToRollbackJournal(file, error)) << error;

    // The reason is cut to the buffer and ended; no buffer, or a missing path, is no crash.
    std::array<char, 8> small{};
    small.fill('#');
    EXPECT_EQ(create(file.c_str(), kRecordSize, small.data(), 5), -1);
    EXPECT_EQ(std::string(small.data()), "File");
    EXPECT_EQ(small[5], '#');
    EXPECT_EQ(create(file.c_str(), kRecordSize, nullptr, 0), -1);
    std::array<char, 128> reason{};
    EXPECT_EQ(create(nullptr, kRecordSize, reason.data(), reason.size()), -1);
    EXPECT_STREQ(reason.data(), "a path or connection string is missing");
    const auto convert =
        EngineEntryPoint<decltype(&wbtrv_convert_to_rollback_journal)>("wbtrv_convert_to_rollback_journal");
    ASSERT_NE(convert, nullptr);
    EXPECT_EQ(convert(nullptr, reason.data(), reason.size()), -1);

    // Without the library, or with a test's engine in its place, there is no maintenance either.
    for (const bool injected : {false, true}) {
        if (injected) {
            SetEngineForTesting(&recordingEngine);
        } else {
            SetEngineLibraryForTesting("/nonexistent/libwbtrv32.so");
        }
        EXPECT_EQ(EngineSymbol("wbtrv_create_file"), nullptr) << injected;
        const std::string other = (temp.path() / "other.bt6").string();
        EXPECT_FALSE(CreateRecordFile(other, kRecordSize, error)) << injected;
        EXPECT_EQ(error, kEngineCannotStart) << injected;
        EXPECT_FALSE(std::filesystem::exists(other)) << injected;
    }
}

} // namespace
