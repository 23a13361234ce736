/*
 * Converts the program's backslash paths to native ones and back by swapping every separator
 * character one for one. It also finds the running executable's folder through /proc/self/exe and
 * returns it in the program's backslash form.
 */
#include "platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace platform::paths {

std::string toNative(std::string_view programPath) {
    std::string native(programPath);
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

std::string fromNative(std::string_view nativePath) {
    std::string path(nativePath);
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string executableFolder() {
    std::error_code ec;
    // /proc/self/exe names the real file, with every link on the way resolved.
    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
    // Any failure, such as /proc not being mounted, gives "" rather than a guess.
    if (ec) {
        return {};
    }
    const std::string folder = exe.parent_path().string();
    return fromNative(folder == "/" ? std::string("/") : folder);
}

} // namespace platform::paths
