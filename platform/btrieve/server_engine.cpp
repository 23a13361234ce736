// The server engine: the records of a record file in a PostgreSQL database (see docs/record-engine.md
// for the schema). One connection per open file; no transaction is held between calls, except the
// process's own transaction between begin and end. Key 0 is a bytea, which PostgreSQL orders by
// unsigned bytes, as the file engine does.

#include "platform/btrieve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/btrieve/engine.h"
#include "platform/btrieve/file_engine.h"
#include "platform/btrieve/libpq.h"

namespace btrieve {
namespace {

using Clock = std::chrono::steady_clock;

// SQLSTATEs the engine tells apart.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kInvalidSchemaName = "3F000";

struct Result {
    PGresult* handle = nullptr;
    explicit Result(PGresult* r) : handle(r) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { Pq().PQclear(handle); }
    bool ok(ExecStatusType expected) const { return handle != nullptr && Pq().PQresultStatus(handle) == expected; }
    std::string_view state() const {
        const char* s = handle != nullptr ? Pq().PQresultErrorField(handle, PG_DIAG_SQLSTATE) : nullptr;
        return s != nullptr ? s : "";
    }
};

struct Connection {
    PGconn* handle = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Nothing to finish, nor libpq to call, before a connection was started.
    ~Connection() {
        if (handle != nullptr) {
            Pq().PQfinish(handle);
        }
    }
};

// Runs `sql` with text parameters given as (data, length, binary) triples; results in binary.
struct Param {
    const char* data;
    int length;
    bool binary;
};

// The three parallel arrays libpq takes for a statement's parameters.
struct ParamArrays {
    explicit ParamArrays(std::initializer_list<Param> params) {
        for (const Param& p : params) {
            values.push_back(p.data);
            lengths.push_back(p.length);
            formats.push_back(p.binary ? 1 : 0);
        }
    }
    int count() const { return static_cast<int>(values.size()); }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

PGresult* run(PGconn* db, const char* sql, std::initializer_list<Param> params) {
    const ParamArrays a(params);
    return Pq().PQexecParams(db, sql, a.count(), nullptr, a.values.data(), a.lengths.data(), a.formats.data(), 1);
}

Param text(const std::string& s) {
    return {s.c_str(), static_cast<int>(s.size()), false};
}
Param bytes(const void* data, uint32_t length) {
    return {static_cast<const char*>(data), static_cast<int>(length), true};
}
Param bytes(const Key& key) {
    return bytes(key.data(), static_cast<uint32_t>(key.size()));
}

// ---- the link and the connection -----------------------------------------------------------------

bool connectTimeoutOf(const std::string& conninfo, int& seconds) {
    char* message = nullptr;
    PQconninfoOption* options = Pq().PQconninfoParse(conninfo.c_str(), &message);
    Pq().PQfreemem(message);
    if (options == nullptr) {
        return false;
    }
    seconds = kConnectTimeoutSeconds;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr && *o->val != '\0') {
            seconds = std::max(1, std::atoi(o->val));
        }
    }
    Pq().PQconninfoFree(options);
    return true;
}

// Whether a refusal that came from the server itself is one that passes (the server starting or
// stopping, or full): the server is then as good as unreachable.
bool passingRefusal(const std::string& message) {
    for (const char* words : {"starting up", "shutting down", "in recovery", "too many", "closed the connection"}) {
        if (message.find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Connects within the timeout. Answers 0 with `connection`, 20 when the server cannot be reached
// or refuses the connection, 46 when it refuses our credentials, 12 when it has no such database.
int16_t connect(const std::string& conninfo, Connection& connection, std::string* error = nullptr) {
    int timeout = kConnectTimeoutSeconds;
    if (!connectTimeoutOf(conninfo, timeout)) {
        if (error != nullptr) {
            *error = "the connection string cannot be read";
        }
        return STATUS_NOT_AN_ENGINE_FILE;
    }
    // Defaults first, so that the link's own values win: a name the server's activity view shows,
    // and TCP keepalives and a send timeout, so that a server gone from the network fails a call
    // within seconds rather than hang it.
    const char* keywords[] = {"application_name",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "dbname",
                              nullptr};
    const char* values[] = {"libwbtrv32", "5", "2", "3", "10000", conninfo.c_str(), nullptr};
    Pq().PQfinish(connection.handle);
    connection.handle = Pq().PQconnectStartParams(keywords, values, 1);
    PGconn* db = connection.handle;
    if (db == nullptr) {
        return STATUS_INACTIVE;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    bool reached = false; // the server has our start-up message: a refusal then comes from it
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (Pq().PQstatus(db) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        pollfd fd{Pq().PQsocket(db), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            if (error != nullptr) {
                *error = "no answer from the server within " + std::to_string(timeout) + " s";
            }
            return STATUS_INACTIVE;
        }
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return STATUS_INACTIVE;
        }
        if (ready > 0) {
            polling = Pq().PQconnectPoll(db);
            const ConnStatusType status = Pq().PQstatus(db);
            reached = reached || status == CONNECTION_AWAITING_RESPONSE || status == CONNECTION_AUTH_OK ||
                      status == CONNECTION_SETENV || status == CONNECTION_CHECK_WRITABLE ||
                      status == CONNECTION_CONSUME || status == CONNECTION_CHECK_TARGET;
        }
    }
    if (Pq().PQstatus(db) == CONNECTION_OK) {
        return STATUS_SUCCESS;
    }
    const std::string message = Pq().PQerrorMessage(db);
    if (error != nullptr) {
        *error = message.substr(0, message.find_last_not_of("\n ") + 1);
    }
    if (!reached || passingRefusal(message)) {
        return STATUS_INACTIVE;
    }
    if (message.find("database") != std::string::npos && message.find("does not exist") != std::string::npos) {
        return STATUS_FILE_NOT_FOUND;
    }
    return STATUS_ACCESS_DENIED;
}

// The status of a failed statement: 5, 46, 12 for a schema the server does not have, else 2 (a
// lost connection among them).
int16_t statusOf(const Result& result) {
    const std::string_view state = result.state();
    if (state == kUniqueViolation) {
        return STATUS_DUPLICATE_KEY;
    }
    if (state == kInsufficientPrivilege) {
        return STATUS_ACCESS_DENIED;
    }
    if (state == kUndefinedTable || state == kInvalidSchemaName) {
        return STATUS_FILE_NOT_FOUND;
    }
    return STATUS_IO_ERROR;
}

// ---- the open file -------------------------------------------------------------------------------

// How many records one read-ahead takes.
constexpr int kReadAheadRows = 200;

// A record read ahead, with what identifies its stored version: its tuple's xmin and ctid, which
// change with any update, and differ for a record deleted and inserted again.
struct Ahead {
    Record record;
    std::string version;
};

class ServerFile final : public RecordFile {
public:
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
    bool inTransaction() const override {
        return connection_.handle != nullptr && Pq().PQstatus(connection_.handle) == CONNECTION_OK &&
               Pq().PQtransactionStatus(connection_.handle) != PQTRANS_IDLE;
    }

private:
    bool ready();
    PGresult* runPrepared(const char* sql, std::initializer_list<Param> params);
    int16_t rows(const char* sql, std::initializer_list<Param> params, std::vector<Ahead>& out);
    int16_t write(const char* sql, std::initializer_list<Param> params, bool needsRow);

    Connection connection_;
    // The reads prepared on this connection, by their SQL text (each a literal of this file).
    std::vector<const char*> prepared_;
    std::string conninfo_;
    std::string name_;
    std::vector<Ahead> ahead_;
    std::size_t used_ = 0;
    Key after_{};
    bool writable_ = false;
    uint32_t recordLength_ = 0;
};

int16_t ServerFile::open(const std::string& nativePath, int8_t mode) {
    std::string error;
    // Without its client library no server can be reached.
    if (!LoadLibpq(error)) {
        return STATUS_INACTIVE;
    }
    ServerLink link;
    if (!ReadServerLink(nativePath, link, error)) {
        SetLastError("server link: " + error);
        return STATUS_NOT_AN_ENGINE_FILE;
    }
    conninfo_ = link.conninfo;
    name_ = link.fileName;
    writable_ = mode != MODE_READ_ONLY;
    if (const int16_t status = connect(conninfo_, connection_); status != STATUS_SUCCESS) {
        return status;
    }
    const Result found(
        run(connection_.handle, "SELECT record_length FROM velmora.record_files WHERE name = $1", {text(name_)}));
    if (!found.ok(PGRES_TUPLES_OK)) {
        return statusOf(found);
    }
    if (Pq().PQntuples(found.handle) != 1) {
        return STATUS_FILE_NOT_FOUND;
    }
    uint32_t length = 0;
    if (Pq().PQgetlength(found.handle, 0, 0) != 4) {
        return STATUS_IO_ERROR;
    }
    std::memcpy(&length, Pq().PQgetvalue(found.handle, 0, 0), 4);
    recordLength_ = ntohl(length);
    if (recordLength_ < KEY_SIZE || recordLength_ > kMaxRecordLength) {
        return STATUS_IO_ERROR;
    }
    return STATUS_SUCCESS;
}

// A connection to work on: the one held, or a new one when the server dropped it (outside a
// transaction, which a lost connection has ended anyway).
bool ServerFile::ready() {
    if (Pq().PQstatus(connection_.handle) == CONNECTION_OK) {
        return true;
    }
    ahead_.clear();
    prepared_.clear();
    return connect(conninfo_, connection_) == STATUS_SUCCESS;
}

// Runs one of the reads, prepared once per connection: the server then neither parses nor plans
// it again at each call.
PGresult* ServerFile::runPrepared(const char* sql, std::initializer_list<Param> params) {
    auto it = std::find(prepared_.begin(), prepared_.end(), sql);
    const std::string name = "engine_read_" + std::to_string(it - prepared_.begin());
    if (it == prepared_.end()) {
        PGresult* prepared = Pq().PQprepare(connection_.handle, name.c_str(), sql, 0, nullptr);
        if (prepared == nullptr || Pq().PQresultStatus(prepared) != PGRES_COMMAND_OK) {
            return prepared; // its error is the read's
        }
        Pq().PQclear(prepared);
        prepared_.push_back(sql);
    }
    const ParamArrays a(params);
    return Pq().PQexecPrepared(connection_.handle, name.c_str(), a.count(), a.values.data(), a.lengths.data(),
                               a.formats.data(), 1);
}

// Runs a query answering key0, record, version rows into `out`: 0, or the failure's status.
int16_t ServerFile::rows(const char* sql, std::initializer_list<Param> params, std::vector<Ahead>& out) {
    if (!ready()) {
        return STATUS_IO_ERROR;
    }
    const Result result(runPrepared(sql, params));
    if (!result.ok(PGRES_TUPLES_OK) || Pq().PQnfields(result.handle) != 3) {
        return statusOf(result);
    }
    const int n = Pq().PQntuples(result.handle);
    for (int i = 0; i < n; ++i) {
        Ahead row;
        row.record.key.assign(Pq().PQgetvalue(result.handle, i, 0),
                              static_cast<std::size_t>(Pq().PQgetlength(result.handle, i, 0)));
        row.record.bytes.assign(Pq().PQgetvalue(result.handle, i, 1),
                                static_cast<std::size_t>(Pq().PQgetlength(result.handle, i, 1)));
        row.version.assign(Pq().PQgetvalue(result.handle, i, 2),
                           static_cast<std::size_t>(Pq().PQgetlength(result.handle, i, 2)));
        out.push_back(std::move(row));
    }
    return STATUS_SUCCESS;
}

int16_t ServerFile::read(Seek seek, const Key& key, Record& record) {
    const std::string limit = std::to_string(seek == Seek::After ? kReadAheadRows : 1);
    if (seek == Seek::After && used_ < ahead_.size() && after_ == key) {
        // The record read ahead stands while the record that follows the key is still that very
        // version: one short query, answered from the index, checks it.
        std::vector<Ahead> next;
        const int16_t status = rows("SELECT key0, ''::bytea, xmin::text || ctid::text FROM velmora.records "
                                    "WHERE file = $1 AND key0 > $2 ORDER BY key0 LIMIT 1",
                                    {text(name_), bytes(key)}, next);
        if (status != STATUS_SUCCESS) {
            ahead_.clear();
            return status;
        }
        Ahead& cached = ahead_[used_];
        if (!next.empty() && next.front().record.key == cached.record.key && next.front().version == cached.version) {
            ++used_;
            if (cached.record.key.size() == KEY_SIZE) {
                std::memcpy(after_.data(), cached.record.key.data(), KEY_SIZE);
            }
            record = std::move(cached.record);
            return STATUS_SUCCESS;
        }
    }
    ahead_.clear();
    used_ = 0;
    const char* sql = nullptr;
    switch (seek) {
    case Seek::Equal:
        sql = "SELECT key0, record, xmin::text || ctid::text FROM velmora.records WHERE file = $1 AND key0 = "
              "$2 LIMIT $3";
        break;
    case Seek::GreaterOrEqual:
        sql = "SELECT key0, record, xmin::text || ctid::text FROM velmora.records WHERE file = $1 AND key0 >= "
              "$2 ORDER BY key0 LIMIT $3";
        break;
    case Seek::After:
        sql = "SELECT key0, record, xmin::text || ctid::text FROM velmora.records WHERE file = $1 AND key0 > "
              "$2 ORDER BY key0 LIMIT $3";
        break;
    case Seek::First:
        sql = "SELECT key0, record, xmin::text || ctid::text FROM velmora.records WHERE file = $1 AND $2::bytea "
              "IS NOT NULL ORDER BY key0 LIMIT $3";
        break;
    case Seek::Last:
        sql = "SELECT key0, record, xmin::text || ctid::text FROM velmora.records WHERE file = $1 AND $2::bytea "
              "IS NOT NULL ORDER BY key0 DESC LIMIT $3";
        break;
    }
    std::vector<Ahead> found;
    if (const int16_t status = rows(sql, {text(name_), bytes(key), text(limit)}, found); status != STATUS_SUCCESS) {
        return status;
    }
    if (found.empty()) {
        return STATUS_END_OF_FILE;
    }
    record = std::move(found.front().record);
    if (seek == Seek::After && found.size() > 1 && record.key.size() == KEY_SIZE) {
        ahead_ = std::move(found);
        used_ = 1;
        std::memcpy(after_.data(), record.key.data(), KEY_SIZE);
    }
    return STATUS_SUCCESS;
}

// Runs one write. Inside a transaction it runs under a savepoint, so that a failed write (a
// duplicate key, say) leaves the transaction as it was, as in the file engine. `needsRow`: no row
// changed answers 8.
int16_t ServerFile::write(const char* sql, std::initializer_list<Param> params, bool needsRow) {
    ahead_.clear();
    if (!inTransaction() && !ready()) {
        return STATUS_IO_ERROR;
    }
    const bool guarded = inTransaction();
    if (guarded && !Result(Pq().PQexec(connection_.handle, "SAVEPOINT engine_write")).ok(PGRES_COMMAND_OK)) {
        return STATUS_IO_ERROR;
    }
    const Result result(run(connection_.handle, sql, params));
    int16_t status = STATUS_SUCCESS;
    if (!result.ok(PGRES_COMMAND_OK)) {
        status = statusOf(result);
    } else if (needsRow && std::strcmp(Pq().PQcmdTuples(result.handle), "0") == 0) {
        status = STATUS_INVALID_POSITIONING;
    }
    if (guarded) {
        const char* end =
            status == STATUS_SUCCESS ? "RELEASE SAVEPOINT engine_write" : "ROLLBACK TO SAVEPOINT engine_write";
        if (!Result(Pq().PQexec(connection_.handle, end)).ok(PGRES_COMMAND_OK) && status == STATUS_SUCCESS) {
            status = STATUS_IO_ERROR;
        }
    }
    return status;
}

int16_t ServerFile::insert(const Key& key, const void* data, uint32_t length) {
    return write("INSERT INTO velmora.records (file, key0, record) VALUES ($1, $2, $3)",
                 {text(name_), bytes(key), bytes(data, length)}, false);
}

int16_t ServerFile::update(const Key& current, const Key& key, const void* data, uint32_t length) {
    return write("UPDATE velmora.records SET key0 = $2, record = $3 WHERE file = $1 AND key0 = $4",
                 {text(name_), bytes(key), bytes(data, length), bytes(current)}, true);
}

int16_t ServerFile::remove(const Key& current) {
    return write("DELETE FROM velmora.records WHERE file = $1 AND key0 = $2", {text(name_), bytes(current)}, true);
}

int16_t ServerFile::begin() {
    ahead_.clear();
    if (!ready()) {
        return STATUS_IO_ERROR;
    }
    return Result(Pq().PQexec(connection_.handle, "BEGIN")).ok(PGRES_COMMAND_OK) ? STATUS_SUCCESS : STATUS_IO_ERROR;
}

int16_t ServerFile::commit() {
    ahead_.clear();
    if (!inTransaction()) {
        return STATUS_IO_ERROR;
    }
    // A transaction a failed statement spoilt is only rolled back by COMMIT, which still answers
    // "command OK": its tag tells the two apart.
    const Result result(Pq().PQexec(connection_.handle, "COMMIT"));
    if (!result.ok(PGRES_COMMAND_OK)) {
        return statusOf(result);
    }
    return std::strcmp(Pq().PQcmdStatus(result.handle), "COMMIT") == 0 ? STATUS_SUCCESS : STATUS_IO_ERROR;
}

void ServerFile::rollback() {
    ahead_.clear();
    if (inTransaction()) {
        Pq().PQclear(Pq().PQexec(connection_.handle, "ROLLBACK"));
    }
}

// ---- the tools' calls ------------------------------------------------------------------------------

// The schema, made when the database has none yet (by a role that may create it).
constexpr const char* kSchema = R"sql(
CREATE SCHEMA IF NOT EXISTS velmora;
CREATE TABLE IF NOT EXISTS velmora.record_files (
    name text PRIMARY KEY,
    record_length integer NOT NULL CHECK (record_length BETWEEN 10 AND 65535)
);
CREATE TABLE IF NOT EXISTS velmora.records (
    file text NOT NULL REFERENCES velmora.record_files (name),
    key0 bytea NOT NULL CHECK (length(key0) = 10),
    record bytea NOT NULL,
    PRIMARY KEY (file, key0)
);
)sql";

// Connects for a tool: the reason of a failure in words.
bool connectForTool(const std::string& conninfo, Connection& db, std::string& error) {
    if (!CheckConninfo(conninfo, error)) {
        return false;
    }
    std::string reason;
    if (connect(conninfo, db, &reason) != STATUS_SUCCESS) {
        error = "cannot connect to the server: " + reason;
        return false;
    }
    return true;
}

bool exec(PGconn* db, const char* sql, std::string& error) {
    const Result result(Pq().PQexec(db, sql));
    if (!result.ok(PGRES_COMMAND_OK)) {
        const std::string message = Pq().PQerrorMessage(db);
        error = message.substr(0, message.find_last_not_of("\n ") + 1);
        return false;
    }
    return true;
}

// Makes the schema when the database lacks it, then the record file `name`, in the open transaction.
bool createOnServer(PGconn* db, const std::string& name, uint32_t recordLength, std::string& error) {
    const Result has(Pq().PQexec(db, "SELECT to_regclass('velmora.records') IS NOT NULL"));
    if (!has.ok(PGRES_TUPLES_OK)) {
        error = Pq().PQerrorMessage(db);
        return false;
    }
    if (std::strcmp(Pq().PQgetvalue(has.handle, 0, 0), "t") != 0 && !exec(db, kSchema, error)) {
        error = "cannot make the schema velmora: " + error;
        return false;
    }
    const std::string length = std::to_string(recordLength);
    const Result made(Pq().PQexecParams(
        db, "INSERT INTO velmora.record_files (name, record_length) VALUES ($1, $2::integer)", 2, nullptr,
        std::array<const char*, 2>{name.c_str(), length.c_str()}.data(), nullptr, nullptr, 0));
    if (!made.ok(PGRES_COMMAND_OK)) {
        error = made.state() == kUniqueViolation
                    ? "the server already holds a record file named " + name
                    : "cannot make the record file: " + std::string(Pq().PQerrorMessage(db));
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

} // namespace

int16_t OpenServerEngine(const std::string& nativePath, int8_t mode, std::unique_ptr<RecordFile>& file) {
    auto opened = std::make_unique<ServerFile>();
    const int16_t status = opened->open(nativePath, mode);
    if (status == STATUS_SUCCESS) {
        file = std::move(opened);
    }
    return status;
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
    if (!connectForTool(conninfo, db, error) || !exec(db.handle, "BEGIN", error) ||
        !createOnServer(db.handle, ServerFileName(linkPath), recordLength, error)) {
        return false;
    }
    // The link is written beside, then put in place without replacing anything; the record file
    // is committed only once the link stands.
    const std::string temp = tempPathFor(linkPath);
    if (!writeLinkFile(temp, conninfo, error)) {
        return false;
    }
    if (::link(temp.c_str(), linkPath.c_str()) != 0) {
        error = "cannot put the link in place: " + std::string(std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    ::unlink(temp.c_str());
    if (!exec(db.handle, "COMMIT", error)) {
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
    // holds it), so that the header's change counter below sees any write made during the move.
    if (!ConvertToRollbackJournal(localPath, error)) {
        return false;
    }
    LocalRecords local;
    if (!ReadLocalRecords(localPath, local, error)) {
        return false;
    }
    Connection db;
    if (!connectForTool(conninfo, db, error) || !exec(db.handle, "BEGIN", error)) {
        return false;
    }
    const std::string name = ServerFileName(localPath);
    if (!createOnServer(db.handle, name, local.recordLength, error)) {
        return false;
    }
    uint64_t copied = 0;
    for (const Record& r : local.records) {
        const Result inserted(run(db.handle, "INSERT INTO velmora.records (file, key0, record) VALUES ($1, $2, $3)",
                                  {text(name), bytes(r.key.data(), static_cast<uint32_t>(r.key.size())),
                                   bytes(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()))}));
        if (!inserted.ok(PGRES_COMMAND_OK)) {
            error = "cannot copy a record: " + std::string(Pq().PQerrorMessage(db.handle));
            return false;
        }
        if (progress) {
            progress(++copied, local.records.size());
        }
    }
    // What the server now holds, in key order, against what was read.
    std::vector<std::string> keys;
    {
        const Result held(
            run(db.handle, "SELECT key0 FROM velmora.records WHERE file = $1 ORDER BY key0", {text(name)}));
        if (!held.ok(PGRES_TUPLES_OK)) {
            error = "cannot check the copy: " + std::string(Pq().PQerrorMessage(db.handle));
            return false;
        }
        for (int i = 0; i < Pq().PQntuples(held.handle); ++i) {
            keys.emplace_back(Pq().PQgetvalue(held.handle, i, 0),
                              static_cast<std::size_t>(Pq().PQgetlength(held.handle, i, 0)));
        }
    }
    if (keys.size() != local.records.size()) {
        error = "the server holds " + std::to_string(keys.size()) + " records instead of " +
                std::to_string(local.records.size());
        return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != local.records[i].key) {
            error = "the server's keys differ from the file's";
            return false;
        }
    }
    // The old file stays under its new name, then the link takes its place in one rename.
    const std::string temp = tempPathFor(localPath);
    if (!writeLinkFile(temp, conninfo, error)) {
        return false;
    }
    if (::link(localPath.c_str(), kept.c_str()) != 0) {
        error = "cannot keep the old file as " + kept + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    const auto undo = [&] {
        ::unlink(kept.c_str());
        ::unlink(temp.c_str());
    };
    uint32_t counter = 0;
    if (!ReadChangeCounter(localPath, counter) || counter != local.changeCounter) {
        error = "the file changed during the copy; stop every program that uses it and try again";
        undo();
        return false;
    }
    if (::rename(temp.c_str(), localPath.c_str()) != 0) {
        error = "cannot put the link in place: " + std::string(std::strerror(errno));
        undo();
        return false;
    }
    if (!ReadChangeCounter(kept, counter) || counter != local.changeCounter || !exec(db.handle, "COMMIT", error)) {
        // A write slipped in at the last moment, or the commit failed: the old file goes back.
        ::rename(kept.c_str(), localPath.c_str());
        if (error.empty() || counter != local.changeCounter) {
            error = "the file changed during the copy; stop every program that uses it and try again";
        }
        return false;
    }
    message = "the old file is kept as " + kept;
    return true;
}

} // namespace btrieve
