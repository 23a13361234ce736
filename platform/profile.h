#pragma once
// Profile (INI) files read with the semantics of GetPrivateProfileStringA.
// The arguments and the value are Windows-1252 bytes; the file name is in the program's "\"
// convention. The file may be Windows-1252, UTF-8 (with or without a byte-order mark) or UTF-16
// with its little-endian byte-order mark; a character of the value that Windows-1252 cannot hold
// comes back as "?".

#include <cstdint>

namespace platform::profile {

// Copies the value of `key` in `section` of `fileName` (or `defaultValue` when the file, the
// section or the key is missing) into `buffer` of `size` bytes, NUL-terminated, and answers
// the number of bytes copied without the NUL (at most size - 1).
uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* buffer,
                                  uint32_t size, const char* fileName);

} // namespace platform::profile
