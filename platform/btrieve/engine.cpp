// The record engine: each file is an SQLite database, its cursor lives in the caller's position block.
//
// File layout (see docs/record-engine.md): the header's application id marks the file as ours; the
// table engine_meta holds the format version and the fixed record length; the table records holds
// one row per record, keyed by key 0 (bytes 0 to 9 of the record) as a BLOB, which SQLite orders
// with memcmp, that is by unsigned bytes. No transaction is held between calls, and the files are
// in WAL mode with a busy timeout, so other processes read and write a file while it is open here.

#include "platform/btrieve/engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "platform/paths.h"
#include "platform/sqlite_files.h"

namespace btrieve {
namespace {

// ---- the position block ----------------------------------------------------------------------

// Layout of the 128 bytes: magic (8), open-file id (4, native order), state (1), key number of the
// last read (1), current key 0 (10), zeros. A block without the magic holds no open file.
constexpr std::array<unsigned char, 8> kMagic = {'V', 'L', 'M', 'B', 'T', 'R', 'V', '1'};
constexpr std::size_t kIdOffset = 8;
constexpr std::size_t kStateOffset = 12;
constexpr std::size_t kKeyNumberOffset = 13;
constexpr std::size_t kKeyOffset = 14;

// Deleted: the current record was deleted; there is no current record, but a get next goes on
// from its key.
enum class State : uint8_t { None = 0, Positioned = 1, PastEnd = 2, Deleted = 3 };

using Key = std::array<unsigned char, KEY_SIZE>;

struct Cursor {
    uint32_t id = 0;
    State state = State::None;
    int8_t keyNumber = 0;
    Key key{};
};

bool readBlock(const void* positionBlock, Cursor& cursor) {
    if (positionBlock == nullptr) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(positionBlock);
    if (std::memcmp(bytes, kMagic.data(), kMagic.size()) != 0) {
        return false;
    }
    std::memcpy(&cursor.id, bytes + kIdOffset, sizeof cursor.id);
    const uint8_t state = bytes[kStateOffset];
    // A state byte the engine never wrote counts as no position.
    cursor.state = state <= static_cast<uint8_t>(State::Deleted) ? static_cast<State>(state) : State::None;
    cursor.keyNumber = static_cast<int8_t>(bytes[kKeyNumberOffset]);
    std::memcpy(cursor.key.data(), bytes + kKeyOffset, cursor.key.size());
    return true;
}

void writeBlock(void* positionBlock, const Cursor& cursor) {
    std::array<unsigned char, POSITION_BLOCK_SIZE> bytes{};
    std::memcpy(bytes.data(), kMagic.data(), kMagic.size());
    std::memcpy(bytes.data() + kIdOffset, &cursor.id, sizeof cursor.id);
    bytes[kStateOffset] = static_cast<unsigned char>(cursor.state);
    bytes[kKeyNumberOffset] = static_cast<unsigned char>(cursor.keyNumber);
    std::memcpy(bytes.data() + kKeyOffset, cursor.key.data(), cursor.key.size());
    std::memcpy(positionBlock, bytes.data(), bytes.size());
}

// ---- SQLite helpers -----------------------------------------------------------------------------

struct Statement {
    sqlite3_stmt* handle = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(handle); }
};

struct Connection {
    sqlite3* handle = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { sqlite3_close_v2(handle); }
};

// The engine status for an SQLite result code that is not a success.
int16_t statusOf(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_NOTADB:
        return STATUS_NOT_AN_ENGINE_FILE;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return STATUS_ACCESS_DENIED;
    default:
        return STATUS_IO_ERROR;
    }
}

// ---- the table of open files ---------------------------------------------------------------------

// Resets a statement on every way out of a call.
struct ResetOnExit {
    sqlite3_stmt* handle;
    ~ResetOnExit() {
        sqlite3_reset(handle);
        sqlite3_clear_bindings(handle);
    }
};

// One row of the records table as read, before any check.
struct Row {
    bool blobs = false; // both columns are BLOBs, as the engine writes them
    std::string key;
    std::string record;
};

// The state of a WAL file's shared index: its header, two copies of 48 bytes, changes with every
// commit and every reset of the log (the wal-index layout SQLite documents).
using IndexStamp = std::array<unsigned char, 96>;

