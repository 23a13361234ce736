// The server engine: the records of a record file in a PostgreSQL database (see docs/record-engine.md
// for the schema). One connection per open file; no transaction is held between calls, except the
// process's own transaction between begin and end. Key 0 is a bytea, which PostgreSQL orders by
// unsigned bytes, as the file engine does.
//
// What a call answers is what a SQL cursor promises: a positioning call and every write ask the
// server, so they answer from the table as it stands; a get next answers from the rows that the last
// query read ahead in key order, and asks again once they are used up. A write through any open of
// the file in this process drops the read-ahead of every open of it, so the process always sees its
// own writes. Another station's commit is seen at the next positioning call or read-ahead: checking
// each row against the server would cost a round trip per row, which a station far from its server
// cannot pay.

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/btrieve/engine.h"
#include "platform/btrieve/libpq.h"
#include "platform/btrieve/server.h"
#include "platform/btrieve/server_connection.h"

namespace btrieve {
namespace {

using server::Bytes;
using server::Connection;
using server::Param;
using server::Result;
using server::Text;

// How many rows a positioning call reads: few, so that a single read costs little.
constexpr int kFirstRows = 16;
// Each read-ahead of a chain of get next calls takes this many times more rows than the one before...
constexpr int kGrowth = 8;
// ... up to about this many bytes of records, the most one open holds.
constexpr uint64_t kReadAheadBytes = 8u << 20;

// How many writes this process has made to each record file of each server: a read-ahead stands
// only while the count of its file is what it was when the rows were read.
using WriteCount = std::atomic<uint64_t>;

std::shared_ptr<WriteCount> writeCountOf(const std::string& file) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<WriteCount>> counts;
    const std::lock_guard lock(mutex);
    std::shared_ptr<WriteCount> count = counts[file].lock();
    if (count == nullptr) {
        // The files no open holds any more are forgotten as others come.
        std::erase_if(counts, [](const auto& entry) { return entry.second.expired(); });
        count = std::make_shared<WriteCount>(0);
        counts[file] = count;
    }
    return count;
}

// The rows the last query read ahead in key order, served as they are in its result.
struct ReadAhead {
    Result rows;
    int used = 0;
    // The key of the last row served: a get next from it goes on in this read-ahead.
    Key after{};
    bool chain = false;
    // The query reached the end of the file: nothing came after its last row.
    bool atEnd = false;
    // The process's writes to the file when it was read.
    uint64_t writes = 0;
    // How many rows the next query of the chain asks for.
    int nextRows = kFirstRows;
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
        return connection_.connected() && Pq().PQtransactionStatus(connection_.get()) != PQTRANS_IDLE;
    }

private:
    bool ready();
    int16_t failed(const Result& result);
    int16_t query(Seek seek, const Key& key, int rows, Record& record);
    void serve(Record& record);
    void dropReadAhead();
    int16_t write(const char* sql, std::initializer_list<Param> params, bool needsRow);

    Connection connection_;
    std::string conninfo_;
    std::string name_;
    ReadAhead ahead_;
    std::shared_ptr<WriteCount> writes_;
    int maxRows_ = kFirstRows;
    bool writable_ = false;
    uint32_t recordLength_ = 0;
};

