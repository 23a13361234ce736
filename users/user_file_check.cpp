// The check of a user file: what is at the path, the open, the read of the user records.

#include "users/user_file_check.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/ansi.h"
#include "users/engine_client.h"
#include "users/user_table.h"

namespace users {

namespace {

std::string accountName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The head of a regular file: at most `size` bytes, read without following a link the caller has
// not seen; empty with `error` set when it cannot be read.
std::string headOf(const std::string& path, std::size_t size, int& error) {
    error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return {};
    }
    std::string head(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, head.data() + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return head;
}

// The server a link's connection string names, without anything that may be a secret: the
// keywords that say where and as whom, or for a URI its host and database.
std::string serverNamed(const std::string& conninfo) {
    static const std::array<std::string, 7> shown = {"host",    "hostaddr", "port",   "dbname",
                                                     "service", "user",     "sslmode"};
    if (const std::size_t scheme = conninfo.find("://"); scheme != std::string::npos) {
        std::string rest = conninfo.substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("?#"));
        const std::size_t path = rest.find('/');
        std::string authority = rest.substr(0, path);
        if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
            authority.erase(0, at + 1);
        }
        return conninfo.substr(0, scheme + 3) + authority + (path == std::string::npos ? "" : rest.substr(path));
    }
    std::string named;
    std::istringstream words(conninfo);
    for (std::string word; words >> word;) {
        const std::string keyword = word.substr(0, word.find('='));
        for (const std::string& wanted : shown) {
            if (keyword == wanted && word.find('=') != std::string::npos) {
                named += (named.empty() ? "" : " ") + word;
            }
        }
    }
    return named.empty() ? "no server named" : named;
}

// What is at `path`, as the first step reports it; `isLink` tells a server link.
CheckStep whatIsThere(const std::string& path, bool& isLink) {
    CheckStep step{"user file", path + ": ", true};
    isLink = false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        step.found += errno == ENOENT ? "no such file" : std::strerror(errno);
        step.ok = false;
        return step;
    }
    if (S_ISLNK(info.st_mode)) {
        std::vector<char> target(4096, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size() - 1);
        step.found += "a symbolic link to " + std::string(target.data(), length > 0 ? length : 0) + ", ";
        if (::stat(path.c_str(), &info) != 0) {
            step.found += std::string("which leads nowhere: ") + std::strerror(errno);
            step.ok = false;
            return step;
        }
    }
    if (!S_ISREG(info.st_mode)) {
        step.found += "not a regular file";
        step.ok = false;
        return step;
    }
    const std::string owner =
        "owner " + accountName(info.st_uid) + ", group " + groupName(info.st_gid) + ", mode " + modeText(info.st_mode);
    int error = 0;
    const std::string head = headOf(path, 4096, error);
    const std::string mark = btrieve::kServerLinkMark;
    if (head.compare(0, mark.size(), mark) == 0 && head.size() > mark.size() &&
        (head[mark.size()] == '\n' || head[mark.size()] == '\r')) {
        isLink = true;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        step.found += "a server link (" + owner + ") to " + serverNamed(line);
        return step;
    }
    step.found += "a record file (" + owner + ", " + std::to_string(info.st_size) + " bytes)";
    if (error != 0) {
        step.found += std::string("; its first bytes cannot be read: ") + std::strerror(error);
    }
    return step;
}

// A failed call on `file`, with its status and its words.
std::string failure(const EngineFile& file, int16_t status) {
    return "status " + std::to_string(status) + ": " + Lib_BTRieve::FailureWords(file, status);
}

} // namespace

std::string CheckLine(const CheckStep& step) {
    return std::string(step.ok ? "ok    " : "FAIL  ") + step.step + ": " + step.found;
}

std::string CheckVerdict(bool loads) {
    return loads ? "The window's start-up would load its users."
                 : "The window's start-up would stop at the step marked FAIL.";
}

bool CheckUserFile(const std::string& nativePath, const CheckReport& report) {
    bool isLink = false;
    const CheckStep there = whatIsThere(nativePath, isLink);
    report(there);
    if (!there.ok) {
        return false;
    }

    // Read-only: the check never writes, and never takes a lock that holds a writer back.
    EngineFile file(nativePath, btrieve::MODE_READ_ONLY);
    if (!file.isOpen()) {
        report({"open", failure(file, file.openStatus()), false});
        return false;
    }
    report({"open", isLink ? "the server answered and holds the record file; opened read-only" : "opened read-only",
            true});

    // With the window's own buffer: a user record it could not read stops its start-up.
    uint64_t count = 0;
    std::string first;
    const int16_t status = ScanUsers(
        file,
        [&](const USERS& user) {
            if (count++ == 0) {
                first = LoginCodeOf(user);
            }
        },
        Lib_BTRieve::kRecordSize, TooLong::Fail);
    if (status != btrieve::STATUS_SUCCESS) {
        report({"users", failure(file, status) + " (after " + std::to_string(count) + " user records)", false});
        return false;
    }
    if (count == 0) {
        // The window then adds its default administrator, which needs the right to write.
        const bool writable = isLink || ::access(nativePath.c_str(), W_OK) == 0;
        report({"users",
                writable ? std::string("no user record: the login window adds its default administrator (LB) at its "
                                       "next start") +
                               (isLink ? ", if the station's role may insert" : "")
                         : "no user record, and this account cannot write the file to add the default administrator: "
                           "no one could log in",
                writable});
        return writable;
    }
    report({"users",
            std::to_string(count) + (count == 1 ? " user record" : " user records") +
                ", read to their end; the first logs in as " + first,
            true});
    return true;
}

} // namespace users
