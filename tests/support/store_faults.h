#pragma once
// Faults of the stores as a station meets them: a store that fails inside SQLite (as a full disk or
// an I/O error would), and another process holding an SQLite file's write lock.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

// Makes every store of the value `foldedName` (lower case) in the hive file fail inside SQLite,
// whether it creates the value or replaces it. False when the triggers could not be made.
inline bool FailStoresOf(const std::string& dbFile, const std::string& foldedName) {
    sqlite3* db = nullptr;
    bool made = false;
    if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        const std::string when = " WHEN NEW.folded = '" + foldedName + "' BEGIN SELECT RAISE(ABORT, 'injected'); END;";
        const std::string sql = "CREATE TRIGGER fail_insert BEFORE INSERT ON vals" + when +
                                "CREATE TRIGGER fail_update BEFORE UPDATE ON vals" + when;
        made = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return made;
}

// Another process that holds the write lock of the SQLite file `dbFile` (an open transaction begun
// with `begin`) from its construction, once held() says so, until release() or its destruction.
class LockHolder {
public:
    explicit LockHolder(const std::string& dbFile, const std::string& begin = "BEGIN IMMEDIATE") {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            sqlite3* db = nullptr;
            char answer = 'n';
            if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
                answer = 'y';
            }
            (void)!write(ready[1], &answer, 1);
            char ignored;
            (void)!read(release[0], &ignored, 1); // returns when the parent closes its end
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char answer = 'n';
        held_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }

    // Ends the transaction and waits for the process to end: the lock is free on return.
    void release() {
        if (releaseFd_ >= 0) {
            close(releaseFd_);
            releaseFd_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool held_ = false;
};

// The hive's write lock, held with a pending change as a writer in the middle of its work holds it.
class HiveLockHolder : public LockHolder {
public:
    explicit HiveLockHolder(const std::string& dbFile)
        : LockHolder(dbFile, "BEGIN IMMEDIATE; UPDATE vals SET data = data") {}
};

} // namespace test_support
