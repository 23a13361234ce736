// The file maintenance of the file engine: making a record file, and bringing one kept in WAL
// mode to the rollback journal. No BTRCALL operation; libwbtrv32.so exports them (btrcall.h).

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/file_engine.h"
#include "platform/sqlite/database.h"

namespace btrieve {
namespace {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

// Gives a new record file its group and mode: group velmora when the system has it, else the
// group of the file's folder; mode 0640. Answers false with the reason when the group cannot be set.
bool giveToRecordGroup(int fd, const std::string& nativePath, std::string& error) {
    std::string folder = std::filesystem::path(nativePath).parent_path().string();
    if (folder.empty()) {
        folder.assign(1, '.');
    }
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0) {
        error = std::string("cannot read its folder: ") + std::strerror(errno);
        return false;
    }
    gid_t group = folderInfo.st_gid;
    std::array<char, 4096> buffer{};
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(kRecordGroup, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        ::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) == 0) {
        group = found->gr_gid;
    } else if (::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
        error = std::string("cannot give it to the folder's group: ") + std::strerror(errno);
        return false;
    }
    if (::fchmod(fd, kRecordFileMode) != 0) {
        error = std::string("cannot set its mode: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The page size of a new record file: the smallest that holds a whole row (key and record) on its
// page. A row that does not fit spills to an overflow page of its own: with SQLite's usual 4 KiB
// pages a 1000-byte user record took two pages, and a file of users four times the room.
int pageSizeFor(uint32_t recordLength) {
    // What one row of the records table takes on its page at most: the record, the key, and the
    // row's header (its size and the two columns' types).
    const uint32_t row = recordLength + KEY_SIZE + 16;
    for (int pageSize = 4096; pageSize < 65536; pageSize *= 2) {
        // SQLite keeps on a page the rows of a WITHOUT ROWID table up to this many bytes.
        const uint32_t maxLocal = static_cast<uint32_t>((pageSize - 12) * 64 / 255 - 23);
        if (row <= maxLocal) {
            return pageSize;
        }
    }
    return 65536;
}

} // namespace

bool CreateEngineFile(const std::string& nativePath, uint32_t recordLength, std::string& error) {
    if (recordLength < KEY_SIZE || recordLength > kMaxRecordLength) {
        error = "record length out of range";
        return false;
    }
    if (nativePath.empty()) {
        error = "empty file name";
        return false;
    }
    // O_EXCL: an existing file is never overwritten, even one that appears meanwhile (or a link).
    const int fd = ::open(nativePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The file holds passwords in clear: readable by its group only, whatever the umask.
    const bool shared = giveToRecordGroup(fd, nativePath, error);
    ::close(fd);
    if (!shared) {
        ::unlink(nativePath.c_str());
        return false;
    }

    bool done = false;
    {
        Connection db;
        const std::string sqlitePath = nativePath.front() == '/' ? nativePath : "./" + nativePath;
        int rc = db.open(sqlitePath, SQLITE_OPEN_READWRITE);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db.get(), BusyTimeoutMs());
            const std::string schema =
                "PRAGMA page_size = " + std::to_string(pageSizeFor(recordLength)) +
                ";"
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
            rc = sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, &message);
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

bool ConvertToRollbackJournal(const std::string& nativePath, std::string& error) {
    Connection db;
    const std::string sqlitePath = !nativePath.empty() && nativePath.front() == '/' ? nativePath : "./" + nativePath;
    if (const int rc = db.open(sqlitePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW); rc != SQLITE_OK) {
        error = sqlite3_errstr(rc);
        return false;
    }
    // Counted before and after: the conversion must keep every record the log held.
    const auto count = [&](int64_t& records) {
        Statement st;
        if (st.prepare(db.get(), "SELECT count(*) FROM records") != SQLITE_OK || sqlite3_step(st.get()) != SQLITE_ROW) {
            error = std::string("cannot read its records: ") + sqlite3_errmsg(db.get());
            return false;
        }
        records = sqlite3_column_int64(st.get(), 0);
        return true;
    };
    {
        Statement id;
        if (id.prepare(db.get(), "PRAGMA application_id") != SQLITE_OK || sqlite3_step(id.get()) != SQLITE_ROW ||
            sqlite3_column_int(id.get(), 0) != kApplicationId) {
            error = "not a record file";
            return false;
        }
    }
    int64_t before = 0;
    int64_t after = 0;
    if (!count(before)) {
        return false;
    }
    sqlite3_busy_timeout(db.get(), BusyTimeoutMs());
    if (!LeaveWal(db.get())) {
        error = "another program has the file open; close it everywhere and try again";
        return false;
    }
    if (!count(after)) {
        return false;
    }
    if (after != before) {
        error = "the record count changed from " + std::to_string(before) + " to " + std::to_string(after);
        return false;
    }
    return true;
}

} // namespace btrieve
