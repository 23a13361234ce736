#pragma once
// A station's site on disk, as start-up reads it: the program's folder holds Settings/VM3_Config.ini,
// which names the global configuration folder; its VM3_Systeme.ini names the data folder, which
// holds the user file. Each link of the chain can be left out or written without its separator,
// to see how start-up fails without it.

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/engine_calls.h"
#include "users/lib_btrieve.h"

namespace test_support {

struct Site {
    std::filesystem::path program; // the program's folder: Settings/VM3_Config.ini
    std::filesystem::path config;  // the global configuration folder: VM3_Systeme.ini
    std::filesystem::path data;    // the data folder: the user file
    bool configIni = true;         // Settings/VM3_Config.ini, naming `config` in [Site] Dossier_Config_Global
    bool configSeparator = true;   // `config` named with a separator at its end
    bool systemIni = true;         // VM3_Systeme.ini
    bool dataKey = true;           // its [Base_01] Dossier_Data, naming `data`
    bool dataSeparator = true;     // `data` named with a separator at its end
    bool userFile = true;          // an empty user file in `data`

    std::string UserFile() const { return (data / "FVEL000.bt6").string(); }
};

// Lays out `site`: the program's and the data folders always, the rest as `site` asks (CRLF line
// ends, as Windows editors write them). Answers why it could not, empty when it is made.
inline std::string MakeSite(const Site& site) {
    const auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out << text;
        out.close();
        return out ? std::string() : "cannot write " + file.string();
    };
    std::string error;
    std::filesystem::create_directories(site.program);
    std::filesystem::create_directories(site.data);
    if (site.configIni) {
        error += write(site.program / "Settings" / "VM3_Config.ini",
                       "[Site]\r\nDossier_Config_Global=" + site.config.string() + (site.configSeparator ? "/" : "") +
                           "\r\n");
    }
    if (site.systemIni) {
        error += write(site.config / "VM3_Systeme.ini",
                       "[Base_01]\r\n" +
                           (site.dataKey ? "Dossier_Data=" + site.data.string() + (site.dataSeparator ? "/" : "")
                                         : std::string()) +
                           "\r\n");
    }
    if (site.userFile) {
        error += MakeRecordFile(site.UserFile(), Lib_BTRieve::kRecordSize);
    }
    return error;
}

} // namespace test_support
