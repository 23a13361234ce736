#pragma once
// The engine's calls as the tests make them most often: open a record file by its path, close it,
// insert one record; each answers the engine's status.

#include <array>
#include <cstdint>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"

namespace test_support {

using Block = std::array<char, btrieve::POSITION_BLOCK_SIZE>;
using KeyBuffer = std::array<char, 255>;

inline int16_t OpenRecordFile(Block& block, const std::string& path, int8_t mode = btrieve::MODE_NORMAL) {
    KeyBuffer key{};
    path.copy(key.data(), key.size() - 1);
    uint32_t length = 0;
    return btrieve::Call(btrieve::B_OPEN, block.data(), nullptr, &length, key.data(), 255, mode);
}

inline int16_t CloseRecordFile(Block& block) {
    KeyBuffer key{};
    uint32_t length = 0;
    return btrieve::Call(btrieve::B_CLOSE, block.data(), nullptr, &length, key.data(), 255, 0);
}

inline int16_t InsertRecord(Block& block, std::string record) {
    KeyBuffer key{};
    uint32_t length = static_cast<uint32_t>(record.size());
    return btrieve::Call(btrieve::B_INSERT, block.data(), record.data(), &length, key.data(), 255, 0);
}

} // namespace test_support
