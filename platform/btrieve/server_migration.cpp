// The tools' calls that make record files on the server: an empty one with its link, or a local
// record file moved there whole. The local file is read here through the SQLite layer, under its
// write lock from the first read until the link stands in its place.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/btrieve/engine.h"
#include "platform/btrieve/file_engine.h"
#include "platform/btrieve/file_head.h"
#include "platform/btrieve/server.h"
#include "platform/btrieve/server_connection.h"
#include "platform/btrieve/server_schema.h"
#include "platform/sqlite/database.h"

namespace btrieve {
namespace {

using server::Bytes;
using server::Connection;
using server::Result;
using server::Text;

// How many bytes of records one batch of inserts sends at most (one round trip each).
constexpr std::size_t kBatchBytes = 256u << 10;

bool hardLinksRefused = false;

// Connects for a tool; false with the reason in words.
bool connectForTool(const std::string& conninfo, Connection& db, std::string& error) {
    if (!CheckConninfo(conninfo, error)) {
        return false;
    }
    if (db.connect(conninfo) != STATUS_SUCCESS) {
        error = db.words();
        return false;
    }
    return true;
}

bool run(Connection& db, const char* sql, std::string& error) {
    if (!db.run(sql).ok(PGRES_COMMAND_OK)) {
        error = db.words();
        return false;
    }
    return true;
}

// Commits the open transaction: COMMIT answers "command OK" for a transaction that failed too, and
// rolls it back; its tag tells the two apart.
bool commit(Connection& db, std::string& error) {
    const Result done = db.run("COMMIT");
    if (!done.ok(PGRES_COMMAND_OK) || std::strcmp(Pq().PQcmdStatus(done.get()), "COMMIT") != 0) {
        error = db.words();
        return false;
    }
    return true;
}

// Puts the file at `temp` at `path`, where nothing may be; false when something is there, or on
// failure.
bool putInPlace(const std::string& temp, const std::string& path, std::string& error) {
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    int failure = errno;
    // A folder that refuses hard links: a rename that replaces nothing, where the file system offers
    // one; else a rename after a last look.
    if (failure != EEXIST) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        failure = errno;
        if (failure == EINVAL || failure == ENOSYS) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0) {
                failure = EEXIST;
            } else if (::rename(temp.c_str(), path.c_str()) == 0) {
                return true;
            } else {
                failure = errno;
            }
        }
    }
    error = "cannot put the link in place: " + std::string(std::strerror(failure));
    return false;
}

// Makes the schema when the database lacks it, then the record file `name`, in the open transaction.
bool createOnServer(Connection& db, const std::string& name, uint32_t recordLength, std::string& error) {
    const Result has = db.run("SELECT to_regclass('velmora.records') IS NOT NULL");
    if (!has.ok(PGRES_TUPLES_OK) || has.rows() != 1) {
        error = db.words();
        return false;
    }
    // A boolean in binary: one byte, 1 for true.
    if (has.value(0, 0) != std::string_view("\1", 1) && !db.runScript(server::kSchema).ok(PGRES_COMMAND_OK)) {
        error = "cannot make the schema velmora: " + db.words();
        return false;
    }
    const std::string length = std::to_string(recordLength);
    const Result made = db.run("INSERT INTO velmora.record_files (name, record_length) VALUES ($1, $2::integer)",
                               {Text(name), Text(length)});
    if (!made.ok(PGRES_COMMAND_OK)) {
        error = made.state() == "23505" ? "the server already holds a record file named " + name
                                        : "cannot make the record file: " + db.words();
        return false;
    }
    return true;
}

// Writes the link for `conninfo` into a new file at `tempPath` (which must not exist).
bool writeLinkFile(const std::string& tempPath, const std::string& conninfo, std::string& error) {
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write the link: " + std::string(std::strerror(errno));
        return false;
    }
    const std::string content = std::string(kServerLinkMark) + "\n" + conninfo + "\n";
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        error = "cannot write the link: " + std::string(std::strerror(errno));
        ::unlink(tempPath.c_str());
    }
    return written;
}

