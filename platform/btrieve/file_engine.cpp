// The file engine: each record file is an SQLite database.
//
// File layout (see docs/record-engine.md): the header's application id marks the file as ours; the
// table engine_meta holds the format version and the fixed record length; the table records holds
// one row per record, keyed by key 0 (bytes 0 to 9 of the record) as a BLOB, which SQLite orders
// with memcmp, that is by unsigned bytes. No transaction is held between calls, and the files are
// in WAL mode with a busy timeout, so other processes read and write a file while it is open here.

#include "platform/btrieve/file_engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/btrieve/engine.h"
#include "platform/sqlite_files.h"

namespace btrieve {
namespace {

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

// Resets a statement on every way out of a call.
struct ResetOnExit {
    sqlite3_stmt* handle;
    ~ResetOnExit() {
        sqlite3_reset(handle);
        sqlite3_clear_bindings(handle);
    }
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

// The status of a failed write: 46 when the file or its folder refuses it, otherwise 2.
int16_t writeStatusOf(int rc) {
    return statusOf(rc) == STATUS_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_IO_ERROR;
}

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

// How many rows one read-ahead takes: enough to spread a transaction's cost, few enough to keep
// the copies small.
constexpr int kReadAheadRows = 64;

class SqliteFile final : public RecordFile {
public:
    ~SqliteFile() override {
        if (indexFd_ >= 0) {
            ::close(indexFd_);
        }
    }

    int16_t open(const std::string& nativePath, int8_t mode);

    uint32_t recordLength() const override { return recordLength_; }
    bool writable() const override { return writable_; }
    int16_t read(Seek seek, const Key& key, Record& record) override;
    int16_t insert(const Key& key, const void* data, uint32_t length) override;
    int16_t update(const Key& current, const Key& key, const void* data, uint32_t length) override;
    int16_t remove(const Key& current) override;
    int16_t begin() override;
    int16_t commit() override;
    void rollback() override;
    bool inTransaction() const override { return sqlite3_get_autocommit(connection_.handle) == 0; }

private:
    int16_t checkEngineFile();
    int query(Statement& st, const char* sql, const Key& from, int limit, std::vector<Row>& rows);
    int rowFrom(Seek seek, const Key& from, Row& row);
    int nextRow(const Key& from, Row& row);
    bool readIndexStamp(IndexStamp& stamp) const;
    int16_t write(const char* sql, const Key* key, const void* data, uint32_t length, const Key* current);

