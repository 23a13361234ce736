#pragma once
// The head of a record file as every open of it in this process sees it: one read-only descriptor
// per file, through which the engine reads the file's header.
//
// Closing any descriptor of a file drops every POSIX lock the process holds on it, SQLite's
// included. So the engine never opens and closes a file of its own beside SQLite's connections:
// it reads the file's head through this one descriptor, which stays open until the last open of
// the file here has ended (its SQLite connection closed first).
//
// The header answers, at the cost of one small read, whether any process has committed to the
// file since a moment: SQLite's rollback journal rewrites bytes 24 to 39 of the header (the change
// counter, the size in pages, the free list) at every commit, and writes the first page before any
// other. A local file system keeps one copy of each page in memory for every process, so the read
// shows a commit as soon as the writer's write returns. A network file system gives no such
// promise: there the engine asks SQLite under the file's lock instead. The header is read with
// pread, never through a mapping: a file emptied or restored in place under a mapping would stop
// the process with SIGBUS, where a read only comes back short.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace btrieve {

// Bytes 24 to 39 of an SQLite database header.
using HeaderStamp = std::array<unsigned char, 16>;

class FileHead {
public:
    // The head of the file at `nativePath`, shared with every other open of the same file here;
    // nullptr (with errno set) when the file cannot be opened for reading.
    static std::shared_ptr<FileHead> Open(const std::string& nativePath);

    ~FileHead();
    FileHead(const FileHead&) = delete;
    FileHead& operator=(const FileHead&) = delete;

    // Up to `size` bytes from `offset`; answers how many were read (0 at the end, -1 on error).
    ssize_t read(void* buffer, std::size_t size, off_t offset) const;

    // Whether the header says WAL mode: its read and write versions (bytes 18 and 19) are 2.
    bool saysWal() const;

    // Bytes 24 to 39 of the header as they are now, when the header can be watched: a local file
    // system, and the file in rollback-journal mode (header bytes 18 and 19 are 1) at this moment.
    // False otherwise, and when the file is shorter than its header (emptied, or being rewritten).
    bool stamp(HeaderStamp& stamp) const;

    // Test seam: when false, no head made from now on is watched, as on a network file system.
    static void SetWatchingForTesting(bool allowed);

private:
    FileHead(dev_t device, ino_t inode, int descriptor);

    dev_t device_;
    ino_t inode_;
    int descriptor_;
    bool watched_ = false; // a local file system, and watching allowed
};

} // namespace btrieve
