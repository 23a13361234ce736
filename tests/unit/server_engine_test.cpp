// What is particular to the server engine, on throw-away PostgreSQL clusters: how an open fails and
// what it says, a server that is busy, stops, hangs or dies, a server that speaks French, what a
// read answers while other stations write, how many round trips a station's start-up takes, the
// roles of a site, and the tools' calls that make record files on the server. The operations
// themselves are in btrieve_engine_test's table, run on both engines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"
#include "platform/btrieve/server_connection.h"
#include "tests/support/engine_calls.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tests/support/turn_relay.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace btrieve;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test_support::Block;
using test_support::KeyBuffer;
constexpr uint32_t kLength = 100;

std::string key(int n, const char* table = "USERS") {
    return test_support::UserKey(n, table);
}

std::string record(int n, char fill = 'r', uint32_t size = kLength) {
    return test_support::KeyedRecord(key(n), size, fill);
}

int16_t open(Block& block, const std::string& file, int8_t mode = MODE_NORMAL) {
    return test_support::OpenRecordFile(block, file, mode);
}
int16_t close(Block& block) {
    return test_support::CloseRecordFile(block);
}
int16_t call(uint16_t operation, Block& block, std::string data = std::string(kLength, ' '), std::string key = "") {
    KeyBuffer keyBuffer{};
    key.copy(keyBuffer.data(), key.size());
    uint32_t length = static_cast<uint32_t>(data.size());
    return Call(operation, block.data(), data.data(), &length, keyBuffer.data(), 255, 0);
}

// A read: its status, and the record it answered.
struct Read {
    int16_t status;
    std::string record;
    std::string key() const { return record.substr(0, KEY_SIZE); }
};
Read read(uint16_t operation, Block& block, const std::string& from = "") {
    std::string buffer(2000, '\0');
    KeyBuffer keyBuffer{};
    from.copy(keyBuffer.data(), from.size());
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const int16_t status = Call(operation, block.data(), buffer.data(), &length, keyBuffer.data(), 255, 0);
    return {status, status == STATUS_SUCCESS ? buffer.substr(0, length) : ""};
}

// Every record read in key order, or the status that ended the reading otherwise than at 9.
std::vector<std::string> readAll(Block& block, int16_t& status) {
    std::vector<std::string> records;
    for (uint16_t operation = B_GET_FIRST;; operation = B_GET_NEXT) {
        const Read r = read(operation, block);
        status = r.status;
        if (status != STATUS_SUCCESS) {
            break;
        }
        records.push_back(r.record);
    }
    return records;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the life of the object (libpq reads PGUSER, PGPASSFILE).
class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~Env() { ::unsetenv(name_); }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    const char* name_;
};

// A session of another program on the server, through libpq itself: it holds locks or connections.
class Session {
public:
    explicit Session(const std::string& conninfo) : db_(PQconnectdb(conninfo.c_str())) {}
    ~Session() { PQfinish(db_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return PQstatus(db_) == CONNECTION_OK; }
    std::string error() const { return PQerrorMessage(db_); }
    bool exec(const std::string& sql) {
        PGresult* result = PQexec(db_, sql.c_str());
        const bool done = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        return done;
    }

private:
    PGconn* db_;
};

// The number of connections the engine holds on the cluster.
int engineConnections(const PgCluster& cluster, const std::string& where = "true") {
    return std::stoi(
        cluster.psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'libwbtrv32' AND " + where + ";"));
}

// Whether the server's log holds a line of SQLSTATE `code`.
bool logged(const PgCluster& cluster, const std::string& code) {
    return test_support::ReadFile(cluster.log()).find("] " + code + " ") != std::string::npos;
}

// The SQL that adds `count` records of `recordLength` bytes to the record file `file`, keys
// USERS00000 up (code = n), each record its key then spaces.
std::string usersSql(const std::string& file, int count, uint32_t recordLength = 1000) {
    return "INSERT INTO velmora.records (file, key0, record) SELECT '" + file +
           "', convert_to('USERS' || lpad(n::text, 5, '0'), 'UTF8'), convert_to(rpad('USERS' || lpad(n::text, 5, "
           "'0'), " +
           std::to_string(recordLength) + ", ' '), 'UTF8') FROM generate_series(0, " + std::to_string(count - 1) +
           ") AS n;";
}

class ServerEngineTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // A link at `name` holding `conninfo` as its connection string.
    std::string link(const std::string& name, const std::string& conninfo) const {
        writeText(path(name), std::string(kServerLinkMark) + "\n" + conninfo + "\n");
        return path(name);
    }

    test_support::TempFolder temp_{"server_engine_test"};
    const fs::path dir_ = temp_.path();
};

TEST_F(ServerEngineTest, EachWayAnOpenFailsAnswersItsStatusAndSaysWhy) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora; CREATE DATABASE empty;");
    const std::string conninfo = cluster.conninfo("velmora");
    std::string error;
    ASSERT_EQ(test_support::MakeServerRecordFile(path("FVEL000.bt6"), conninfo, kLength), "");
    const std::string port = cluster.fact("PGPORT");
    const std::string tcp = "host=127.0.0.1 port=" + port + " dbname=velmora user=postgres";
    // Another link to the same record file (the same file name), as a Windows editor writes it.
    fs::create_directories(path("tcp"));
    writeText(path("tcp/FVEL000.bt6"), std::string(kServerLinkMark) + "\r\n" + tcp + "\r\n");
    const std::string socket = "host=" + cluster.fact("PGHOST") + " port=" + port;

