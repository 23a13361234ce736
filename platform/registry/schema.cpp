#include "platform/registry/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/registry/registry.h"
#include "platform/sqlite/read_only.h"

namespace platform::registry::detail {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys (
    id     INTEGER PRIMARY KEY,
    parent INTEGER NOT NULL,
    name   TEXT    NOT NULL,
    folded TEXT    NOT NULL,
    UNIQUE (parent, folded)
);
CREATE TABLE IF NOT EXISTS vals (
    id     INTEGER PRIMARY KEY,
    key    INTEGER NOT NULL REFERENCES keys(id),
    name   TEXT    NOT NULL,
    folded TEXT    NOT NULL,
    type   INTEGER NOT NULL,
    data   BLOB    NOT NULL,
    UNIQUE (key, folded)
);
INSERT OR IGNORE INTO keys (id, parent, name, folded) VALUES (1, 0, '', '');
)sql";

// Makes a missing hive file so that every account of its folder's group can use it, whoever makes
// it and whatever their umask: in a group-writable folder the file gets the folder's group and is
// readable and writable by that group. SQLite gives its side files (-wal, -shm) the same mode. A
// name that already exists, link or not, is left alone.
int32_t makeHiveFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno == EEXIST ? ERROR_SUCCESS : StatusOfErrno(errno);
    }
    struct stat folder {};
    struct stat made {};
    if (::stat(std::filesystem::path(file).parent_path().c_str(), &folder) == 0 && (folder.st_mode & S_IWGRP) &&
        ::fstat(fd, &made) == 0) {
        if (made.st_gid != folder.st_gid) {
            [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
        }
        ::fchmod(fd, (made.st_mode & 0666) | S_IRGRP | S_IWGRP);
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

// Gives the side files this account made beside a hive (-wal, -shm) the hive's group and mode, so
// that the next account of the group is not locked out by them: SQLite copies the mode, while the
// group follows the folder or the account (run as root, SQLite gives them the hive's owner and
// group itself). Files of other accounts and links are left alone. The files are never opened:
// closing a descriptor of a file drops every lock this process holds on it, SQLite's included.
void shareSideFiles(const std::string& file) {
    struct stat hive {};
    if (::geteuid() == 0 || ::stat(file.c_str(), &hive) != 0) {
        return;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = file + suffix;
        struct stat info {};
        if (::lstat(side.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            continue;
        }
        if (info.st_gid != hive.st_gid) {
            [[maybe_unused]] const int ignored =
                ::fchownat(AT_FDCWD, side.c_str(), static_cast<uid_t>(-1), hive.st_gid, AT_SYMLINK_NOFOLLOW);
        }
        if ((info.st_mode & 0777) != (hive.st_mode & 0666)) {
            [[maybe_unused]] const int ignored =
                ::fchmodat(AT_FDCWD, side.c_str(), hive.st_mode & 0666, AT_SYMLINK_NOFOLLOW);
        }
    }
}

} // namespace

int32_t statusOf(int rc) {
    using platform::sqlite::Failure;
    switch (platform::sqlite::failureOf(rc)) {
    case Failure::None:
        return ERROR_SUCCESS;
    case Failure::Busy:
        return ERROR_BUSY;
    case Failure::NotADb:
    case Failure::Damaged:
        return ERROR_BADDB;
    case Failure::Refused:
        return ERROR_ACCESS_DENIED;
    case Failure::Full:
        return ERROR_DISK_FULL;
    case Failure::NoMemory:
        return ERROR_NOT_ENOUGH_MEMORY;
    case Failure::Other:
        break;
    }
    return ERROR_REGISTRY_IO_FAILED;
}

int32_t failureStatusOf(int rc) {
    const int32_t status = statusOf(rc);
    return status != ERROR_SUCCESS ? status : ERROR_REGISTRY_IO_FAILED;
}

int32_t openDatabase(const std::string& file, bool create, int busyTimeoutMs, platform::sqlite::Connection& result,
                     bool* readOnlySnapshot) {
    using platform::sqlite::exec;
    using platform::sqlite::Statement;
    result.close();
    *readOnlySnapshot = false;
    if (create) {
        if (const int32_t status = makeHiveFile(file); status != ERROR_SUCCESS) {
            return status;
        }
    }
    platform::sqlite::Connection connection;
    int extended = 0;
    int systemErrno = 0;
    int rc = connection.open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, &extended, &systemErrno);
    if (rc != SQLITE_OK) {
        return extended == SQLITE_CANTOPEN_SYMLINK ? ERROR_ACCESS_DENIED
               : (rc & 0xFF) == SQLITE_CANTOPEN    ? StatusOfErrno(systemErrno)
                                                   : statusOf(rc);
    }
    sqlite3* db = connection.get();
    sqlite3_busy_timeout(db, busyTimeoutMs);

    int applicationId = 0;
    int version = 0;
    int tables = 0;
    {
        // Reading the header is the first access: a file that is not a database fails here.
        Statement read(db, "SELECT (SELECT application_id FROM pragma_application_id),"
                           " (SELECT user_version FROM pragma_user_version),"
                           " (SELECT count(*) FROM sqlite_master)");
        if (read.prepareStatus() != SQLITE_OK) {
            rc = read.prepareStatus();
        } else {
            rc = read.step();
        }
        if (rc == SQLITE_ROW) {
            applicationId = sqlite3_column_int(read.get(), 0);
            version = sqlite3_column_int(read.get(), 1);
            tables = sqlite3_column_int(read.get(), 2);
        }
    }
    // SQLite says "cannot open" or "read-only" (the folder, the shared memory) for that case.
    const bool noSideFiles = (rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY;
    if (noSideFiles && ::access(file.c_str(), W_OK) != 0 && platform::sqlite::readableAsItStands(file)) {
        // An account that may read the hive but not write its folder cannot make SQLite's side
        // files. With none there, no writer is at work and the file holds every value: read it
        // as it stands. Stores through this connection answer access denied.
        if (platform::sqlite::openAsItStands(file, platform::sqlite::Links::Refuse, connection) != SQLITE_OK) {
            return ERROR_ACCESS_DENIED;
        }
        Statement read(connection.get(), "SELECT (SELECT application_id FROM pragma_application_id)");
        if (read.prepareStatus() != SQLITE_OK) {
            return failureStatusOf(read.prepareStatus());
        }
        if ((rc = read.step()) != SQLITE_ROW) {
            return failureStatusOf(rc);
        }
        if (sqlite3_column_int(read.get(), 0) != kApplicationId) {
            return sqlite3_column_int(read.get(), 0) == 0 ? ERROR_ACCESS_DENIED : ERROR_BADDB;
        }
        *readOnlySnapshot = true;
        result = std::move(connection);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_ROW) {
        return failureStatusOf(rc);
    }
    if (applicationId != kApplicationId && (applicationId != 0 || tables != 0)) {
        return ERROR_BADDB; // another program's database: never touched
    }
    // WAL lets readers in other processes see each committed store whole while a writer works.
    // Switching a new hive to WAL takes its exclusive lock. When two processes open the new file at
    // once, SQLite answers busy at once to one of them rather than call the busy handler (each holds
    // a shared lock the other waits on): try again within the busy timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    while ((rc = exec(db, "PRAGMA journal_mode=WAL")) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
        sqlite3_sleep(5);
    }
    if (rc != SQLITE_OK) {
        return failureStatusOf(rc);
    }
    exec(db, "PRAGMA synchronous=NORMAL");
    if (applicationId == 0 || version < kSchemaVersion) {
        platform::sqlite::Transaction tx(db);
        if ((rc = tx.begin()) != SQLITE_OK || (rc = exec(db, kSchema)) != SQLITE_OK) {
            return failureStatusOf(rc);
        }
        const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                  "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
        if ((rc = exec(db, stamp.c_str())) != SQLITE_OK || (rc = tx.commit()) != SQLITE_OK) {
            return failureStatusOf(rc);
        }
    }
    shareSideFiles(file);
    result = std::move(connection);
    return ERROR_SUCCESS;
}

} // namespace platform::registry::detail

namespace platform::registry {

int32_t StatusOfErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: // a folder where the file should be, as Windows answers for one
    case EEXIST: // something else where a folder should be made
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

} // namespace platform::registry
