// What is particular to the server engine, on throw-away PostgreSQL clusters: how an open fails,
// a server that stops or dies, the roles of a site, and the tools' calls that make record files
// on the server. The operations themselves are in btrieve_engine_test's table, run on both engines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_calls.h"
#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"
#include "temp_folder.h"
#include "tests/support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using namespace btrieve;
using Clock = std::chrono::steady_clock;

using test_support::Block;
using test_support::KeyBuffer;
constexpr uint32_t kLength = 100;

std::string record(int n, char fill = 'r', uint32_t size = kLength) {
    char key[16];
    std::snprintf(key, sizeof key, "USERS%05d", n % 100000);
    return std::string(key) + std::string(size - KEY_SIZE, fill);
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
// Every record read in key order, or the status that ended the reading otherwise than at 9.
std::vector<std::string> readAll(Block& block, int16_t& status) {
    std::vector<std::string> records;
    std::string buffer(2000, '\0');
    KeyBuffer key{};
    for (uint16_t operation = B_GET_FIRST;; operation = B_GET_NEXT) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, 0);
        if (status != STATUS_SUCCESS) {
            break;
        }
        records.push_back(buffer.substr(0, length));
    }
    return records;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

TEST_F(ServerEngineTest, EachWayAnOpenFailsAnswersItsStatus) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora; CREATE DATABASE empty;");
    const std::string conninfo = cluster.conninfo("velmora");
    std::string error;
    ASSERT_TRUE(CreateServerFile(path("FVEL000.bt6"), conninfo, kLength, error)) << error;
    const std::string tcp = "host=127.0.0.1 port=" + cluster.fact("PGPORT") + " dbname=velmora user=postgres";
    // Another link to the same record file (the same file name), as a Windows editor writes it.
    fs::create_directories(path("tcp"));
    writeText(path("tcp/FVEL000.bt6"), std::string(kServerLinkMark) + "\r\n" + tcp + "\r\n");

    const struct {
        const char* name;
        std::string file;
        int16_t status;
    } cases[] = {
        {"the link made with the record file", path("FVEL000.bt6"), STATUS_SUCCESS},
        {"CRLF line ends, over TCP", path("tcp/FVEL000.bt6"), STATUS_SUCCESS},
        {"a record file the server does not hold", link("OTHER.bt6", conninfo), STATUS_FILE_NOT_FOUND},
        {"a database without the schema", link("empty.bt6", cluster.conninfo("empty")), STATUS_FILE_NOT_FOUND},
        {"a database the server does not have", link("nodb.bt6", cluster.conninfo("nowhere")), STATUS_FILE_NOT_FOUND},
        {"a link with a password", link("pw.bt6", conninfo + " password=secret"), STATUS_NOT_AN_ENGINE_FILE},
        {"a link with a password in a URI",
         link("uri.bt6", "postgresql://postgres:secret@127.0.0.1:" + cluster.fact("PGPORT") + "/velmora"),
         STATUS_NOT_AN_ENGINE_FILE},
        {"a link without a connection string", link("bare.bt6", ""), STATUS_NOT_AN_ENGINE_FILE},
        {"a connection string libpq cannot read", link("junk.bt6", "host"), STATUS_NOT_AN_ENGINE_FILE},
        {"two connection strings", link("two.bt6", conninfo + "\n" + conninfo), STATUS_NOT_AN_ENGINE_FILE},
        {"a port where no server listens", link("refused.bt6", "host=127.0.0.1 port=1 dbname=velmora"),
         STATUS_INACTIVE},
        {"a socket folder without a server", link("nosocket.bt6", "host=" + path("") + " port=5432 dbname=velmora"),
         STATUS_INACTIVE},
    };
    for (const auto& c : cases) {
        Block block;
        block.fill(' ');
        EXPECT_EQ(open(block, c.file), c.status) << c.name;
        // A link refused for its own fault says what is wrong with it.
        if (c.status == STATUS_NOT_AN_ENGINE_FILE) {
            EXPECT_EQ(LastError().rfind("server link: ", 0), 0u) << c.name << ": " << LastError();
        }
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(LastError(), "") << c.name;
            EXPECT_EQ(call(B_GET_FIRST, block), STATUS_END_OF_FILE) << c.name;
            EXPECT_EQ(close(block), STATUS_SUCCESS) << c.name;
        } else {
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
    EXPECT_GE(waited, std::chrono::milliseconds(kConnectTimeoutSeconds * 1000 - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(kConnectTimeoutSeconds * 1000 + 1500));
    ::close(listener);
}

TEST_F(ServerEngineTest, AServerThatDiesDuringReadsAnswers2NeverEndOfFile) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string file = path("FVEL000.bt6");
    std::string error;
    ASSERT_TRUE(CreateServerFile(file, cluster.conninfo("velmora"), kLength, error)) << error;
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
    ASSERT_EQ(call(B_GET_NEXT, block), STATUS_SUCCESS); // reads ahead
    cluster.kill();
    EXPECT_EQ(call(B_GET_NEXT, block), STATUS_IO_ERROR);
    EXPECT_EQ(call(B_GET_NEXT, block), STATUS_INVALID_POSITIONING);
    EXPECT_EQ(call(B_GET_FIRST, block), STATUS_IO_ERROR);
    // A new open while it is down: 20, at once since the server's socket is gone.
    Block other;
    const auto start = Clock::now();
    EXPECT_EQ(open(other, file), STATUS_INACTIVE);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(kConnectTimeoutSeconds + 1));

    // Back again: the open file connects anew and reads everything.
    cluster.resume();
    int16_t status = 0;
    EXPECT_EQ(readAll(block, status).size(), 500u) << status;
    EXPECT_EQ(status, STATUS_END_OF_FILE);
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(ServerEngineTest, ATransactionWhoseConnectionIsLostEndsWith2AndLeavesNothing) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string file = path("FVEL000.bt6");
    std::string error;
    ASSERT_TRUE(CreateServerFile(file, cluster.conninfo("velmora"), kLength, error)) << error;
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

