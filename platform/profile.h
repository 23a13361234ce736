#pragma once
// Profile (INI) files read with the semantics of GetPrivateProfileStringA.
// All texts are Windows-1252 bytes; the file name is in the program's "\" convention.

#include <cstdint>

namespace platform::profile {

// Copies the value of `key` in `section` of `fileName` (or `defaultValue` when the file, the
// section or the key is missing) into `buffer` of `size` bytes, NUL-terminated, and answers
// the number of bytes copied without the NUL (at most size - 1).
uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* buffer,
                                  uint32_t size, const char* fileName);

} // namespace platform::profile
