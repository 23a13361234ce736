// The check of a station's chain: the two INI files, the data folder, then the user file.

#include "app/site_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/frm_main.h"
#include "lib_public/lib_public.h"
#include "lib_systeme/lib_systeme.h"
#include "platform/paths.h"
#include "users/user_file_check.h"
#include "users/user_table.h"

namespace app {

namespace {

using users::CheckStep;

// The INI file `file` ("\" convention) and the folder its `section` `key` names, as a step.
CheckStep folderNamed(const std::string& step, const std::string& file, const std::string& section,
                      const std::string& key, std::string& value) {
    const std::string native = platform::paths::toNative(file);
    value = Lib_Systeme::LectureIni(file, section, key, "");
    if (!value.empty()) {
        return {step, native + ": [" + section + "] " + key + " = " + value, true};
    }
    // Said apart, since start-up gives one message for all three.
    struct stat info {};
    if (::stat(native.c_str(), &info) != 0) {
        return {step, native + ": " + std::strerror(errno), false};
    }
    if (::access(native.c_str(), R_OK) != 0) {
        return {step, native + ": this account cannot read it: " + std::strerror(errno), false};
    }
    return {step, native + ": no [" + section + "] " + key + " in it", false};
}

// A folder's value is glued to the next name: without a separator at its end, that name is wrong.
std::string separatorNote(const std::string& folder, const std::string& next) {
    const char last = folder.empty() ? '\0' : folder.back();
    if (folder.empty() || last == '\\' || last == '/') {
        return {};
    }
    return " (no separator at its end: the file looked for is " + platform::paths::toNative(folder + next) + ")";
}

} // namespace

int RunSiteCheck(const std::string& executableFolder, std::ostream& out) {
    const auto print = [&](const CheckStep& step) { out << users::CheckLine(step) << '\n'; };
    const auto result = [&](int status) {
        out << users::CheckVerdict(status == 0) << '\n';
        return status;
    };

    // The same paths as the window's start-up builds.
    const std::string appFolder = Lib_Public::CheckRep(executableFolder, "\\");
    const std::string fichierConfig = appFolder + kConfigFile;
    std::string dossierConfig;
    CheckStep config = folderNamed("configuration", fichierConfig, "Site", "Dossier_Config_Global", dossierConfig);
    config.found += separatorNote(dossierConfig, kSystemFile);
    print(config);
    if (!config.ok) {
        return result(kExitConfigFolder);
    }

    const std::string fichierSysteme = dossierConfig + kSystemFile;
    std::string dossierData;
    CheckStep system = folderNamed("system", fichierSysteme, "Base_01", "Dossier_Data", dossierData);
    system.found += separatorNote(dossierData, users::kUserFileName);
    print(system);
    if (!system.ok) {
        return result(kExitDataFolder);
    }

    // Start-up does not look at the folder itself; its open fails when the folder is not there. A
    // value without a separator at its end is a prefix of the file's name: the file's step decides.
    const std::string dataFolder = platform::paths::toNative(dossierData);
    struct stat info {};
    errno = 0;
    const bool exists = ::stat(dataFolder.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        print({"data folder", dataFolder + ": a folder", true});
    } else if (separatorNote(dossierData, users::kUserFileName).empty()) {
        print({"data folder", dataFolder + ": " + (exists ? "not a folder" : std::strerror(errno)), false});
        return result(kExitUserFile);
    }

    const bool loads = users::CheckUserFile(platform::paths::toNative(dossierData + users::kUserFileName), print);
    return result(loads ? 0 : kExitUserFile);
}

} // namespace app
