// The record server's connection (see server_connection.h). libpq's asynchronous calls under our
// own deadline: a call never waits without a bound, whatever the server or the network does.

#include "platform/btrieve/server_connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/server.h"
#include "platform/sqlite/database.h"

namespace btrieve::server {
namespace {

// SQLSTATEs the engine tells apart once connected.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kInvalidSchemaName = "3F000";
// ... and while connecting.
constexpr std::string_view kInvalidCatalogName = "3D000"; // no such database
constexpr std::string_view kCannotConnectNow = "57P03";   // starting up, shutting down, in recovery
constexpr std::string_view kAdminShutdown = "57P01";      // the server stops
constexpr std::string_view kCrashShutdown = "57P02";      // the server restarts after a crash
constexpr std::string_view kInsufficientResources = "53"; // class: too many connections, no memory
constexpr std::string_view kConnectionException = "08";   // class
constexpr std::string_view kInvalidAuthorization = "28";  // class: no such role, wrong password, no pg_hba.conf line

// The pause before the second try at a server that refuses for a while, and the longest pause.
constexpr int64_t kFirstPauseMs = 20;
constexpr int64_t kLongestPauseMs = 800;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until the socket of `db` is ready for `events` or the deadline passes: 1 ready, 0 the
// deadline passed, -1 the socket failed.
int waitSocket(PGconn* db, short events, int64_t deadlineMs) {
    for (;;) {
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0) {
            return 0;
        }
        pollfd fd{Pq().PQsocket(db), events, 0};
        if (fd.fd < 0) {
            return -1;
        }
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready > 0) {
            return 1;
        }
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
    }
}

// The connect timeout of a connection string in seconds: its connect_timeout, else ours. False
// when libpq cannot read the string.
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
            // As libpq reads it: a whole number of seconds, and no less than 2.
            seconds = std::max(2, std::atoi(o->val));
        }
    }
    Pq().PQconninfoFree(options);
    return true;
}

// The options keyword of a connection string; empty when it has none.
std::string optionsOf(const std::string& conninfo) {
    PQconninfoOption* parsed = Pq().PQconninfoParse(conninfo.c_str(), nullptr);
    std::string options;
    for (const PQconninfoOption* o = parsed; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) {
            options = o->val;
        }
    }
    Pq().PQconninfoFree(parsed);
    return options;
}

// "host=... port=... dbname=..." from the values given (empty ones left out).
std::string whereFrom(const char* host, const char* port, const char* dbname) {
    std::string where;
    for (const auto& [keyword, value] : {std::pair{"host", host}, {"port", port}, {"dbname", dbname}}) {
        if (value != nullptr && *value != '\0') {
            if (!where.empty()) {
                where += ' ';
            }
            where.append(keyword).append("=").append(value);
        }
    }
    return where;
}