    const struct {
        const char* name;
        std::string file;
        int16_t status;
        std::string says; // how the words start
    } cases[] = {
        {"the link made with the record file", path("FVEL000.bt6"), STATUS_SUCCESS, ""},
        {"CRLF line ends, over TCP", path("tcp/FVEL000.bt6"), STATUS_SUCCESS, ""},
        {"a record file the server does not hold", link("OTHER.bt6", conninfo), STATUS_FILE_NOT_FOUND,
         "server link (" + socket + " dbname=velmora): the database holds no record file of this name"},
        {"a database without the schema", link("empty.bt6", cluster.conninfo("empty")), STATUS_FILE_NOT_FOUND,
         "server link (" + socket + " dbname=empty): "},
        {"a database the server does not have", link("nodb.bt6", cluster.conninfo("nowhere")), STATUS_FILE_NOT_FOUND,
         "server link (" + socket + " dbname=nowhere): "},
        {"a link with a password", link("pw.bt6", conninfo + " password=secret"), STATUS_NOT_AN_ENGINE_FILE,
         "server link: the connection string carries a password"},
        {"a link with a password in a URI",
         link("uri.bt6", "postgresql://postgres:secret@127.0.0.1:" + port + "/velmora"), STATUS_NOT_AN_ENGINE_FILE,
         "server link: the connection string carries a password"},
        {"a link without a connection string", link("bare.bt6", ""), STATUS_NOT_AN_ENGINE_FILE,
         "server link: the link has no connection string"},
        {"a mistyped keyword", link("typo.bt6", "hots=127.0.0.1 dbname=velmora"), STATUS_NOT_AN_ENGINE_FILE,
         "server link: the connection string has an unknown keyword \"hots\""},
        {"a connection string libpq cannot read", link("junk.bt6", "host"), STATUS_NOT_AN_ENGINE_FILE,
         "server link: libpq cannot read the connection string"},
        {"two connection strings", link("two.bt6", conninfo + "\n" + conninfo), STATUS_NOT_AN_ENGINE_FILE,
         "server link: the link has more than one connection string"},
        {"a port where no server listens", link("refused.bt6", "host=127.0.0.1 port=1 dbname=velmora"), STATUS_INACTIVE,
         "server link (host=127.0.0.1 port=1 dbname=velmora): connection to server at"},
        {"a socket folder without a server", link("nosocket.bt6", "host=" + path("") + " port=5432 dbname=velmora"),
         STATUS_INACTIVE, "server link (host=" + path("") + " port=5432 dbname=velmora): "},
    };
    for (const auto& c : cases) {
        Block block;
        block.fill(' ');
        EXPECT_EQ(open(block, c.file), c.status) << c.name;
        // The words name the server as the link does, say libpq's own message, on one line, and
        // never the file's path (the caller names it).
        EXPECT_EQ(LastError().rfind(c.says, 0), 0u) << c.name << ": " << LastError();
        EXPECT_EQ(LastError().find('\n'), std::string::npos) << c.name << ": " << LastError();
        EXPECT_EQ(LastError().find(c.file), std::string::npos) << c.name << ": " << LastError();
        EXPECT_EQ(LastError().find("secret"), std::string::npos) << c.name << ": " << LastError();
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(call(B_GET_FIRST, block), STATUS_END_OF_FILE) << c.name;
            EXPECT_EQ(close(block), STATUS_SUCCESS) << c.name;
        } else {
            EXPECT_NE(LastError(), "") << c.name;
            EXPECT_EQ(call(B_GET_FIRST, block), STATUS_FILE_NOT_OPEN) << c.name;
        }
    }
    // The tools read a link as the engine does, and say why one is refused.
    ServerLink read;
    EXPECT_TRUE(ReadServerLink(path("FVEL000.bt6"), read, error)) << error;
    EXPECT_EQ(read.conninfo, conninfo);
    EXPECT_EQ(read.fileName, "FVEL000.bt6");
    EXPECT_FALSE(ReadServerLink(path("pw.bt6"), read, error));
    EXPECT_NE(error.find("password"), std::string::npos) << error;
}

TEST_F(ServerEngineTest, TheCodeOfAServerRefusalIsReadFromItsVerboseMessage) {
    const struct {
        const char* message;
        const char* code;
        const char* words;
    } cases[] = {
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed "
         "for user \"x\"\nLOCATION:  auth_failed, auth.c:326\n",
         "28P01",
         "connection to server at \"127.0.0.1\", port 5432 failed: FATAL: password authentication failed for "
         "user \"x\""},
        {"la connexion au serveur a échoué : FATAL:  53300: trop de connexions pour le rôle « s »\nEMPLACEMENT :  "
         "InitPostgres, postinit.c:1 \n",
         "53300", "la connexion au serveur a échoué : FATAL: trop de connexions pour le rôle « s »"},
        {"first host failed: FATAL:  57P03: starting\nsecond host failed: FATAL:  3D000: no database\n", "3D000",
         "second host failed: FATAL: no database"},
        {"connection to server on socket \"/tmp/.s.PGSQL.1\" failed: No such file or directory\n\tIs the server "
         "running locally?\n",
         "",
         "connection to server on socket \"/tmp/.s.PGSQL.1\" failed: No such file or directory Is the server "
         "running locally?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::CodeIn(c.message), c.code) << c.message;
        EXPECT_EQ(server::OneLine(c.message), c.words) << c.message;
    }
}

TEST_F(ServerEngineTest, AServerThatNeverAnswersGives20WithinTheTimeout) {
    // A port that takes connections and then says nothing, as a hung server or a black hole does.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string file =
        link("FVEL000.bt6", "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) + " dbname=velmora");
    Block block;
    const auto start = Clock::now();
    EXPECT_EQ(open(block, file), STATUS_INACTIVE);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(kConnectTimeoutSeconds * 1000 - 100));
    EXPECT_LT(waited, milliseconds(kConnectTimeoutSeconds * 1000 + 1500));
    EXPECT_NE(LastError().find("no answer from the server within 5 s"), std::string::npos) << LastError();
    ::close(listener);
}

