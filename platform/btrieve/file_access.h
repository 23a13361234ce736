#pragma once
// Why the system refuses this process a record file, in words for wbtrv_last_error (engine.h's
// SetLastError): the status 46 says only that access was denied.

#include <string>

namespace btrieve {

enum class Access { Read, Write };

// What refuses this process's account `access` to the record file at `nativePath`: a folder on its
// path it may not enter, the file itself, or, for a write, the file's folder (where SQLite makes
// the journal of a write) or a journal beside the file, or a file system mounted read-only. Gives the account, that
// file's or folder's owner, group and mode, and whether the account is in that group: in it, not in it, or listed in
// the group database but not among this process's groups (it joined the group after its login session began, so that a
// new login is needed). Never names the file's own path, which the caller names.
std::string RefusalWords(const std::string& nativePath, Access access);

} // namespace btrieve
