#include "platform/registry/hive_cache.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "platform/registry/schema.h"

namespace platform::registry {

HiveConnection::~HiveConnection() {
    // A child process after fork must not touch its parent's connection: it is left alone.
    if (owner != getpid()) {
        db.release();
    }
}

namespace detail {
namespace {

int busyTimeoutMs = kDefaultBusyTimeoutMs;

std::string envOr(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string homeFolder() {
    std::string home = envOr("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
            home = pw->pw_dir;
        }
    }
    return home;
}

std::filesystem::path hiveFolder(HKEY root) {
    if (const std::string dir = envOr("VELMORA_REGISTRY_DIR"); !dir.empty()) {
        return dir;
    }
    if (root == HKEY_LOCAL_MACHINE) {
        return "/var/lib/velmora/registry";
    }
    if (const std::string state = envOr("XDG_STATE_HOME"); !state.empty()) {
        return std::filesystem::path(state) / "velmora" / "registry";
    }
    const std::string home = homeFolder();
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "state" / "velmora" / "registry";
}

// The hive file's path in its folder with every link in the folder's own path resolved, so that
// the file itself can be opened without following any link. With `create` the folder is made when
// missing; without it a missing folder is ERROR_FILE_NOT_FOUND and nothing is made.
int32_t resolveHiveFile(const std::string& file, bool create, std::string* resolved) {
    const std::filesystem::path path(file);
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return StatusOfErrno(ec.value());
        }
    }
    const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return StatusOfErrno(errno);
    }
    *resolved = (std::filesystem::path(real) / path.filename()).string();
    std::free(real);
    return ERROR_SUCCESS;
}

std::map<std::string, std::shared_ptr<HiveConnection>>& connections() {
    static std::map<std::string, std::shared_ptr<HiveConnection>> cache;
    return cache;
}

std::map<HKEY, OpenKey>& handles() {
    static std::map<HKEY, OpenKey> table;
    return table;
}
HKEY nextHandle = 0x100;

} // namespace

bool isPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER;
}

// The connection to a hive's file. A cached one is reused only in the process that opened it and
// while the path still names the file it opened (a hive deleted or replaced is opened anew; the
// old file cannot be reused for a new one while our descriptor holds its inode).
int32_t openHive(HKEY root, std::shared_ptr<HiveConnection>* result, bool create) {
    const std::string named = HiveFile(root);
    if (named.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::string file;
    if (const int32_t status = resolveHiveFile(named, create, &file); status != ERROR_SUCCESS) {
        return status;
    }
    auto& cache = connections();
    // lstat: a link put in the hive's place never passes for the file we hold open.
    struct stat info {};
    const bool exists = ::lstat(file.c_str(), &info) == 0;
    if (const auto it = cache.find(file); it != cache.end()) {
        const HiveConnection& cached = *it->second;
        if (cached.owner == getpid() && exists && cached.device == info.st_dev && cached.inode == info.st_ino &&
            !cached.readOnlySnapshot) {
            *result = it->second;
            return ERROR_SUCCESS;
        }
        cache.erase(it);
    }
    if (!create && !exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto connection = std::make_shared<HiveConnection>();
    if (const int32_t status = openDatabase(file, create, busyTimeoutMs, connection->db, &connection->readOnlySnapshot);
        status != ERROR_SUCCESS) {
        return status;
    }
    connection->owner = getpid();
    if (::lstat(file.c_str(), &info) == 0) {
        connection->device = info.st_dev;
        connection->inode = info.st_ino;
    }
    cache[file] = connection;
    *result = std::move(connection);
    return ERROR_SUCCESS;
}

// Forgets a connection that answered a damaged-store status, so the next call opens the file again.
void dropIfDamaged(const std::shared_ptr<HiveConnection>& connection, int32_t status) {
    if (status != ERROR_BADDB && status != ERROR_REGISTRY_IO_FAILED) {
        return;
    }
    auto& cache = connections();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->second == connection) {
            cache.erase(it);
            return;
        }
    }
}

bool findHandle(HKEY key, OpenKey* found) {
    const auto it = handles().find(key);
    if (it == handles().end()) {
        return false;
    }
    *found = it->second;
    return true;
}

HKEY addHandle(OpenKey key) {
    const HKEY handle = nextHandle++;
    handles()[handle] = std::move(key);
    return handle;
}

bool closeHandle(HKEY key) {
    return handles().erase(key) > 0;
}

KeyRef::KeyRef(HKEY key) {
    if (isPredefined(key)) {
        status_ = openHive(key, &key_.connection);
        key_.keyId = kRootKeyId;
        return;
    }
    if (!findHandle(key, &key_)) {
        status_ = ERROR_INVALID_HANDLE;
    }
}

} // namespace detail

std::string HiveFile(HKEY root) {
    if (!detail::isPredefined(root)) {
        return {};
    }
    const std::filesystem::path folder = detail::hiveFolder(root);
    if (folder.empty()) {
        return {};
    }
    return (folder / (root == HKEY_LOCAL_MACHINE ? "machine.db" : "user.db")).string();
}

void SetBusyTimeoutForTesting(int milliseconds) {
    detail::busyTimeoutMs = milliseconds;
}

} // namespace platform::registry