TEST_F(ServerEngineTest, AServerThatDiesDuringReadsAnswers2NeverEndOfFile) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string file = path("FVEL000.bt6");
    ASSERT_EQ(test_support::MakeServerRecordFile(file, cluster.conninfo("velmora"), kLength), "");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    ASSERT_EQ(call(B_BEGIN_TRANSACTION, block), STATUS_SUCCESS);
    for (int i = 1; i <= 500; ++i) {
        ASSERT_EQ(call(B_INSERT, block, record(i)), STATUS_SUCCESS);
    }
    ASSERT_EQ(call(B_END_TRANSACTION, block), STATUS_SUCCESS);
    // The test cluster does not sync its commits: put them on disk before the crash.
    cluster.psql("CHECKPOINT;");

    ASSERT_EQ(call(B_GET_FIRST, block), STATUS_SUCCESS);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(call(B_GET_NEXT, block), STATUS_SUCCESS); // reads ahead, more and more
    }
    cluster.kill();
    // What was read ahead is served, then the next query fails: 2, never the end of the file.
    int served = 21;
    int16_t status = STATUS_SUCCESS;
    while ((status = call(B_GET_NEXT, block)) == STATUS_SUCCESS) {
        ++served;
    }
    EXPECT_EQ(status, STATUS_IO_ERROR);
    EXPECT_LT(served, 500);
    EXPECT_EQ(LastError().rfind("server link (host=", 0), 0u) << LastError();
    EXPECT_EQ(call(B_GET_NEXT, block), STATUS_INVALID_POSITIONING);
    EXPECT_EQ(call(B_GET_FIRST, block), STATUS_IO_ERROR);
    // A new open while it is down: 20, at once since the server's socket is gone.
    Block other;
    const auto start = Clock::now();
    EXPECT_EQ(open(other, file), STATUS_INACTIVE);
    EXPECT_LT(Clock::now() - start, seconds(kConnectTimeoutSeconds + 1));

    // Back again: the open file connects anew and reads everything.
    cluster.resume();
    EXPECT_EQ(readAll(block, status).size(), 500u) << status;
    EXPECT_EQ(status, STATUS_END_OF_FILE);
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(ServerEngineTest, ATransactionWhoseConnectionIsLostEndsWith2AndLeavesNothing) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string file = path("FVEL000.bt6");
    ASSERT_EQ(test_support::MakeServerRecordFile(file, cluster.conninfo("velmora"), kLength), "");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    for (const bool writeAfter : {false, true}) {
        SCOPED_TRACE(writeAfter ? "a write after the loss" : "end right after the loss");
        ASSERT_EQ(call(B_BEGIN_TRANSACTION, block), STATUS_SUCCESS);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(call(B_INSERT, block, record(i)), STATUS_SUCCESS);
        }
        // The server ends the session, as an administrator or a restart would.
        cluster.psql("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity"
                     " WHERE application_name = 'libwbtrv32';",
                     "velmora");
        if (writeAfter) {
            EXPECT_EQ(call(B_INSERT, block, record(4)), STATUS_IO_ERROR);
        }
        EXPECT_EQ(call(B_END_TRANSACTION, block), STATUS_IO_ERROR);
        EXPECT_EQ(call(B_END_TRANSACTION, block), STATUS_NO_TRANSACTION);
        // The file connects anew and holds none of it.
        int16_t status = 0;
        EXPECT_TRUE(readAll(block, status).empty());
        EXPECT_EQ(status, STATUS_END_OF_FILE);
    }
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(ServerEngineTest, ACallWithoutAnAnswerIsCancelledAndAnswersWithinTheBound) {
    const Env bound(server::kQueryTimeoutVariable, "1000");
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string conninfo = cluster.conninfo("velmora");
    const std::string file = path("FVEL000.bt6");
    std::string error;
    ASSERT_EQ(test_support::MakeServerRecordFile(file, conninfo, kLength), "");
    cluster.psql("INSERT INTO velmora.records SELECT 'FVEL000.bt6', convert_to('USERS' || lpad(n::text, 5, '0'), "
                 "'UTF8'), convert_to(rpad('USERS' || lpad(n::text, 5, '0'), 100, 'r'), 'UTF8') FROM "
                 "generate_series(1, 50) AS n;",
                 "velmora");
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    const auto within = [](const std::function<int16_t()>& callOnce, int16_t expected, Clock::duration least,
                           Clock::duration most) {
        const auto start = Clock::now();
        EXPECT_EQ(callOnce(), expected);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, least);
        EXPECT_LT(took, most);
    };

    // Another program locks the table and keeps it: the read waits for the lock, then gives up.
    Session locker(conninfo);
    ASSERT_TRUE(locker.ok()) << locker.error();
    ASSERT_TRUE(locker.exec("BEGIN; LOCK TABLE velmora.records IN ACCESS EXCLUSIVE MODE;"));
    within([&] { return call(B_GET_FIRST, block); }, STATUS_IO_ERROR, milliseconds(900), milliseconds(2500));
    EXPECT_NE(LastError().find("no answer from the server within 1 s"), std::string::npos) << LastError();
    // The server was asked to cancel the read: while the lock is still held, no backend of the
    // engine waits for it any more, nor holds a connection.
    EXPECT_TRUE(test_support::WaitUntil([&] { return engineConnections(cluster) == 0; }, seconds(20)))
        << engineConnections(cluster);
    // An open meets the same at its own query: 20.
    ASSERT_TRUE(locker.exec("LOCK TABLE velmora.record_files IN ACCESS EXCLUSIVE MODE;"));
    Block other;
    within([&] { return open(other, file); }, STATUS_INACTIVE, milliseconds(900), milliseconds(2500));
    ASSERT_TRUE(locker.exec("COMMIT;"));
    // The lock gone, the open file connects anew and reads everything.
    int16_t status = 0;
    EXPECT_EQ(readAll(block, status).size(), 50u);
    EXPECT_EQ(status, STATUS_END_OF_FILE);

    // The whole server stops answering (every process stopped): what was read ahead is served, the
    // next call that asks the server gives up within the bound, and a new open within the connect
    // timeout.
    ASSERT_EQ(call(B_GET_FIRST, block), STATUS_SUCCESS);
    cluster.freeze();
    EXPECT_EQ(call(B_GET_NEXT, block), STATUS_SUCCESS);
    within([&] { return call(B_GET_EQUAL, block, record(0), key(7)); }, STATUS_IO_ERROR, milliseconds(900),
           milliseconds(2500));
    cluster.thaw();
}

TEST_F(ServerEngineTest, AFrozenServerFailsAnOpenWithinTheConnectTimeout) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    fs::create_directories(path("slow"));
    const std::string file = path("slow/FVEL000.bt6");
    ASSERT_EQ(test_support::MakeServerRecordFile(file, cluster.conninfo("velmora") + " connect_timeout=2", kLength),
              "");
    cluster.freeze();
    Block block;
    const auto start = Clock::now();
    EXPECT_EQ(open(block, file), STATUS_INACTIVE);
    const auto took = Clock::now() - start;
    cluster.thaw();
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(3500));
    EXPECT_NE(LastError().find("no answer from the server within 2 s"), std::string::npos) << LastError();
}

TEST_F(ServerEngineTest, ABusyServerIsWaitedForAndRefusedCredentialsAnswerAtOnce) {
    PgCluster cluster(PgCluster::Auth::Password);
    const std::string passwords = cluster.role("velmora_station", "ALTER ROLE velmora_station CONNECTION LIMIT 1;");
    cluster.psql("CREATE DATABASE velmora;");
    std::string error;
    const std::string file = path("FVEL000.bt6");
    ASSERT_EQ(test_support::MakeServerRecordFile(file, cluster.conninfo("velmora"), kLength), "");
    cluster.psql("GRANT USAGE ON SCHEMA velmora TO velmora_station; GRANT SELECT ON ALL TABLES IN SCHEMA velmora TO "
                 "velmora_station;",
                 "velmora");
    const std::string site = "host=" + cluster.fact("PGHOST") + " port=" + cluster.fact("PGPORT") + " dbname=velmora";
    fs::create_directories(path("station"));
    // A long connect timeout: a busy machine slows the wait below, and a refusal that is retried
    // instead of answered at once is told apart from one that is not by far more than any slowness.
    const std::string station = link("station/FVEL000.bt6", site + " connect_timeout=30");
    const Env passfile("PGPASSFILE", passwords);
    const Env user("PGUSER", "velmora_station");

    // The role's one connection is taken: the station is refused, waits, and gets in once it is free.
    auto held = std::make_unique<Session>(site);
    ASSERT_TRUE(held->ok()) << held->error();
    std::future<int16_t> opened = std::async(std::launch::async, [&] {
        Block block;
        const int16_t status = open(block, station);
        close(block);
        return status;
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return logged(cluster, "53300"); }, seconds(20)))
        << "the station was never refused";
    held.reset();
    EXPECT_EQ(opened.get(), STATUS_SUCCESS);

    // Taken for good: 20 once the connect timeout has passed, saying what the server said.
    held = std::make_unique<Session>(site);
    ASSERT_TRUE(held->ok()) << held->error();
    const std::string briefly = link("station/BRIEF.bt6", site + " connect_timeout=2");
    Block block;
    auto start = Clock::now();
    EXPECT_EQ(open(block, briefly), STATUS_INACTIVE);
    EXPECT_GE(Clock::now() - start, milliseconds(1500));
    EXPECT_NE(LastError().find("(still refused after 2 s)"), std::string::npos) << LastError();
    held.reset();

    // Credentials the server refuses answer at once: no password found, or a wrong one.
    const std::string wrong = path("wrong.pgpass");
    writeText(wrong, "*:*:*:velmora_station:not-the-password\n");
    fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);
    const std::string none = path("none.pgpass");
    writeText(none, "");
    fs::permissions(none, fs::perms::owner_read | fs::perms::owner_write);
    for (const std::string& passes : {none, wrong}) {
        const Env other("PGPASSFILE", passes);
        start = Clock::now();
        EXPECT_EQ(open(block, station), STATUS_ACCESS_DENIED) << passes;
        EXPECT_LT(Clock::now() - start, seconds(15)) << passes << ": retried until the connect timeout";
        EXPECT_EQ(LastError().rfind("server link (" + site + "): ", 0), 0u) << LastError();
    }
}

