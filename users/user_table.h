#pragma once
// The user table: the rules of the USERS records, named once, for the programs that read or change
// them. The window's ported load (users/user_list.h) keeps its own numbered steps; it and these
// rules agree on the range of the user records and on how a login code finds its user, which
// tests/unit/user_table_test.cpp shows on real files.
//
// Every call answers the engine's status (0 on success); a check of a value answers why the value
// cannot be stored, in words, or nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "users/engine_client.h"
#include "users/lib_btrieve.h"

namespace users {

using Lib_BTRieve::EngineFile;
using Lib_BTRieve::USERS;

// The user file's name in the data folder.
inline constexpr const char* kUserFileName = "FVEL000.bt6";
// The table tag of every user record.
inline constexpr const char* kUsersTable = "USERS";
// The largest record read by the tools: records of other kinds may carry a variable tail. The
// window's own buffer is the USERS record's 1000 bytes.
inline constexpr uint32_t kReadBufferSize = 65535;

// ---- the range of the user records --------------------------------------------------------------

// The key the window's load starts from: "USERS" and five bytes of 0 (Windows-1252 bytes).
std::string UsersStartKey();
// Whether the key `keyBytes` (Windows-1252 bytes) is within the user records as the window's load
// reads them: in capitals, not above "USERS" and five characters of code 255 in capitals. The load
// reads from the start key in key order and stops at the first key that is not.
bool InUsersRange(std::string_view keyBytes);
// The 10 bytes of key 0 of a record: its table tag and code, as stored.
std::string KeyOf(const USERS& record);

// ---- login codes ----------------------------------------------------------------------------------

// The login code of a record as the window lists it: its Initiales without spaces at either end.
std::string LoginCodeOf(const USERS& record);
// The user who logs in with `typed`, as the window finds one: the first in key order whose login
// code is `typed` exactly, letter case counting; nullptr for none, and for a code of spaces only.
const USERS* FindByLoginCode(const std::vector<USERS>& users, const std::string& typed);
// Whether `initials` (without spaces at either end) is the login code of a user other than the one
// of key `exceptKey`. Login codes are unique, letter case counting, as the window compares them.
bool LoginCodeTaken(const std::vector<USERS>& users, const std::string& initials, const std::string& exceptKey = {});

// ---- values -------------------------------------------------------------------------------------

// Why `value` cannot be stored as it stands in a field of `width` characters (outside
// Windows-1252, a control character, too long: nothing is ever cut without notice); empty when it
// can. `what` names the field in the words ("the name is 31 characters long; at most 30 fit").
std::string ValueFault(const std::string& what, const std::string& value, int width);
// Why `password` could never log in, or does not fit; empty when it can. The window trims the
// stored field, so spaces at either end (or only spaces) would never match what is typed.
std::string PasswordFault(const std::string& password);
// Why a record with `table` and `code` would not be read by the window: a user record whose key
// falls outside the user records' range (a code with such characters as the euro sign ends the
// window's reading of the users); empty when it would be read, or when `table` is not USERS.
std::string KeyFault(const std::string& table, const std::string& code);
// A user record from values already checked: each field padded to its width, Reserve blank.
USERS MakeUser(const std::string& code, const std::string& initials, const std::string& name, const std::string& rights,
               const std::string& password, const std::string& table = kUsersTable);

// ---- reading --------------------------------------------------------------------------------------

// What a read does with a record longer than its buffer: the tools step over it (the window could
// not list it either, and the commands must still reach the others); a check of a start-up fails
// there, as the window's load does.
enum class TooLong { Skip, Fail };

// Reads the user records of `file` in key order, as the window's load does, and hands each to
// `visit`. Answers 0 at the end of the user records (end of file, or a key past the range), or the
// status of the first read that failed; a read that does not move past the last key answers 2.
// `bufferSize` is the data buffer of each read.
int16_t ScanUsers(EngineFile& file, const std::function<void(const USERS&)>& visit,
                  uint32_t bufferSize = kReadBufferSize, TooLong tooLong = TooLong::Skip);
// Every user record of `file`, in key order, into `users`.
int16_t ReadUsers(EngineFile& file, std::vector<USERS>& users);

// ---- writing (inside a Lib_BTRieve::Transaction the caller holds) ---------------------------------

// Adds `record`: 5 when its key is taken.
int16_t InsertUser(EngineFile& file, const USERS& record);
// Writes `record` in place of the record of key `key` (which may change its key).
int16_t UpdateUser(EngineFile& file, const std::string& key, const USERS& record);
// Removes the record of key `key`.
int16_t RemoveUser(EngineFile& file, const std::string& key);
// The users of the file once the caller's transaction holds the file's write lock: `user` is
// written back unchanged, which takes the lock, and the users are read again. No other program can
// change them until the transaction ends.
int16_t ReadUsersLocked(EngineFile& file, const USERS& user, std::vector<USERS>& users);

} // namespace users
