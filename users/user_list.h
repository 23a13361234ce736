#pragma once
// The user list, loaded once from the user file at start-up, and the default administrator.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "users/lib_btrieve.h"

namespace users {

// The five parallel columns of the list (the window's hidden ListeUser boxes): add at the end,
// count, entry at a 0-based row.
class ListeUser {
public:
    enum Column : int {
        kLoginCode = 0,
        kPassword = 1,
        kName = 2,
        kRights = 3,
        kRecordCode = 4,
    };
    static constexpr int kColumns = 5;

    void AddItem(int element, std::string_view item);
    int ListCount(int element) const;
    std::string List(int element, int row) const; // throws std::out_of_range outside the list

private:
    // Each column's entries end to end in blocks of text that never move once written, and where
    // each entry ends: a list of a hundred thousand users is a few hundred allocations, not half a
    // million, and growing it never holds two copies of it at once.
    struct Entries {
        static constexpr std::size_t kBlockSize = 64 * 1024;
        std::vector<std::string> blocks; // each kBlockSize long, but the last
        uint32_t size = 0;               // bytes written over all the blocks (a column holds at most 4 GiB)
        std::deque<uint32_t> ends;
        void append(std::string_view item);
        std::string entry(std::size_t row) const;
    };
    std::array<Entries, kColumns> columns_;
};

// The user file for the length of start-up: its path, position block and data length.
struct UserFile {
    std::string path; // the program's "\" convention
    Lib_BTRieve::PositionBlock positionBlock{};
    uint32_t dataLength = 0;
    bool seeded = false; // the load added the default administrator to the file
};

// Opens the user file (position block of spaces, data length 1000) and answers the status.
int16_t OpenUserFile(UserFile& file);

// Reads every USERS record into `list` in key order and answers 0; seeds the default administrator
// when the reads reached the end of the user records (end of file, or a key past them) without
// finding one. The end key is tested before the status, on the key the read left: a record past
// the user records ends the loop even when it cannot be read (the engine gives the key of a
// damaged record, or of one too long for the buffer). A read inside the user records that fails
// with any other status (a damaged record, a lost server, a record too long for the buffer) ends
// the load at once, seeds nothing, and answers that status, which start-up shows as a failed
// connection: the list is never silently partial. A successful read that does not move past the
// last key read answers 2.
int16_t LoadUserList(UserFile& file, ListeUser& list);

// Closes the user file; the status is answered but the program does not examine it.
int16_t CloseUserFile(UserFile& file);

} // namespace users
