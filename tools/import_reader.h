#pragma once
// The lines of an import input as UTF-8 texts, read in blocks with memory bounded whatever the
// input's size, in the encoding its bytes show, told as the site's INI files' is told:
// - a UTF-8 byte-order mark: UTF-8; a UTF-16 byte-order mark (either order): UTF-16;
// - otherwise UTF-8 when the whole input is valid UTF-8, else Windows-1252.
// A file that can be read twice is read once beforehand to tell its encoding and count its lines.
// An input that cannot (a pipe) is told line by line: its first line that is not ASCII decides, and
// a later line that contradicts it is a fault of that line, never a silent misreading.

#include <cstdint>
#include <string>
#include <vector>

namespace tools_user_db {

class ImportReader {
public:
    // The longest line read, in bytes as stored; a longer one is a fault of its line, and skipped.
    static constexpr std::size_t kLineLimit = 4096;
    // The size of each read.
    static constexpr std::size_t kBlockSize = 64 * 1024;

    enum class Encoding { Undecided, Utf8, Utf16LittleEndian, Utf16BigEndian, Windows1252 };

    struct Line {
        uint64_t number = 0; // from 1
        std::string text;    // UTF-8, without its line end (LF, or CR LF)
        std::string fault;   // why the line cannot be read as text; `text` is then empty
    };

    // Reads `fd`, which stays the caller's; `source` names it in errors.
    ImportReader(int fd, std::string source);

    // The next line; false at the end of the input. Fails (tools::Failure) when the input cannot be
    // read at all.
    bool next(Line& line);
    // The number of lines, when the input was counted beforehand; 0 otherwise.
    uint64_t lineCount() const { return lineCount_; }
    Encoding encoding() const { return encoding_; }

private:
    void start();
    // Reads more of the input into `pending_` (decoded to UTF-8 for UTF-16); false at its end.
    bool fill();
    std::size_t readSome(char* buffer, std::size_t size);
    void countAndTell();
    std::string decoded(std::string& bytes, uint64_t number, std::string& fault);

    int fd_;
    std::string source_;
    bool started_ = false;
    bool ended_ = false;
    Encoding encoding_ = Encoding::Undecided;
    uint64_t decidedAt_ = 0; // the line that decided an input told line by line
    uint64_t lineCount_ = 0;
    uint64_t number_ = 0;
    std::string pending_;     // bytes read and not yet handed out as lines
    std::size_t offset_ = 0;  // where the next line starts in pending_
    std::string carry_;       // UTF-16: an odd byte, or a high surrogate, left from the last block
    std::vector<char> block_; // the buffer of each read
};

} // namespace tools_user_db