// The rows that follow a key, read in one transaction, and the index stamp taken before it. They
// answer the next get next calls for as long as the stamp is unchanged: no commit since, so they
// are what a fresh read would find.
struct ReadAhead {
    Key after{};
    std::vector<Row> rows;
    std::size_t used = 0;
    IndexStamp stamp{};
    void clear() {
        rows.clear();
        used = 0;
    }
};

struct OpenFile {
    Connection connection;
    // Declared after the connection, so finalized before it closes.
    // Prepared once for the life of the open file (preparing costs more than the read); reset after
    // each use, so no read transaction outlives the call.
    Statement getNext;
    Statement getGreaterOrEqual;
    Statement getEqual;
    Statement getFirst;
    Statement getLast;
    ReadAhead ahead;
    // A write of the process's transaction began on this connection and is not yet ended.
    bool inTransaction = false;
    int indexFd = -1; // the -shm file, read only; -1 when there is none to read
    bool writable = false;
    uint32_t recordLength = 0;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (indexFd >= 0) {
            ::close(indexFd);
        }
    }
};

struct Engine {
    std::mutex mutex;
    std::map<uint32_t, std::unique_ptr<OpenFile>> files;
    uint32_t nextId = 1;
    // Between begin and end or abort transaction. The process has one transaction: each file it
    // writes to meanwhile holds its write lock from that first write until the end.
    bool transaction = false;
    // A write of the transaction was rolled back by SQLite itself (an I/O error, a full disk):
    // end transaction must not commit what is left.
    bool transactionBroken = false;
};

Engine& engine() {
    // Destroyed at exit, which closes every connection a caller left open.
    static Engine instance;
    return instance;
}

// The open file of a position block, or nullptr (status 3).
OpenFile* openFileOf(const void* positionBlock, Cursor& cursor) {
    if (!readBlock(positionBlock, cursor)) {
        return nullptr;
    }
    const auto it = engine().files.find(cursor.id);
    return it == engine().files.end() ? nullptr : it->second.get();
}

// ---- open ----------------------------------------------------------------------------------------

// The path in the key buffer, in the program's convention and Windows-1252: cut at the first NUL
// within the key length, trailing spaces dropped. Answers 0, or 11 for a bad name.
int16_t pathFromKey(const void* keyBuffer, uint8_t keyLength, std::string& nativePath) {
    if (keyBuffer == nullptr || keyLength == 0) {
        return STATUS_INVALID_FILE_NAME;
    }
    const auto* key = static_cast<const char*>(keyBuffer);
    const auto* nul = static_cast<const char*>(std::memchr(key, 0, keyLength));
    std::string ansi(key, nul != nullptr ? static_cast<std::size_t>(nul - key) : keyLength);
    while (!ansi.empty() && ansi.back() == ' ') {
        ansi.pop_back();
    }
    if (ansi.empty()) {
        return STATUS_INVALID_FILE_NAME;
    }
    nativePath = platform::paths::toNative(platform::ansi::toUtf8(ansi));
    return STATUS_SUCCESS;
}

// Checks that an opened connection is an engine file and reads its record length.
int16_t checkEngineFile(OpenFile& file) {
    sqlite3* db = file.connection.handle;
    {
        Statement st;
        int rc = sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &st.handle, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st.handle);
        }
        if (rc != SQLITE_ROW) {
            return statusOf(rc);
        }
        if (sqlite3_column_int(st.handle, 0) != kApplicationId) {
            return STATUS_NOT_AN_ENGINE_FILE;
        }
    }
    // From here on the file says it is ours: anything missing means it is damaged.
    {
        Statement st;
        if (sqlite3_prepare_v2(db, "SELECT name, value FROM engine_meta", -1, &st.handle, nullptr) != SQLITE_OK) {
            return STATUS_IO_ERROR;
        }
        int64_t format = 0;
        int64_t recordLength = 0;
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(st.handle)) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.handle, 0));
            const std::string_view view = name != nullptr ? name : "";
            if (view == "format") {
                format = sqlite3_column_int64(st.handle, 1);
            } else if (view == "record_length") {
                recordLength = sqlite3_column_int64(st.handle, 1);
            }
        }
        if (rc != SQLITE_DONE) {
            return statusOf(rc) == STATUS_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_IO_ERROR;
        }
        if (format != kFormatVersion || recordLength < static_cast<int64_t>(KEY_SIZE) ||
            recordLength > static_cast<int64_t>(kMaxRecordLength)) {
            return STATUS_IO_ERROR;
        }
        file.recordLength = static_cast<uint32_t>(recordLength);
    }
    Statement st;
    if (sqlite3_prepare_v2(db, "SELECT key0, record FROM records LIMIT 0", -1, &st.handle, nullptr) != SQLITE_OK) {
        return STATUS_IO_ERROR;
    }
    return STATUS_SUCCESS;
}

