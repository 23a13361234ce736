// The file engine's calls on a damaged file: any bytes as the file, then open, reads in key order,
// the other reads, an update and a delete inside a transaction that is aborted, an insert and
// close. Every call must answer a status; none may crash, hang or leak. Bytes that make a server
// link are left out: the engine would connect wherever they say.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"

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
    case 4:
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
    if (IsServerLink(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)))) {
        return 0;
    }
    const std::string& file = fileName();
    // No side files of an earlier run may carry over.
    ::unlink((file + "-wal").c_str());
    ::unlink((file + "-shm").c_str());
    ::unlink((file + "-journal").c_str());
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
    // The other reads, then writes on whatever they found, all undone.
    for (const uint16_t read : {B_GET_LAST, B_GET_FIRST, B_GET_EQUAL}) {
        length = static_cast<uint32_t>(buffer.size());
        if (!known(Call(read, block.data(), buffer.data(), &length, key.data(), 255, 0))) {
            std::abort();
        }
    }
    if (Call(B_BEGIN_TRANSACTION, nullptr, nullptr, &length, nullptr, 0, 0) != STATUS_SUCCESS) {
        std::abort();
    }
    length = static_cast<uint32_t>(buffer.size());
    buffer.replace(0, 10, "USERS99998");
    if (!known(Call(B_UPDATE, block.data(), buffer.data(), &length, key.data(), 255, 0)) ||
        !known(Call(B_DELETE, block.data(), buffer.data(), &length, key.data(), 255, 0)) ||
        Call(B_ABORT_TRANSACTION, nullptr, nullptr, &length, nullptr, 0, 0) != STATUS_SUCCESS) {
        std::abort();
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
