// The head of a record file, one per file for the whole process (see file_head.h).

#include "platform/btrieve/file_head.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace btrieve {
namespace {

// The file systems that keep one copy of a file's pages for every process of the host, so that a
// read shows another process's write as soon as it returns. Network file systems (NFS,
// SMB, FUSE mounts such as sshfs) and overlays, whose copy-up can leave a reader on an old copy,
// are not among them.
bool localFileSystem(int descriptor) {
    struct statfs info {};
    if (::fstatfs(descriptor, &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1UL: // ZFS
    case 0x3153464aUL: // JFS
        return true;
    default:
        return false;
    }
}

// The header's read and write versions (bytes 18 and 19), then bytes 20 to 39, read at once.
constexpr off_t kVersionsOffset = 18;
constexpr std::size_t kStampOffset = 24 - kVersionsOffset;
constexpr std::size_t kWatchedBytes = kStampOffset + std::tuple_size_v<HeaderStamp>;
constexpr unsigned char kRollbackJournalVersion = 1;
constexpr unsigned char kWalVersion = 2;

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileHead>> heads;
    // Descriptors that could not be closed without dropping another open's locks (see Open).
    std::map<std::pair<dev_t, ino_t>, std::vector<int>> spares;
    bool watching = true;
};

Registry& registry() {
    static Registry* instance = new Registry; // never destroyed: heads may outlive static destruction
    return *instance;
}

} // namespace

std::shared_ptr<FileHead> FileHead::Open(const std::string& nativePath) {
    struct stat named {};
    if (::stat(nativePath.c_str(), &named) != 0) {
        return nullptr;
    }
    Registry& state = registry();
    const std::lock_guard lock(state.mutex);
    if (auto head = state.heads[{named.st_dev, named.st_ino}].lock()) {
        return head;
    }
    // The first open of this file here: no connection of ours holds a lock on it yet.
    const int descriptor = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat opened {};
    if (::fstat(descriptor, &opened) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return nullptr;
    }
    const std::pair key{opened.st_dev, opened.st_ino};
    if (key != std::pair{named.st_dev, named.st_ino}) {
        // Replaced by another file in between. If that file is open here already, closing this
        // descriptor would drop its locks: the descriptor is kept until the process ends.
        if (auto head = state.heads[key].lock()) {
            state.spares[key].push_back(descriptor);
            return head;
        }
    }
    std::shared_ptr<FileHead> head(new FileHead(opened.st_dev, opened.st_ino, descriptor));
    head->watched_ = state.watching && localFileSystem(descriptor);
    state.heads[key] = head;
    return head;
}

FileHead::FileHead(dev_t device, ino_t inode, int descriptor)
    : device_(device), inode_(inode), descriptor_(descriptor) {}

FileHead::~FileHead() {
    Registry& state = registry();
    const std::lock_guard lock(state.mutex);
    // The last open of the file here has ended: no connection of ours holds a lock on it.
    ::close(descriptor_);
    const std::pair key{device_, inode_};
    if (auto it = state.heads.find(key); it != state.heads.end() && it->second.expired()) {
        state.heads.erase(it);
    }
}

ssize_t FileHead::read(void* buffer, std::size_t size, off_t offset) const {
    ssize_t n = 0;
    do {
        n = ::pread(descriptor_, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool FileHead::stamp(HeaderStamp& stamp) const {
    if (!watched_) {
        return false;
    }
    std::array<unsigned char, kWatchedBytes> header{};
    if (read(header.data(), header.size(), kVersionsOffset) != static_cast<ssize_t>(header.size()) ||
        header[0] != kRollbackJournalVersion || header[1] != kRollbackJournalVersion) {
        return false;
    }
    std::copy(header.begin() + kStampOffset, header.end(), stamp.begin());
    return true;
}

bool FileHead::saysWal() const {
    std::array<unsigned char, 2> versions{};
    return read(versions.data(), versions.size(), kVersionsOffset) == static_cast<ssize_t>(versions.size()) &&
           versions[0] == kWalVersion && versions[1] == kWalVersion;
}

void FileHead::SetWatchingForTesting(bool allowed) {
    Registry& state = registry();
    const std::lock_guard lock(state.mutex);
    state.watching = allowed;
}

} // namespace btrieve