TEST_F(ServerEngineTest, TheSiteRolesHaveTheRightsTheDocsGive) {
    PgCluster cluster(PgCluster::Auth::Password);
    const std::string passwords = cluster.role("velmora_station");
    cluster.role("velmora_admin");
    cluster.psql("CREATE DATABASE velmora;");
    cluster.psql(readText(std::string(TOOLS_USER_FIXTURES) + "/../../docs/record-server-roles.sql"), "velmora");
    // The record files are made by the database's owner; the links name no role.
    std::string error;
    ASSERT_TRUE(CreateServerFile(path("made.bt6"), cluster.conninfo("velmora"), kLength, error)) << error;
    ASSERT_TRUE(CreateServerFile(path("empty.bt6"), cluster.conninfo("velmora"), kLength, error)) << error;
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
        EXPECT_TRUE(CreateServerFile(path("data/new.bt6"), site, kLength, error)) << error;
    }
    {
        const Env user("PGUSER", "velmora_station");
        Block block;
        ASSERT_EQ(open(block, file), STATUS_SUCCESS);
        int16_t status = 0;
        EXPECT_EQ(readAll(block, status), std::vector<std::string>{record(2)});
        EXPECT_EQ(call(B_GET_FIRST, block), STATUS_SUCCESS);
        EXPECT_EQ(call(B_UPDATE, block, record(2, 'u')), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_DELETE, block), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_INSERT, block, record(4)), STATUS_ACCESS_DENIED);
        // The one insert a station makes: the default administrator, into a file without users.
        EXPECT_EQ(call(B_INSERT, block, record(1)), STATUS_ACCESS_DENIED);
        Block seed;
        ASSERT_EQ(open(seed, empty), STATUS_SUCCESS);
        EXPECT_EQ(call(B_INSERT, seed, record(4)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(call(B_INSERT, seed, record(1)), STATUS_SUCCESS);
        EXPECT_EQ(readAll(seed, status), std::vector<std::string>{record(1)});
        EXPECT_EQ(close(seed), STATUS_SUCCESS);
        EXPECT_EQ(close(block), STATUS_SUCCESS);
        EXPECT_FALSE(CreateServerFile(path("data/station.bt6"), site, kLength, error));
    }
    // Credentials the server refuses: none at all, or a wrong password.
    const std::string wrong = path("wrong.pgpass");
    writeText(wrong, "*:*:*:velmora_station:not-the-password\n");
    fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);
    const std::string none = path("none.pgpass");
    writeText(none, "");
    fs::permissions(none, fs::perms::owner_read | fs::perms::owner_write);
    for (const std::string& passes : {none, wrong}) {
        const Env user("PGUSER", "velmora_station");
        const Env other("PGPASSFILE", passes);
        Block block;
        EXPECT_EQ(open(block, file), STATUS_ACCESS_DENIED) << passes;
    }
}

