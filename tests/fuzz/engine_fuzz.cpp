// The record engine's calls on a damaged file: any bytes as the file, then open, reads in key
// order, an insert and close. Every call must answer a status; none may crash, hang or leak.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"

namespace {

const std::string& fileName() {
    static const std::string name = [] {
        // In $TMPDIR: scripts/fuzz.sh points it at a folder it clears, as libFuzzer may end the
        // process without running exit handlers.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/engine_fuzz_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::string(pattern) + "/FVEL000.bt6";
    }();
    return name;
}

bool known(int16_t status) {
    switch (status) {
    case 0:
    case 2:
    case 3:
    case 5:
    case 8:
    case 9:
    case 12:
    case 20:
    case 22:
    case 30:
    case 46:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace btrieve;
    const std::string& file = fileName();
    // No side files of an earlier run may carry over.
    ::unlink((file + "-wal").c_str());
    ::unlink((file + "-shm").c_str());
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::array<char, POSITION_BLOCK_SIZE> block{};
    std::array<char, 255> key{};
    file.copy(key.data(), key.size() - 1);
    uint32_t length = 0;
    int16_t status = Call(B_OPEN, block.data(), nullptr, &length, key.data(), 255, 0);
    if (!known(status)) {
        std::abort();
    }
    if (status != STATUS_SUCCESS) {
        return 0;
    }
    std::string buffer(1000, '\0');
    uint16_t operation = B_GET_GE;
    key.fill('\0');
    // A damaged file may hold many records; a bounded walk reaches every kind of page.
    for (int reads = 0; reads < 200; ++reads) {
        length = static_cast<uint32_t>(buffer.size());
        status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, 0);
        if (!known(status)) {
            std::abort();
        }
        if (status != STATUS_SUCCESS && status != STATUS_DATA_BUFFER_TOO_SHORT) {
            break;
        }
        operation = B_GET_NEXT;
    }
    std::string record(1000, 'x');
    record.replace(0, 10, "USERS99999");
    length = static_cast<uint32_t>(record.size());
    if (!known(Call(B_INSERT, block.data(), record.data(), &length, key.data(), 255, 0))) {
        std::abort();
    }
    if (Call(B_CLOSE, block.data(), nullptr, &length, key.data(), 255, 0) != STATUS_SUCCESS) {
        std::abort();
    }
    return 0;
}