// The statuses of each way a server refuses, from a cluster that speaks `language`.
std::map<std::string, int16_t> refusalsIn(const std::string& language, const fs::path& dir, std::string& wrongWords) {
    PgCluster cluster(PgCluster::Auth::Password, language);
    const std::string passwords = cluster.role("velmora_station");
    cluster.role("velmora_full", "ALTER ROLE velmora_full CONNECTION LIMIT 0;");
    cluster.psql("CREATE DATABASE velmora;");
    const std::string admin = (dir / "FVEL000.bt6").string();
    EXPECT_EQ(test_support::MakeServerRecordFile(admin, cluster.conninfo("velmora"), kLength), "");
    cluster.psql("GRANT USAGE ON SCHEMA velmora TO velmora_station, velmora_full; GRANT SELECT ON ALL TABLES IN SCHEMA "
                 "velmora TO velmora_station, velmora_full; INSERT INTO velmora.records VALUES ('FVEL000.bt6', "
                 "'USERS00001', convert_to(rpad('USERS00001', 100, 'r'), 'UTF8'));",
                 "velmora");
    const std::string server = "host=" + cluster.fact("PGHOST") + " port=" + cluster.fact("PGPORT");
    const std::string wrong = (dir / "wrong.pgpass").string();
    writeText(wrong, "*:*:*:velmora_station:not-the-password\n");
    fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);

    const struct {
        const char* name;
        std::string conninfo;
        std::string passfile;
        std::string file;
    } cases[] = {
        {"the station", server + " dbname=velmora user=velmora_station", passwords, "FVEL000.bt6"},
        {"a wrong password", server + " dbname=velmora user=velmora_station", wrong, "FVEL000.bt6"},
        {"no password", server + " dbname=velmora user=velmora_station", "/nonexistent", "FVEL000.bt6"},
        {"a role the server does not have", server + " dbname=velmora user=nobody_here", passwords, "FVEL000.bt6"},
        {"a database the server does not have", server + " dbname=nowhere user=velmora_station", passwords,
         "FVEL000.bt6"},
        {"a role with no connection left", server + " dbname=velmora user=velmora_full connect_timeout=2", passwords,
         "FVEL000.bt6"},
        {"a record file the database does not hold", server + " dbname=velmora user=velmora_station", passwords,
         "OTHER.bt6"},
    };
    std::map<std::string, int16_t> statuses;
    for (const auto& c : cases) {
        const fs::path folder = dir / (language.empty() ? "en" : "fr") / c.name;
        fs::create_directories(folder);
        const std::string file = (folder / c.file).string();
        writeText(file, std::string(kServerLinkMark) + "\n" + c.conninfo + "\n");
        const Env passfile("PGPASSFILE", c.passfile);
        Block block;
        statuses[c.name] = open(block, file);
        if (std::string(c.name) == "a wrong password") {
            wrongWords = LastError();
        }
        if (statuses[c.name] == STATUS_SUCCESS) {
            // A write the role may not make.
            EXPECT_EQ(call(B_GET_FIRST, block), STATUS_SUCCESS);
            statuses["the station's update"] = call(B_UPDATE, block, record(1, 'u'));
            close(block);
        }
    }
    return statuses;
}

TEST_F(ServerEngineTest, StatusesComeFromCodesWhateverTheServersLanguage) {
    const std::map<std::string, int16_t> expected = {
        {"the station", STATUS_SUCCESS},
        {"the station's update", STATUS_ACCESS_DENIED},
        {"a wrong password", STATUS_ACCESS_DENIED},
        {"no password", STATUS_ACCESS_DENIED},
        {"a role the server does not have", STATUS_ACCESS_DENIED},
        {"a database the server does not have", STATUS_FILE_NOT_FOUND},
        {"a role with no connection left", STATUS_INACTIVE},
        {"a record file the database does not hold", STATUS_FILE_NOT_FOUND},
    };
    std::string english;
    std::string french;
    fs::create_directories(dir_ / "en");
    fs::create_directories(dir_ / "fr");
    EXPECT_EQ(refusalsIn("", dir_ / "en", english), expected);
    EXPECT_EQ(refusalsIn("fr_FR.UTF-8", dir_ / "fr", french), expected);
    // The second server did speak French: the words are its own.
    EXPECT_NE(english.find("password authentication failed"), std::string::npos) << english;
    EXPECT_NE(french.find("authentification"), std::string::npos) << french;
}

// A record file of even keys 2 to 2 * `count`, made on a fresh database of `cluster`.
std::string evenKeys(PgCluster& cluster, const std::string& file, int count) {
    cluster.psql("CREATE DATABASE velmora;");
    EXPECT_EQ(test_support::MakeServerRecordFile(file, cluster.conninfo("velmora"), kLength), "");
    cluster.psql("INSERT INTO velmora.records SELECT 'FVEL000.bt6', convert_to('USERS' || lpad((2 * n)::text, 5, "
                 "'0'), 'UTF8'), convert_to(rpad('USERS' || lpad((2 * n)::text, 5, '0'), 100, 'e'), 'UTF8') FROM "
                 "generate_series(1, " +
                     std::to_string(count) + ") AS n;",
                 "velmora");
    return file;
}

