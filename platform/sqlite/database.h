#pragma once
// The one SQLite layer of the platform: a prepared statement and a connection that close
// themselves, the kinds of failure SQLite reports, and a busy timeout read from the environment.
// Used by the registry store and the record engine's file engine.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace platform::sqlite {

// One prepared statement, finalized on every path.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql, unsigned prepareFlags = 0) { prepare(db, sql, prepareFlags); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Prepares `sql` in place of any statement held; answers the result code (kept for prepareStatus).
    int prepare(sqlite3* db, const char* sql, unsigned prepareFlags = 0);
    int prepareStatus() const { return rc_; }
    bool prepared() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    int bind(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
    int bind(int index, const std::string& text) {
        return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // A blob of `size` bytes; 0 bytes bind an empty blob, never SQL NULL.
    int bindBlob(int index, const void* data, uint64_t size);
    int step() { return sqlite3_step(stmt_); }
    // Ends the statement's read and forgets its bindings, ready for the next use.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // A text column; empty for NULL.
    std::string text(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// One connection, closed when it ends (statements prepared on it must end first).
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : db_(other.release()) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            close();
            db_ = other.release();
        }
        return *this;
    }

    // Opens `name` with `flags` in place of any connection held, with extended result codes on.
    // On failure nothing stays open; answers the result code, and the extended code in `*extended`
    // and the system's errno in `*systemErrno` when asked.
    int open(const std::string& name, int flags, int* extended = nullptr, int* systemErrno = nullptr);
    void close();
    // Hands the connection over without closing it.
    sqlite3* release();
    sqlite3* get() const { return db_; }
    int exec(const char* sql) const { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    bool inTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

private:
    sqlite3* db_ = nullptr;
};

// Runs `sql` (one or more statements) on `db`; answers the result code.
inline int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// A write transaction, rolled back unless committed. Begun inside another transaction it is a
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
    // Takes the write lock at once (BEGIN IMMEDIATE), or opens the savepoint.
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

// What an SQLite result code tells, for a caller to turn into its own status.
enum class Failure {
    None,     // SQLITE_OK, SQLITE_ROW, SQLITE_DONE
    Busy,     // another connection holds a lock
    NotADb,   // not a database file at all
    Damaged,  // a database whose pages or schema are not as they must be
    Refused,  // the file, its folder or its side files cannot be opened or written
    Full,     // the disk is full
    NoMemory, // SQLite ran out of memory
    Other,    // an input/output error or anything else
};
Failure failureOf(int rc);

// The busy timeout in milliseconds named by the environment variable `name` (a whole number from
// 0 up), else `fallback`.
int busyTimeoutFromEnvironment(const char* name, int fallback);

} // namespace platform::sqlite
