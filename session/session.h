#pragma once
// The session values that tell the suite's other programs who is connected, and their write
// sequences. "VM_User_Button" is always written last.

#include <cstdint>
#include <string>

namespace session {

inline constexpr const char* kKeyPath = "Software\\Quintalis\\Velmora\\User";
inline constexpr const char* kUser = "VM_User";
inline constexpr const char* kUserName = "VM_User_Name";
inline constexpr const char* kUserDroits = "VM_User_Droits";
inline constexpr const char* kUserId = "VM_User_Id";
inline constexpr const char* kUserButton = "VM_User_Button";

// Each write sequence returns 0 when every value was stored, else the status of the store that
// failed; it stops there, so "VM_User_Button" is never written after a value that failed.

// Connect: the user's four values, then "VM_User_Button" = "Connecter", as one transaction: all are
// kept or none, whatever was published before.
int32_t WriteConnect(const std::string& code, const std::string& name, const std::string& droits,
                     const std::string& id);
// Disconnect: "VM_User", "VM_User_Name", "VM_User_Droits" emptied, then "Déconnecter"; one
// transaction too.
int32_t WriteDisconnect();
// Leaving the window by "Fermer" or the close box: "VM_User_Button" = "Fermer" alone.
int32_t WriteLeave();

// Reads a value of the session key; empty when there is none.
std::string ReadValue(const std::string& valueName);

} // namespace session