TEST_F(ServerEngineTest, PositioningCallsSeeOtherStationsCommitsAndAChainNeverGoesBack) {
    PgCluster cluster;
    const std::string file = evenKeys(cluster, path("FVEL000.bt6"), 5000);
    Block block;
    ASSERT_EQ(open(block, file), STATUS_SUCCESS);
    ASSERT_EQ(read(B_GET_FIRST, block).key(), key(2));
    ASSERT_EQ(read(B_GET_NEXT, block).key(), key(4));

    // Another station commits inside the rows just read ahead: an insert, a delete, an update.
    cluster.psql("INSERT INTO velmora.records VALUES ('FVEL000.bt6', 'USERS00005', convert_to(rpad('USERS00005', 100, "
                 "'n'), 'UTF8')); DELETE FROM velmora.records WHERE key0 = 'USERS00006'; UPDATE velmora.records SET "
                 "record = convert_to(rpad('USERS00008', 100, 'u'), 'UTF8') WHERE key0 = 'USERS00008';",
                 "velmora");
    // The chain goes on forward, whatever it saw of them.
    const Read next = read(B_GET_NEXT, block);
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_GT(next.key(), key(4));
    // Every positioning call answers from the table as it stands.
    EXPECT_EQ(read(B_GET_EQUAL, block, key(5)).record, record(5, 'n'));
    EXPECT_EQ(read(B_GET_EQUAL, block, key(6)).status, STATUS_KEY_NOT_FOUND);
    EXPECT_EQ(read(B_GET_GE, block, key(6)).record, record(8, 'u'));
    EXPECT_EQ(read(B_GET_GE, block, key(3)).key(), key(4));
    EXPECT_EQ(read(B_GET_NEXT, block).key(), key(5));
    EXPECT_EQ(read(B_GET_NEXT, block).key(), key(8));
    cluster.psql("DELETE FROM velmora.records WHERE key0 = 'USERS00002'; INSERT INTO velmora.records VALUES "
                 "('FVEL000.bt6', 'USERS99999', convert_to(rpad('USERS99999', 100, 'z'), 'UTF8'));",
                 "velmora");
    EXPECT_EQ(read(B_GET_FIRST, block).key(), key(4));
    EXPECT_EQ(read(B_GET_LAST, block).key(), key(99999));

    // Another station inserts and deletes odd keys all along while chains walk the file: each chain
    // goes forward only, gives no row twice, misses none of the rows nobody touched, and ends at 9.
    std::atomic<bool> churning{true};
    std::thread churn([&] {
        cluster.psql("DO $$ BEGIN FOR i IN 1..1500 LOOP "
                     "INSERT INTO velmora.records VALUES ('FVEL000.bt6', convert_to('USERS' || lpad((2 * (i % 5000) + "
                     "1)::text, 5, '0'), 'UTF8'), convert_to(rpad('USERS' || lpad((2 * (i % 5000) + 1)::text, 5, "
                     "'0'), 100, 'o'), 'UTF8')) ON CONFLICT DO NOTHING; "
                     "DELETE FROM velmora.records WHERE file = 'FVEL000.bt6' AND key0 = convert_to('USERS' || "
                     "lpad((2 * ((i * 7) % 5000) + 1)::text, 5, '0'), 'UTF8'); COMMIT; END LOOP; END $$;",
                     "velmora");
        churning = false;
    });
    int chains = 0;
    while (churning || chains == 0) {
        ++chains;
        std::string last;
        int evens = 0;
        Read r = read(B_GET_FIRST, block);
        for (; r.status == STATUS_SUCCESS; r = read(B_GET_NEXT, block)) {
            ASSERT_GT(r.key(), last) << "chain " << chains;
            last = r.key();
            const int code = std::stoi(r.key().substr(5, 5));
            evens += code % 2 == 0 && code != 99999 ? 1 : 0;
        }
        ASSERT_EQ(r.status, STATUS_END_OF_FILE) << "chain " << chains;
        EXPECT_EQ(evens, 4999 - 1) << "chain " << chains; // 2 and 6 deleted, 99999 is odd
        EXPECT_EQ(last, key(99999));
    }
    churn.join();
    // Once it is over, positioning calls find exactly the odd keys the server holds.
    std::set<std::string> held;
    std::istringstream lines(cluster.psql("SELECT convert_from(key0, 'UTF8') FROM velmora.records WHERE "
                                          "substring(key0 FROM 10 FOR 1) IN ('1', '3', '5', '7', '9');",
                                          "velmora"));
    for (std::string line; std::getline(lines, line);) {
        held.insert(line);
    }
    for (int code = 1; code < 10000; code += 2) {
        EXPECT_EQ(read(B_GET_EQUAL, block, key(code)).status,
                  held.count(key(code)) != 0 ? STATUS_SUCCESS : STATUS_KEY_NOT_FOUND)
            << key(code);
    }
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(ServerEngineTest, AWriteThroughAnyOpenOfTheFileIsSeenAtOnceByEveryOther) {
    PgCluster cluster;
    const std::string file = evenKeys(cluster, path("FVEL000.bt6"), 100);
    // The same record file through another link, as another folder of the same station holds it.
    fs::create_directories(path("other"));
    fs::copy_file(file, path("other/FVEL000.bt6"));
    Block reader;
    Block writer;
    ASSERT_EQ(open(reader, file), STATUS_SUCCESS);
    ASSERT_EQ(open(writer, path("other/FVEL000.bt6")), STATUS_SUCCESS);
    ASSERT_EQ(read(B_GET_FIRST, reader).key(), key(2));
    ASSERT_EQ(read(B_GET_NEXT, reader).key(), key(4)); // the following rows are read ahead

    ASSERT_EQ(call(B_INSERT, writer, record(5, 'n')), STATUS_SUCCESS);
    EXPECT_EQ(read(B_GET_NEXT, reader).record, record(5, 'n'));
    ASSERT_EQ(read(B_GET_EQUAL, writer, key(8)).status, STATUS_SUCCESS);
    ASSERT_EQ(call(B_UPDATE, writer, record(8, 'u')), STATUS_SUCCESS);
    ASSERT_EQ(read(B_GET_EQUAL, writer, key(10)).status, STATUS_SUCCESS);
    ASSERT_EQ(call(B_DELETE, writer), STATUS_SUCCESS);
    EXPECT_EQ(read(B_GET_NEXT, reader).key(), key(6));
    EXPECT_EQ(read(B_GET_NEXT, reader).record, record(8, 'u'));
    EXPECT_EQ(read(B_GET_NEXT, reader).key(), key(12));
    // Within the process's transaction: its reads see its writes, and an abort takes them back
    // from every read-ahead.
    ASSERT_EQ(call(B_BEGIN_TRANSACTION, writer), STATUS_SUCCESS);
    ASSERT_EQ(call(B_INSERT, writer, record(13, 't')), STATUS_SUCCESS);
    ASSERT_EQ(read(B_GET_GE, writer, key(12)).key(), key(12));
    EXPECT_EQ(read(B_GET_NEXT, writer).record, record(13, 't'));
    EXPECT_EQ(read(B_GET_NEXT, reader).key(), key(14));
    ASSERT_EQ(call(B_ABORT_TRANSACTION, writer), STATUS_SUCCESS);
    EXPECT_EQ(read(B_GET_GE, writer, key(12)).key(), key(12));
    EXPECT_EQ(read(B_GET_NEXT, writer).key(), key(14));
    EXPECT_EQ(close(writer), STATUS_SUCCESS);
    EXPECT_EQ(close(reader), STATUS_SUCCESS);
}

// A station's start-up on the record file of `link`: open, the load of the users (get greater or
// equal from "USERS" and five zero bytes, then get next until the key passes "USERS" and five bytes
// 0xFF), close. Answers the number of users read, or -1 on a failure.
int startUp(const std::string& link) {
    Block block;
    block.fill(' ');
    if (open(block, link) != STATUS_SUCCESS) {
        return -1;
    }
    std::string buffer(1000, '\0');
    KeyBuffer key{};
    std::memcpy(key.data(), "USERS\0\0\0\0\0", KEY_SIZE);
    const std::string end = "USERS\xFF\xFF\xFF\xFF\xFF";
    int users = 0;
    for (uint16_t operation = B_GET_GE;; operation = B_GET_NEXT) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        const int16_t status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, 0);
        if (status == STATUS_END_OF_FILE || std::string(key.data(), KEY_SIZE) > end) {
            break;
        }
        if (status != STATUS_SUCCESS) {
            return -1;
        }
        ++users;
    }
    return close(block) == STATUS_SUCCESS ? users : -1;
}

