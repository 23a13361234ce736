#include "platform/registry.h"

#include "platform/sqlite_files.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/ansi.h"

namespace platform::registry {
namespace {

// Marks a database as a registry hive ("VMRG"), so a foreign SQLite file is refused, not altered.
constexpr int kApplicationId = 0x564D5247;
constexpr int kSchemaVersion = 1;
constexpr int64_t kRootKeyId = 1;
// Windows refuses key names longer than this, and value names longer than the second.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

int busyTimeoutMs = kDefaultBusyTimeoutMs;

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

// The stored forms of a name: its Windows-1252 bytes as UTF-8 (a bijection, so exact), and the
// folded form the unique indexes compare.
std::string storedName(std::string_view ansi) {
    return ansi::toUtf8(ansi);
}
std::string foldedName(std::string_view ansi) {
    return ansi::lowerCase(ansi::toUtf8(ansi));
}

// The Windows status of an SQLite result code.
int32_t statusOf(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

int32_t statusOfErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_FILE_NOT_FOUND;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

// One prepared statement, finalized on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepareStatus() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }
    void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bindBlob(int index, const uint8_t* data, uint32_t size) {
        // A NULL pointer would bind SQL NULL; a value of 0 bytes is an empty blob.
        if (size == 0) {
            sqlite3_bind_zeroblob(stmt_, index, 0);
        } else {
            sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
        }
    }
    int step() { return sqlite3_step(stmt_); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Rolls back a transaction that was not committed. Inside a store group's transaction it is a
// savepoint of it, so that it still stands or falls alone.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction() {
        if (open_) {
            exec(db_, nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    int begin() {
        nested_ = sqlite3_get_autocommit(db_) == 0;
        const int rc = exec(db_, nested_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
        open_ = rc == SQLITE_OK;
        return rc;
    }
    int commit() {
        const int rc = exec(db_, nested_ ? "RELEASE nested" : "COMMIT");
        if (rc == SQLITE_OK) {
            open_ = false;
        }
        return rc;
    }

private:
    sqlite3* db_;
    bool open_ = false;
    bool nested_ = false;
};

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
            return statusOfErrno(ec.value());
        }
    }
    const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return statusOfErrno(errno);
    }
    *resolved = (std::filesystem::path(real) / path.filename()).string();
    std::free(real);
    return ERROR_SUCCESS;
}

// Makes a missing hive file so that every account of its folder's group can use it, whoever makes
// it and whatever their umask: in a group-writable folder the file gets the folder's group and is
// readable and writable by that group. SQLite gives its side files (-wal, -shm) the same mode. A
// name that already exists, link or not, is left alone.
int32_t makeHiveFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno == EEXIST ? ERROR_SUCCESS : statusOfErrno(errno);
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

// Opens a hive's database file, ready for use; with `create` a missing file is made (see
// makeHiveFile), without it a missing file is ERROR_FILE_NOT_FOUND. The file is never reached
// through a link: a link in its place answers ERROR_ACCESS_DENIED and nothing is written.
// `readOnlySnapshot` tells that the file could only be read as it stands on disk (see below):
// such a connection serves the calls of the moment and must not be kept.
int32_t openDatabase(const std::string& file, bool create, sqlite3** result, bool* readOnlySnapshot) {
    *result = nullptr;
    *readOnlySnapshot = false;
    if (create) {
        if (const int32_t status = makeHiveFile(file); status != ERROR_SUCCESS) {
            return status;
        }
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        const int extended = sqlite3_extended_errcode(db);
        const int32_t status = extended == SQLITE_CANTOPEN_SYMLINK ? ERROR_ACCESS_DENIED
                               : (rc & 0xFF) == SQLITE_CANTOPEN    ? statusOfErrno(sqlite3_system_errno(db))
                                                                   : statusOf(rc);
        sqlite3_close(db);
        return status;
    }
    // Closed on every early return, after the statements and transaction declared below.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);

    auto fail = [](int code) { return statusOf(code) != ERROR_SUCCESS ? statusOf(code) : ERROR_REGISTRY_IO_FAILED; };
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
    if (noSideFiles && ::access(file.c_str(), W_OK) != 0 && !platform::sqlite_files::sideFilesPossible(file)) {
        // An account that may read the hive but not write its folder cannot make SQLite's side
        // files. With none there, no writer is at work and the file holds every value: read it
        // as it stands. Stores through this connection answer access denied.
        owner.reset();
        db = nullptr;
        if (sqlite3_open_v2(platform::sqlite_files::immutableUri(file).c_str(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return ERROR_ACCESS_DENIED;
        }
        owner.reset(db);
        sqlite3_extended_result_codes(db, 1);
        Statement read(db, "SELECT (SELECT application_id FROM pragma_application_id)");
        if (read.prepareStatus() != SQLITE_OK) {
            return fail(read.prepareStatus());
        }
        if ((rc = read.step()) != SQLITE_ROW) {
            return fail(rc);
        }
        if (sqlite3_column_int(read.get(), 0) != kApplicationId) {
            return sqlite3_column_int(read.get(), 0) == 0 ? ERROR_ACCESS_DENIED : ERROR_BADDB;
        }
        *readOnlySnapshot = true;
        *result = owner.release();
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_ROW) {
        return fail(rc);
    }
    if (applicationId != kApplicationId && (applicationId != 0 || tables != 0)) {
        return ERROR_BADDB; // another program's database: never touched
    }
    // WAL lets readers in other processes see each committed store whole while a writer works.
    rc = exec(db, "PRAGMA journal_mode=WAL");
    if (rc != SQLITE_OK) {
        return fail(rc);
    }
    exec(db, "PRAGMA synchronous=NORMAL");
    if (applicationId == 0 || version < kSchemaVersion) {
        Transaction tx(db);
        if ((rc = tx.begin()) != SQLITE_OK || (rc = exec(db, kSchema)) != SQLITE_OK) {
            return fail(rc);
        }
        const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                  "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
        if ((rc = exec(db, stamp.c_str())) != SQLITE_OK || (rc = tx.commit()) != SQLITE_OK) {
            return fail(rc);
        }
    }
    shareSideFiles(file);
    *result = owner.release();
    return ERROR_SUCCESS;
}

// One connection per hive file and process, shared by every key open on it: opening and closing
// a connection per call would checkpoint and remove the WAL each time.
struct Connection {
    sqlite3* db = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;
    bool readOnlySnapshot = false; // the file as it stood when opened: not reused by later calls
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        // A child process after fork must not touch its parent's connection: it is left alone.
        if (owner == getpid()) {
            sqlite3_close(db);
        }
    }
};

std::map<std::string, std::shared_ptr<Connection>>& connections() {
    static std::map<std::string, std::shared_ptr<Connection>> cache;
    return cache;
}

// The connection to a hive's file. A cached one is reused only in the process that opened it and
// while the path still names the file it opened (a hive deleted or replaced is opened anew; the
// old file cannot be reused for a new one while our descriptor holds its inode).
int32_t openHive(HKEY root, std::shared_ptr<Connection>* result, bool create = true) {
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
        const Connection& cached = *it->second;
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
    auto connection = std::make_shared<Connection>();
    if (const int32_t status = openDatabase(file, create, &connection->db, &connection->readOnlySnapshot);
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
void dropIfDamaged(const std::shared_ptr<Connection>& connection, int32_t status) {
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

// An open key: the connection to its hive and the key's row.
struct OpenKey {
    std::shared_ptr<Connection> connection;
    int64_t keyId = 0;
};

std::map<HKEY, OpenKey>& handles() {
    static std::map<HKEY, OpenKey> table;
    return table;
}
HKEY nextHandle = 0x100;

bool isPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER;
}

// The key a call works on: an open handle, or a predefined root opened for the call alone.
class KeyRef {
public:
    explicit KeyRef(HKEY key) {
        if (isPredefined(key)) {
            status_ = openHive(key, &key_.connection);
            key_.keyId = kRootKeyId;
            return;
        }
        const auto it = handles().find(key);
        if (it == handles().end()) {
            status_ = ERROR_INVALID_HANDLE;
            return;
        }
        key_ = it->second;
    }
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    int32_t status() const { return status_; }
    sqlite3* db() const { return key_.connection->db; }
    int64_t id() const { return key_.keyId; }
    // The status of a store or query, remembering a damaged store.
    int32_t answer(int32_t status) const {
        dropIfDamaged(key_.connection, status);
        return status;
    }

private:
    OpenKey key_;
    int32_t status_ = ERROR_SUCCESS;
};

// Splits a key path into its names; trailing backslashes are ignored.
int32_t splitPath(const char* subKey, std::vector<std::string>* names) {
    names->clear();
    if (subKey == nullptr) {
        return ERROR_SUCCESS;
    }
    std::string_view path(subKey);
    if (!path.empty() && path.front() == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    while (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    while (!path.empty()) {
        const std::size_t cut = path.find('\\');
        const std::string_view name = path.substr(0, cut);
        if (name.empty()) {
            return ERROR_BAD_PATHNAME; // "a\\\\b": an empty name inside the path
        }
        if (name.size() > kMaxKeyNameLength) {
            return ERROR_INVALID_PARAMETER;
        }
        names->emplace_back(name);
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    }
    return ERROR_SUCCESS;
}

// Finds the child key named `name` of `parent`; 0 when there is none.
int findChild(sqlite3* db, int64_t parent, const std::string& name, int64_t* child) {
    Statement find(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    if (find.prepareStatus() != SQLITE_OK) {
        return find.prepareStatus();
    }
    find.bind(1, parent);
    find.bind(2, foldedName(name));
    const int rc = find.step();
    *child = rc == SQLITE_ROW ? sqlite3_column_int64(find.get(), 0) : 0;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Walks the path from `start`; stops at the first missing name, reporting how far it got.
int walk(sqlite3* db, int64_t start, const std::vector<std::string>& names, int64_t* id, std::size_t* found) {
    *id = start;
    for (*found = 0; *found < names.size(); ++*found) {
        int64_t child = 0;
        if (const int rc = findChild(db, *id, names[*found], &child); rc != SQLITE_OK) {
            return rc;
        }
        if (child == 0) {
            return SQLITE_OK;
        }
        *id = child;
    }
    return SQLITE_OK;
}

int32_t openKey(HKEY root, const char* subKey, bool create, HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> names;
    if (const int32_t status = splitPath(subKey, &names); status != ERROR_SUCCESS) {
        return status;
    }
    int64_t parentId = kRootKeyId;
    std::shared_ptr<Connection> connection;
    if (isPredefined(root)) {
        if (const int32_t status = openHive(root, &connection, create); status != ERROR_SUCCESS) {
            return status;
        }
    } else {
        const auto it = handles().find(root);
        if (it == handles().end()) {
            return ERROR_INVALID_HANDLE;
        }
        connection = it->second.connection;
        parentId = it->second.keyId;
    }
    sqlite3* const db = connection->db;
    auto fail = [&](int32_t status) {
        status = status != ERROR_SUCCESS ? status : ERROR_REGISTRY_IO_FAILED;
        dropIfDamaged(connection, status);
        return status;
    };
    // Most opens find every key: a plain read, which never waits for a writer.
    int64_t id = 0;
    std::size_t found = 0;
    if (const int rc = walk(db, parentId, names, &id, &found); rc != SQLITE_OK) {
        return fail(statusOf(rc));
    }
    if (found < names.size()) {
        if (!create) {
            return fail(ERROR_FILE_NOT_FOUND);
        }
        // Another process may create the same keys meanwhile: look again inside the write lock.
        Transaction tx(db);
        if (const int rc = tx.begin(); rc != SQLITE_OK) {
            return fail(statusOf(rc));
        }
        if (const int rc = walk(db, parentId, names, &id, &found); rc != SQLITE_OK) {
            return fail(statusOf(rc));
        }
        for (; found < names.size(); ++found) {
            Statement insert(db, "INSERT INTO keys (parent, name, folded) VALUES (?1, ?2, ?3)");
            if (insert.prepareStatus() != SQLITE_OK) {
                return fail(statusOf(insert.prepareStatus()));
            }
            insert.bind(1, id);
            insert.bind(2, storedName(names[found]));
            insert.bind(3, foldedName(names[found]));
            if (const int rc = insert.step(); rc != SQLITE_DONE) {
                return fail(statusOf(rc));
            }
            id = sqlite3_last_insert_rowid(db);
        }
        if (const int rc = tx.commit(); rc != SQLITE_OK) {
            return fail(statusOf(rc));
        }
    }
    const HKEY handle = nextHandle++;
    handles()[handle] = OpenKey{connection, id};
    *result = handle;
    return ERROR_SUCCESS;
}

// Copies a found value out as RegQueryValueExA does.
int32_t copyValue(uint32_t storedType, const void* bytes, uint32_t storedSize, uint32_t* type, uint8_t* data,
                  uint32_t* size) {
    if (type) {
        *type = storedType;
    }
    if (data == nullptr) {
        if (size) {
            *size = storedSize;
        }
        return ERROR_SUCCESS;
    }
    if (*size < storedSize) {
        *size = storedSize;
        return ERROR_MORE_DATA;
    }
    if (storedSize > 0) {
        std::memcpy(data, bytes, storedSize);
    }
    *size = storedSize;
    return ERROR_SUCCESS;
}

// Steps `select` (whose ?1 is the key's id and ?2 the index) to the index-th row: ERROR_SUCCESS
// on a row, ERROR_NO_MORE_ITEMS past the last, or the store's status.
int32_t stepToIndex(const KeyRef& ref, Statement& select, uint32_t index) {
    if (select.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(select.prepareStatus()));
    }
    select.bind(1, ref.id());
    select.bind(2, static_cast<int64_t>(index));
    const int rc = select.step();
    if (rc == SQLITE_DONE) {
        return ERROR_NO_MORE_ITEMS;
    }
    return rc == SQLITE_ROW ? ERROR_SUCCESS : ref.answer(statusOf(rc));
}

// Copies a name read from the store into a caller's buffer of `size` bytes, NUL included.
int32_t copyName(const std::string& name, char* buffer, uint32_t size) {
    if (size <= name.size()) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return ERROR_SUCCESS;
}
// Stores a value, replacing one of the same name or, without `replace`, only where there is none
// (ERROR_ALREADY_EXISTS). One statement, so one transaction: a reader sees the old value or the new
// one, whole, and the test for an existing value and the store cannot be parted. The name keeps the
// case it was first stored with.
int32_t storeValue(HKEY key, const char* valueName, uint32_t type, const uint8_t* data, uint32_t size, bool replace) {
    if (data == nullptr && size > 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (size > static_cast<uint32_t>(INT32_MAX)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (valueName != nullptr && std::strlen(valueName) > kMaxValueNameLength) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    const std::string name = valueName ? valueName : "";
    Statement insert(ref.db(), replace ? "INSERT INTO vals (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                                         " ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type,"
                                         " data = excluded.data"
                                       : "INSERT INTO vals (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                                         " ON CONFLICT (key, folded) DO NOTHING");
    if (insert.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(insert.prepareStatus()));
    }
    insert.bind(1, ref.id());
    insert.bind(2, storedName(name));
    insert.bind(3, foldedName(name));
    insert.bind(4, static_cast<int64_t>(type));
    insert.bindBlob(5, data, size);
    if (const int rc = insert.step(); rc != SQLITE_DONE) {
        return ref.answer(statusOf(rc));
    }
    return replace || sqlite3_changes(ref.db()) > 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}
} // namespace

std::string HiveFile(HKEY root) {
    if (!isPredefined(root)) {
        return {};
    }
    const std::filesystem::path folder = hiveFolder(root);
    if (folder.empty()) {
        return {};
    }
    return (folder / (root == HKEY_LOCAL_MACHINE ? "machine.db" : "user.db")).string();
}

void SetBusyTimeoutForTesting(int milliseconds) {
    busyTimeoutMs = milliseconds;
}

StoreGroup::StoreGroup(HKEY root) {
    std::shared_ptr<Connection> connection;
    if (!isPredefined(root)) {
        status_ = ERROR_INVALID_HANDLE;
        return;
    }
    if (status_ = openHive(root, &connection); status_ != ERROR_SUCCESS) {
        return;
    }
    if (sqlite3_get_autocommit(connection->db) == 0) {
        return; // inside a transaction already: the stores are part of it
    }
    // The write lock for the whole group, waiting for another writer as a single store would.
    if (const int rc = exec(connection->db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
        status_ = statusOf(rc) != ERROR_SUCCESS ? statusOf(rc) : ERROR_REGISTRY_IO_FAILED;
        return;
    }
    connection_ = connection;
}

int32_t StoreGroup::Commit() {
    if (status_ != ERROR_SUCCESS || !connection_) {
        return status_;
    }
    sqlite3* db = static_cast<Connection*>(connection_.get())->db;
    int32_t status = ERROR_SUCCESS;
    if (sqlite3_get_autocommit(db) != 0) {
        status = ERROR_REGISTRY_IO_FAILED; // an error inside ended the transaction: nothing was kept
    } else if (const int rc = exec(db, "COMMIT"); rc != SQLITE_OK) {
        status = statusOf(rc) != ERROR_SUCCESS ? statusOf(rc) : ERROR_REGISTRY_IO_FAILED;
    }
    if (status != ERROR_SUCCESS && sqlite3_get_autocommit(db) == 0) {
        exec(db, "ROLLBACK");
    }
    connection_.reset();
    return status;
}

StoreGroup::~StoreGroup() {
    if (!connection_) {
        return;
    }
    // Not committed: none of the group's stores is kept.
    sqlite3* db = static_cast<Connection*>(connection_.get())->db;
    if (sqlite3_get_autocommit(db) == 0) {
        exec(db, "ROLLBACK");
    }
}

int32_t RegCreateKeyA(HKEY root, const char* subKey, HKEY* result) {
    return openKey(root, subKey, true, result);
}

int32_t RegOpenKeyExA(HKEY root, const char* subKey, uint32_t /*options*/, uint32_t /*access*/, HKEY* result) {
    return openKey(root, subKey, false, result);
}

int32_t RegCloseKey(HKEY key) {
    if (isPredefined(key)) {
        return ERROR_SUCCESS;
    }
    const auto it = handles().find(key);
    if (it == handles().end()) {
        return ERROR_INVALID_HANDLE;
    }
    handles().erase(it);
    return ERROR_SUCCESS;
}

int32_t RegSetValueExA(HKEY key, const char* valueName, uint32_t /*reserved*/, uint32_t type, const uint8_t* data,
                       uint32_t size) {
    return storeValue(key, valueName, type, data, size, true);
}

int32_t RegAddValueA(HKEY key, const char* valueName, uint32_t type, const uint8_t* data, uint32_t size) {
    return storeValue(key, valueName, type, data, size, false);
}

int32_t RegQueryValueExA(HKEY key, const char* valueName, uint32_t* /*reserved*/, uint32_t* type, uint8_t* data,
                         uint32_t* size) {
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    Statement select(ref.db(), "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    if (select.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(select.prepareStatus()));
    }
    select.bind(1, ref.id());
    select.bind(2, foldedName(valueName ? valueName : ""));
    const int rc = select.step();
    if (rc == SQLITE_DONE) {
        if (type) {
            *type = REG_NONE;
        }
        if (data == nullptr && size != nullptr) {
            *size = 0;
        }
        return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) {
        return ref.answer(statusOf(rc));
    }
    const void* bytes = sqlite3_column_blob(select.get(), 1);
    const auto storedSize = static_cast<uint32_t>(sqlite3_column_bytes(select.get(), 1));
    return copyValue(static_cast<uint32_t>(sqlite3_column_int64(select.get(), 0)), bytes, storedSize, type, data, size);
}

int32_t RegDeleteValueA(HKEY key, const char* valueName) {
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    Statement remove(ref.db(), "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    if (remove.prepareStatus() != SQLITE_OK) {
        return ref.answer(statusOf(remove.prepareStatus()));
    }
    remove.bind(1, ref.id());
    remove.bind(2, foldedName(valueName ? valueName : ""));
    if (const int rc = remove.step(); rc != SQLITE_DONE) {
        return ref.answer(statusOf(rc));
    }
    return sqlite3_changes(ref.db()) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

int32_t RegEnumValueA(HKEY key, uint32_t index, char* valueName, uint32_t* valueNameSize, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    if (valueName == nullptr || valueNameSize == nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    Statement select(ref.db(), "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (const int32_t status = stepToIndex(ref, select, index); status != ERROR_SUCCESS) {
        return status;
    }
    const std::string name = ansi::fromUtf8(columnText(select.get(), 0));
    if (const int32_t status = copyName(name, valueName, *valueNameSize); status != ERROR_SUCCESS) {
        return status;
    }
    *valueNameSize = static_cast<uint32_t>(name.size());
    const void* bytes = sqlite3_column_blob(select.get(), 2);
    const auto storedSize = static_cast<uint32_t>(sqlite3_column_bytes(select.get(), 2));
    return copyValue(static_cast<uint32_t>(sqlite3_column_int64(select.get(), 1)), bytes, storedSize, type, data,
                     dataSize);
}

int32_t RegEnumKeyA(HKEY key, uint32_t index, char* name, uint32_t nameSize) {
    if (name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyRef ref(key);
    if (ref.status() != ERROR_SUCCESS) {
        return ref.status();
    }
    Statement select(ref.db(), "SELECT name FROM keys WHERE parent = ?1 AND id <> ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    if (const int32_t status = stepToIndex(ref, select, index); status != ERROR_SUCCESS) {
        return status;
    }
    return copyName(ansi::fromUtf8(columnText(select.get(), 0)), name, nameSize);
}

} // namespace platform::registry
