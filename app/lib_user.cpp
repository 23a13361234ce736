// Module Lib_User: the program-wide texts of the login window.

#include "app/frm_main.h"

namespace Lib_User {

std::string AppFolder;
std::string CommandLine;

} // namespace Lib_User
