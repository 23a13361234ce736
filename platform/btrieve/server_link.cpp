// The server link: the small text file at a record file's path that names the server holding it
// (see docs/record-engine.md), as the engine and the tools read it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/btrieve/libpq.h"
#include "platform/btrieve/server.h"

namespace btrieve {

bool IsServerLink(const std::string& head) {
    const std::string mark = kServerLinkMark;
    return head.compare(0, mark.size(), mark) == 0 &&
           (head.size() == mark.size() || head[mark.size()] == '\n' ||
            (head[mark.size()] == '\r' && head.size() > mark.size() + 1 && head[mark.size() + 1] == '\n'));
}

bool CheckConninfo(const std::string& conninfo, std::string& error) {
    if (!LoadLibpq(error)) {
        return false;
    }
    char* message = nullptr;
    PQconninfoOption* options = Pq().PQconninfoParse(conninfo.c_str(), &message);
    if (options == nullptr) {
        error = "the connection string cannot be read" +
                (message != nullptr ? ": " + std::string(message).substr(0, std::strcspn(message, "\n")) : "");
        Pq().PQfreemem(message);
        return false;
    }
    bool password = false;
    bool named = false;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const bool set = o->val != nullptr && *o->val != '\0';
        password = password || (set && std::strcmp(o->keyword, "password") == 0);
        named = named || (set && (std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0 ||
                                  std::strcmp(o->keyword, "dbname") == 0 || std::strcmp(o->keyword, "service") == 0));
    }
    Pq().PQconninfoFree(options);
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
    if (lines.size() != 2) {
        error = lines.size() < 2 ? "the link has no connection string" : "the link has more than one connection string";
        return false;
    }
    if (!CheckConninfo(lines[1], error)) {
        return false;
    }
    link.conninfo = lines[1];
    link.fileName = ServerFileName(nativePath);
    return true;
}

std::string ServerFileName(const std::string& linkPath) {
    return std::filesystem::path(linkPath).filename().string();
}

} // namespace btrieve
