#include "session/session.h"

#include <initializer_list>
#include <utility>

#include "lib_systeme/lib_systeme.h"
#include "platform/registry.h"

namespace session {
namespace {

int32_t Write(const char* valueName, const std::string& text) {
    return Lib_Systeme::Reg_SetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, kKeyPath, valueName, text, Lib_Systeme::kTypeSz);
}

// Stores the values in their order and stops at the first that fails, returning its status.
int32_t WriteInOrder(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& [valueName, text] : values) {
        if (const int32_t status = Write(valueName, text); status != 0) {
            return status;
        }
    }
    return 0;
}

// Stores the values in their order as one transaction, whatever was published before: readers see
// the sequence whole, and a store that fails, or a lock that another writer holds past the busy
// timeout, leaves every value as it was. Stored one by one, a failure after "Fermer" or
// "Déconnecter" left one user's code beside another's rights, which the suite would read as one
// connection.
int32_t WriteSequence(std::initializer_list<std::pair<const char*, std::string>> values) {
    platform::registry::StoreGroup group(platform::registry::HKEY_LOCAL_MACHINE);
    if (group.Status() != 0) {
        return group.Status();
    }
    if (const int32_t status = WriteInOrder(values); status != 0) {
        return status; // the group is left without committing: nothing of it is kept
    }
    return group.Commit();
}

} // namespace

int32_t WriteConnect(const std::string& code, const std::string& name, const std::string& droits,
                     const std::string& id) {
    // "VM_User_Button" last, so a reader that sees "Connecter" finds the four values above written.
    return WriteSequence(
        {{kUser, code}, {kUserName, name}, {kUserDroits, droits}, {kUserId, id}, {kUserButton, "Connecter"}});
}

int32_t WriteDisconnect() {
    // "VM_User_Id" keeps the last connected user's record code.
    return WriteSequence({{kUser, ""}, {kUserName, ""}, {kUserDroits, ""}, {kUserButton, "Déconnecter"}});
}

int32_t WriteLeave() {
    return Write(kUserButton, "Fermer");
}

std::string ReadValue(const std::string& valueName) {
    std::string text;
    Lib_Systeme::Reg_GetValue(Lib_Systeme::HKEY_LOCAL_MACHINE, kKeyPath, valueName, text);
    return text;
}

} // namespace session
