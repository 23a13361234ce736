// A profile (INI) reader with the lookup rules of the Windows profile functions.
//
// Everything here works on Windows-1252 bytes: one byte is one character.

#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ansi.h"
#include "platform/paths.h"

namespace platform::profile {
namespace {

// No configuration file comes near this; past it the rest of a file is not read, so a huge or
// endless file costs bounded time and memory.
constexpr std::size_t kReadCap = 16u * 1024u * 1024u;

// Reads at most kReadCap bytes of a regular file; nothing for anything else (a directory, a
// pipe, a device) or for a file that cannot be opened.
std::optional<std::string> readFile(const std::string& nativePath) {
    // O_NONBLOCK: opening a pipe with no writer must not wait; it is then refused below.
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    const auto expected = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    content.reserve(std::min(expected, kReadCap));
    char chunk[65536];
    while (content.size() < kReadCap) {
        const std::size_t want = std::min(sizeof chunk, kReadCap - content.size());
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The arguments lose spaces only (not tabs) at both ends.
std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Upper case in Windows-1252: ASCII, the Latin-1 letters and the four letters of 0x80-0x9F that
// have a capital.
unsigned char upper1252(unsigned char c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned char>(c - 0x20);
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<unsigned char>(c - 0x20);
    }
    switch (c) {
    case 0x9A:
        return 0x8A; // š
    case 0x9C:
        return 0x8C; // œ
    case 0x9E:
        return 0x8E; // ž
    case 0xFF:
        return 0x9F; // ÿ
    default:
        return c;
    }
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper1252(static_cast<unsigned char>(x)) == upper1252(static_cast<unsigned char>(y));
           });
}

// Cuts the content into lines: CRLF, LF and a lone CR each end one. A line ends at a NUL byte
// too, as a C string would: what follows it on that line is not read.
template <typename Visit> void forEachLine(std::string_view content, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        std::string_view line = content.substr(pos, end - pos);
        if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
            line = line.substr(0, nul);
        }
        if (!visit(line)) {
            return;
        }
        pos = end;
        if (pos < content.size() && content[pos] == '\r') {
            ++pos;
        }
        if (pos < content.size() && content[pos] == '\n') {
            ++pos;
        }
    }
}

// The value of `key` in the first section named `section`, or nothing.
std::optional<std::string> findValue(std::string_view content, std::string_view section, std::string_view key) {
    // Windows does not know the UTF-8 byte-order mark; Linux editors write it, so it is skipped.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        content.remove_prefix(3);
    }
    enum class Where { BeforeSection, OtherSection, InSection, Done };
    Where where = Where::BeforeSection;
    std::optional<std::string> found;
    forEachLine(content, [&](std::string_view line) {
        const std::string_view text = trimBlanks(line);
        if (!text.empty() && text.front() == '[') {
            if (where == Where::InSection) {
                // Only the first copy of the section is searched.
                where = Where::Done;
                return false;
            }
            std::string_view name = text.substr(1);
            name = name.substr(0, name.find(']'));
            where = sameName(trimBlanks(name), section) ? Where::InSection : Where::OtherSection;
            return true;
        }
        if (where != Where::InSection || text.empty() || text.front() == ';') {
            return true;
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || !sameName(trimBlanks(text.substr(0, equals)), key)) {
            return true;
        }
        std::string_view value = trimBlanks(text.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        found = std::string(value);
        return false;
    });
    return found;
}

} // namespace

uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* buffer,
                                  uint32_t size, const char* fileName) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    const std::size_t capacity = size - 1;

    std::optional<std::string> value;
    if (section != nullptr && key != nullptr && fileName != nullptr) {
        const std::string nativePath = paths::toNative(ansi::toUtf8(fileName));
        if (const std::optional<std::string> content = readFile(nativePath)) {
            value = findValue(*content, trimSpaces(section), trimSpaces(key));
        }
    }

    std::string text;
    if (value) {
        text = value->substr(0, std::min(value->size(), capacity));
    } else {
        // The default is cut to the buffer and loses its trailing spaces (not tabs, not leading
        // spaces), so what comes back never ends with a space.
        text = defaultValue == nullptr ? std::string() : std::string(defaultValue).substr(0, capacity);
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<uint32_t>(text.size());
}

} // namespace platform::profile
