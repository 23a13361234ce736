/*
 * Tells from the file system alone whether a database may be read with no side files, and opens it
 * that way. readableAsItStands needs both checks: no -wal or -shm file and no writable folder, and
 * no journal with content. openAsItStands then opens the escaped, immutable URI read-only.
 */
#include "platform/sqlite/read_only.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform::sqlite {

bool sideFilesPossible(const std::string& nativePath) {
    // Either side file already present lets SQLite read the WAL database the usual way.
    if (::access((nativePath + "-wal").c_str(), F_OK) == 0 || ::access((nativePath + "-shm").c_str(), F_OK) == 0) {
        return true;
    }
    std::string folder = std::filesystem::path(nativePath).parent_path().string();
    // A bare file name has an empty parent, so the current folder is tested.
    if (folder.empty()) {
        folder.assign(1, '.');
    }
    return ::access(folder.c_str(), W_OK) == 0;
}

bool journalBeside(const std::string& nativePath) {
    struct stat info {};
    // A journal of 0 bytes, left behind by a finished transaction, does not count.
    return ::stat((nativePath + "-journal").c_str(), &info) == 0 && info.st_size > 0;
}

bool readableAsItStands(const std::string& nativePath) {
    return !sideFilesPossible(nativePath) && !journalBeside(nativePath);
}

std::string immutableUri(const std::string& nativePath) {
    // An absolute path follows an empty authority ("file://" then the path), so that a path
    // starting with "//" is never read as a host name; a relative one follows "file:" alone.
    std::string uri = nativePath.starts_with('/') ? "file://" : "file:";
    for (const char c : nativePath) {
        // '%' starts an escape, '?' the query and '#' the fragment in a URI, so each is written as
        // %XX: "a?b" becomes "a%3Fb".
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    // Appended after escaping, this is the URI's only query.
    return uri + "?immutable=1";
}

int openAsItStands(const std::string& nativePath, Links links, Connection& connection) {
    return connection.open(immutableUri(nativePath), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                                                         (links == Links::Refuse ? SQLITE_OPEN_NOFOLLOW : 0));
}

} // namespace platform::sqlite