TEST_F(ServerEngineTest, AStationStartsUpInAFewRoundTrips) {
    PgCluster cluster(PgCluster::Auth::Password);
    const std::string passwords = cluster.role("velmora_station");
    cluster.psql("CREATE DATABASE velmora;");
    // The station reaches the server over TCP, with a password, through a relay that counts turns.
    TurnRelay relay("127.0.0.1", std::stoi(cluster.fact("PGPORT")));
    const std::string site = "host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=velmora";
    const Env passfile("PGPASSFILE", passwords);
    const Env user("PGUSER", "velmora_station");
    const struct {
        int users;
        int most;
    } cases[] = {{1000, 12}, {100000, 40}};
    for (const auto& c : cases) {
        const std::string name = "users" + std::to_string(c.users) + ".bt6";
        ASSERT_EQ(test_support::MakeServerRecordFile(path(name), cluster.conninfo("velmora"), 1000), "");
        // Records of other tables on both sides of the users, as the suite's file holds them.
        cluster.psql(usersSql(name, c.users) + "INSERT INTO velmora.records SELECT '" + name +
                         "', convert_to(k, 'UTF8'), convert_to(rpad(k, 1000, ' '), 'UTF8') FROM (VALUES "
                         "('ACCTS00001'), ('ZONES00001')) AS t(k);"
                         "GRANT USAGE ON SCHEMA velmora TO velmora_station;"
                         "GRANT SELECT ON ALL TABLES IN SCHEMA velmora TO velmora_station;",
                     "velmora");
        fs::create_directories(path("station"));
        const std::string station = link("station/" + name, site);
        relay.reset();
        EXPECT_EQ(startUp(station), c.users);
        std::printf("start-up at %d users: %d round trips, %d connection(s)\n", c.users, relay.turns(),
                    relay.connections());
        EXPECT_LE(relay.turns(), c.most) << c.users << " users";
        EXPECT_EQ(relay.connections(), 1) << c.users << " users";
    }
    // An administrator's import through the same network: each insert of a transaction, with the
    // savepoint that guards it, takes one round trip.
    const std::string admin =
        link("admin.bt6", "host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=velmora user=postgres");
    fs::create_directories(path("made"));
    ASSERT_EQ(test_support::MakeServerRecordFile(path("made/admin.bt6"), cluster.conninfo("velmora"), kLength), "");
    Block block;
    ASSERT_EQ(open(block, admin), STATUS_SUCCESS);
    relay.reset();
    ASSERT_EQ(call(B_BEGIN_TRANSACTION, block), STATUS_SUCCESS);
    for (int i = 1; i <= 100; ++i) {
        ASSERT_EQ(call(B_INSERT, block, record(i)), STATUS_SUCCESS);
    }
    EXPECT_EQ(call(B_INSERT, block, record(50)), STATUS_DUPLICATE_KEY);
    ASSERT_EQ(call(B_END_TRANSACTION, block), STATUS_SUCCESS);
    EXPECT_LE(relay.turns(), 100 + 2 + 2) << "begin, the inserts, the duplicate and its rollback, end";
    int16_t status = 0;
    EXPECT_EQ(readAll(block, status).size(), 100u);
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(ServerEngineTest, ClosingTheFileReleasesItsConnection) {
    PgCluster cluster;
    const std::string file = evenKeys(cluster, path("FVEL000.bt6"), 10);
    Block first;
    Block second;
    ASSERT_EQ(open(first, file), STATUS_SUCCESS);
    ASSERT_EQ(open(second, file, MODE_READ_ONLY), STATUS_SUCCESS);
    EXPECT_EQ(read(B_GET_FIRST, first).status, STATUS_SUCCESS);
    EXPECT_EQ(engineConnections(cluster), 2);
    EXPECT_EQ(close(first), STATUS_SUCCESS);
    EXPECT_EQ(close(second), STATUS_SUCCESS);
    EXPECT_TRUE(test_support::WaitUntil([&] { return engineConnections(cluster) == 0; }, seconds(20)))
        << engineConnections(cluster);
}

TEST_F(ServerEngineTest, TheSiteRolesHaveTheRightsTheDocsGive) {
    PgCluster cluster(PgCluster::Auth::Password);
    const std::string passwords = cluster.role("velmora_station");
    cluster.role("velmora_admin");
    cluster.psql("CREATE DATABASE velmora;");
    const std::string roles = std::string(TOOLS_USER_FIXTURES) + "/../../docs/record-server-roles.sql";
    cluster.psqlFile(roles, "velmora");
    // The record files are made by the database's owner; the links name no role.
    std::string error;
    ASSERT_EQ(test_support::MakeServerRecordFile(path("made.bt6"), cluster.conninfo("velmora"), kLength), "");
    ASSERT_EQ(test_support::MakeServerRecordFile(path("empty.bt6"), cluster.conninfo("velmora"), kLength), "");
    const std::string site = "host=" + cluster.fact("PGHOST") + " port=" + cluster.fact("PGPORT") + " dbname=velmora";
    fs::create_directories(path("data"));
    const std::string file = link("data/made.bt6", site);
    const std::string empty = link("data/empty.bt6", site);
    const Env passfile("PGPASSFILE", passwords);
    {
        const Env user("PGUSER", "velmora_admin");
        Block block;
        ASSERT_EQ(open(block, file), STATUS_SUCCESS);
        EXPECT_EQ(call(B_INSERT, block, record(2)), STATUS_SUCCESS);
        EXPECT_EQ(call(B_INSERT, block, record(3)), STATUS_SUCCESS);
        EXPECT_EQ(call(B_UPDATE, block, record(3, 'u')), STATUS_SUCCESS);
        EXPECT_EQ(call(B_DELETE, block), STATUS_SUCCESS);
        EXPECT_EQ(close(block), STATUS_SUCCESS);
        EXPECT_EQ(test_support::MakeServerRecordFile(path("data/new.bt6"), site, kLength), "");
    }
    // As the file sets them by default, the station only reads; with the opt-in, it may also add
    // the default administrator to a record file without users, and nothing else.
    for (const bool seeds : {false, true}) {
        SCOPED_TRACE(seeds ? "with the seeding opt-in" : "by default");
        if (seeds) {
            cluster.psqlFile(roles, "velmora", {"-v", "seed_default_administrator=on"});
        }
        const Env user("PGUSER", "velmora_station");
        Block block;
        ASSERT_EQ(open(block, file), STATUS_SUCCESS);
        int16_t status = 0;
        EXPECT_EQ(readAll(block, status), std::vector<std::string>{record(2)});
        EXPECT_EQ(call(B_GET_FIRST, block), STATUS_SUCCESS);
        EXPECT_EQ(call(B_UPDATE, block, record(2, 'u')), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_DELETE, block), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_INSERT, block, record(4)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_INSERT, block, record(1)), STATUS_ACCESS_DENIED);
        Block seed;
        ASSERT_EQ(open(seed, empty), STATUS_SUCCESS);
        EXPECT_EQ(call(B_INSERT, seed, record(4)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_INSERT, seed, record(1)), seeds ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(readAll(seed, status), seeds ? std::vector<std::string>{record(1)} : std::vector<std::string>{});
        EXPECT_EQ(close(seed), STATUS_SUCCESS);
        EXPECT_EQ(close(block), STATUS_SUCCESS);
        EXPECT_FALSE(CreateServerFile(path("data/station.bt6"), site, kLength, error));
    }
    // Run again without the opt-in, the file takes it back.
    cluster.psqlFile(roles, "velmora");
    cluster.psql("DELETE FROM velmora.records WHERE file = 'empty.bt6';", "velmora");
    const Env user("PGUSER", "velmora_station");
    Block seed;
    ASSERT_EQ(open(seed, empty), STATUS_SUCCESS);
    EXPECT_EQ(call(B_INSERT, seed, record(1)), STATUS_ACCESS_DENIED);
    EXPECT_EQ(close(seed), STATUS_SUCCESS);
}