int16_t ServerFile::open(const std::string& nativePath, int8_t mode) {
    std::string error;
    // Without its client library no server can be reached.
    if (!LoadLibpq(error)) {
        SetLastError(error);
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
    if (const int16_t status = connection_.connect(conninfo_); status != STATUS_SUCCESS) {
        SetLastError(connection_.words());
        return status;
    }
    const Result found =
        connection_.run("SELECT record_length FROM velmora.record_files WHERE name = $1", {Text(name_)});
    if (found.get() == nullptr) {
        // Lost, or no answer in time: at the open, the server cannot be reached.
        SetLastError(connection_.words());
        return STATUS_INACTIVE;
    }
    if (!found.ok(PGRES_TUPLES_OK)) {
        SetLastError(connection_.words());
        return server::StatusOf(found);
    }
    if (found.rows() != 1) {
        SetLastError("server link (" + connection_.where() + "): the database holds no record file of this name");
        return STATUS_FILE_NOT_FOUND;
    }
    const std::string_view length = found.value(0, 0);
    uint32_t network = 0;
    if (length.size() != sizeof network) {
        return STATUS_IO_ERROR;
    }
    std::memcpy(&network, length.data(), sizeof network);
    recordLength_ = ntohl(network);
    if (recordLength_ < KEY_SIZE || recordLength_ > kMaxRecordLength) {
        return STATUS_IO_ERROR;
    }
    maxRows_ = static_cast<int>(std::max<uint64_t>(kFirstRows, kReadAheadBytes / recordLength_));
    // Opens of the same record file on the same server share their count of writes.
    writes_ = writeCountOf(connection_.where() + " file=" + name_);
    return STATUS_SUCCESS;
}

// A connection to work on: the one held, or a new one when the server dropped it (outside a
// transaction, which a lost connection has ended anyway).
bool ServerFile::ready() {
    if (connection_.connected()) {
        return true;
    }
    dropReadAhead();
    if (connection_.connect(conninfo_) != STATUS_SUCCESS) {
        SetLastError(connection_.words());
        return false;
    }
    return true;
}

// The status of a statement that failed (2 when it got no answer), its words noted.
int16_t ServerFile::failed(const Result& result) {
    SetLastError(connection_.words());
    return result.get() == nullptr ? STATUS_IO_ERROR : server::StatusOf(result);
}

void ServerFile::dropReadAhead() {
    ahead_.rows = Result();
    ahead_.used = 0;
}

// The next row of the read-ahead into `record`; it becomes the position the chain goes on from.
void ServerFile::serve(Record& record) {
    const int row = ahead_.used++;
    const std::string_view key = ahead_.rows.value(row, 0);
    const std::string_view bytes = ahead_.rows.value(row, 1);
    record.key.assign(key);
    record.bytes.assign(bytes);
    // A key of another size is a damaged row, which the caller refuses; no chain goes on from it.
    ahead_.chain = key.size() == KEY_SIZE;
    if (ahead_.chain) {
        std::memcpy(ahead_.after.data(), key.data(), KEY_SIZE);
    }
}

// Asks the server for up to `rows` rows from `key` as `seek` says, serves the first and keeps the
// others as the read-ahead.
int16_t ServerFile::query(Seek seek, const Key& key, int rows, Record& record) {
    dropReadAhead();
    ahead_.chain = false;
    if (!ready()) {
        return STATUS_IO_ERROR;
    }
    const char* sql = nullptr;
    switch (seek) {
    case Seek::Equal:
        sql = "SELECT key0, record FROM velmora.records WHERE file = $1 AND key0 = $2 LIMIT $3";
        rows = 1;
        break;
    case Seek::GreaterOrEqual:
        sql = "SELECT key0, record FROM velmora.records WHERE file = $1 AND key0 >= $2 ORDER BY key0 LIMIT $3";
        break;
    case Seek::After:
        sql = "SELECT key0, record FROM velmora.records WHERE file = $1 AND key0 > $2 ORDER BY key0 LIMIT $3";
        break;
    case Seek::First:
        sql = "SELECT key0, record FROM velmora.records WHERE file = $1 AND $2::bytea IS NOT NULL ORDER BY key0 "
              "LIMIT $3";
        break;
    case Seek::Last:
        // Nothing follows the last row: its read-ahead ends there.
        sql = "SELECT key0, record FROM velmora.records WHERE file = $1 AND $2::bytea IS NOT NULL ORDER BY key0 "
              "DESC LIMIT $3";
        rows = 1;
        break;
    }
    const uint64_t writes = writes_->load();
    const std::string limit = std::to_string(rows);
    Result found = connection_.run(sql, {Text(name_), Bytes(key.data(), key.size()), Text(limit)});
    if (!found.ok(PGRES_TUPLES_OK)) {
        return failed(found);
    }
    if (Pq().PQnfields(found.get()) != 2) {
        SetLastError("server link (" + connection_.where() + "): the table of records is not as the engine makes it");
        return STATUS_IO_ERROR;
    }
    if (found.rows() == 0) {
        return STATUS_END_OF_FILE;
    }
    ahead_.atEnd = seek == Seek::Last || found.rows() < rows;
    ahead_.writes = writes;
    ahead_.nextRows = seek == Seek::After ? std::min(rows * kGrowth, maxRows_) : kFirstRows * kGrowth;
    ahead_.rows = std::move(found);
    serve(record);
    return STATUS_SUCCESS;
}

int16_t ServerFile::read(Seek seek, const Key& key, Record& record) {
    if (seek != Seek::After) {
        return query(seek, key, kFirstRows, record);
    }
    const bool goesOn = ahead_.chain && ahead_.after == key;
    if (goesOn && ahead_.rows.get() != nullptr && ahead_.writes == writes_->load()) {
        if (ahead_.used < ahead_.rows.rows()) {
            serve(record);
            return STATUS_SUCCESS;
        }
        if (ahead_.atEnd) {
            return STATUS_END_OF_FILE;
        }
    }
    return query(Seek::After, key, goesOn ? ahead_.nextRows : kFirstRows * kGrowth, record);
}

// Runs one write. Inside a transaction it runs under a savepoint, so that a failed write (a
// duplicate key, say) leaves the transaction as it was, as in the file engine: the savepoint, the
// write and its release go in one round trip, and only a write that failed costs a second, to roll
// back to the savepoint. `needsRow`: no row changed answers 8.
int16_t ServerFile::write(const char* sql, std::initializer_list<Param> params, bool needsRow) {
    // Every read-ahead of this file in the process is dropped, this one's included.
    ++*writes_;
    dropReadAhead();
    if (!inTransaction()) {
        if (!ready()) {
            return STATUS_IO_ERROR;
        }
        const Result result = connection_.run(sql, params);
        if (!result.ok(PGRES_COMMAND_OK)) {
            return failed(result);
        }
        return needsRow && std::strcmp(Pq().PQcmdTuples(result.get()), "0") == 0 ? STATUS_INVALID_POSITIONING
                                                                                 : STATUS_SUCCESS;
    }
    std::vector<Result> results;
    const int16_t status = connection_.runBatch(
        {{"SAVEPOINT engine_write", {}}, {sql, params}, {"RELEASE SAVEPOINT engine_write", {}}}, &results);
    if (status == STATUS_SUCCESS) {
        return needsRow && results.size() == 3 && std::strcmp(Pq().PQcmdTuples(results[1].get()), "0") == 0
                   ? STATUS_INVALID_POSITIONING
                   : STATUS_SUCCESS;
    }
    SetLastError(connection_.words());
    if (connection_.connected() && !connection_.run("ROLLBACK TO SAVEPOINT engine_write").ok(PGRES_COMMAND_OK)) {
        SetLastError(connection_.words());
        return STATUS_IO_ERROR;
    }
    return status;
}

int16_t ServerFile::insert(const Key& key, const void* data, uint32_t length) {
    return write("INSERT INTO velmora.records (file, key0, record) VALUES ($1, $2, $3)",
                 {Text(name_), Bytes(key.data(), key.size()), Bytes(data, length)}, false);
}

int16_t ServerFile::update(const Key& current, const Key& key, const void* data, uint32_t length) {
    return write(
        "UPDATE velmora.records SET key0 = $2, record = $3 WHERE file = $1 AND key0 = $4",
        {Text(name_), Bytes(key.data(), key.size()), Bytes(data, length), Bytes(current.data(), current.size())}, true);
}

int16_t ServerFile::remove(const Key& current) {
    return write("DELETE FROM velmora.records WHERE file = $1 AND key0 = $2",
                 {Text(name_), Bytes(current.data(), current.size())}, true);
}

int16_t ServerFile::begin() {
    ++*writes_;
    dropReadAhead();
    if (!ready()) {
        return STATUS_IO_ERROR;
    }
    if (const Result begun = connection_.run("BEGIN"); !begun.ok(PGRES_COMMAND_OK)) {
        failed(begun);
        return STATUS_IO_ERROR;
    }
    return STATUS_SUCCESS;
}

int16_t ServerFile::commit() {
    // What the transaction wrote becomes what every other open of the file reads.
    ++*writes_;
    dropReadAhead();
    if (!inTransaction()) {
        return STATUS_IO_ERROR;
    }
    // A transaction a failed statement spoilt is only rolled back by COMMIT, which still answers
    // "command OK": its tag tells the two apart.
    const Result result = connection_.run("COMMIT");
    if (!result.ok(PGRES_COMMAND_OK)) {
        return failed(result);
    }
    return std::strcmp(Pq().PQcmdStatus(result.get()), "COMMIT") == 0 ? STATUS_SUCCESS : STATUS_IO_ERROR;
}

void ServerFile::rollback() {
    // The rows the transaction's own reads took in are undone with it.
    ++*writes_;
    dropReadAhead();
    if (inTransaction()) {
        connection_.run("ROLLBACK");
    }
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

} // namespace btrieve
