#pragma once
// A connection to the record server, as the server engine and the migration to the server use it:
// made within the connect timeout, a server that refuses for a while (full, starting, stopping)
// waited for; every statement bounded in time and cancelled when it has no answer by then; every
// failure's status taken from SQLSTATEs and libpq's connection state, never from the server's
// words, and said in words: libpq's own message behind the server it was about.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/btrieve/libpq.h"

namespace btrieve::server {

// How long one statement may go without its whole answer, in milliseconds: the whole number
// (1 or more) that VELMORA_ENGINE_SERVER_TIMEOUT_MS names, else 10 seconds. Read at each connect.
inline constexpr int kDefaultQueryTimeoutMs = 10000;
inline constexpr const char* kQueryTimeoutVariable = "VELMORA_ENGINE_SERVER_TIMEOUT_MS";
int QueryTimeoutMs();

// A statement's result, cleared on every path. Empty when the statement got no answer.
class Result {
public:
    Result() = default;
    explicit Result(PGresult* handle) : handle_(handle) {}
    Result(Result&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result();

    PGresult* get() const { return handle_; }
    bool ok(ExecStatusType expected) const { return handle_ != nullptr && Pq().PQresultStatus(handle_) == expected; }
    // The statement's SQLSTATE; empty without one.
    std::string_view state() const;
    int rows() const { return handle_ != nullptr ? Pq().PQntuples(handle_) : 0; }
    std::string_view value(int row, int column) const {
        return {Pq().PQgetvalue(handle_, row, column),
                static_cast<std::size_t>(Pq().PQgetlength(handle_, row, column))};
    }

private:
    PGresult* handle_ = nullptr;
};

// One parameter of a statement: text, or bytes sent as they are.
struct Param {
    const char* data;
    int length;
    bool binary;
};
inline Param Text(const std::string& s) {
    return {s.c_str(), static_cast<int>(s.size()), false};
}
inline Param Bytes(const void* data, std::size_t length) {
    return {static_cast<const char*>(data), static_cast<int>(length), true};
}

// A statement and its parameters, for a batch sent at once.
struct Statement {
    const char* sql;
    std::vector<Param> params;
};

// The engine status of a statement that failed: 5 for a duplicate key, 46 for a privilege the role
// lacks, 12 for a schema or table the database does not have, otherwise 2 (a lost connection and
// a statement without an answer among them).
int16_t StatusOf(const Result& result);

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { drop(); }

    // Connects to the server of `conninfo`, waiting for a server that refuses for a while (full,
    // starting up, shutting down, in recovery) with a short, growing, jittered pause between tries,
    // until the connect timeout (kConnectTimeoutSeconds unless `conninfo` says connect_timeout).
    // Answers 0; 20 when the server cannot be reached or still refuses; 46 when it refuses our
    // credentials; 12 when it has no such database; 30 when `conninfo` cannot be read. On failure
    // words() says why.
    int16_t connect(const std::string& conninfo);
    bool connected() const;
    // Ends the connection (the server rolls back a transaction left open).
    void drop();
    PGconn* get() const { return handle_; }

    // Runs one statement with its parameters (results in binary) within the bound. An empty
    // result when the connection was lost or the bound passed: the connection is then dropped,
    // after a cancel request for a statement still running.
    Result run(const char* sql, std::initializer_list<Param> params = {});
    Result run(const Statement& statement);
    // Runs statements of text without parameters, several in one string (the schema).
    Result runScript(const char* sql);
    // Runs the statements in one round trip (libpq's pipeline). Answers 0, or the status of the
    // first that failed (the ones after it are not run; inside a transaction, the transaction is
    // spoilt until a rollback). `results`, when given, gets each statement's result in order.
    int16_t runBatch(const std::vector<Statement>& statements, std::vector<Result>* results = nullptr);

    // Why the last connect or statement failed: "server link (host=... port=... dbname=...): " and
    // libpq's own message on one line; never a password.
    const std::string& words() const { return words_; }
    // Sets words() from a failed result, or from the connection's message.
    void noteFailure(const Result& result);
    void noteFailure(std::string_view message);
    // The server this connection reaches, as "host=... port=... dbname=...".
    const std::string& where() const { return where_; }

private:
    int16_t attempt(const std::string& conninfo, int64_t deadlineMs, int timeoutMs, bool& passing);
    bool queue(const Statement& statement);
    bool takeIn(short events, int64_t deadlineMs);
    bool send(int64_t deadlineMs);
    PGresult* nextResult(int64_t deadlineMs);
    Result collect(int64_t deadlineMs);
    void expire();
    void lose();

    PGconn* handle_ = nullptr;
    int timeoutMs_ = kDefaultQueryTimeoutMs;
    std::string where_;
    std::string words_;
};

// "host=... port=... dbname=..." for a connection string that no connection was made for: the
// link's own values, without any password.
std::string WhereOf(const std::string& conninfo);
// The SQLSTATE that a verbose libpq message carries after its severity ("FATAL:  28P01: ..."),
// and the message without it, on one line. Exposed for the tests.
std::string_view CodeIn(std::string_view message);
std::string OneLine(std::string_view message);

} // namespace btrieve::server