int16_t open(void* positionBlock, const void* keyBuffer, uint8_t keyLength, int8_t mode) {
    if (positionBlock == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    std::string nativePath;
    if (const int16_t status = pathFromKey(keyBuffer, keyLength, nativePath); status != STATUS_SUCCESS) {
        return status;
    }
    struct stat info {};
    if (::stat(nativePath.c_str(), &info) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return STATUS_FILE_NOT_FOUND;
        case EACCES:
            return STATUS_ACCESS_DENIED;
        case ENAMETOOLONG:
            return STATUS_INVALID_FILE_NAME;
        default:
            return STATUS_IO_ERROR;
        }
    }
    // A folder, a device or a pipe exists but is not one of our files.
    if (!S_ISREG(info.st_mode)) {
        return STATUS_NOT_AN_ENGINE_FILE;
    }
    if (::access(nativePath.c_str(), R_OK) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (sqlite3_initialize() != SQLITE_OK) {
        return STATUS_INACTIVE;
    }
    auto file = std::make_unique<OpenFile>();
    // A file the system will not let us write is opened for reading; its inserts answer 46.
    file->writable = mode != MODE_READ_ONLY && ::access(nativePath.c_str(), W_OK) == 0;
    // A relative name starting with "file:" must not be taken for an SQLite URI.
    const std::string sqlitePath = nativePath.front() == '/' ? nativePath : "./" + nativePath;
    const int flags = file->writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(sqlitePath.c_str(), &file->connection.handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        return rc == SQLITE_NOMEM ? STATUS_INACTIVE : statusOf(rc);
    }
    sqlite3_extended_result_codes(file->connection.handle, 1);
    sqlite3_busy_timeout(file->connection.handle, kBusyTimeoutMs);
    int16_t checked = checkEngineFile(*file);
    if (checked == STATUS_ACCESS_DENIED && !file->writable && !platform::sqlite_files::sideFilesPossible(nativePath)) {
        // A reader in a folder it may not write cannot make SQLite's side files. With no writer
        // at work (no log beside the file) the file itself holds every record: read it as it is.
        sqlite3_close_v2(file->connection.handle);
        file->connection.handle = nullptr;
        if (sqlite3_open_v2(platform::sqlite_files::immutableUri(sqlitePath).c_str(), &file->connection.handle,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
            sqlite3_extended_result_codes(file->connection.handle, 1);
            checked = checkEngineFile(*file);
        }
    }
    if (checked != STATUS_SUCCESS) {
        return checked;
    }
    // The shared index exists once a connection has read the file in WAL mode, as the check just
    // did, and stays while this connection is open. Without it (a file read as immutable) every
    // read goes to SQLite.
    file->indexFd = ::open((nativePath + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

    Engine& state = engine();
    // The block is the caller's only handle on a file it held: reopening on it closes that file.
    Cursor previous;
    if (readBlock(positionBlock, previous)) {
        const auto it = state.files.find(previous.id);
        if (it != state.files.end() && it->second->inTransaction) {
            return STATUS_NOT_ALLOWED_IN_TRANSACTION;
        }
        state.files.erase(previous.id);
    }
    Cursor cursor;
    cursor.id = state.nextId++;
    if (state.nextId == 0) {
        state.nextId = 1;
    }
    state.files[cursor.id] = std::move(file);
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// ---- close, insert, reads ------------------------------------------------------------------------

int16_t close(void* positionBlock) {
    Cursor cursor;
    const OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    // Its writes belong to the open transaction: they are ended or aborted with it, not here.
    if (file->inTransaction) {
        return STATUS_NOT_ALLOWED_IN_TRANSACTION;
    }
    engine().files.erase(cursor.id);
    std::memset(positionBlock, 0, POSITION_BLOCK_SIZE);
    return STATUS_SUCCESS;
}

// ---- transactions -------------------------------------------------------------------------------

// Runs one SQL text on a file's connection; answers SQLite's result.
int execute(OpenFile& file, const char* sql) {
    return sqlite3_exec(file.connection.handle, sql, nullptr, nullptr, nullptr);
}

// Before a write: inside the process's transaction, the file's write lock is taken at its first
// write and kept to the end. Answers 0, or 2 when another process held the lock past the timeout.
int16_t joinTransaction(OpenFile& file) {
    if (!engine().transaction || file.inTransaction) {
        return STATUS_SUCCESS;
    }
    if (execute(file, "BEGIN IMMEDIATE") != SQLITE_OK) {
        return STATUS_IO_ERROR;
    }
    file.inTransaction = true;
    return STATUS_SUCCESS;
}

// After a write that failed: SQLite may have rolled the whole transaction back on its own.
void noteFailedWrite(const OpenFile& file) {
    if (file.inTransaction && sqlite3_get_autocommit(file.connection.handle) != 0) {
        engine().transactionBroken = true;
    }
}

int16_t beginTransaction() {
    Engine& state = engine();
    if (state.transaction) {
        return STATUS_TRANSACTION_ACTIVE;
    }
    state.transaction = true;
    state.transactionBroken = false;
    return STATUS_SUCCESS;
}

// End (commit) or abort (roll back) the process's transaction on every file it wrote to. A commit
// that fails, or a transaction SQLite already rolled back in part, rolls the rest back and answers 2.
int16_t finishTransaction(bool commit) {
    Engine& state = engine();
    if (!state.transaction) {
        return STATUS_NO_TRANSACTION;
    }
    bool committing = commit && !state.transactionBroken;
    int16_t status = commit && !committing ? STATUS_IO_ERROR : STATUS_SUCCESS;
    for (auto& [id, file] : state.files) {
        if (!file->inTransaction) {
            continue;
        }
        file->ahead.clear();
        file->inTransaction = false;
        if (committing && execute(*file, "COMMIT") != SQLITE_OK) {
            committing = false;
            status = STATUS_IO_ERROR;
        }
        if (sqlite3_get_autocommit(file->connection.handle) == 0) {
            execute(*file, "ROLLBACK");
        }
    }
    state.transaction = false;
    state.transactionBroken = false;
    return status;
}

// ---- the writes ----------------------------------------------------------------------------------

struct Bytes {
    const void* data;
    uint32_t size;
};

// Runs one write statement: ?1 the new key (or none), ?2 the record (or none), ?3 the current key
// (or none). Answers 0, 5 for a key another record has, 8 when no row matched the current key (another
// process deleted it), 46 or 2.
int16_t writeRow(OpenFile& file, const char* sql, const Key* key, Bytes record, const Key* current) {
    file.ahead.clear();
    Statement st;
    int rc = sqlite3_prepare_v2(file.connection.handle, sql, -1, &st.handle, nullptr);
    if (rc == SQLITE_OK && key != nullptr) {
        rc = sqlite3_bind_blob(st.handle, 1, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK && record.data != nullptr) {
        rc = sqlite3_bind_blob64(st.handle, 2, record.data, record.size, SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK && current != nullptr) {
        rc = sqlite3_bind_blob(st.handle, 3, current->data(), static_cast<int>(current->size()), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st.handle);
    }
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return STATUS_DUPLICATE_KEY;
    }
    if (rc != SQLITE_DONE) {
        noteFailedWrite(file);
        return statusOf(rc) == STATUS_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_IO_ERROR;
    }
    return current != nullptr && sqlite3_changes(file.connection.handle) == 0 ? STATUS_INVALID_POSITIONING
                                                                              : STATUS_SUCCESS;
}

int16_t insert(void* positionBlock, const void* dataBuffer, const uint32_t* dataLength, void* keyBuffer,
               uint8_t keyLength, int8_t keyNumber) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    if (keyNumber != 0) {
        return STATUS_INVALID_KEY_NUMBER;
    }
    if (!file->writable) {
        return STATUS_ACCESS_DENIED;
    }
    if (dataLength == nullptr || dataBuffer == nullptr || *dataLength < file->recordLength) {
        return STATUS_DATA_BUFFER_TOO_SHORT;
    }
    if (keyBuffer == nullptr || keyLength < KEY_SIZE) {
        return STATUS_KEY_BUFFER_TOO_SHORT;
    }
    Key key{};
    std::memcpy(key.data(), dataBuffer, key.size());
    if (const int16_t joined = joinTransaction(*file); joined != STATUS_SUCCESS) {
        return joined;
    }
    // A record longer than the fixed length keeps its tail, as a variable part.
    const int16_t status =
        writeRow(*file, "INSERT INTO records (key0, record) VALUES (?1, ?2)", &key, {dataBuffer, *dataLength}, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::memcpy(keyBuffer, key.data(), key.size());
    cursor.state = State::Positioned;
    cursor.keyNumber = 0;
    cursor.key = key;
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// Update (3): the current record replaced by the data buffer's; it stays current, under its new key.
int16_t update(void* positionBlock, const void* dataBuffer, const uint32_t* dataLength, void* keyBuffer,
               uint8_t keyLength, int8_t keyNumber) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    if (keyNumber != 0) {
        return STATUS_INVALID_KEY_NUMBER;
    }
    if (cursor.state != State::Positioned) {
        return STATUS_INVALID_POSITIONING;
    }
    if (!file->writable) {
        return STATUS_ACCESS_DENIED;
    }
    if (dataLength == nullptr || dataBuffer == nullptr || *dataLength < file->recordLength) {
        return STATUS_DATA_BUFFER_TOO_SHORT;
    }
    if (keyBuffer == nullptr || keyLength < KEY_SIZE) {
        return STATUS_KEY_BUFFER_TOO_SHORT;
    }
    Key key{};
    std::memcpy(key.data(), dataBuffer, key.size());
    if (const int16_t joined = joinTransaction(*file); joined != STATUS_SUCCESS) {
        return joined;
    }
    const int16_t status = writeRow(*file, "UPDATE records SET key0 = ?1, record = ?2 WHERE key0 = ?3", &key,
                                    {dataBuffer, *dataLength}, &cursor.key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::memcpy(keyBuffer, key.data(), key.size());
    cursor.key = key;
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// Delete (4): the current record removed; a get next goes on from where it stood.
int16_t deleteCurrent(void* positionBlock) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    if (cursor.state != State::Positioned) {
        return STATUS_INVALID_POSITIONING;
    }
    if (!file->writable) {
        return STATUS_ACCESS_DENIED;
    }
    if (const int16_t joined = joinTransaction(*file); joined != STATUS_SUCCESS) {
        return joined;
    }
    const int16_t status = writeRow(*file, "DELETE FROM records WHERE key0 = ?3", nullptr, {nullptr, 0}, &cursor.key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    cursor.state = State::Deleted;
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// ---- the reads -----------------------------------------------------------------------------------

// How many rows one read-ahead takes: enough to spread a transaction's cost, few enough to keep
// the copies small.
constexpr int kReadAheadRows = 64;

bool readIndexStamp(const OpenFile& file, IndexStamp& stamp) {
    return file.indexFd >= 0 &&
           ::pread(file.indexFd, stamp.data(), stamp.size(), 0) == static_cast<ssize_t>(stamp.size());
}

// Steps `st` (its key bound) into at most `limit` rows. Answers SQLITE_ROW when at least one row
// came, else the step's result (SQLITE_DONE at the end, or the error).
int stepRows(sqlite3_stmt* st, int limit, std::vector<Row>& rows) {
    int rc = SQLITE_ROW;
    while (static_cast<int>(rows.size()) < limit && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row row;
        row.blobs = sqlite3_column_type(st, 0) == SQLITE_BLOB && sqlite3_column_type(st, 1) == SQLITE_BLOB;
        if (const void* key = sqlite3_column_blob(st, 0)) {
            row.key.assign(static_cast<const char*>(key), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        }
        if (const void* record = sqlite3_column_blob(st, 1)) {
            row.record.assign(static_cast<const char*>(record), static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
        }
        rows.push_back(std::move(row));
    }
    return rows.empty() ? rc : SQLITE_ROW;
}

// Runs the cached statement of `sql`: ?1 is `from`, ?2 the limit; up to `limit` rows.
int query(OpenFile& file, Statement& st, const char* sql, const Key& from, int limit, std::vector<Row>& rows) {
    if (st.handle == nullptr && sqlite3_prepare_v3(file.connection.handle, sql, -1, SQLITE_PREPARE_PERSISTENT,
                                                   &st.handle, nullptr) != SQLITE_OK) {
        return SQLITE_ERROR;
    }
    const ResetOnExit reset{st.handle};
    int rc = sqlite3_bind_blob(st.handle, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_int(st.handle, 2, limit);
    }
    return rc == SQLITE_OK ? stepRows(st.handle, limit, rows) : rc;
}

// The one row a read that starts afresh finds from `from` (get greater or equal, get equal, get
// first, get last), read fresh.
int rowFrom(OpenFile& file, uint16_t operation, const Key& from, Row& row) {
    file.ahead.clear();
    Statement* st = nullptr;
    const char* sql = nullptr;
    switch (operation) {
    case B_GET_EQUAL:
        st = &file.getEqual;
        sql = "SELECT key0, record FROM records WHERE key0 = ?1 LIMIT ?2";
        break;
    case B_GET_FIRST:
        st = &file.getFirst;
        sql = "SELECT key0, record FROM records WHERE ?1 IS NOT NULL ORDER BY key0 LIMIT ?2";
        break;
    case B_GET_LAST:
        st = &file.getLast;
        sql = "SELECT key0, record FROM records WHERE ?1 IS NOT NULL ORDER BY key0 DESC LIMIT ?2";
        break;
    default:
        st = &file.getGreaterOrEqual;
        sql = "SELECT key0, record FROM records WHERE key0 >= ?1 ORDER BY key0 LIMIT ?2";
        break;
    }
    std::vector<Row> rows;
    const int rc = query(file, *st, sql, from, 1, rows);
    if (rc == SQLITE_ROW) {
        row = std::move(rows.front());
    }
    return rc;
}

// Get next: the first row after `from`. Served from the read-ahead while nothing was committed
// since it was read; otherwise a fresh read that takes the following rows along.
int nextRow(OpenFile& file, const Key& from, Row& row) {
    ReadAhead& ahead = file.ahead;
    IndexStamp now{};
    const bool stamped = readIndexStamp(file, now);
    if (stamped && ahead.used < ahead.rows.size() && ahead.after == from && ahead.stamp == now) {
        row = std::move(ahead.rows[ahead.used++]);
        if (row.key.size() == KEY_SIZE) {
            std::memcpy(ahead.after.data(), row.key.data(), KEY_SIZE);
        } else {
            ahead.clear();
        }
        return SQLITE_ROW;
    }
    ahead.clear();
    // The stamp is taken before the read: a commit after it shows at the next call as a change.
    const int limit = stamped ? kReadAheadRows : 1;
    const int rc = query(file, file.getNext, "SELECT key0, record FROM records WHERE key0 > ?1 ORDER BY key0 LIMIT ?2",
                         from, limit, ahead.rows);
    if (rc != SQLITE_ROW) {
        ahead.clear();
        return rc;
    }
    row = std::move(ahead.rows.front());
    ahead.used = 1;
    ahead.stamp = now;
    if (!stamped || row.key.size() != KEY_SIZE) {
        ahead.clear();
    } else {
        std::memcpy(ahead.after.data(), row.key.data(), KEY_SIZE);
    }
    return SQLITE_ROW;
}

// Get equal (5), get next (6), get greater or equal (9), get first (12), get last (13).
int16_t read(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength, void* keyBuffer,
             uint8_t keyLength, int8_t keyNumber) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    // A read that fails leaves no position, so that a get next after it answers 8.
    const auto fail = [&](int16_t status) {
        cursor.state = State::None;
        writeBlock(positionBlock, cursor);
        return status;
    };
    const bool next = operation == B_GET_NEXT;
    if (next) {
        if (cursor.state == State::None) {
            return STATUS_INVALID_POSITIONING;
        }
        if (keyNumber != cursor.keyNumber) {
            return fail(STATUS_DIFFERENT_KEY_NUMBER);
        }
        if (cursor.state == State::PastEnd) {
            return STATUS_END_OF_FILE;
        }
    } else if (keyNumber != 0) {
        return fail(STATUS_INVALID_KEY_NUMBER);
    }
    if (keyBuffer == nullptr || keyLength < KEY_SIZE) {
        return fail(STATUS_KEY_BUFFER_TOO_SHORT);
    }
    Key from = cursor.key;
    if (operation == B_GET_EQUAL || operation == B_GET_GE) {
        std::memcpy(from.data(), keyBuffer, from.size());
    }

    Row row;
    const int rc = next ? nextRow(*file, from, row) : rowFrom(*file, operation, from, row);
    if (rc == SQLITE_DONE && operation == B_GET_EQUAL) {
        return fail(STATUS_KEY_NOT_FOUND);
    }
    if (rc == SQLITE_DONE) {
        cursor.state = State::PastEnd;
        cursor.keyNumber = keyNumber;
        writeBlock(positionBlock, cursor);
        return STATUS_END_OF_FILE;
    }
    if (rc != SQLITE_ROW) {
        return fail(STATUS_IO_ERROR);
    }
    // A row the engine would never have written: the file is damaged.
    if (!row.blobs || row.key.size() != KEY_SIZE || row.record.size() < file->recordLength ||
        row.record.compare(0, KEY_SIZE, row.key) != 0) {
        return fail(STATUS_IO_ERROR);
    }
    const char* keyBytes = row.key.data();
    const char* record = row.record.data();
    const auto recordSize = static_cast<uint32_t>(row.record.size());
    std::memcpy(cursor.key.data(), keyBytes, KEY_SIZE);
    cursor.state = State::Positioned;
    cursor.keyNumber = keyNumber;
    writeBlock(positionBlock, cursor);
    // The record becomes current even when it does not fit, so a get next goes on past it.
    if (dataLength == nullptr || dataBuffer == nullptr || recordSize > *dataLength) {
        return STATUS_DATA_BUFFER_TOO_SHORT;
    }
    std::memcpy(dataBuffer, record, recordSize);
    *dataLength = recordSize;
    std::memcpy(keyBuffer, keyBytes, KEY_SIZE);
    return STATUS_SUCCESS;
}

} // namespace

int16_t Call(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength, void* keyBuffer,
             uint8_t keyLength, int8_t keyNumber) noexcept {
    try {
        const std::lock_guard lock(engine().mutex);
        switch (operation) {
        case B_OPEN:
            return open(positionBlock, keyBuffer, keyLength, keyNumber);
        case B_CLOSE:
            return close(positionBlock);
        case B_INSERT:
            return insert(positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
        case B_UPDATE:
            return update(positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
        case B_DELETE:
            return deleteCurrent(positionBlock);
        case B_GET_EQUAL:
        case B_GET_NEXT:
        case B_GET_GE:
        case B_GET_FIRST:
        case B_GET_LAST:
            return read(operation, positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
        case B_BEGIN_TRANSACTION:
            return beginTransaction();
        case B_END_TRANSACTION:
            return finishTransaction(true);
        case B_ABORT_TRANSACTION:
            return finishTransaction(false);
        default:
            return STATUS_INVALID_OPERATION;
        }
    } catch (const std::bad_alloc&) {
        return STATUS_INACTIVE;
    } catch (...) {
        return STATUS_IO_ERROR;
    }
}

bool CreateEngineFile(const std::string& nativePath, uint32_t recordLength, std::string& error) {
    if (recordLength < KEY_SIZE || recordLength > kMaxRecordLength) {
        error = "record length out of range";
        return false;
    }
    if (nativePath.empty()) {
        error = "empty file name";
        return false;
    }
    // O_EXCL: an existing file is never overwritten, even one that appears meanwhile.
    const int fd = ::open(nativePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);

    bool done = false;
    {
        Connection db;
        const std::string sqlitePath = nativePath.front() == '/' ? nativePath : "./" + nativePath;
        int rc = sqlite3_open_v2(sqlitePath.c_str(), &db.handle, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db.handle, kBusyTimeoutMs);
            const std::string schema =
                "PRAGMA journal_mode = WAL;"
                "BEGIN;"
                "PRAGMA application_id = " +
                std::to_string(kApplicationId) +
                ";"
                "CREATE TABLE engine_meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
                "INSERT INTO engine_meta (name, value) VALUES ('format', " +
                std::to_string(kFormatVersion) +
                "),"
                " ('record_length', " +
                std::to_string(recordLength) +
                "),"
                " ('key0_offset', 0), ('key0_length', " +
                std::to_string(KEY_SIZE) +
                ");"
                "CREATE TABLE records (key0 BLOB PRIMARY KEY NOT NULL, record BLOB NOT NULL) WITHOUT ROWID;"
                "COMMIT;";
            char* message = nullptr;
            rc = sqlite3_exec(db.handle, schema.c_str(), nullptr, nullptr, &message);
            if (rc != SQLITE_OK) {
                error = message != nullptr ? message : sqlite3_errstr(rc);
            }
            sqlite3_free(message);
        } else {
            error = sqlite3_errstr(rc);
        }
        done = rc == SQLITE_OK;
    }
    if (!done) {
        ::unlink(nativePath.c_str());
    }
    return done;
}

} // namespace btrieve
