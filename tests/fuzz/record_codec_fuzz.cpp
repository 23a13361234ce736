// The USERS record codec and the Windows-1252 conversion.
//
// Any 1000 bytes read from a record file become fields and back into the same bytes (the
// conversion is one-to-one on all 256 byte values); any text stored into a field fills exactly
// its width in characters, and the record is always 1000 bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ansi.h"
#include "users/lib_btrieve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Lib_BTRieve;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Record bytes to fields and back.
    const USERS read = USERS::fromBytes(bytes);
    std::string expected = bytes.substr(0, kRecordSize);
    expected.resize(kRecordSize, ' ');
    if (read.toBytes() != expected) {
        std::abort();
    }

    // Windows-1252 bytes to UTF-8 and back.
    const std::string utf8 = platform::ansi::toUtf8(bytes);
    if (platform::ansi::fromUtf8(utf8) != bytes || platform::ansi::length(utf8) != bytes.size()) {
        std::abort();
    }

    // The input as UTF-8 text (possibly malformed) stored into each field of a record.
    USERS record;
    StoreField(record.Nom, bytes, kNomWidth);
    StoreField(record.Droits, bytes, kDroitsWidth);
    StoreField(record.Code, bytes, kCodeWidth);
    if (platform::ansi::length(record.Nom) != static_cast<std::size_t>(kNomWidth) ||
        platform::ansi::length(record.Droits) != static_cast<std::size_t>(kDroitsWidth) ||
        platform::ansi::length(record.Code) != static_cast<std::size_t>(kCodeWidth)) {
        std::abort();
    }
    const std::string out = record.toBytes();
    if (out.size() != static_cast<std::size_t>(kRecordSize) || USERS::fromBytes(out).toBytes() != out) {
        std::abort();
    }
    return 0;
}
