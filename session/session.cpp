#include "session/session.h"

#include <optional>

#include "lib_systeme/lib_systeme.h"
#include "platform/registry.h"

namespace session {
namespace {

// Each value is one store of its own: a failed store leaves that value as it was and the
// sequence goes on, so the statuses are not acted on.
void Write(const char* valueName, const std::string& text) {
    const int32_t typeSz = 1;
    Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, kKeyPath, valueName, text, typeSz);
}

} // namespace

void WriteConnect(const std::string& code, const std::string& name, const std::string& droits, const std::string& id) {
    // While "VM_User_Button" still reads "Connecter" from an earlier connection, a reader would
    // take the four values changing under it for that connection's, and could see one user's
    // code beside another's rights. Then the sequence is one transaction: readers see it whole.
    std::optional<platform::registry::StoreGroup> group;
    if (ReadValue(kUserButton) == "Connecter") {
        group.emplace(platform::registry::HKEY_LOCAL_MACHINE);
    }
    Write(kUser, code);
    Write(kUserName, name);
    Write(kUserDroits, droits);
    Write(kUserId, id);
    // Last, so a reader that sees "Connecter" finds the four values above already written.
    Write(kUserButton, "Connecter");
}

void WriteDisconnect() {
    Write(kUser, "");
    Write(kUserName, "");
    Write(kUserDroits, "");
    // "VM_User_Id" keeps the last connected user's record code.
    Write(kUserButton, "Déconnecter");
}

void WriteLeave() {
    Write(kUserButton, "Fermer");
}

std::string ReadValue(const std::string& valueName) {
    std::string text;
    Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, kKeyPath, valueName, text);
    return text;
}

} // namespace session
