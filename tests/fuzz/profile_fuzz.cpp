// The profile reader on any file content, with any section and key names.
//
// Input: one byte N, then N bytes split at the first NUL into section and key, then the file.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/profile.h"

namespace {

const std::string& fileName() {
    static const std::string name = [] {
        // In $TMPDIR: scripts/fuzz.sh points it at a folder it clears, as libFuzzer may end the
        // process without running exit handlers.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/profile_fuzz_XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
        return pattern;
    }();
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t namesLength = std::min<std::size_t>(data[0], size - 1);
    const std::string names(reinterpret_cast<const char*>(data + 1), namesLength);
    const std::size_t split = names.find('\0');
    const std::string section = names.substr(0, split);
    const std::string key = split == std::string::npos ? std::string("k") : names.substr(split + 1);
    const char* content = reinterpret_cast<const char*>(data + 1 + namesLength);
    const std::size_t contentLength = size - 1 - namesLength;

    FILE* f = std::fopen(fileName().c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    std::fwrite(content, 1, contentLength, f);
    std::fclose(f);

    // The program's form of the path: "\" separators.
    std::string programPath = fileName();
    for (char& c : programPath) {
        c = c == '/' ? '\\' : c;
    }
    for (const uint32_t bufferSize : {255u, 8u, 1u}) {
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        const uint32_t count = platform::profile::GetPrivateProfileStringA(section.c_str(), key.c_str(), "DEF", buffer,
                                                                           bufferSize, programPath.c_str());
        // The answer fits the buffer with its NUL, and nothing past the buffer is touched.
        if (count >= bufferSize || buffer[count] != '\0' || buffer[bufferSize] != '#' || std::strlen(buffer) != count) {
            std::abort();
        }
    }
    return 0;
}
