#pragma once
// The operating-system version record and its filling (GetVersionExA).

#include <cstdint>

namespace platform::sysinfo {

inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
    uint32_t dwOSVersionInfoSize = 0;
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwPlatformId = 0;
    char szCSDVersion[128] = {};
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

// Fills the record when its size field is 148: the kernel's version numbers and the NT platform
// id. Answers false (record untouched) for any other size.
bool GetVersionExA(OSVERSIONINFOA* info);

} // namespace platform::sysinfo
