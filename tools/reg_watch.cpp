// tools-user-reg watch: the values of one key, printed as they change.
//
// The hive is an SQLite file in WAL mode: a commit appends to "<hive>-wal", and a checkpoint
// copies into "<hive>" itself. The kernel's file change notification on the hive's folder says
// when either is written; the values are then read again through the registry store's calls and
// compared with the last reading.

#include "tools/reg_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lib_systeme/lib_systeme.h"
#include "platform/ansi.h"

namespace reg = platform::registry;

namespace reg_watch {
namespace {

// A commit becomes visible to readers a moment after its last write to the log (the writer then
// updates the log's shared index, which raises no notification). A reading made in that moment
// sees the old values, so one more reading follows once the writes have been quiet this long.
constexpr int kSettleMs = 100;

struct Value {
    std::string name; // Windows-1252 bytes
    uint32_t type = 0;
    std::string bytes;
};

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Every value of the key, in the order they were made. A hive or key not made yet has none: the
// hive is not opened before it exists, so watching makes no file.
int32_t readValues(reg::HKEY root, const std::string& path, const std::string& hiveFile, std::vector<Value>& values) {
    values.clear();
    struct stat info {};
    if (::stat(hiveFile.c_str(), &info) != 0) {
        return errno == ENOENT ? reg::ERROR_SUCCESS : reg::StatusOfErrno(errno);
    }
    reg::HKEY key = 0;
    int32_t status = reg::RegOpenKeyExA(root, path.c_str(), 0, 0, &key);
    if (status == reg::ERROR_FILE_NOT_FOUND) {
        return reg::ERROR_SUCCESS;
    }
    std::vector<char> name(16384);
    for (uint32_t index = 0; status == reg::ERROR_SUCCESS; ++index) {
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        status = reg::RegEnumValueA(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == reg::ERROR_NO_MORE_ITEMS) {
            status = reg::ERROR_SUCCESS;
            break;
        }
        if (status != reg::ERROR_SUCCESS) {
            break;
        }
        Value value;
        value.name.assign(name.data(), nameSize);
        status = Lib_Systeme::Reg_ReadBytes(key, value.name, value.type, value.bytes);
        if (status == reg::ERROR_FILE_NOT_FOUND) {
            status = reg::ERROR_SUCCESS; // deleted meanwhile: the next reading tells
        } else if (status == reg::ERROR_SUCCESS) {
            values.push_back(std::move(value));
        }
    }
    reg::RegCloseKey(key);
    return status;
}

const Value* find(const std::vector<Value>& values, const std::string& name) {
    for (const Value& value : values) {
        if (value.name == name) {
            return &value;
        }
    }
    return nullptr;
}

// Prints what differs between two readings: each value added or changed, then each one removed.
void printChanges(const std::vector<Value>& before, const std::vector<Value>& after, ValueLineFunction valueLine,
                  std::ostream& printed) {
    std::string out;
    for (const Value& value : after) {
        const Value* old = find(before, value.name);
        if (old == nullptr || old->type != value.type || old->bytes != value.bytes) {
            out += valueLine(value.name, value.type, value.bytes) + '\n';
        }
    }
    for (const Value& value : before) {
        if (find(after, value.name) == nullptr) {
            out += "    " + (value.name.empty() ? std::string("(Default)") : platform::ansi::toUtf8(value.name)) +
                   "    (deleted)\n";
        }
    }
    printed << out << std::flush;
}

// True when the notifications read from `fd` include a write to the hive or its log, or the hive
// file being made, replaced or removed. False when the folder itself is gone.
bool hiveTouched(int fd, const std::string& hiveName, bool& folderGone) {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool touched = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return touched; // EAGAIN: all read
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                folderGone = true;
                continue;
            }
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            if (name == hiveName || (name == hiveName + "-wal" && (event->mask & IN_MODIFY) != 0)) {
                touched = true;
            }
        }
    }
}

} // namespace

int32_t Watch(reg::HKEY root, const std::string& path, const std::string& display, ValueLineFunction valueLine,
              std::ostream& out) {
    const std::string hiveFile = reg::HiveFile(root);
    if (hiveFile.empty()) {
        return reg::ERROR_FILE_NOT_FOUND;
    }
    const std::filesystem::path hive(hiveFile);
    const std::string folder = hive.parent_path().string();
    const std::string hiveName = hive.filename().string();

    // The two signals arrive as readable data, so they end the wait below and nothing else.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return reg::StatusOfErrno(errno);
    }
    Descriptor signalFd{::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)};
    Descriptor notifyFd{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    if (signalFd.fd < 0 || notifyFd.fd < 0) {
        return reg::StatusOfErrno(errno);
    }
    // Writes (IN_MODIFY) only, not closes: the watcher's own reading opens and closes the files.
    const uint32_t mask =
        IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(notifyFd.fd, folder.c_str(), mask) < 0) {
        // Here ENOSPC is the kernel's limit on watches, which no free disk space lifts.
        return errno == ENOSPC ? reg::ERROR_NOT_ENOUGH_MEMORY : reg::StatusOfErrno(errno);
    }

    std::vector<Value> values;
    if (const int32_t status = readValues(root, path, hiveFile, values); status != reg::ERROR_SUCCESS) {
        return status;
    }
    out << '\n' << display << '\n' << std::flush;

    bool settling = false;
    for (;;) {
        pollfd ready[2] = {{signalFd.fd, POLLIN, 0}, {notifyFd.fd, POLLIN, 0}};
        const int count = ::poll(ready, 2, settling ? kSettleMs : -1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return reg::StatusOfErrno(errno);
        }
        if ((ready[0].revents & POLLIN) != 0) {
            return reg::ERROR_SUCCESS;
        }
        bool readAgain = count == 0; // quiet since the last change: the settling reading
        settling = false;
        if ((ready[1].revents & POLLIN) != 0) {
            bool folderGone = false;
            if (hiveTouched(notifyFd.fd, hiveName, folderGone)) {
                readAgain = true;
                settling = true;
            }
            if (folderGone) {
                return reg::ERROR_FILE_NOT_FOUND;
            }
        }
        if (!readAgain) {
            continue;
        }
        std::vector<Value> now;
        const int32_t status = readValues(root, path, hiveFile, now);
        if (status != reg::ERROR_SUCCESS) {
            // A hive being made, or held by a writer, may fail one reading: the quiet moment after
            // it reads again. Two failures in a row end the watch.
            if (count == 0) {
                return status;
            }
            settling = true;
            continue;
        }
        printChanges(values, now, valueLine, out);
        values = std::move(now);
    }
}

} // namespace reg_watch
