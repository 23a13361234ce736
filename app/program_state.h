#pragma once
// The program-wide state the modules keep for the length of a run: the record and the engine
// conversation of Lib_BTRieve, the version record of Lib_Systeme and the texts of Lib_User.

namespace app {

// Brings all of it back to what the program starts with. For tests, which run many starts in one
// process; the program itself never calls it.
void ResetProgramState();

} // namespace app
