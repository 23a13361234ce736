// The program-wide state brought back to what the program starts with.

#include "app/program_state.h"

#include "app/frm_main.h"
#include "lib_systeme/lib_systeme.h"
#include "users/lib_btrieve.h"

namespace app {

void ResetProgramState() {
    Lib_BTRieve::UserRecord = Lib_BTRieve::USERS::zeroed();
    Lib_BTRieve::BtrStatut = 0;
    Lib_BTRieve::BtrOperation = 0;
    Lib_BTRieve::BtrNumeroCle = 0;
    Lib_BTRieve::BtrCle.clear();
    Lib_Systeme::VersionSysteme = platform::sysinfo::OSVERSIONINFOA{};
    Lib_User::AppFolder.clear();
    Lib_User::CommandLine.clear();
}

} // namespace app