TEST_F(ServerEngineTest, CreateServerFileRefusesWhatExists) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string conninfo = cluster.conninfo("velmora");
    std::string error;
    ASSERT_EQ(test_support::MakeServerRecordFile(path("FVEL000.bt6"), conninfo, kLength), "");
    const std::string linkText = test_support::ReadFile(path("FVEL000.bt6"));
    EXPECT_EQ(linkText, std::string(kServerLinkMark) + "\n" + conninfo + "\n");
    // The schema the engine made is the one its SQL file gives.
    EXPECT_EQ(
        cluster.psql("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'velmora';", "velmora"),
        "5\n");

    fs::create_directories(path("other"));
    writeText(path("other/notes.bt6"), "kept");
    const struct {
        const char* name;
        std::string file;
        std::string conninfo;
        std::string says;
    } refusals[] = {
        {"an existing link", path("FVEL000.bt6"), conninfo, "exists"},
        {"an existing file", path("other/notes.bt6"), conninfo, "exists"},
        {"a name the server holds", path("other/FVEL000.bt6"), conninfo, "already holds"},
        {"a password", path("other/pw.bt6"), conninfo + " password=x", "password"},
        {"no server", path("other/down.bt6"), "host=127.0.0.1 port=1 dbname=velmora",
         "server link (host=127.0.0.1 port=1 dbname=velmora): connection to server at"},
        {"no database", path("other/nodb.bt6"), cluster.conninfo("nowhere"), "dbname=nowhere): "},
    };
    for (const auto& r : refusals) {
        error.clear();
        EXPECT_FALSE(CreateServerFile(r.file, r.conninfo, kLength, error)) << r.name;
        EXPECT_NE(error.find(r.says), std::string::npos) << r.name << ": " << error;
    }
    EXPECT_EQ(test_support::ReadFile(path("FVEL000.bt6")), linkText);
    EXPECT_EQ(test_support::ReadFile(path("other/notes.bt6")), "kept");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path("other")), fs::directory_iterator()).size(), 1u);
    EXPECT_EQ(cluster.psql("SELECT count(*) FROM velmora.record_files;", "velmora"), "1\n");
}

TEST_F(ServerEngineTest, MoveFileToServerCopiesEveryRecordAndKeepsTheOldFileBeside) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string conninfo = cluster.conninfo("velmora");
    // Kept as itself (a hard link), or as a copy where the folder refuses hard links.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "hard links refused" : "hard links allowed");
        SetHardLinksRefusedForTesting(refused);
        const fs::path folder = dir_ / (refused ? "copy" : "link");
        fs::create_directories(folder);
        const std::string file = (folder / (refused ? "COPY.bt6" : "LINK.bt6")).string();
        std::string error;
        ASSERT_EQ(test_support::MakeRecordFile(file, kLength), "");
        std::vector<std::string> before;
        {
            Block block;
            ASSERT_EQ(open(block, file), STATUS_SUCCESS);
            ASSERT_EQ(call(B_BEGIN_TRANSACTION, block), STATUS_SUCCESS);
            for (int i = 1; i <= 3000; ++i) {
                // Every byte value in the keys' codes, and one record with a longer tail.
                std::string r = record(i, static_cast<char>(i % 256), i == 7 ? 1500 : kLength);
                r[9] = static_cast<char>(i % 256);
                r[8] = static_cast<char>(i / 256);
                ASSERT_EQ(call(B_INSERT, block, r), STATUS_SUCCESS);
            }
            ASSERT_EQ(call(B_END_TRANSACTION, block), STATUS_SUCCESS);
            int16_t status = 0;
            before = readAll(block, status);
            ASSERT_EQ(status, STATUS_END_OF_FILE);
            ASSERT_EQ(close(block), STATUS_SUCCESS);
        }
        ASSERT_EQ(before.size(), 3000u);

        std::vector<uint64_t> progress;
        std::string message;
        ASSERT_TRUE(MoveFileToServer(
            file, conninfo,
            [&](uint64_t done, uint64_t total) {
                EXPECT_EQ(total, 3000u);
                progress.push_back(done);
            },
            message))
            << message;
        EXPECT_EQ(message, refused ? "a copy of the old file is kept as " + file +
                                         ".before-server (the folder refuses "
                                         "hard links)"
                                   : "the old file is kept as " + file + ".before-server");
        // Told as the records go, in batches, up to the whole.
        ASSERT_GE(progress.size(), 2u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 3000u);
        // The path now holds the link; the old file sits beside it, whole.
        ServerLink read;
        EXPECT_TRUE(ReadServerLink(file, read, error)) << error;
        for (const std::string& name : {file, file + kBeforeServerSuffix}) {
            [&] {
                Block block;
                ASSERT_EQ(open(block, name, MODE_READ_ONLY), STATUS_SUCCESS) << name;
                int16_t status = 0;
                EXPECT_EQ(readAll(block, status), before) << name;
                EXPECT_EQ(status, STATUS_END_OF_FILE) << name;
                EXPECT_EQ(close(block), STATUS_SUCCESS);
            }();
        }
        // The old file itself is marked replaced: no write lands in it any more. A copy is a file
        // like any other.
        Block old;
        ASSERT_EQ(open(old, file + kBeforeServerSuffix), STATUS_SUCCESS);
        EXPECT_EQ(call(B_INSERT, old, record(99999)), refused ? STATUS_SUCCESS : STATUS_IO_ERROR);
        if (!refused) {
            EXPECT_NE(LastError().find("replaced"), std::string::npos) << LastError();
        }
        EXPECT_EQ(close(old), STATUS_SUCCESS);
    }
    SetHardLinksRefusedForTesting(false);

    // Refused, with nothing changed: a second move, and a file whose name the server holds.
    const std::string file = path("link/LINK.bt6");
    std::string error;
    EXPECT_FALSE(MoveFileToServer(file, conninfo, {}, error));
    fs::create_directories(path("other"));
    const std::string twin = path("other/LINK.bt6");
    ASSERT_EQ(test_support::MakeRecordFile(twin, kLength), "");
    const std::string twinBytes = test_support::ReadFile(twin);
    EXPECT_FALSE(MoveFileToServer(twin, conninfo, {}, error));
    EXPECT_NE(error.find("already holds"), std::string::npos) << error;
    EXPECT_EQ(test_support::ReadFile(twin), twinBytes);
    EXPECT_FALSE(fs::exists(twin + kBeforeServerSuffix));
    EXPECT_FALSE(MoveFileToServer(twin, conninfo + " password=x", {}, error));
    EXPECT_EQ(cluster.psql("SELECT count(*) FROM velmora.records;", "velmora"), "6000\n");
}

