// The user table's rules: the range of the user records, login codes, values, reads and writes.

#include "users/user_table.h"

#include "platform/ansi.h"

namespace users {

namespace {

using Lib_BTRieve::KeyBuffer;

// "USERS" and five characters of code 255, in capitals, as UTF-8 text: the end of the range.
const std::string& endKeyUpper() {
    // Built once on first use; the bytes go to UTF-8 before the capitals, so InUsersRange compares
    // its converted keys with an end key in the same form.
    static const std::string key = platform::ansi::upperCase(platform::ansi::toUtf8("USERS\xFF\xFF\xFF\xFF\xFF"));
    return key;
}

// The trimmed view points into `text`, so it is copied into a string the caller owns.
std::string trimmed(const std::string& text) {
    return std::string(platform::ansi::trim(text));
}

} // namespace

// The five bytes of 0 come from the count constructor, since a literal holding them would end at
// its first 0 byte; the start key is thus ten bytes long.
std::string UsersStartKey() {
    return std::string(kUsersTable) + std::string(5, '\0');
}

// A key past the end, for example one whose code holds a character that sorts above the end key
// once in capitals, answers false and ends the scan.
bool InUsersRange(std::string_view keyBytes) {
    // Compared as the load compares them: both texts in capitals, character by character by code.
    return platform::ansi::upperCase(platform::ansi::toUtf8(keyBytes)) <= endKeyUpper();
}

std::string KeyOf(const USERS& record) {
    return record.toBytes().substr(0, btrieve::KEY_SIZE);
}

std::string LoginCodeOf(const USERS& record) {
    return trimmed(record.Initiales);
}

// A code of spaces only would otherwise match a record whose Initiales are blank.
const USERS* FindByLoginCode(const std::vector<USERS>& users, const std::string& typed) {
    // The window looks up nothing for a code of spaces only.
    if (trimmed(typed).empty()) {
        return nullptr;
    }
    for (const USERS& user : users) {
        // Only the stored side is trimmed: typed "LB " does not find a user whose Initiales are
        // "LB". The pointer points into `users` and holds only while that vector is unchanged.
        if (LoginCodeOf(user) == typed) {
            return &user;
        }
    }
    return nullptr;
}

bool LoginCodeTaken(const std::vector<USERS>& users, const std::string& initials, const std::string& exceptKey) {
    const std::string login = trimmed(initials);
    for (const USERS& user : users) {
        // With the empty default `exceptKey`, a key of KEY_SIZE bytes never equals it, so every
        // match counts.
        if (LoginCodeOf(user) == login && KeyOf(user) != exceptKey) {
            return true;
        }
    }
    return false;
}

std::string ValueFault(const std::string& what, const std::string& value, int width) {
    // A value that does not survive the trip to Windows-1252 and back has a character outside it;
    // this runs first, so the later steps only see text that converts.
    if (platform::ansi::toUtf8(platform::ansi::fromUtf8(value)) != value) {
        return "the " + what + " has characters outside Windows-1252";
    }
    for (const char32_t c : platform::ansi::decode(value)) {
        if (c < 0x20 || c == 0x7F) {
            return "the " + what + " has a control character";
        }
    }
    // Counted in characters, not bytes: "é" is two UTF-8 bytes but one character against `width`.
    const std::size_t length = platform::ansi::length(value);
    if (length > static_cast<std::size_t>(width)) {
        return "the " + what + " is " + std::to_string(length) + " characters long; at most " + std::to_string(width) +
               " fit";
    }
    return {};
}

// The tests run from the narrowest case out, so a password of spaces only gets its own words
// rather than the edge-space ones.
std::string PasswordFault(const std::string& password) {
    if (password.empty()) {
        return "the password is empty";
    }
    if (trimmed(password).empty()) {
        return "the password is only spaces, which the login window reads as no password";
    }
    if (password.front() == ' ' || password.back() == ' ') {
        return "the password starts or ends with a space, which the login window drops: it could never log in";
    }
    return ValueFault("password", password, Lib_BTRieve::kMotDePasseWidth);
}

std::string KeyFault(const std::string& table, const std::string& code) {
    USERS record;
    // The key is built through StoreField, so it carries the same padding as the record that would
    // be stored.
    Lib_BTRieve::StoreField(record.Table, table, Lib_BTRieve::kTableWidth);
    Lib_BTRieve::StoreField(record.Code, code, Lib_BTRieve::kCodeWidth);
    if (platform::ansi::upperCase(record.Table) != kUsersTable || InUsersRange(KeyOf(record))) {
        return {};
    }
    return "the code " + trimmed(code) +
           " has a character that ends the login window's reading of the users there: it and every user after it "
           "could not log in";
}

USERS MakeUser(const std::string& code, const std::string& initials, const std::string& name, const std::string& rights,
               const std::string& password, const std::string& table) {
    USERS record;
    Lib_BTRieve::StoreField(record.Table, table, Lib_BTRieve::kTableWidth);
    Lib_BTRieve::StoreField(record.Code, code, Lib_BTRieve::kCodeWidth);
    Lib_BTRieve::StoreField(record.Nom, name, Lib_BTRieve::kNomWidth);
    Lib_BTRieve::StoreField(record.MotDePasse, password, Lib_BTRieve::kMotDePasseWidth);
    Lib_BTRieve::StoreField(record.Initiales, initials, Lib_BTRieve::kInitialesWidth);
    Lib_BTRieve::StoreField(record.Droits, rights, Lib_BTRieve::kDroitsWidth);
    Lib_BTRieve::StoreField(record.Reserve, "", Lib_BTRieve::kReserveWidth);
    return record;
}

// The key buffer carries the key the engine returns into the next call, which is what B_GET_NEXT
// moves on from; only the first read uses B_GET_GE.
int16_t ScanUsers(EngineFile& file, const std::function<void(const USERS&)>& visit, uint32_t bufferSize,
                  TooLong tooLong) {
    KeyBuffer key{};
    UsersStartKey().copy(key.data(), btrieve::KEY_SIZE);
    std::string data(bufferSize, '\0');
    std::string lastKey;
    uint16_t operation = btrieve::B_GET_GE;
    for (;;) {
        // Reset each turn: the engine sets `length` to the bytes it returned.
        uint32_t length = bufferSize;
        const int16_t status = file.call(operation, data.data(), length, key);
        operation = btrieve::B_GET_NEXT;
        if (status == btrieve::STATUS_END_OF_FILE) {
            return btrieve::STATUS_SUCCESS;
        }
        // The end of the range is tested on the key the read left, before its status, as the load does.
        const std::string keyRead(key.data(), btrieve::KEY_SIZE);
        if (!InUsersRange(keyRead)) {
            return btrieve::STATUS_SUCCESS;
        }
        if (status == btrieve::STATUS_DATA_BUFFER_TOO_SHORT && tooLong == TooLong::Skip) {
            // The skipped record does not update `lastKey`, so the next key is compared with the
            // last record actually visited.
            continue; // the engine has moved past it
        }
        if (status != btrieve::STATUS_SUCCESS) {
            return status;
        }
        // An engine that answers a key at or before the last one would go round for ever.
        if (!lastKey.empty() && keyRead <= lastKey) {
            return btrieve::STATUS_IO_ERROR;
        }
        lastKey = keyRead;
        // Only the `length` bytes the read returned go to USERS::fromBytes.
        visit(USERS::fromBytes(data.substr(0, length)));
    }
}

int16_t ReadUsers(EngineFile& file, std::vector<USERS>& users) {
    // Cleared first: after a failed read `users` holds just the records before it.
    users.clear();
    return ScanUsers(file, [&](const USERS& user) { users.push_back(user); });
}

namespace {

// Writes `record` as the engine's `operation` (insert, or update of the current record).
int16_t writeRecord(EngineFile& file, uint16_t operation, const USERS& record) {
    std::string data = record.toBytes();
    auto length = static_cast<uint32_t>(data.size());
    KeyBuffer key{};
    return file.call(operation, data.data(), length, key);
}

// Makes the record of `key` the file's current record, for an update or a delete.
int16_t positionOn(EngineFile& file, const std::string& key) {
    KeyBuffer keyBuffer{};
    key.copy(keyBuffer.data(), key.size());
    // Positioning reads the whole record, so it gets the tools' largest buffer rather than the
    // USERS record's size.
    std::string data(kReadBufferSize, '\0');
    uint32_t length = kReadBufferSize;
    return file.call(btrieve::B_GET_EQUAL, data.data(), length, keyBuffer);
}

} // namespace

int16_t InsertUser(EngineFile& file, const USERS& record) {
    return writeRecord(file, btrieve::B_INSERT, record);
}

int16_t UpdateUser(EngineFile& file, const std::string& key, const USERS& record) {
    // Update and delete act on the file's current record, so the record of `key` is made current
    // first; a failure there answers its status and writes nothing.
    if (const int16_t status = positionOn(file, key); status != btrieve::STATUS_SUCCESS) {
        return status;
    }
    return writeRecord(file, btrieve::B_UPDATE, record);
}

int16_t RemoveUser(EngineFile& file, const std::string& key) {
    if (const int16_t status = positionOn(file, key); status != btrieve::STATUS_SUCCESS) {
        return status;
    }
    uint32_t length = 0;
    KeyBuffer keyBuffer{};
    // A delete carries no data, so no buffer and a length of 0.
    return file.call(btrieve::B_DELETE, nullptr, length, keyBuffer);
}

int16_t ReadUsersLocked(EngineFile& file, const USERS& user, std::vector<USERS>& users) {
    // Writing `user` back as it stands changes nothing, but takes the transaction's lock before
    // the users are read again.
    if (const int16_t status = UpdateUser(file, KeyOf(user), user); status != btrieve::STATUS_SUCCESS) {
        return status;
    }
    return ReadUsers(file, users);
}

} // namespace users