// How a refused connection answers, from its SQLSTATE and libpq's state: `passing` when the server
// refuses for a while only (full, starting, stopping, in recovery), so that trying again shortly
// may succeed.
int16_t refusalStatus(PGconn* db, std::string_view code, bool& passing) {
    passing = false;
    // libpq's own words when the server asked for a password that no file gave.
    if (Pq().PQconnectionNeedsPassword(db) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (code.empty()) {
        return STATUS_INACTIVE; // no answer of the server's: not reached, or gone mid-way
    }
    if (code.substr(0, 2) == kInvalidAuthorization || code == kInsufficientPrivilege) {
        return STATUS_ACCESS_DENIED;
    }
    if (code == kInvalidCatalogName) {
        return STATUS_FILE_NOT_FOUND;
    }
    passing = code.substr(0, 2) == kInsufficientResources || code.substr(0, 2) == kConnectionException ||
              code == kCannotConnectNow || code == kAdminShutdown || code == kCrashShutdown;
    return STATUS_INACTIVE;
}

// A pause of about `ms`, between half and one and a half times it, so that stations refused at the
// same moment do not all come back at the same moment.
int64_t jittered(int64_t ms) {
    thread_local std::minstd_rand random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    return std::uniform_int_distribution<int64_t>(ms / 2, ms + ms / 2)(random);
}

std::string seconds(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

bool isCodeChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// Where a verbose message's SQLSTATE starts ("SEVERITY:  CODE: text"), or npos. The last one: with
// several hosts tried, the last message is the one that counts.
std::size_t codeAt(std::string_view message) {
    std::size_t found = std::string_view::npos;
    for (std::size_t at = message.find(":  "); at != std::string_view::npos; at = message.find(":  ", at + 1)) {
        const std::size_t code = at + 3;
        if (code + 7 <= message.size() && std::all_of(message.begin() + code, message.begin() + code + 5, isCodeChar) &&
            message.substr(code + 5, 2) == ": ") {
            found = code;
        }
    }
    return found;
}

} // namespace

int QueryTimeoutMs() {
    const int ms = platform::sqlite::busyTimeoutFromEnvironment(kQueryTimeoutVariable, kDefaultQueryTimeoutMs);
    return ms > 0 ? ms : kDefaultQueryTimeoutMs;
}

std::string_view CodeIn(std::string_view message) {
    const std::size_t at = codeAt(message);
    return at == std::string_view::npos ? std::string_view() : message.substr(at, 5);
}

std::string OneLine(std::string_view message) {
    std::string text(message);
    // A verbose message: its line, without the code (and without the location lines that follow).
    if (const std::size_t at = codeAt(text); at != std::string::npos) {
        const std::size_t newline = text.rfind('\n', at);
        const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        text = text.substr(start, at - start) + text.substr(at + 7, end - at - 7);
    }
    std::string line;
    for (const char c : text) {
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (!blank) {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

std::string WhereOf(const std::string& conninfo) {
    char* message = nullptr;
    PQconninfoOption* options = Pq().PQconninfoParse(conninfo.c_str(), &message);
    Pq().PQfreemem(message);
    if (options == nullptr) {
        return "";
    }
    const char* host = nullptr;
    const char* port = nullptr;
    const char* dbname = nullptr;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const std::string_view keyword = o->keyword;
        if (keyword == "host" || (keyword == "hostaddr" && host == nullptr)) {
            host = o->val;
        } else if (keyword == "port") {
            port = o->val;
        } else if (keyword == "dbname") {
            dbname = o->val;
        }
    }
    std::string where = whereFrom(host, port, dbname);
    Pq().PQconninfoFree(options);
    return where;
}

Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        Pq().PQclear(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Result::~Result() {
    if (handle_ != nullptr) {
        Pq().PQclear(handle_);
    }
}

std::string_view Result::state() const {
    const char* s = handle_ != nullptr ? Pq().PQresultErrorField(handle_, PG_DIAG_SQLSTATE) : nullptr;
    return s != nullptr ? s : "";
}

int16_t StatusOf(const Result& result) {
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

// ---- connecting ------------------------------------------------------------------------------------

int16_t Connection::connect(const std::string& conninfo) {
    drop();
    words_.clear();
    timeoutMs_ = QueryTimeoutMs();
    where_ = WhereOf(conninfo);
    int timeout = kConnectTimeoutSeconds;
    if (!connectTimeoutOf(conninfo, timeout)) {
        words_ = "server link: the connection string cannot be read";
        return STATUS_NOT_AN_ENGINE_FILE;
    }
    const int64_t deadline = nowMs() + int64_t{timeout} * 1000;
    int64_t pause = kFirstPauseMs;
    std::string refused; // the words of the last refusal that passes, if any
    for (;;) {
        bool passing = false;
        const int16_t status = attempt(conninfo, deadline, timeout * 1000, passing);
        if (status != STATUS_SUCCESS && !passing && !refused.empty() && nowMs() >= deadline) {
            // The deadline passed during a try after refusals: what counts is that they went on.
            words_ = refused;
            passing = true;
        }
        if (status == STATUS_SUCCESS || !passing) {
            return status;
        }
        drop();
        refused = words_;
        // The last try comes shortly before the deadline, with time left for it.
        const int64_t left = deadline - nowMs();
        if (left <= kFirstPauseMs) {
            words_ = refused + " (still refused after " + seconds(timeout * 1000) + ")";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(jittered(pause), left - kFirstPauseMs)));
        pause = std::min(pause * 2, kLongestPauseMs);
    }
}

int16_t Connection::attempt(const std::string& conninfo, int64_t deadlineMs, int timeoutMs, bool& passing) {
    passing = false;
    // Defaults first, so that the link's own values win: a name the server's activity view shows,
    // and TCP keepalives and a send timeout, so that a server gone from the network fails a call
    // within seconds rather than hang it.
    // The engine reads in the primary key's order, where a sort is never the better plan; but a table
    // without statistics yet (one just filled) makes the planner think so, and then every read-ahead
    // sorts the whole file. So sorts come last, unless the link's own options say otherwise.
    const std::string linkOptions = optionsOf(conninfo);
    std::string options = "-c enable_sort=off";
    if (!linkOptions.empty()) {
        options += ' ';
        options += linkOptions;
    }
    const std::array<const char*, 8> keywords = {"application_name",
                                                 "keepalives_idle",
                                                 "keepalives_interval",
                                                 "keepalives_count",
                                                 "tcp_user_timeout",
                                                 "dbname",
                                                 "options",
                                                 nullptr};
    const std::array<const char*, 8> values = {"libwbtrv32",    "5",    "2", "3", "10000", conninfo.c_str(),
                                               options.c_str(), nullptr};
    handle_ = Pq().PQconnectStartParams(keywords.data(), values.data(), 1);
    if (handle_ == nullptr) {
        words_ = "server link (" + where_ + "): out of memory";
        return STATUS_INACTIVE;
    }
    // The server's refusals then carry their SQLSTATE in the message, which is the one way libpq
    // gives it for a connection (there is no result to ask).
    Pq().PQsetErrorVerbosity(handle_, PQERRORS_VERBOSE);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (Pq().PQstatus(handle_) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        const int ready =
            waitSocket(handle_, static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), deadlineMs);
        if (ready == 0) {
            words_ = "server link (" + where_ + "): no answer from the server within " + seconds(timeoutMs);
            drop();
            return STATUS_INACTIVE;
        }
        // A socket libpq has closed between two hosts is polled again by libpq itself.
        polling = Pq().PQconnectPoll(handle_);
    }
    where_ = whereFrom(Pq().PQhost(handle_), Pq().PQport(handle_), Pq().PQdb(handle_));
    if (Pq().PQstatus(handle_) == CONNECTION_OK) {
        // One line per message from here on; statements' codes are read from their results.
        Pq().PQsetErrorVerbosity(handle_, PQERRORS_TERSE);
        if (Pq().PQsetnonblocking(handle_, 1) != 0) {
            lose();
            return STATUS_INACTIVE;
        }
        return STATUS_SUCCESS;
    }
    const std::string message = Pq().PQerrorMessage(handle_);
    const int16_t status = refusalStatus(handle_, CodeIn(message), passing);
    noteFailure(message);
    drop();
    return status;
}

bool Connection::connected() const {
    return handle_ != nullptr && Pq().PQstatus(handle_) == CONNECTION_OK;
}

void Connection::drop() {
    if (handle_ != nullptr) {
        Pq().PQfinish(handle_);
        handle_ = nullptr;
    }
}

void Connection::noteFailure(std::string_view message) {
    words_ = "server link (" + where_ + "): " + OneLine(message);
}

void Connection::noteFailure(const Result& result) {
    const char* message = result.get() != nullptr ? Pq().PQresultErrorMessage(result.get()) : "";
    noteFailure(*message != '\0' ? std::string_view(message) : std::string_view(Pq().PQerrorMessage(handle_)));
}

// ---- statements -------------------------------------------------------------------------------------

// A statement with no answer within the bound: the server is asked to cancel it (from a thread of
// its own, as libpq's cancel waits for the server without a bound), and the connection is dropped.
void Connection::expire() {
    words_ = "server link (" + where_ + "): no answer from the server within " + seconds(timeoutMs_);
    if (PGcancel* cancel = Pq().PQgetCancel(handle_)) {
        try {
            std::thread([cancel] {
                std::array<char, 256> error{};
                Pq().PQcancel(cancel, error.data(), static_cast<int>(error.size()));
                Pq().PQfreeCancel(cancel);
            }).detach();
        } catch (const std::system_error&) {
            Pq().PQfreeCancel(cancel);
        }
    }
    drop();
}

void Connection::lose() {
    noteFailure(std::string_view(Pq().PQerrorMessage(handle_)));
    drop();
}

// Waits until the socket is ready for `events` and takes in what the server sent. False when the
// bound passed or the connection was lost; the connection is then dropped.
bool Connection::takeIn(short events, int64_t deadlineMs) {
    const int ready = waitSocket(handle_, events, deadlineMs);
    if (ready == 0) {
        expire();
        return false;
    }
    if (ready < 0 || Pq().PQconsumeInput(handle_) == 0) {
        lose();
        return false;
    }
    return true;
}

// Sends what libpq holds, taking in the server's answers meanwhile so that neither side waits for
// the other. False when the connection was lost or the bound passed.
bool Connection::send(int64_t deadlineMs) {
    for (;;) {
        const int flushed = Pq().PQflush(handle_);
        if (flushed == 0) {
            return true;
        }
        if (flushed < 0) {
            lose();
            return false;
        }
        if (!takeIn(POLLIN | POLLOUT, deadlineMs)) {
            return false;
        }
    }
}

// The next result of what was sent, once libpq has it whole; nullptr when there is none left, or
// when the connection was lost or the bound passed (the connection is then dropped).
PGresult* Connection::nextResult(int64_t deadlineMs) {
    while (Pq().PQisBusy(handle_) != 0) {
        if (!takeIn(POLLIN, deadlineMs)) {
            return nullptr;
        }
    }
    return Pq().PQgetResult(handle_);
}

// Every result of what was sent: the first failure among them, else the last.
Result Connection::collect(int64_t deadlineMs) {
    Result kept;
    bool failed = false;
    while (PGresult* next = nextResult(deadlineMs)) {
        const ExecStatusType status = Pq().PQresultStatus(next);
        const bool good = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!failed) {
            kept = Result(next);
            failed = !good;
        } else {
            Pq().PQclear(next);
        }
    }
    if (handle_ == nullptr) {
        return Result();
    }
    if (failed || kept.get() == nullptr) {
        noteFailure(kept);
    }
    return kept;
}

Result Connection::run(const char* sql, std::initializer_list<Param> params) {
    return run(Statement{sql, params});
}

Result Connection::run(const Statement& statement) {
    if (!connected()) {
        noteFailure(std::string_view("the connection is lost"));
        return Result();
    }
    const int64_t deadline = nowMs() + timeoutMs_;
    if (!queue(statement)) {
        lose();
        return Result();
    }
    if (!send(deadline)) {
        return Result();
    }
    return collect(deadline);
}

// Hands `statement` to libpq (results in binary); false when libpq refuses it.
bool Connection::queue(const Statement& statement) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : statement.params) {
        values.push_back(p.data);
        lengths.push_back(p.length);
        formats.push_back(p.binary ? 1 : 0);
    }
    return Pq().PQsendQueryParams(handle_, statement.sql, static_cast<int>(values.size()), nullptr, values.data(),
                                  lengths.data(), formats.data(), 1) != 0;
}

