#pragma once
// The program builds paths as on Windows, with "\" separators and plain concatenation. This is
// the one place where such a path becomes a native one; nothing else knows about "/".

#include <string>
#include <string_view>

namespace platform::paths {

// "\" becomes "/"; everything else is kept as it stands (a "/" already there stays).
std::string toNative(std::string_view programPath);

// A native path in the program's convention: "/" becomes "\".
std::string fromNative(std::string_view nativePath);

// The folder of the running executable's real file (links resolved), in the program's
// convention and without a trailing separator ("" when it cannot be found; "\" for the root).
std::string executableFolder();

} // namespace platform::paths
