// The file engine: each record file is an SQLite database.
//
// File layout (see docs/record-engine.md): the header's application id marks the file as ours; the
// table engine_meta holds the format version and the fixed record length; the table records holds
// one row per record, keyed by key 0 (bytes 0 to 9 of the record) as a BLOB, which SQLite orders
// with memcmp, that is by unsigned bytes. No transaction is held between calls, and the files use
// SQLite's rollback journal with a busy timeout, so that processes on several hosts sharing the
// file through a network file system read and write it while it is open here (WAL needs one host).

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
#include "platform/btrieve/file_access.h"
#include "platform/btrieve/file_head.h"
#include "platform/sqlite/database.h"
#include "platform/sqlite/read_only.h"

namespace btrieve {
namespace {

using platform::sqlite::Connection;
using platform::sqlite::Failure;
using platform::sqlite::Links;
using platform::sqlite::Statement;

// Resets a statement on every way out of a call.
struct ResetOnExit {
    Statement& statement;
    ~ResetOnExit() { statement.reset(); }
};

// The engine status for an SQLite result code that is not a success.
int16_t statusOf(int rc) {
    switch (platform::sqlite::failureOf(rc)) {
    case Failure::NotADb:
        return STATUS_NOT_AN_ENGINE_FILE;
    case Failure::Refused:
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
    bool keyBlob = false; // each column is a BLOB, as the engine writes it
    bool recordBlob = false;
    std::string key;
    std::string record;
};

// Whether anything was committed to a file between two moments. On a local file system, the
// header's bytes 24 to 39 read through the file's head (file_head.h), one small read without a
// lock. Elsewhere, for a file still in WAL mode, and for a file shorter than its header, SQLite's
// data version, which SQLite takes from the file itself (the header's change counter) under its
// shared lock, so that a commit made on another host through a network file system changes it as
// well.
struct Version {
    bool watched = false;
    HeaderStamp stamp{};
    int64_t dataVersion = 0;
    bool operator==(const Version&) const = default;
};

// The rows that follow a key, read in one transaction, and the file's version taken before it.
// They answer the next get next calls for as long as the version is unchanged: no commit by any
// connection since, so they are what a fresh read would find.
struct ReadAhead {
    Key after{};
    std::vector<Row> rows; // the first `count` hold rows read; the others keep their memory
    std::size_t count = 0;
    std::size_t used = 0;
    Version version;
    void clear() {
        count = 0;
        used = 0;
    }
};

// How many rows one read-ahead takes: enough to spread a transaction's cost, few enough to keep
// the copies small.
constexpr int kReadAheadRows = 64;

// SQLite reads the file with read(), never through a mapping, whatever its build's default: a file
// emptied or restored in place under a mapping would stop the process with SIGBUS.
void readWithoutMapping(sqlite3* db) {
    sqlite3_int64 none = 0;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &none);
}

class SqliteFile final : public RecordFile {
public:
    int16_t open(const std::string& nativePath, int8_t mode, std::shared_ptr<FileHead> head);

    uint32_t recordLength() const override { return recordLength_; }
    bool writable() const override { return writable_; }
    std::string readOnlyReason() const override;
    int16_t read(Seek seek, const Key& key, Record& record) override;
    int16_t insert(const Key& key, const void* data, uint32_t length) override;
    int16_t update(const Key& current, const Key& key, const void* data, uint32_t length) override;
    int16_t remove(const Key& current) override;
    int16_t begin() override;
    int16_t commit() override;
    void rollback() override;
    bool inTransaction() const override { return sqlite3_get_autocommit(connection_.get()) == 0; }

private:
    int16_t openConnection(const std::string& nativePath, int8_t mode);
    int16_t checkEngineFile();
    int16_t writeFailure(int rc) const;
    int query(Statement& st, const char* sql, const Key& from, int limit);
    int rowFrom(Seek seek, const Key& from, const Row*& row);
    int nextRow(const Key& from, const Row*& row);
    bool readVersion(Version& version);
    int16_t write(const char* sql, const Key* key, const void* data, uint32_t length, const Key* current);