Result Connection::runScript(const char* sql) {
    if (!connected()) {
        noteFailure(std::string_view("the connection is lost"));
        return Result();
    }
    const int64_t deadline = nowMs() + timeoutMs_;
    if (Pq().PQsendQuery(handle_, sql) == 0) {
        lose();
        return Result();
    }
    if (!send(deadline)) {
        return Result();
    }
    return collect(deadline);
}

int16_t Connection::runBatch(const std::vector<Statement>& statements, std::vector<Result>* results) {
    if (!connected() || Pq().PQenterPipelineMode(handle_) == 0) {
        noteFailure(std::string_view("the connection is lost"));
        return STATUS_IO_ERROR;
    }
    const int64_t deadline = nowMs() + timeoutMs_;
    for (const Statement& statement : statements) {
        if (!queue(statement)) {
            lose();
            return STATUS_IO_ERROR;
        }
    }
    if (Pq().PQpipelineSync(handle_) == 0) {
        lose();
        return STATUS_IO_ERROR;
    }
    if (!send(deadline)) {
        return STATUS_IO_ERROR;
    }
    // Each statement's result and the end of its results (nullptr), then the sync's.
    int16_t status = STATUS_SUCCESS;
    std::size_t ends = 0;
    for (;;) {
        PGresult* next = nextResult(deadline);
        if (handle_ == nullptr) {
            return STATUS_IO_ERROR;
        }
        if (next == nullptr) {
            if (++ends > statements.size()) {
                noteFailure(std::string_view("the server's answers do not match the statements sent"));
                drop();
                return STATUS_IO_ERROR;
            }
            continue;
        }
        Result result(next);
        const ExecStatusType kind = Pq().PQresultStatus(next);
        if (kind == PGRES_PIPELINE_SYNC) {
            break;
        }
        if (kind != PGRES_COMMAND_OK && kind != PGRES_TUPLES_OK && kind != PGRES_PIPELINE_ABORTED &&
            status == STATUS_SUCCESS) {
            status = StatusOf(result);
            noteFailure(result);
        }
        if (results != nullptr) {
            results->push_back(std::move(result));
        }
    }
    Pq().PQexitPipelineMode(handle_);
    return status;
}

} // namespace btrieve::server
