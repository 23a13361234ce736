// The lines of an import input: read in blocks, decoded as the INI files are.

#include "tools/import_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ansi.h"
#include "tools/command.h"

namespace tools_user_db {

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next block completes.
std::size_t incompleteTail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) {
            continue; // a continuation byte: its lead is further back
        }
        const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

} // namespace

ImportReader::ImportReader(int fd, std::string source) : fd_(fd), source_(std::move(source)), block_(kBlockSize) {}

std::size_t ImportReader::readSome(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            tools::Fail(source_ + ": cannot read it: " + std::strerror(errno));
        }
    }
}

void ImportReader::start() {
    started_ = true;
    // A file that can be read twice is read once first: the whole of it tells its encoding.
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::lseek(fd_, 0, SEEK_CUR) == 0) {
        countAndTell();
        if (::lseek(fd_, 0, SEEK_SET) != 0) {
            tools::Fail(source_ + ": cannot read it again: " + std::strerror(errno));
        }
    }
    // The byte-order mark, if any, then decides.
    while (pending_.size() < 3 && fill()) {
    }
    if (pending_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding_ = Encoding::Utf8;
        offset_ = 3;
    } else if (pending_.compare(0, 2, "\xFF\xFE") == 0 || pending_.compare(0, 2, "\xFE\xFF") == 0) {
        encoding_ = pending_[0] == '\xFF' ? Encoding::Utf16LittleEndian : Encoding::Utf16BigEndian;
        // What was read so far is decoded from here on, past the mark.
        std::string raw = pending_.substr(2);
        pending_.clear();
        carry_ = std::move(raw);
        fill();
    }
}

void ImportReader::countAndTell() {
    bool valid = true;
    std::string tail;
    char last = '\n';
    uint64_t ends = 0;
    uint64_t bytes = 0;
    for (std::size_t got; (got = readSome(block_.data(), block_.size())) > 0;) {
        const std::string_view read(block_.data(), got);
        ends += static_cast<uint64_t>(std::count(read.begin(), read.end(), '\n'));
        last = read.back();
        bytes += got;
        if (valid) {
            std::string chunk = tail;
            chunk.append(read);
            const std::size_t incomplete = incompleteTail(chunk);
            valid = platform::ansi::isUtf8(std::string_view(chunk).substr(0, chunk.size() - incomplete));
            tail = chunk.substr(chunk.size() - incomplete);
        }
    }
    lineCount_ = ends + (bytes > 0 && last != '\n' ? 1 : 0);
    encoding_ = valid && tail.empty() ? Encoding::Utf8 : Encoding::Windows1252;
}

bool ImportReader::fill() {
    if (ended_) {
        return false;
    }
    // What was handed out is dropped first, so the buffer holds at most a line and a block.
    pending_.erase(0, offset_);
    offset_ = 0;
    const std::size_t got = readSome(block_.data(), block_.size());
    const bool utf16 = encoding_ == Encoding::Utf16LittleEndian || encoding_ == Encoding::Utf16BigEndian;
    if (!utf16) {
        pending_.append(block_.data(), got);
        ended_ = got == 0;
        return got > 0;
    }
    std::string raw = std::move(carry_);
    carry_.clear();
    raw.append(block_.data(), got);
    ended_ = got == 0;
    if (encoding_ == Encoding::Utf16BigEndian) {
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::swap(raw[i], raw[i + 1]);
        }
    }
    // Whole code units only, and a high surrogate waits for its low one, unless the input ended.
    std::size_t whole = raw.size() & ~static_cast<std::size_t>(1);
    if (!ended_ && whole >= 2 && (static_cast<unsigned char>(raw[whole - 1]) & 0xFC) == 0xD8) {
        whole -= 2;
    }
    pending_ += platform::ansi::utf16leToUtf8(std::string_view(raw).substr(0, whole));
    carry_ = raw.substr(whole);
    if (encoding_ == Encoding::Utf16BigEndian) {
        for (std::size_t i = 0; i + 1 < carry_.size(); i += 2) {
            std::swap(carry_[i], carry_[i + 1]); // kept as read
        }
    }
    return got > 0 || whole > 0;
}

std::string ImportReader::decoded(std::string& bytes, uint64_t number, std::string& fault) {
    switch (encoding_) {
    case Encoding::Windows1252:
        return platform::ansi::toUtf8(bytes);
    case Encoding::Undecided:
        if (platform::ansi::isAscii(bytes)) {
            return std::move(bytes);
        }
        // The first line that is not ASCII decides for an input read once.
        encoding_ = platform::ansi::isUtf8(bytes) ? Encoding::Utf8 : Encoding::Windows1252;
        decidedAt_ = number;
        return decoded(bytes, number, fault);
    case Encoding::Utf8:
        if (decidedAt_ != 0 && !platform::ansi::isUtf8(bytes)) {
            fault = "not UTF-8, while line " + std::to_string(decidedAt_) +
                    " is: save the whole file in one encoding (UTF-8, or Windows-1252)";
            return {};
        }
        return std::move(bytes);
    default:
        return std::move(bytes); // UTF-16, already decoded
    }
}

bool ImportReader::next(Line& line) {
    if (!started_) {
        start();
    }
    line = Line{};
    for (;;) {
        const std::size_t end = pending_.find('\n', offset_);
        if (end == std::string::npos && pending_.size() - offset_ <= kLineLimit && fill()) {
            continue;
        }
        if (end == std::string::npos && pending_.size() - offset_ > kLineLimit) {
            // Too long: the rest of the line is skipped, a block at a time.
            line.number = ++number_;
            line.fault = "longer than " + std::to_string(kLineLimit) + " bytes; is it a users file?";
            for (;;) {
                if (const std::size_t skipEnd = pending_.find('\n', offset_); skipEnd != std::string::npos) {
                    offset_ = skipEnd + 1;
                    break;
                }
                offset_ = pending_.size();
                if (!fill()) {
                    break;
                }
            }
            return true;
        }
        if (end == std::string::npos && offset_ == pending_.size()) {
            return false; // the end of the input
        }
        const std::size_t stop = end == std::string::npos ? pending_.size() : end;
        std::string bytes = pending_.substr(offset_, stop - offset_);
        offset_ = end == std::string::npos ? pending_.size() : end + 1;
        if (!bytes.empty() && bytes.back() == '\r') {
            bytes.pop_back();
        }
        line.number = ++number_;
        if (bytes.size() > kLineLimit) {
            line.fault = "longer than " + std::to_string(kLineLimit) + " bytes; is it a users file?";
            return true;
        }
        line.text = decoded(bytes, line.number, line.fault);
        return true;
    }
}

} // namespace tools_user_db
