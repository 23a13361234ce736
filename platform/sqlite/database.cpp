/*
 * Implements the owning wrappers of the SQLite layer and two helpers. Statement and Connection
 * each hold one handle and close or finalize it before taking another, so one object can be
 * prepared or opened again. A Connection keeps a handle only when opening succeeds, and turns on
 * extended result codes. failureOf reduces any result code to a Failure kind, and
 * busyTimeoutFromEnvironment accepts a value only when the whole text is a number from 0 up.
 */
#include "platform/sqlite/database.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace platform::sqlite {

int Statement::prepare(sqlite3* db, const char* sql, unsigned prepareFlags) {
    // Finalizing a null handle does nothing, so the first prepare needs no special case.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // A length of -1 reads `sql` up to its terminating NUL; the tail is dropped, so only the first
    // statement is prepared.
    rc_ = sqlite3_prepare_v3(db, sql, -1, prepareFlags, &stmt_, nullptr);
    return rc_;
}

int Statement::bindBlob(int index, const void* data, uint64_t size) {
    if (size == 0) {
        return sqlite3_bind_zeroblob(stmt_, index, 0);
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go once this
    // returns.
    return sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
}

std::string Statement::text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

int Connection::open(const std::string& name, int flags, int* extended, int* systemErrno) {
    close();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // Both codes are read before the failure path closes `db`, since SQLite hands back a handle
    // even for most failed opens.
    if (extended) {
        *extended = sqlite3_extended_errcode(db);
    }
    if (systemErrno) {
        *systemErrno = sqlite3_system_errno(db);
    }
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return rc;
    }
    // Later results then keep their sub-code, such as SQLITE_CANTOPEN_SYMLINK from a refused link.
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
    return SQLITE_OK;
}

void Connection::close() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

sqlite3* Connection::release() {
    sqlite3* db = db_;
    db_ = nullptr;
    return db;
}

Failure failureOf(int rc) {
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT (517) & 0xFF gives 5, SQLITE_BUSY, so
    // Busy.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return Failure::None;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Failure::Busy;
    case SQLITE_NOTADB:
        return Failure::NotADb;
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return Failure::Damaged;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return Failure::Refused;
    case SQLITE_FULL:
        return Failure::Full;
    case SQLITE_NOMEM:
        return Failure::NoMemory;
    default:
        return Failure::Other;
    }
}

int busyTimeoutFromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    int parsed = 0;
    const char* end = value + std::strlen(value);
    const auto [last, error] = std::from_chars(value, end, parsed);
    // "250ms" stops at 'm' (last != end), "-5" is negative and a value too large sets
    // result_out_of_range; each gives `fallback`.
    return error == std::errc() && last == end && parsed >= 0 ? parsed : fallback;
}

} // namespace platform::sqlite
