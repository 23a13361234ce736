// A profile (INI) reader with the lookup rules of the Windows profile functions.
//
// The arguments and the value are Windows-1252 bytes; the file is read in the encoding it was
// saved in and searched as UTF-8.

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

// Blanks around names and values: space, tab and vertical tab. The arguments lose spaces only.
constexpr std::string_view kBlanks = " \t\v";

// The file's text in UTF-8, from the encoding its bytes show:
// - a UTF-8 byte-order mark: UTF-8, as Linux editors save it;
// - a UTF-16 little-endian byte-order mark: UTF-16, as Windows reads such a file;
// - no mark, but bytes that are valid UTF-8: UTF-8. Plain ASCII reads the same either way, and
//   Windows-1252 text with accents is practically never valid UTF-8: there, every byte from 0xC0
//   up must be followed by bytes of 0x80-0xBF, where an accented letter in Windows-1252 is
//   followed by an ordinary letter, and a lone byte of 0x80-0xBF (such as the euro sign) is
//   invalid by itself;
// - anything else: Windows-1252, byte for byte, as Windows reads it.
std::string textOf(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::string(bytes.substr(3));
    }
    if (bytes.substr(0, 2) == "\xFF\xFE") {
        return ansi::utf16leToUtf8(bytes.substr(2));
    }
    if (ansi::isUtf8(bytes)) {
        return std::string(bytes);
    }
    return ansi::toUtf8(bytes);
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

// The value of `key` in the first section named `section`, or nothing; all in UTF-8.
std::optional<std::string> findValue(std::string_view content, std::string_view section, std::string_view key) {
    enum class Where { BeforeSection, OtherSection, InSection, Done };
    Where where = Where::BeforeSection;
    std::optional<std::string> found;
    forEachLine(content, [&](std::string_view line) {
        const std::string_view text = ansi::trim(line, kBlanks);
        if (!text.empty() && text.front() == '[') {
            if (where == Where::InSection) {
                // Only the first copy of the section is searched.
                where = Where::Done;
                return false;
            }
            std::string_view name = text.substr(1);
            name = name.substr(0, name.find(']'));
            where =
                ansi::equalIgnoringCase(ansi::trim(name, kBlanks), section) ? Where::InSection : Where::OtherSection;
            return true;
        }
        if (where != Where::InSection || text.empty() || text.front() == ';') {
            return true;
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos ||
            !ansi::equalIgnoringCase(ansi::trim(text.substr(0, equals), kBlanks), key)) {
            return true;
        }
        std::string_view value = ansi::trim(text.substr(equals + 1), kBlanks);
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
            // The value comes back in the code page, as the system's conversion gives it: a
            // character the page cannot hold becomes "?", which Windows takes in no path and the
            // program in no file name, so such a value names no folder of the site.
            if (const std::optional<std::string> found =
                    findValue(textOf(*content), ansi::toUtf8(ansi::trim(section)), ansi::toUtf8(ansi::trim(key)))) {
                value = ansi::fromUtf8(*found);
            }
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
