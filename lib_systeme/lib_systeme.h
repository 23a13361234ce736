#pragma once
// Module Lib_Systeme: registry access, INI access, the application's version and build date.
// Each routine captures its own failures (see lib_public/erreur.h).

#include <cstdint>
#include <string>

#include "platform/sysinfo.h"
#include "platform/version_info.h"

namespace Lib_Systeme {

inline constexpr uint32_t HKEY_CURRENT_USER = 0x80000001u;
inline constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;

// The operating-system version record; filled at start-up, its platform id picks the hive of
// selector 0 (1: machine, 2: current user; anything else: no hive).
extern platform::sysinfo::OSVERSIONINFOA VersionSysteme;

// Stores `valueText` under `valueName` of `keyPath` (created when missing) in `hive`
// (0: the platform's default). Type selector 4 stores a REG_DWORD, any other a REG_SZ.
// Answers 0, 1010 for an empty key path or value name, or the registry's status.
int32_t Reg_SetValue(uint32_t hive, const std::string& keyPath, const std::string& valueName,
                     const std::string& valueText, const int32_t& typeSelector);

// Reads `valueName` of `keyPath` (created when missing) into `valueText`, which is emptied
// whenever nothing is read. Answers 0, 1010 for an empty key path, or the registry's status.
int32_t Reg_GetValue(uint32_t hive, const std::string& keyPath, const std::string& valueName, std::string& valueText);

// The value of `key` in `section` of the INI file `fileName` ("\" convention), or the default.
std::string LectureIni(std::string fileName, std::string section, std::string key, std::string defaultValue);

// A local date and time without time zone; the zero date is 30 December 1899 at 00:00:00.
struct Date {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

// The build date and time carried by the version numbers.
Date DateApplication();
Date DateApplication(const platform::version_info::VersionInfo& version);

// The version text YYYY.MMDD.HHMM written from the build date.
std::string VersionApplication();
std::string VersionApplication(const platform::version_info::VersionInfo& version);

} // namespace Lib_Systeme
