// The operating-system version record, filled from the running kernel.

#include "platform/sysinfo.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace platform::sysinfo {
namespace {

// Reads the leading decimal number at `text` and moves past it and one following separator.
uint32_t nextNumber(const char*& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text) {
        return 0;
    }
    text = (*end == '.' || *end == '-') ? end + 1 : end;
    return static_cast<uint32_t>(value);
}

} // namespace

bool GetVersionExA(OSVERSIONINFOA* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        return false;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    // The kernel release ("6.1.0-18-amd64") gives major, minor and the patch level as build.
    struct utsname names {};
    if (::uname(&names) == 0) {
        const char* release = names.release;
        major = nextNumber(release);
        minor = nextNumber(release);
        build = nextNumber(release);
    }
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    // The program treats every Linux system as the NT family.
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = '\0';
    return true;
}

} // namespace platform::sysinfo
