// The version numbers set at configure time (major: year, minor: MMDD, revision: HHMM).

#include "platform/version_info.h"

#include <cstdlib>

#ifndef TOOLS_USER_VERSION_MAJOR
#error "TOOLS_USER_VERSION_MAJOR must be defined by the build"
#endif

#define TOOLS_USER_TEXT_OF(x) #x
#define TOOLS_USER_TEXT(x) TOOLS_USER_TEXT_OF(x)

namespace platform::version_info {
namespace {

// The numbers arrive as written in the cache ("0105" for 5 January); read as decimal text, a
// leading zero does not turn them into octal literals.
int16_t number(const char* text) {
    return static_cast<int16_t>(std::strtol(text, nullptr, 10));
}

} // namespace

VersionInfo current() {
    VersionInfo info;
    info.major = number(TOOLS_USER_TEXT(TOOLS_USER_VERSION_MAJOR));
    info.minor = number(TOOLS_USER_TEXT(TOOLS_USER_VERSION_MINOR));
    info.revision = number(TOOLS_USER_TEXT(TOOLS_USER_VERSION_REVISION));
    info.fileDescription = TOOLS_USER_FILE_DESCRIPTION;
    return info;
}

} // namespace platform::version_info