// The users of an import file for tools-user-db: codes from `first`, `count` of them.
std::string importFile(int first, int count) {
    std::string tsv = "code\tinitials\tname\trights\tpassword\n";
    for (int i = first; i < first + count; ++i) {
        const std::string code = key(i).substr(5);
        tsv += code + "\tI" + code + "\tName " + code + "\t5\tpw\n";
    }
    return tsv;
}

// The codes of the USERS records at `file` (through the engine: the local file, or the server the
// link there names), or the status that ended the reading.
std::set<std::string> codesAt(const std::string& file, int16_t& status) {
    std::set<std::string> codes;
    Block block;
    status = open(block, file, MODE_READ_ONLY);
    if (status != STATUS_SUCCESS) {
        return codes;
    }
    for (const std::string& r : readAll(block, status)) {
        codes.insert(r.substr(5, 5));
    }
    close(block);
    return codes;
}

TEST_F(ServerEngineTest, AMoveToTheServerNeverLosesAWrite) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string conninfo = cluster.conninfo("velmora");
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
    // WriterDone: the writer ends before the move starts, so it must get through and its users
    // reach the server; in the two races either side may win, and no write may be lost.
    enum class Order { WriterDone, WriterFirst, MoveFirst };
    int moved = 0;
    int succeeded = 0;
    for (const Order order : {Order::WriterDone, Order::WriterFirst, Order::MoveFirst}) {
        for (int round = 0; round < 8; ++round) {
            const bool importing = round % 2 == 0;
            // Half the rounds the writer reaches the file under another name, as a station on
            // another host may go on seeing the old file under its name for a while after the
            // rename (a network file system's cache): SQLite's own check that the file it writes
            // was moved cannot tell then, only the mark the move leaves in the file can.
            const bool aside = round % 4 >= 2;
            SCOPED_TRACE(std::string(order == Order::WriterDone    ? "writer done"
                                     : order == Order::WriterFirst ? "writer first"
                                                                   : "move first") +
                         ", round " + std::to_string(round) + (importing ? ", import" : ", add") +
                         (aside ? ", aside" : ""));
            // Appended rather than put after a literal with +, which GCC 12 misreads at -O3 (-Wrestrict).
            std::string tag = std::to_string(static_cast<int>(order));
            tag += std::to_string(round);
            fs::path folder = dir_ / "r";
            folder += tag;
            fs::create_directories(folder);
            fs::path filePath = folder / "F";
            filePath += tag + ".bt6";
            const std::string file = filePath.string();
            ASSERT_EQ(test_support::MakeRecordFile(file, 1000), "");
            ASSERT_EQ(test_support::RunProgram(tool, {"import", file, "-"}, folder, importFile(1, 200)).code, 0);
            const std::string written = aside ? (folder / "aside.bt6").string() : file;
            if (aside) {
                fs::create_hard_link(file, written);
            }

            // The writer: an import of 300 users in one transaction, or one add.
            const auto startWriter = [&] {
                return importing ? test_support::StartCaptured(tool, {"import", written, "-"}, folder,
                                                               importFile(1000, 300), {}, "writer")
                                 : test_support::StartCaptured(tool,
                                                               {"add", written, "--code", "09999", "--initials", "NEW",
                                                                "--name", "New", "--rights", "5", "--password-stdin"},
                                                               folder, "pw\n", {}, "writer");
            };
            test_support::StartedProgram writer;
            test_support::ProgramResult wrote;
            std::string message;
            bool done = false;
            if (order == Order::WriterDone) {
                wrote = test_support::WaitProgram(startWriter());
                EXPECT_EQ(wrote.code, 0) << wrote.err;
                done = MoveFileToServer(file, conninfo, {}, message);
                EXPECT_TRUE(done) << message;
            } else if (order == Order::WriterFirst) {
                writer = startWriter();
                done = MoveFileToServer(file, conninfo, {}, message);
            } else {
                // The writer comes while the move holds the file.
                done = MoveFileToServer(
                    file, conninfo,
                    [&](uint64_t, uint64_t) {
                        if (writer.pid < 0) {
                            writer = startWriter();
                        }
                    },
                    message);
            }
            if (order != Order::WriterDone) {
                wrote = test_support::WaitProgram(writer);
            }
            moved += done ? 1 : 0;
            succeeded += wrote.code == 0 ? 1 : 0;
            if (!done) {
                // A move that fails says why and leaves the file where it was.
                EXPECT_NE(message, "");
                EXPECT_FALSE(fs::exists(file + kBeforeServerSuffix)) << message;
            }
            int16_t status = 0;
            const std::set<std::string> codes = codesAt(file, status);
            ASSERT_EQ(status, STATUS_END_OF_FILE) << message;
            const std::set<std::string> first = [] {
                std::set<std::string> c;
                for (int i = 1; i <= 200; ++i) {
                    c.insert(key(i).substr(5));
                }
                return c;
            }();
            EXPECT_TRUE(std::includes(codes.begin(), codes.end(), first.begin(), first.end()));
            const std::size_t added = codes.size() - first.size();
            // Every user a writer said it added is at the path; a writer that failed added none.
            EXPECT_EQ(added, wrote.code == 0 ? (importing ? 300u : 1u) : 0u)
                << "writer: " << wrote.code << " " << wrote.err << "; move: " << done << " " << message;
            if (wrote.code != 0) {
                EXPECT_NE(wrote.err, "");
            }
        }
    }
    // Both ends of the race happened: moves that succeeded, and writers that got through.
    EXPECT_GT(moved, 0);
    EXPECT_GT(succeeded, 0);
}

} // namespace