    Connection connection_;
    // Declared after the connection, so finalized before it closes. Prepared once for the life of
    // the open file (preparing costs more than the read); reset after each use, so no read
    // transaction outlives the call.
    Statement getNext_;
    Statement getGreaterOrEqual_;
    Statement getEqual_;
    Statement getFirst_;
    Statement getLast_;
    ReadAhead ahead_;
    int indexFd_ = -1; // the -shm file, read only; -1 when there is none to read
    bool writable_ = false;
    uint32_t recordLength_ = 0;
};

// ---- open ----------------------------------------------------------------------------------------

// Checks that an opened connection is an engine file and reads its record length.
int16_t SqliteFile::checkEngineFile() {
    sqlite3* db = connection_.handle;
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
        recordLength_ = static_cast<uint32_t>(recordLength);
    }
    Statement st;
    if (sqlite3_prepare_v2(db, "SELECT key0, record FROM records LIMIT 0", -1, &st.handle, nullptr) != SQLITE_OK) {
        return STATUS_IO_ERROR;
    }
    return STATUS_SUCCESS;
}

int16_t SqliteFile::open(const std::string& nativePath, int8_t mode) {
    if (sqlite3_initialize() != SQLITE_OK) {
        return STATUS_INACTIVE;
    }
    // A file the system will not let us write is opened for reading; its writes answer 46.
    writable_ = mode != MODE_READ_ONLY && ::access(nativePath.c_str(), W_OK) == 0;
    // A relative name starting with "file:" must not be taken for an SQLite URI.
    const std::string sqlitePath = nativePath.front() == '/' ? nativePath : "./" + nativePath;
    const int flags = writable_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(sqlitePath.c_str(), &connection_.handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        return rc == SQLITE_NOMEM ? STATUS_INACTIVE : statusOf(rc);
    }
    sqlite3_extended_result_codes(connection_.handle, 1);
    sqlite3_busy_timeout(connection_.handle, kBusyTimeoutMs);
    int16_t checked = checkEngineFile();
    if (checked == STATUS_ACCESS_DENIED && !writable_ && !platform::sqlite_files::sideFilesPossible(nativePath)) {
        // A reader in a folder it may not write cannot make SQLite's side files. With no writer
        // at work (no log beside the file) the file itself holds every record: read it as it is.
        sqlite3_close_v2(connection_.handle);
        connection_.handle = nullptr;
        if (sqlite3_open_v2(platform::sqlite_files::immutableUri(sqlitePath).c_str(), &connection_.handle,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
            sqlite3_extended_result_codes(connection_.handle, 1);
            checked = checkEngineFile();
        }
    }
    if (checked != STATUS_SUCCESS) {
        return checked;
    }
    // The shared index exists once a connection has read the file in WAL mode, as the check just
    // did, and stays while this connection is open. Without it (a file read as immutable) every
    // read goes to SQLite.
    indexFd_ = ::open((nativePath + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return STATUS_SUCCESS;
}

// ---- reads ---------------------------------------------------------------------------------------

bool SqliteFile::readIndexStamp(IndexStamp& stamp) const {
    return indexFd_ >= 0 && ::pread(indexFd_, stamp.data(), stamp.size(), 0) == static_cast<ssize_t>(stamp.size());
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
int SqliteFile::query(Statement& st, const char* sql, const Key& from, int limit, std::vector<Row>& rows) {
    if (st.handle == nullptr &&
        sqlite3_prepare_v3(connection_.handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &st.handle, nullptr) != SQLITE_OK) {
        return SQLITE_ERROR;
    }
    const ResetOnExit reset{st.handle};
    int rc = sqlite3_bind_blob(st.handle, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_int(st.handle, 2, limit);
    }
    return rc == SQLITE_OK ? stepRows(st.handle, limit, rows) : rc;
}

// The one row a read that starts afresh finds from `from`, read fresh.
int SqliteFile::rowFrom(Seek seek, const Key& from, Row& row) {
    ahead_.clear();
    Statement* st = &getGreaterOrEqual_;
    const char* sql = "SELECT key0, record FROM records WHERE key0 >= ?1 ORDER BY key0 LIMIT ?2";
    switch (seek) {
    case Seek::Equal:
        st = &getEqual_;
        sql = "SELECT key0, record FROM records WHERE key0 = ?1 LIMIT ?2";
        break;
    case Seek::First:
        st = &getFirst_;
        sql = "SELECT key0, record FROM records WHERE ?1 IS NOT NULL ORDER BY key0 LIMIT ?2";
        break;
    case Seek::Last:
        st = &getLast_;
        sql = "SELECT key0, record FROM records WHERE ?1 IS NOT NULL ORDER BY key0 DESC LIMIT ?2";
        break;
    case Seek::GreaterOrEqual:
    case Seek::After:
        break;
    }
    std::vector<Row> rows;
    const int rc = query(*st, sql, from, 1, rows);
    if (rc == SQLITE_ROW) {
        row = std::move(rows.front());
    }
    return rc;
}

// The first row after `from`. Served from the read-ahead while nothing was committed since it was
// read; otherwise a fresh read that takes the following rows along.
int SqliteFile::nextRow(const Key& from, Row& row) {
    IndexStamp now{};
    // Inside a transaction our own writes are not in the index yet: read afresh.
    const bool stamped = !inTransaction() && readIndexStamp(now);
    if (stamped && ahead_.used < ahead_.rows.size() && ahead_.after == from && ahead_.stamp == now) {
        row = std::move(ahead_.rows[ahead_.used++]);
        if (row.key.size() == KEY_SIZE) {
            std::memcpy(ahead_.after.data(), row.key.data(), KEY_SIZE);
        } else {
            ahead_.clear();
        }
        return SQLITE_ROW;
    }
    ahead_.clear();
    // The stamp is taken before the read: a commit after it shows at the next call as a change.
    const int limit = stamped ? kReadAheadRows : 1;
    const int rc = query(getNext_, "SELECT key0, record FROM records WHERE key0 > ?1 ORDER BY key0 LIMIT ?2", from,
                         limit, ahead_.rows);
    if (rc != SQLITE_ROW) {
        ahead_.clear();
        return rc;
    }
    row = std::move(ahead_.rows.front());
    ahead_.used = 1;
    ahead_.stamp = now;
    if (!stamped || row.key.size() != KEY_SIZE) {
        ahead_.clear();
    } else {
        std::memcpy(ahead_.after.data(), row.key.data(), KEY_SIZE);
    }
    return SQLITE_ROW;
}

int16_t SqliteFile::read(Seek seek, const Key& key, Record& record) {
    Row row;
    const int rc = seek == Seek::After ? nextRow(key, row) : rowFrom(seek, key, row);
    if (rc == SQLITE_DONE) {
        return STATUS_END_OF_FILE;
    }
    // A row the engine would never have written (a text column) counts as damage, as a failed read.
    if (rc != SQLITE_ROW || !row.blobs) {
        return STATUS_IO_ERROR;
    }
    record.key = std::move(row.key);
    record.bytes = std::move(row.record);
    return STATUS_SUCCESS;
}

// ---- writes and transactions ---------------------------------------------------------------------

// Runs one write statement: ?1 the new key (or none), ?2 the record (or none), ?3 the current key
// (or none). Answers 0, 5 for a key another record has, 8 when no row had the current key, 46, 2.
int16_t SqliteFile::write(const char* sql, const Key* key, const void* data, uint32_t length, const Key* current) {
    ahead_.clear();
    Statement st;
    int rc = sqlite3_prepare_v2(connection_.handle, sql, -1, &st.handle, nullptr);
    if (rc == SQLITE_OK && key != nullptr) {
        rc = sqlite3_bind_blob(st.handle, 1, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK && data != nullptr) {
        // A record longer than the fixed length keeps its tail, as a variable part.
        rc = sqlite3_bind_blob64(st.handle, 2, data, length, SQLITE_TRANSIENT);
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
        return writeStatusOf(rc);
    }
    return current != nullptr && sqlite3_changes(connection_.handle) == 0 ? STATUS_INVALID_POSITIONING : STATUS_SUCCESS;
}

int16_t SqliteFile::insert(const Key& key, const void* data, uint32_t length) {
    return write("INSERT INTO records (key0, record) VALUES (?1, ?2)", &key, data, length, nullptr);
}

int16_t SqliteFile::update(const Key& current, const Key& key, const void* data, uint32_t length) {
    return write("UPDATE records SET key0 = ?1, record = ?2 WHERE key0 = ?3", &key, data, length, &current);
}

int16_t SqliteFile::remove(const Key& current) {
    return write("DELETE FROM records WHERE key0 = ?3", nullptr, nullptr, 0, &current);
}

// The write lock is taken at once, so the transaction never meets a conflict half-way.
int16_t SqliteFile::begin() {
    ahead_.clear();
    const int rc = sqlite3_exec(connection_.handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? STATUS_SUCCESS : writeStatusOf(rc);
}

int16_t SqliteFile::commit() {
    ahead_.clear();
    const int rc = sqlite3_exec(connection_.handle, "COMMIT", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? STATUS_SUCCESS : writeStatusOf(rc);
}

void SqliteFile::rollback() {
    ahead_.clear();
    if (inTransaction()) {
        sqlite3_exec(connection_.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

} // namespace

int16_t OpenFileEngine(const std::string& nativePath, int8_t mode, std::unique_ptr<RecordFile>& file) {
    auto opened = std::make_unique<SqliteFile>();
    const int16_t status = opened->open(nativePath, mode);
    if (status == STATUS_SUCCESS) {
        file = std::move(opened);
    }
    return status;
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
