#pragma once
// tools-user-reg's words: reg.exe's texts for the store's statuses, and a value as reg.exe prints it.

#include <cstdint>
#include <string>

namespace tools_user_reg {

// reg.exe's text for a status the registry store answers.
std::string MessageOf(int32_t status);

// The line query prints for one value: its name (Windows-1252 bytes), type and data bytes, as
// "    NAME    REG_SZ    DATA".
std::string ValueLine(const std::string& ansiName, uint32_t type, const std::string& bytes);

} // namespace tools_user_reg
