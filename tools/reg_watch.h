#pragma once
// tools-user-reg watch: the values of one key, printed as they change, until SIGINT or SIGTERM.

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/registry.h"

namespace reg_watch {

// The line query prints for one value: its name (Windows-1252 bytes), type and data bytes.
using ValueLineFunction = std::string (*)(const std::string& ansiName, uint32_t type, const std::string& bytes);

// Watches the key `path` (Windows-1252 bytes) under `root`. Prints on `out` a blank line and `display` once
// it is watching, then, as each change is committed, the line of every value added or changed
// and "    NAME    (deleted)" for a value removed. The hive's folder is watched with the kernel's
// file change notification; the key and its hive may be made after the watch begins. Answers 0
// on SIGINT or SIGTERM, otherwise the registry status that stopped it.
int32_t Watch(platform::registry::HKEY root, const std::string& path, const std::string& display,
              ValueLineFunction valueLine, std::ostream& out);

} // namespace reg_watch
