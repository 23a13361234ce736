#pragma once
// The executable's version information, compiled in at build time.

#include <cstdint>
#include <string>

namespace platform::version_info {

struct VersionInfo {
    int16_t major = 0;
    int16_t minor = 0;
    int16_t revision = 0;
    std::string fileDescription; // UTF-8
};

// The numbers this executable was built with.
VersionInfo current();

} // namespace platform::version_info
