#pragma once
// The check of a station's chain, for the administrator (tools-user --check): the configuration
// file beside the program, the site's system file, the data folder, the user file (a record file or
// a server link), the server and the user records, each step with what it found, up to the first
// that would stop the window's start-up. It reads only the two INI files and the user file's user
// records (read-only); it writes nothing and needs no display.

#include <ostream>
#include <string>

namespace app {

// Checks the chain of the program whose folder is `executableFolder` ("\" convention, as
// ProgramContext holds it), printing one line per step on `out`. Answers the exit status the
// window's start-up would end with: 0, kExitConfigFolder, kExitDataFolder or kExitUserFile.
int RunSiteCheck(const std::string& executableFolder, std::ostream& out);

} // namespace app
