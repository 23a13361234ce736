// Module Lib_BTRieve: the USERS record, its bytes, and the program's calls to the record engine.

#include "users/lib_btrieve.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/ansi.h"

namespace Lib_BTRieve {

namespace {

// The seven fields in their order on file, each with its width.
struct FieldLayout {
    std::string USERS::*field;
    int width;
};
constexpr std::array<FieldLayout, 7> kLayout = {{
    {&USERS::Table, kTableWidth},
    {&USERS::Code, kCodeWidth},
    {&USERS::Nom, kNomWidth},
    {&USERS::MotDePasse, kMotDePasseWidth},
    {&USERS::Initiales, kInitialesWidth},
    {&USERS::Droits, kDroitsWidth},
    {&USERS::Reserve, kReserveWidth},
}};

} // namespace

USERS USERS::zeroed() {
    USERS record;
    for (const FieldLayout& layout : kLayout) {
        std::string& field = record.*layout.field;
        field.assign(field.size(), '\0');
    }
    return record;
}

USERS UserRecord = USERS::zeroed();
int16_t BtrStatut = 0;
int16_t BtrOperation = 0;
int16_t BtrNumeroCle = 0;
std::string BtrCle;

namespace {

// `value` brought to exactly `width` characters: cut, or padded on the right with spaces.
std::string fitted(const std::string& value, int width) {
    std::u32string text = platform::ansi::decode(value);
    text.resize(static_cast<std::size_t>(std::max(width, 0)), U' ');
    return platform::ansi::encode(text);
}

// One field's bytes in the record: exactly `width` Windows-1252 bytes at `out`, whatever the field
// holds.
char* writeField(char* out, const std::string& field, int width) {
    const auto size = static_cast<std::size_t>(width);
    std::size_t written = 0;
    if (platform::ansi::isAscii(field)) {
        written = field.copy(out, size);
    } else {
        // One byte per character, then cut or padded as fitted() would. The buffer is kept from
        // call to call.
        thread_local std::string bytes;
        bytes.clear();
        platform::ansi::appendAnsi(bytes, field);
        written = bytes.copy(out, size);
    }
    std::memset(out + written, ' ', size - written);
    return out + size;
}

// The field of `width` bytes at `in`, as UTF-8 text, into `field` (whose memory is reused).
const char* readField(const char* in, std::string& field, int width) {
    const std::string_view bytes(in, static_cast<std::size_t>(width));
    field.clear();
    platform::ansi::appendUtf8(field, bytes);
    return in + width;
}

} // namespace

void StoreField(std::string& field, const std::string& value, int width) {
    field = fitted(value, width);
}

void USERS::writeBytes(Bytes& bytes) const {
    char* out = bytes.data();
    for (const FieldLayout& layout : kLayout) {
        out = writeField(out, this->*layout.field, layout.width);
    }
}

void USERS::readBytes(const Bytes& bytes) {
    const char* in = bytes.data();
    for (const FieldLayout& layout : kLayout) {
        in = readField(in, this->*layout.field, layout.width);
    }
}

std::string USERS::toBytes() const {
    Bytes bytes;
    writeBytes(bytes);
    return std::string(bytes.data(), bytes.size());
}

USERS USERS::fromBytes(const std::string& bytes) {
    Bytes record;
    record.fill(' ');
    bytes.copy(record.data(), record.size());
    USERS result;
    result.readBytes(record);
    return result;
}

int16_t BtrCall(int16_t operation, PositionBlock& positionBlock, uint32_t& dataLength, std::string& key,
                uint8_t keyLength, int16_t keyNumber) {
    // The record as the engine receives it; the engine never sees more than this buffer.
    USERS::Bytes data;
    UserRecord.writeBytes(data);
    const uint32_t lengthIn = std::min<uint32_t>(dataLength, kRecordSize);
    uint32_t length = lengthIn;

    // The key text in Windows-1252, in a buffer of the announced size (keyLength is at most
    // kKeyLength); what follows it is zero.
    std::array<char, kKeyLength> keyBuffer{};
    std::size_t keyChars = key.size();
    if (platform::ansi::isAscii(key)) {
        key.copy(keyBuffer.data(), keyBuffer.size());
    } else {
        const std::string keyAnsi = platform::ansi::fromUtf8(key);
        keyChars = platform::ansi::length(key);
        keyAnsi.copy(keyBuffer.data(), keyBuffer.size());
    }

    int16_t status = btrieve::STATUS_INACTIVE;
    if (const BtrCallFunction engine = Engine()) {
        status = engine(static_cast<uint16_t>(operation), positionBlock.data(), data.data(), &length, keyBuffer.data(),
                        keyLength, static_cast<int8_t>(keyNumber));
    }

    // Back into the program's texts whatever the status.
    UserRecord.readBytes(data);
    key.clear();
    platform::ansi::appendUtf8(key, std::string_view(keyBuffer.data(), std::min(keyChars, keyBuffer.size())));
    if (length != lengthIn) {
        dataLength = length;
    }
    return status;
}

} // namespace Lib_BTRieve