std::string tempPathFor(const std::string& nativePath) {
    return nativePath + ".link-" + std::to_string(::getpid());
}

// A copy of the file at `from` made at `to` (which must not exist), with its group and mode: the
// way to keep the old file where the folder refuses hard links (some SMB shares).
bool copyFile(const std::string& from, const std::string& to, std::string& error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (in < 0 || ::fstat(in, &info) != 0) {
        error = "cannot read the old file to keep a copy: " + std::string(std::strerror(errno));
        if (in >= 0) {
            ::close(in);
        }
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        error = "cannot keep a copy of the old file: " + std::string(std::strerror(errno));
        ::close(in);
        return false;
    }
    // The copy holds the passwords too: its group's as the file's was, or its owner's alone.
    bool done =
        ::fchmod(out, ::fchown(out, static_cast<uid_t>(-1), info.st_gid) == 0 ? info.st_mode & 0660 : 0600) == 0;
    std::array<char, 1 << 16> buffer{};
    ssize_t n = 0;
    while (done && (n = ::read(in, buffer.data(), buffer.size())) != 0) {
        done = n > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
    }
    done = done && ::fsync(out) == 0;
    if (!done) {
        error = "cannot keep a copy of the old file: " + std::string(std::strerror(errno));
    }
    ::close(in);
    ::close(out);
    if (!done) {
        ::unlink(to.c_str());
    }
    return done;
}

// The local record file being moved, held from its first read to the end under its write lock, so
// that no other program writes to it meanwhile; a program that waited for the lock finds the mark
// that the move leaves (kReplacedMark) and fails rather than write into a file nobody reads any more.
class LocalFile {
public:
    bool open(const std::string& nativePath, std::string& error);
    // The records in key order, one at a time: 1 with `key` and `record`, 0 at the end, -1 on failure.
    int next(std::string& key, std::string& record, std::string& error);
    bool mark(std::string& error);
    bool commit(std::string& error);
    uint32_t recordLength() const { return recordLength_; }
    uint64_t count() const { return count_; }

private:
    // Declared first, so closed last.
    platform::sqlite::Connection db_;
    platform::sqlite::Statement rows_;
    uint32_t recordLength_ = 0;
    uint64_t count_ = 0;
};

