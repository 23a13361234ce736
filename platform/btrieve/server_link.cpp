// The server link: the small text file at a record file's path that names the server holding it
// (see docs/record-engine.md), as the engine and the tools read it.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/btrieve/libpq.h"
#include "platform/btrieve/server.h"

namespace btrieve {

// True when `head` begins with the mark and the mark ends the text or is followed by "\n" or
// "\r\n"; a mark followed by any other byte, or by a lone "\r" at the end, is refused.
bool IsServerLink(const std::string& head) {
    const std::string mark = kServerLinkMark;
    return head.compare(0, mark.size(), mark) == 0 &&
           (head.size() == mark.size() || head[mark.size()] == '\n' ||
            (head[mark.size()] == '\r' && head.size() > mark.size() + 1 && head[mark.size() + 1] == '\n'));
}

namespace {

// The first keyword of a keyword=value connection string that libpq does not know; empty when
// every keyword is known, or for a URI. libpq's own message is not used: it quotes the part of the
// string it could not read, which may be a password.
std::string unknownKeyword(const std::string& conninfo) {
    // A URI has no keyword=value pairs for the scan below to read, so it reports nothing.
    if (conninfo.rfind("postgresql://", 0) == 0 || conninfo.rfind("postgres://", 0) == 0) {
        return "";
    }
    // With no defaults to compare against, isKnown holds every name known, so nothing is reported;
    // the list is freed once the scan ends.
    PQconninfoOption* known = Pq().PQconndefaults();
    const auto isKnown = [&](const std::string& name) {
        for (const PQconninfoOption* o = known; o != nullptr && o->keyword != nullptr; ++o) {
            if (name == o->keyword) {
                return true;
            }
        }
        return known == nullptr; // nothing to compare with
    };
    std::string unknown;
    std::size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < conninfo.size() && std::isspace(static_cast<unsigned char>(conninfo[at])) != 0) {
            ++at;
        }
    };
    // The scan stops at the first unknown keyword, at the end of the string, or at a word with no
    // "=" after it.
    while (unknown.empty()) {
        skipBlanks();
        if (at >= conninfo.size()) {
            break;
        }
        const std::size_t start = at;
        while (at < conninfo.size() && conninfo[at] != '=' &&
               std::isspace(static_cast<unsigned char>(conninfo[at])) == 0) {
            ++at;
        }
        const std::string name = conninfo.substr(start, at - start);
        skipBlanks();
        if (at >= conninfo.size() || conninfo[at] != '=') {
            break; // no "=": not a keyword
        }
        if (!isKnown(name)) {
            unknown = name;
        }
        ++at;
        skipBlanks();
        // The value: up to a blank, or a quoted run with its escapes.
        const bool quoted = at < conninfo.size() && conninfo[at] == '\'';
        at += quoted ? 1 : 0;
        while (at < conninfo.size() &&
               (quoted ? conninfo[at] != '\'' : std::isspace(static_cast<unsigned char>(conninfo[at])) == 0)) {
            // A backslash steps over the byte after it, so an escaped quote or blank stays inside
            // the value instead of ending it.
            at += conninfo[at] == '\\' ? 2 : 1;
        }
        // Steps over the closing quote, so the next keyword is read from after it.
        at += quoted ? 1 : 0;
    }
    Pq().PQconninfoFree(known);
    return unknown;
}

} // namespace

bool CheckConninfo(const std::string& conninfo, std::string& error) {
    if (!LoadLibpq(error)) {
        return false;
    }
    char* message = nullptr;
    PQconninfoOption* options = Pq().PQconninfoParse(conninfo.c_str(), &message);
    Pq().PQfreemem(message);
    if (options == nullptr) {
        const std::string unknown = unknownKeyword(conninfo);
        error = !unknown.empty() ? "the connection string has an unknown keyword \"" + unknown + "\""
                                 : "libpq cannot read the connection string (a missing \"=\" or quote?)";
        return false;
    }
    // A keyword counts only when its value is non-empty: in "host= dbname=x", host is not counted,
    // but dbname still names the database.
    bool password = false;
    bool named = false;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const bool set = o->val != nullptr && *o->val != '\0';
        password = password || (set && std::strcmp(o->keyword, "password") == 0);
        named = named || (set && (std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0 ||
                                  std::strcmp(o->keyword, "dbname") == 0 || std::strcmp(o->keyword, "service") == 0));
    }
    Pq().PQconninfoFree(options);
    // The password is checked first, so a string with a password and no server reports the
    // password.
    if (password) {
        error = "the connection string carries a password; give it in ~/.pgpass or PGPASSFILE instead";
        return false;
    }
    if (!named) {
        error = "the connection string names no server, database or service";
        return false;
    }
    return true;
}

bool ReadServerLink(const std::string& nativePath, ServerLink& link, std::string& error) {
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // One byte over the limit: a read that fills the buffer shows the file is too long, and the
    // size check below refuses it.
    std::string content(kMaxServerLinkSize + 1, '\0');
    const ssize_t n = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (n < 0) {
        error = std::strerror(errno);
        return false;
    }
    content.resize(static_cast<std::size_t>(n));
    if (!IsServerLink(content) || content.size() > kMaxServerLinkSize) {
        error = "not a server link";
        return false;
    }
    // Lines split on "\n" with a trailing "\r" dropped; empty lines after the first are skipped,
    // so "mark\n\nhost=a\n" gives the two lines "mark" and "host=a".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (lines.empty() || !line.empty()) {
            lines.push_back(line);
        }
        start = end == std::string::npos ? content.size() : end + 1;
    }
    // The first line is the mark itself; exactly one connection string must follow.
    if (lines.size() != 2) {
        error = lines.size() < 2 ? "the link has no connection string" : "the link has more than one connection string";
        return false;
    }
    // The connection string is checked before `link` is filled, so a refused link leaves `link` as
    // it was.
    if (!CheckConninfo(lines[1], error)) {
        return false;
    }
    link.conninfo = lines[1];
    // The name on the server is the link's file name without its folders, so links of the same
    // name in two folders name the same record file there.
    link.fileName = ServerFileName(nativePath);
    return true;
}

// Only the last part of the path: "data/cust.dat" gives "cust.dat".
std::string ServerFileName(const std::string& linkPath) {
    return std::filesystem::path(linkPath).filename().string();
}

} // namespace btrieve
