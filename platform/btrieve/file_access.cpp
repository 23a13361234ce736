// Why the system refuses this process a record file (see file_access.h).

#include "platform/btrieve/file_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

namespace btrieve {
namespace {

// The entry of the account `uid` (or the group `gid`) in the system's databases, read with a
// buffer that grows until it fits; nullptr when there is none.
template <typename Entry, typename Id, typename Lookup>
const Entry* lookUp(Id id, Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(4096);
    while (true) {
        Entry* found = nullptr;
        const int rc = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 ? found : nullptr;
    }
}

const passwd* lookUpUser(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    return lookUp(uid, entry, buffer, ::getpwuid_r);
}

const group* lookUpGroup(gid_t gid, group& entry, std::vector<char>& buffer) {
    return lookUp(gid, entry, buffer, ::getgrgid_r);
}

std::string userName(uid_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = lookUpUser(uid, entry, buffer);
    return found != nullptr && found->pw_name != nullptr ? found->pw_name : "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    group entry{};
    std::vector<char> buffer;
    const group* found = lookUpGroup(gid, entry, buffer);
    return found != nullptr && found->gr_name != nullptr ? found->gr_name : "gid " + std::to_string(gid);
}

// Whether the group database makes the account `uid` a member of `gid`: its primary group, or
// listed among the group's members.
bool listedInGroup(uid_t uid, gid_t gid) {
    passwd user{};
    std::vector<char> userBuffer;
    const passwd* account = lookUpUser(uid, user, userBuffer);
    if (account == nullptr || account->pw_name == nullptr) {
        return false;
    }
    if (account->pw_gid == gid) {
        return true;
    }
    group entry{};
    std::vector<char> buffer;
    const group* found = lookUpGroup(gid, entry, buffer);
    for (char** member = found != nullptr ? found->gr_mem : nullptr; member != nullptr && *member != nullptr;
         ++member) {
        if (std::string_view(*member) == account->pw_name) {
            return true;
        }
    }
    return false;
}

// Whether this process has the group `gid`: its effective group, or one of its other groups.
bool processHasGroup(gid_t gid) {
    if (::getegid() == gid) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// "(owner O, group G, mode 0640): <the account's place>" for the file or folder `info` describes.
std::string describe(const struct stat& info, const std::string& account) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const std::string group = groupName(info.st_gid);
    std::string words = "(owner " + userName(info.st_uid) + ", group " + group + ", mode " + mode + "): ";
    const uid_t uid = ::geteuid();
    if (info.st_uid == uid) {
        return words + account + " is its owner";
    }
    if (processHasGroup(info.st_gid)) {
        return words + account + " is in group " + group;
    }
    if (listedInGroup(uid, info.st_gid)) {
        return words + account + " was added to group " + group +
               " after its login session began; a new login is needed to use it";
    }
    return words + account + " is not in group " + group;
}

// Whether `path` refuses this process's effective account `mode` (R_OK, W_OK, X_OK); `readOnly`
// tells a file system mounted read-only.
bool refuses(const std::string& path, int mode, bool& readOnly) {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) {
        return false;
    }
    readOnly = errno == EROFS;
    return errno == EACCES || errno == EROFS || errno == EPERM;
}

// Whether the process has no file descriptor left: SQLite then reports the file it could not
// open as refused, and nothing else could be read to say more.
bool descriptorsRunOut() {
    std::vector<int> opened;
    bool runOut = false;
    // As many as the engine may need for one file: the file, its journal, and one to spare.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            runOut = errno == EMFILE || errno == ENFILE;
            break;
        }
        opened.push_back(fd);
    }
    for (const int fd : opened) {
        ::close(fd);
    }
    return runOut;
}

} // namespace

std::string RefusalWords(const std::string& nativePath, Access access) {
    if (descriptorsRunOut()) {
        return "no file descriptor is left to use it (see ulimit -n)";
    }
    const std::string account = userName(::geteuid());
    const std::string who = "account " + account;
    struct stat info {};
    bool readOnly = false;

    // A folder on the path that the account may not enter.
    const std::filesystem::path file(nativePath);
    const std::filesystem::path parent = file.parent_path();
    std::filesystem::path folder;
    for (const auto& part : parent) {
        folder /= part;
        if (refuses(folder.string(), X_OK, readOnly) && ::stat(folder.c_str(), &info) == 0) {
            const std::string which = folder == parent ? "its folder" : "the folder " + folder.string();
            return who + " may not enter " + which + " " + describe(info, account);
        }
    }
    if (::stat(nativePath.c_str(), &info) != 0) {
        return who + " may not reach the file";
    }
    if (access == Access::Read) {
        if (refuses(nativePath, R_OK, readOnly)) {
            return who + " may not read the file " + describe(info, account);
        }
    } else {
        if (refuses(nativePath, W_OK, readOnly)) {
            return readOnly ? std::string("the file system that holds the file is mounted read-only")
                            : who + " may not write the file " + describe(info, account);
        }
        const std::string folderPath = parent.empty() ? std::string(".") : parent.string();
        struct stat folderInfo {};
        if (refuses(folderPath, W_OK | X_OK, readOnly) && ::stat(folderPath.c_str(), &folderInfo) == 0) {
            return readOnly ? std::string("the file system that holds the file is mounted read-only")
                            : who + " may not write in its folder, where a write makes the file's journal " +
                                  describe(folderInfo, account);
        }
        // A journal that another account left beside the file, which this one may not take over.
        const std::string journal = nativePath + "-journal";
        struct stat journalInfo {};
        if (::stat(journal.c_str(), &journalInfo) == 0 && refuses(journal, R_OK | W_OK, readOnly)) {
            return who + " may not write the journal beside the file " + describe(journalInfo, account);
        }
    }
    // The permissions allow it: an access control list or a security module refused.
    return who + " was refused by the system, though the permissions allow it " + describe(info, account);
}

} // namespace btrieve
