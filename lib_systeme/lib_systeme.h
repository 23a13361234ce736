#pragma once
// Module Lib_Systeme: registry access, INI access, the application's version and build date.
// Each routine captures its own failures (see lib_public/erreur.h).

#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/version_info.h"

namespace Lib_Systeme {

// The hives by the registry's own handles.
using platform::registry::HKEY;
using platform::registry::HKEY_CURRENT_USER;
using platform::registry::HKEY_LOCAL_MACHINE;

// The operating-system version record; filled at start-up, its platform id picks the hive of
// selector 0 (VER_PLATFORM_WIN32_WINDOWS: machine, VER_PLATFORM_WIN32_NT: current user; anything
// else: no hive). Tests bring it back to the start with app::ResetProgramState. Filled on
// start-up's thread, which the join hands it from to the main thread (see app::FrmMainSite).
extern platform::sysinfo::OSVERSIONINFOA VersionSysteme;

// The type selectors of Reg_SetValue: the registry's type numbers.
inline constexpr int32_t kTypeSz = static_cast<int32_t>(platform::registry::REG_SZ);
inline constexpr int32_t kTypeDword = static_cast<int32_t>(platform::registry::REG_DWORD);

// Stores `valueText` under `valueName` of `keyPath` (created when missing) in `hive`
// (0: the platform's default). Type selector kTypeDword stores a REG_DWORD, any other a REG_SZ.
// Answers 0, 1010 for an empty key path or value name, or the registry's status.
int32_t Reg_SetValue(HKEY hive, const std::string& keyPath, const std::string& valueName, const std::string& valueText,
                     const int32_t& typeSelector);

// Reads `valueName` of `keyPath` (created when missing) into `valueText`, which is emptied
// whenever nothing is read. Answers 0, 1010 for an empty key path, or the registry's status.
int32_t Reg_GetValue(HKEY hive, const std::string& keyPath, const std::string& valueName, std::string& valueText);

// Closes an open registry key when it goes out of scope; a handle of 0 is none.
class KeyGuard {
public:
    explicit KeyGuard(HKEY& key) : key_(key) {}
    ~KeyGuard() {
        if (key_ != 0) {
            platform::registry::RegCloseKey(key_);
        }
    }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

private:
    HKEY& key_;
};

// The value `ansiName` (Windows-1252 bytes) of the open `key`, whatever its type: its type and
// data bytes, read again if the value grew between the size query and the read. Answers the
// registry's status.
int32_t Reg_ReadBytes(HKEY key, const std::string& ansiName, uint32_t& type, std::string& bytes);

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