TEST_F(ServerEngineTest, CreateServerFileRefusesWhatExists) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string conninfo = cluster.conninfo("velmora");
    std::string error;
    ASSERT_TRUE(CreateServerFile(path("FVEL000.bt6"), conninfo, kLength, error)) << error;
    const std::string linkText = readText(path("FVEL000.bt6"));
    EXPECT_EQ(linkText, std::string(kServerLinkMark) + "\n" + conninfo + "\n");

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
        {"no server", path("other/down.bt6"), "host=127.0.0.1 port=1 dbname=velmora", "cannot connect"},
    };
    for (const auto& r : refusals) {
        error.clear();
        EXPECT_FALSE(CreateServerFile(r.file, r.conninfo, kLength, error)) << r.name;
        EXPECT_NE(error.find(r.says), std::string::npos) << r.name << ": " << error;
    }
    EXPECT_EQ(readText(path("FVEL000.bt6")), linkText);
    EXPECT_EQ(readText(path("other/notes.bt6")), "kept");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path("other")), fs::directory_iterator()).size(), 1u);
    EXPECT_EQ(cluster.psql("SELECT count(*) FROM velmora.record_files;", "velmora"), "1\n");
}

TEST_F(ServerEngineTest, MoveFileToServerCopiesEveryRecordAndKeepsTheOldFileBeside) {
    PgCluster cluster;
    cluster.psql("CREATE DATABASE velmora;");
    const std::string conninfo = cluster.conninfo("velmora");
    const std::string file = path("FVEL000.bt6");
    std::string error;
    ASSERT_TRUE(CreateEngineFile(file, kLength, error)) << error;
    std::vector<std::string> before;
    {
        Block block;
        ASSERT_EQ(open(block, file), STATUS_SUCCESS);
        for (int i = 1; i <= 300; ++i) {
            // Every byte value in the keys' codes, and one record with a longer tail.
            std::string r = record(i, static_cast<char>(i % 256), i == 7 ? 1500 : kLength);
            r[9] = static_cast<char>(i % 256);
            r[8] = static_cast<char>(i / 256);
            ASSERT_EQ(call(B_INSERT, block, r), STATUS_SUCCESS);
        }
        int16_t status = 0;
        before = readAll(block, status);
        ASSERT_EQ(status, STATUS_END_OF_FILE);
        ASSERT_EQ(close(block), STATUS_SUCCESS);
    }
    ASSERT_EQ(before.size(), 300u);

    ASSERT_TRUE(MoveFileToServer(file, conninfo, {}, error)) << error;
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

    // Refused, with nothing changed: a second move, and a file whose name the server holds.
    EXPECT_FALSE(MoveFileToServer(file, conninfo, {}, error));
    fs::create_directories(path("other"));
    const std::string twin = path("other/FVEL000.bt6");
    ASSERT_TRUE(CreateEngineFile(twin, kLength, error)) << error;
    const std::string twinBytes = readText(twin);
    EXPECT_FALSE(MoveFileToServer(twin, conninfo, {}, error));
    EXPECT_NE(error.find("already holds"), std::string::npos) << error;
    EXPECT_EQ(readText(twin), twinBytes);
    EXPECT_FALSE(fs::exists(twin + kBeforeServerSuffix));
    EXPECT_FALSE(MoveFileToServer(twin, conninfo + " password=x", {}, error));
    EXPECT_EQ(cluster.psql("SELECT count(*) FROM velmora.records;", "velmora"), "300\n");
}

} // namespace