bool LocalFile::open(const std::string& nativePath, std::string& error) {
    const std::string sqlitePath = !nativePath.empty() && nativePath.front() == '/' ? nativePath : "./" + nativePath;
    if (const int rc = db_.open(sqlitePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW); rc != SQLITE_OK) {
        error = std::string("cannot open the record file: ") + sqlite3_errstr(rc);
        return false;
    }
    sqlite3_busy_timeout(db_.get(), BusyTimeoutMs());
    const auto one = [&](const char* sql, int64_t& value) {
        platform::sqlite::Statement st(db_.get(), sql);
        const int rc = st.prepared() ? st.step() : st.prepareStatus();
        value = rc == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
        return rc;
    };
    int64_t id = 0;
    if (one("PRAGMA application_id", id) != SQLITE_ROW || id != kApplicationId) {
        error = "not a record file";
        return false;
    }
    // The write lock, from the first read on: other writers wait for it (or give up after their busy
    // timeout), and so does this move while another program writes.
    if (const int rc = db_.exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) {
        error = platform::sqlite::failureOf(rc) == platform::sqlite::Failure::Busy
                    ? "another program is writing to the file; try again once it is done"
                    : std::string("cannot lock the file for writing: ") + sqlite3_errmsg(db_.get());
        return false;
    }
    if (MarkedReplaced(db_.get())) {
        error = "the file was replaced while open, by an earlier move; it is not the site's file any more";
        return false;
    }
    int64_t value = 0;
    if (one("SELECT value FROM engine_meta WHERE name = 'record_length'", value) != SQLITE_ROW ||
        value < static_cast<int64_t>(KEY_SIZE) || value > kMaxRecordLength) {
        error = "the file's record length cannot be read";
        return false;
    }
    recordLength_ = static_cast<uint32_t>(value);
    if (one("SELECT count(*) FROM records", value) != SQLITE_ROW) {
        error = std::string("cannot read the file: ") + sqlite3_errmsg(db_.get());
        return false;
    }
    count_ = static_cast<uint64_t>(value);
    if (rows_.prepare(db_.get(), "SELECT key0, record FROM records ORDER BY key0") != SQLITE_OK) {
        error = std::string("cannot read the file: ") + sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

int LocalFile::next(std::string& key, std::string& record, std::string& error) {
    const int rc = rows_.step();
    if (rc == SQLITE_DONE) {
        return 0;
    }
    if (rc != SQLITE_ROW) {
        error = std::string("cannot read the file: ") + sqlite3_errmsg(db_.get());
        return -1;
    }
    sqlite3_stmt* st = rows_.get();
    const bool blobs = sqlite3_column_type(st, 0) == SQLITE_BLOB && sqlite3_column_type(st, 1) == SQLITE_BLOB;
    const auto blob = [&](int column, std::string& out) {
        const void* bytes = sqlite3_column_blob(st, column);
        out.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
    };
    if (blobs) {
        blob(0, key);
        blob(1, record);
    }
    if (!blobs || key.size() != KEY_SIZE || record.size() < recordLength_ || record.compare(0, KEY_SIZE, key) != 0) {
        error = "the file holds a damaged record";
        return -1;
    }
    return 1;
}

bool LocalFile::mark(std::string& error) {
    rows_.reset();
    const std::string sql =
        std::string("INSERT OR REPLACE INTO engine_meta (name, value) VALUES ('") + kReplacedMark + "', 1)";
    if (db_.exec(sql.c_str()) != SQLITE_OK) {
        error = std::string("cannot mark the old file as moved: ") + sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool LocalFile::commit(std::string& error) {
    if (db_.exec("COMMIT") != SQLITE_OK) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

// Copies every record of `local` into the record file `name` on the server, in batches of one
// round trip each; `keys` gets their keys in order.
bool copyRecords(LocalFile& local, Connection& db, const std::string& name, const Progress& progress,
                 std::vector<std::string>& keys, std::string& error) {
    std::vector<std::pair<std::string, std::string>> batch;
    std::size_t bytes = 0;
    uint64_t copied = 0;
    const auto send = [&] {
        std::vector<server::Statement> inserts;
        inserts.reserve(batch.size());
        for (const auto& [key, record] : batch) {
            inserts.push_back({"INSERT INTO velmora.records (file, key0, record) VALUES ($1, $2, $3)",
                               {Text(name), Bytes(key.data(), key.size()), Bytes(record.data(), record.size())}});
        }
        if (db.runBatch(inserts) != STATUS_SUCCESS) {
            error = "cannot copy the records: " + db.words();
            return false;
        }
        copied += batch.size();
        batch.clear();
        bytes = 0;
        if (progress) {
            progress(copied, local.count());
        }
        return true;
    };
    std::string key;
    std::string record;
    for (;;) {
        const int got = local.next(key, record, error);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        keys.push_back(key);
        bytes += record.size();
        batch.emplace_back(std::move(key), std::move(record));
        if (bytes >= kBatchBytes && !send()) {
            return false;
        }
    }
    return batch.empty() || send();
}

// Whether the server's record file `name` holds exactly `keys`, in order.
bool checkCopy(Connection& db, const std::string& name, const std::vector<std::string>& keys, std::string& error) {
    const Result held = db.run("SELECT key0 FROM velmora.records WHERE file = $1 ORDER BY key0", {Text(name)});
    if (!held.ok(PGRES_TUPLES_OK)) {
        error = "cannot check the copy: " + db.words();
        return false;
    }
    if (static_cast<std::size_t>(held.rows()) != keys.size()) {
        error =
            "the server holds " + std::to_string(held.rows()) + " records instead of " + std::to_string(keys.size());
        return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (held.value(static_cast<int>(i), 0) != keys[i]) {
            error = "the server's keys differ from the file's";
            return false;
        }
    }
    return true;
}

} // namespace

void SetHardLinksRefusedForTesting(bool refused) {
    hardLinksRefused = refused;
}

bool CreateServerFile(const std::string& linkPath, const std::string& conninfo, uint32_t recordLength,
                      std::string& error) {
    if (recordLength < KEY_SIZE || recordLength > kMaxRecordLength) {
        error = "record length out of range";
        return false;
    }
    struct stat info {};
    if (::lstat(linkPath.c_str(), &info) == 0) {
        error = "a file named so exists already";
        return false;
    }
    Connection db;
    if (!connectForTool(conninfo, db, error) || !run(db, "BEGIN", error) ||
        !createOnServer(db, ServerFileName(linkPath), recordLength, error)) {
        return false;
    }
    // The link is written beside, then put in place without replacing anything; the record file
    // is committed only once the link stands.
    const std::string temp = tempPathFor(linkPath);
    if (!writeLinkFile(temp, conninfo, error)) {
        return false;
    }
    if (!putInPlace(temp, linkPath, error)) {
        ::unlink(temp.c_str());
        return false;
    }
    if (!commit(db, error)) {
        ::unlink(linkPath.c_str());
        return false;
    }
    return true;
}

bool MoveFileToServer(const std::string& localPath, const std::string& conninfo, const Progress& progress,
                      std::string& message) {
    std::string& error = message;
    const std::string kept = localPath + kBeforeServerSuffix;
    struct stat info {};
    if (::lstat(kept.c_str(), &info) == 0) {
        error = kept + " exists already";
        return false;
    }
    if (!CheckConninfo(conninfo, error)) {
        return false;
    }
    // A file still in WAL mode is brought to the rollback journal first (refused while a program
    // holds it): the lock below is then the one every writer takes, on this host or another.
    const bool inWalMode = [&] {
        const std::shared_ptr<FileHead> head = FileHead::Open(localPath);
        return head != nullptr && head->saysWal();
    }();
    if (inWalMode && !ConvertToRollbackJournal(localPath, error)) {
        return false;
    }
    LocalFile local;
    if (!local.open(localPath, error)) {
        return false;
    }
    Connection db;
    if (!connectForTool(conninfo, db, error) || !run(db, "BEGIN", error)) {
        return false;
    }
    const std::string name = ServerFileName(localPath);
    std::vector<std::string> keys;
    if (!createOnServer(db, name, local.recordLength(), error) ||
        !copyRecords(local, db, name, progress, keys, error) || !checkCopy(db, name, keys, error)) {
        return false;
    }
    // The old file stays under its new name (itself, or a copy where hard links are refused), then
    // the link takes its place in one rename.
    const std::string temp = tempPathFor(localPath);
    if (!writeLinkFile(temp, conninfo, error)) {
        return false;
    }
    const int linkError = hardLinksRefused ? EPERM : ::link(localPath.c_str(), kept.c_str()) == 0 ? 0 : errno;
    const bool linked = linkError == 0;
    if (linkError == EEXIST) {
        error = kept + " exists already";
    }
    if (linkError == EEXIST || (!linked && !copyFile(localPath, kept, error))) {
        ::unlink(temp.c_str());
        return false;
    }
    // Marked before the lock is let go, in the same transaction: a writer that waited for the lock
    // then finds the file replaced and fails, instead of writing into a file nobody reads any more.
    if (!local.mark(error)) {
        ::unlink(kept.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), localPath.c_str()) != 0) {
        error = "cannot put the link in place: " + std::string(std::strerror(errno));
        ::unlink(kept.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    if (!commit(db, error)) {
        // The old file goes back to its name. A copy stands in for it: the old file itself, now
        // without a name, keeps its mark so that no writer waiting for it writes there.
        ::rename(kept.c_str(), localPath.c_str());
        std::string ignored;
        if (!linked) {
            local.commit(ignored);
        }
        return false;
    }
    std::string reason;
    if (!local.commit(reason)) {
        error = "the records are on the server and the link is in place, but the old file could not be marked as "
                "moved (" +
                reason + "): stop every program that still has it open";
        return false;
    }
    message = linked ? "the old file is kept as " + kept
                     : "a copy of the old file is kept as " + kept + " (the folder refuses hard links)";
    return true;
}

} // namespace btrieve