    // The file's head; declared before the connection, so that it is released after the connection
    // has closed and dropped its locks.
    std::shared_ptr<FileHead> head_;
    Connection connection_;
    // Declared after the connection, so finalized before it closes. Prepared once for the life of
    // the open file (preparing costs more than the read); reset after each use, so no read
    // transaction outlives the call.
    Statement getNext_;
    Statement getGreaterOrEqual_;
    Statement getEqual_;
    Statement getFirst_;
    Statement getLast_;
    Statement dataVersion_;
    ReadAhead ahead_;
    bool writable_ = false;
    bool readOnlyOpen_ = false; // opened in mode -2
    std::string nativePath_;    // for the words of a refusal
    uint32_t recordLength_ = 0;
};

// ---- open ----------------------------------------------------------------------------------------

// Checks that an opened connection is an engine file and reads its record length.
int16_t SqliteFile::checkEngineFile() {
    sqlite3* db = connection_.get();
    {
        Statement st;
        int rc = st.prepare(db, "PRAGMA application_id");
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st.get());
        }
        if (rc != SQLITE_ROW) {
            return statusOf(rc);
        }
        if (sqlite3_column_int(st.get(), 0) != kApplicationId) {
            return STATUS_NOT_AN_ENGINE_FILE;
        }
    }
    // From here on the file says it is ours: anything missing means it is damaged.
    {
        Statement st;
        if (st.prepare(db, "SELECT name, value FROM engine_meta") != SQLITE_OK) {
            return STATUS_IO_ERROR;
        }
        int64_t format = 0;
        int64_t recordLength = 0;
        int rc = SQLITE_OK;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            const std::string_view view = name != nullptr ? name : "";
            if (view == "format") {
                format = sqlite3_column_int64(st.get(), 1);
            } else if (view == "record_length") {
                recordLength = sqlite3_column_int64(st.get(), 1);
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
    if (st.prepare(db, "SELECT key0, record FROM records LIMIT 0") != SQLITE_OK) {
        return STATUS_IO_ERROR;
    }
    return STATUS_SUCCESS;
}

int16_t SqliteFile::open(const std::string& nativePath, int8_t mode, std::shared_ptr<FileHead> head) {
    nativePath_ = nativePath;
    readOnlyOpen_ = mode == MODE_READ_ONLY;
    head_ = std::move(head);
    const int16_t status = openConnection(nativePath, mode);
    if (status == STATUS_ACCESS_DENIED) {
        // With a journal beside it, a writer that stopped mid-transaction left changes in the file
        // that only a writer can undo.
        const char* journal = "a program that stopped while writing the file left its journal beside it, which ";
        if (!platform::sqlite::journalBeside(nativePath)) {
            SetLastError(RefusalWords(nativePath, Access::Read));
        } else if (readOnlyOpen_) {
            SetLastError(std::string(journal) + "a read-only open (mode -2) cannot roll back");
        } else {
            SetLastError(std::string(journal) + "only an account that may write the file can roll back; " +
                         RefusalWords(nativePath, Access::Write));
        }
    }
    return status;
}

int16_t SqliteFile::openConnection(const std::string& nativePath, int8_t mode) {
    if (sqlite3_initialize() != SQLITE_OK) {
        return STATUS_INACTIVE;
    }
    // A file the system will not let us write is opened for reading; its writes answer 46.
    writable_ = mode != MODE_READ_ONLY && ::access(nativePath.c_str(), W_OK) == 0;
    // A relative name starting with "file:" must not be taken for an SQLite URI.
    const std::string sqlitePath = nativePath.front() == '/' ? nativePath : "./" + nativePath;
    const bool wal = head_->saysWal();
    // A reader of a file still in WAL mode would leave -wal and -shm files owned by its account,
    // which may lock writers out. With no log beside the file (no writer at work) the file itself
    // holds every record: read it as it is, making nothing.
    const bool asItIs = !writable_ && wal && ::access((nativePath + "-wal").c_str(), F_OK) != 0 &&
                        !platform::sqlite::journalBeside(nativePath);
    const int rc = asItIs ? platform::sqlite::openAsItStands(sqlitePath, Links::Follow, connection_)
                          : connection_.open(sqlitePath, writable_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (rc != SQLITE_OK) {
        return rc == SQLITE_NOMEM ? STATUS_INACTIVE : statusOf(rc);
    }
    readWithoutMapping(connection_.get());
    int16_t checked = checkEngineFile();
    if (checked == STATUS_SUCCESS && writable_ && wal) {
        // A file made before records moved to the rollback journal: converted now if nobody else
        // holds it (without waiting), else at a later open.
        LeaveWal(connection_.get());
    }
    sqlite3_busy_timeout(connection_.get(), BusyTimeoutMs());
    if (checked == STATUS_ACCESS_DENIED && !writable_ && !asItIs && platform::sqlite::readableAsItStands(nativePath)) {
        // A reader in a folder it may not write cannot make SQLite's side files. With no writer
        // at work (no log or journal beside the file) the file itself holds every record: read it
        // as it is.
        if (platform::sqlite::openAsItStands(sqlitePath, Links::Follow, connection_) == SQLITE_OK) {
            readWithoutMapping(connection_.get());
            checked = checkEngineFile();
        }
    }
    return checked;
}

// ---- reads ---------------------------------------------------------------------------------------

bool SqliteFile::readVersion(Version& version) {
    if (head_->stamp(version.stamp)) {
        version.watched = true;
        return true;
    }
    if (!dataVersion_.prepared() &&
        dataVersion_.prepare(connection_.get(), "PRAGMA data_version", SQLITE_PREPARE_PERSISTENT) != SQLITE_OK) {
        return false;
    }
    const ResetOnExit reset{dataVersion_};
    if (sqlite3_step(dataVersion_.get()) != SQLITE_ROW) {
        return false;
    }
    version.dataVersion = sqlite3_column_int64(dataVersion_.get(), 0);
    return true;
}

// The bytes of a BLOB column (empty for NULL) into `out`, whose memory is reused.
void readBlob(sqlite3_stmt* st, int column, std::string& out) {
    const void* bytes = sqlite3_column_blob(st, column);
    out.assign(bytes != nullptr ? static_cast<const char*>(bytes) : "",
               bytes != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(st, column)) : 0);
}

// Steps `st` (its key bound) into at most `limit` rows after the first `count` of `rows`, reusing
// the memory of rows already there. Answers SQLITE_ROW when at least one row came, else the step's
// result (SQLITE_DONE at the end, or the error).
int stepRows(sqlite3_stmt* st, std::size_t limit, std::vector<Row>& rows, std::size_t& count) {
    const std::size_t first = count;
    int rc = SQLITE_ROW;
    while (count - first < limit && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (count == rows.size()) {
            rows.emplace_back();
        }
        Row& row = rows[count++];
        row.keyBlob = sqlite3_column_type(st, 0) == SQLITE_BLOB;
        row.recordBlob = sqlite3_column_type(st, 1) == SQLITE_BLOB;
        readBlob(st, 0, row.key);
        readBlob(st, 1, row.record);
    }
    return count > first ? SQLITE_ROW : rc;
}

// Runs the cached statement of `sql`: ?1 is `from`, ?2 the limit; up to `limit` rows into the
// read-ahead, which the caller has cleared.
int SqliteFile::query(Statement& st, const char* sql, const Key& from, int limit) {
    if (!st.prepared() && st.prepare(connection_.get(), sql, SQLITE_PREPARE_PERSISTENT) != SQLITE_OK) {
        return SQLITE_ERROR;
    }
    const ResetOnExit reset{st};
    int rc = sqlite3_bind_blob(st.get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_int(st.get(), 2, limit);
    }
    return rc == SQLITE_OK ? stepRows(st.get(), static_cast<std::size_t>(limit), ahead_.rows, ahead_.count) : rc;
}

// The one row a read that starts afresh finds from `from`, read fresh. It is not kept as a
// read-ahead: `row` stays valid until the next read.
int SqliteFile::rowFrom(Seek seek, const Key& from, const Row*& row) {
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
    const int rc = query(*st, sql, from, 1);
    if (rc == SQLITE_ROW) {
        row = &ahead_.rows.front();
    }
    ahead_.clear();
    return rc;
}

// The first row after `from`. Served from the read-ahead while nothing was committed since it was
// read; otherwise a fresh read that takes the following rows along. `row` stays valid until the
// next read.
int SqliteFile::nextRow(const Key& from, const Row*& row) {
    Version now;
    // The version does not count this connection's own writes: every write drops the read-ahead.
    const bool stamped = readVersion(now);
    if (stamped && ahead_.used < ahead_.count && ahead_.after == from && ahead_.version == now) {
        row = &ahead_.rows[ahead_.used++];
        if (row->key.size() == KEY_SIZE) {
            std::memcpy(ahead_.after.data(), row->key.data(), KEY_SIZE);
        } else {
            ahead_.clear();
        }
        return SQLITE_ROW;
    }
    ahead_.clear();
    // The version is taken before the read: a commit after it shows at the next call as a change.
    const int limit = stamped ? kReadAheadRows : 1;
    const int rc =
        query(getNext_, "SELECT key0, record FROM records WHERE key0 > ?1 ORDER BY key0 LIMIT ?2", from, limit);
    if (rc != SQLITE_ROW) {
        ahead_.clear();
        return rc;
    }
    row = &ahead_.rows.front();
    ahead_.used = 1;
    ahead_.version = now;
    if (!stamped || row->key.size() != KEY_SIZE) {
        ahead_.clear();
    } else {
        std::memcpy(ahead_.after.data(), row->key.data(), KEY_SIZE);
    }
    return SQLITE_ROW;
}

int16_t SqliteFile::read(Seek seek, const Key& key, Record& record) {
    const Row* row = nullptr;
    const int rc = seek == Seek::After ? nextRow(key, row) : rowFrom(seek, key, row);
    if (rc == SQLITE_DONE) {
        return STATUS_END_OF_FILE;
    }
    if (rc != SQLITE_ROW) {
        return STATUS_IO_ERROR;
    }
    // A column the engine would never have written (text, a number) is handed over empty, which the
    // entry point finds damaged: a key that is no key, or a record too short.
    if (row->keyBlob) {
        record.key.assign(row->key);
    } else {
        record.key.clear();
    }
    if (row->recordBlob) {
        record.bytes.assign(row->record);
    } else {
        record.bytes.clear();
    }
    return STATUS_SUCCESS;
}

// ---- writes and transactions ---------------------------------------------------------------------

std::string SqliteFile::readOnlyReason() const {
    return readOnlyOpen_ ? "the file was opened read-only (mode -2)" : RefusalWords(nativePath_, Access::Write);
}

// The status of a failed write; when the file or its folder refused it (46), the words that say why.
int16_t SqliteFile::writeFailure(int rc) const {
    const int16_t status = writeStatusOf(rc);
    if (status == STATUS_ACCESS_DENIED) {
        SetLastError(RefusalWords(nativePath_, Access::Write));
    }
    return status;
}

// Runs one write statement: ?1 the new key (or none), ?2 the record (or none), ?3 the current key
// (or none). Answers 0, 5 for a key another record has, 8 when no row had the current key, 46, 2.
int16_t SqliteFile::write(const char* sql, const Key* key, const void* data, uint32_t length, const Key* current) {
    ahead_.clear();
    // Outside the process's transaction a write is a transaction of its own, so that begin() finds
    // the file still the site's under the write lock before anything is written.
    if (!inTransaction()) {
        if (const int16_t refused = begin(); refused != STATUS_SUCCESS) {
            return refused;
        }
        if (const int16_t status = write(sql, key, data, length, current); status != STATUS_SUCCESS) {
            rollback();
            return status;
        }
        return commit();
    }
    Statement st;
    int rc = st.prepare(connection_.get(), sql);
    if (rc == SQLITE_OK && key != nullptr) {
        rc = sqlite3_bind_blob(st.get(), 1, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK && data != nullptr) {
        // A record longer than the fixed length keeps its tail, as a variable part.
        rc = sqlite3_bind_blob64(st.get(), 2, data, length, SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK && current != nullptr) {
        rc = sqlite3_bind_blob(st.get(), 3, current->data(), static_cast<int>(current->size()), SQLITE_TRANSIENT);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st.get());
    }
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return STATUS_DUPLICATE_KEY;
    }
    if (rc != SQLITE_DONE) {
        return writeFailure(rc);
    }
    return current != nullptr && sqlite3_changes(connection_.get()) == 0 ? STATUS_INVALID_POSITIONING : STATUS_SUCCESS;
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
    const int rc = sqlite3_exec(connection_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return writeFailure(rc);
    }
    if (MarkedReplaced(connection_.get())) {
        rollback();
        SetLastError("the record file was replaced while it was open (moved to the server?); open it again");
        return STATUS_IO_ERROR;
    }
    return STATUS_SUCCESS;
}

int16_t SqliteFile::commit() {
    ahead_.clear();
    const int rc = sqlite3_exec(connection_.get(), "COMMIT", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? STATUS_SUCCESS : writeFailure(rc);
}

void SqliteFile::rollback() {
    ahead_.clear();
    if (inTransaction()) {
        sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

} // namespace

int BusyTimeoutMs() {
    return platform::sqlite::busyTimeoutFromEnvironment(kBusyTimeoutVariable, kDefaultBusyTimeoutMs);
}

int16_t OpenFileEngine(const std::string& nativePath, int8_t mode, std::shared_ptr<FileHead> head,
                       std::unique_ptr<RecordFile>& file) {
    auto opened = std::make_unique<SqliteFile>();
    const int16_t status = opened->open(nativePath, mode, std::move(head));
    if (status == STATUS_SUCCESS) {
        file = std::move(opened);
    }
    return status;
}

bool MarkedReplaced(sqlite3* db) {
    Statement st;
    if (st.prepare(db, "SELECT 1 FROM engine_meta WHERE name = ?1") != SQLITE_OK) {
        return false;
    }
    st.bind(1, std::string(kReplacedMark));
    return st.step() == SQLITE_ROW;
}

bool LeaveWal(sqlite3* db) {
    Statement st;
    if (st.prepare(db, "PRAGMA journal_mode = DELETE") != SQLITE_OK || sqlite3_step(st.get()) != SQLITE_ROW) {
        return false;
    }
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    return mode != nullptr && std::string_view(mode) == "delete";
}

} // namespace btrieve
