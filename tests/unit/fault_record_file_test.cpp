// Record files under faults the station meets: another process holding the write lock, a file
// emptied or restored in place under a reader, a read-only folder or file seen by an ordinary
// account, and a table far larger than a station's.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/engine.h"
#include "platform/paths.h"
#include "tests/support/engine_calls.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/run_program.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_folder.h"
#include "users/lib_btrieve.h"
#include "users/user_list.h"
#include "users/user_table.h"

namespace {

namespace fs = std::filesystem;
using namespace btrieve;
using Clock = std::chrono::steady_clock;

using test_support::Block;
using test_support::KeyBuffer;

// The account of an ordinary user, for the cases where permissions matter even when the tests
// run as root.

std::string userRecord(const std::string& code, const std::string& initials) {
    return users::MakeUser(code, initials, "User " + code, "", "pw" + code).toBytes();
}

class FaultRecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Other accounts may enter; each case sets the permissions it needs inside.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        file_ = (dir_ / "FVEL000.bt6").string();
        ASSERT_EQ(test_support::MakeRecordFile(file_, Lib_BTRieve::kRecordSize), "");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }

    static int16_t open(Block& block, const std::string& path, int8_t mode = MODE_NORMAL) {
        return test_support::OpenRecordFile(block, path, mode);
    }
    static int16_t close(Block& block) { return test_support::CloseRecordFile(block); }
    static int16_t insert(Block& block, std::string record) {
        return test_support::InsertRecord(block, std::move(record));
    }
    // Reads the whole file in key order; the codes (bytes 5 to 9) of the records read, then the
    // status that ended the reading.
    static std::pair<std::vector<std::string>, int16_t> readAll(Block& block) {
        std::vector<std::string> codes;
        std::string buffer(Lib_BTRieve::kRecordSize, '\0');
        KeyBuffer key{};
        uint16_t operation = B_GET_GE;
        int16_t status = STATUS_SUCCESS;
        while (true) {
            uint32_t length = static_cast<uint32_t>(buffer.size());
            status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, 0);
            if (status != STATUS_SUCCESS) {
                break;
            }
            codes.push_back(buffer.substr(5, 5));
            operation = B_GET_NEXT;
        }
        return {codes, status};
    }

    // Inserts many records in one transaction, straight with SQLite: the engine's layout.
    void fill(int count) {
        ASSERT_EQ(test_support::InsertRawRecords(file_, count,
                                                 [](int i) {
                                                     const std::string code = test_support::UserCode(i);
                                                     return userRecord(code, "U" + code);
                                                 }),
                  "");
    }

    // Inserts one record straight with SQLite on `db`, as another program might.
    static void insertRaw(sqlite3* db, const std::string& record) {
        ASSERT_EQ(test_support::InsertRawRecord(db, record), "");
    }

    test_support::TempFolder temp_{"fault_record"};
    const fs::path dir_ = temp_.path();
    std::string file_;
};

TEST_F(FaultRecordFileTest, AWriterInAnotherProcessHoldsTheLock_readsGoOnInsertsAnswer2AfterTheTimeout) {
    // A short busy timeout, for the files this process and the tool it runs open.
    constexpr int kTimeoutMs = 500;
    ASSERT_EQ(::setenv(kBusyTimeoutVariable, std::to_string(kTimeoutMs).c_str(), 1), 0);
    struct RestoreTimeout {
        ~RestoreTimeout() { ::unsetenv(kBusyTimeoutVariable); }
    } restore;
    ASSERT_EQ(BusyTimeoutMs(), kTimeoutMs);

    Block block;
    ASSERT_EQ(open(block, file_), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, userRecord("00001", "AB")), STATUS_SUCCESS);

    // Another process takes the write lock and keeps it past our busy timeout.
    test_support::LockHolder holder(file_);
    ASSERT_TRUE(holder.held());

    // Readers are not held up by a writer.
    EXPECT_EQ(readAll(block), (std::pair<std::vector<std::string>, int16_t>{{"00001"}, STATUS_END_OF_FILE}));

    const auto start = Clock::now();
    EXPECT_EQ(insert(block, userRecord("00002", "CD")), STATUS_IO_ERROR);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs + 3000));

    // The administrator's tool says so in one line and adds nothing.
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";
    const std::string err = (dir_ / "err.txt").string();
    const int rc = std::system(("echo pw | '" + tool + "' add '" + file_ +
                                "' --code 00003 --initials EF --name X --rights 1 --password-stdin 2>'" + err + "'")
                                   .c_str());
    EXPECT_NE(rc, 0);
    std::ifstream errors(err);
    std::string line;
    int lines = 0;
    while (std::getline(errors, line)) {
        ++lines;
        EXPECT_EQ(line.rfind("tools-user-db: ", 0), 0u) << line;
    }
    EXPECT_EQ(lines, 1);

    holder.release();
    // Once the lock is gone the file takes inserts again, and holds only what was committed.
    EXPECT_EQ(insert(block, userRecord("00004", "GH")), STATUS_SUCCESS);
    EXPECT_EQ(readAll(block), (std::pair<std::vector<std::string>, int16_t>{{"00001", "00004"}, STATUS_END_OF_FILE}));
    EXPECT_EQ(close(block), STATUS_SUCCESS);
}

TEST_F(FaultRecordFileTest, ReadOnlyFolderOrFile_usersAreReadAndInsertsAnswer46) {
    fill(3);
    // The file is read-only; a copy sits in a read-only folder. Read-only for the owner too, so
    // the case holds when the tests do not run as root and the account is the owner.
    const fs::path lockedDir = dir_ / "readonly";
    fs::create_directory(lockedDir);
    fs::copy_file(file_, lockedDir / "FVEL000.bt6");
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto readOnlyFolder = readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(lockedDir / "FVEL000.bt6", readOnly);
    fs::permissions(file_, readOnly);
    fs::permissions(lockedDir, readOnlyFolder);
    // The folder holding the writable copy lets the ordinary account make SQLite's side files.
    fs::permissions(dir_, fs::perms::all);

    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"read-only file in a writable folder", file_},
        {"file in a read-only folder", (lockedDir / "FVEL000.bt6").string()},
    };
    for (const Case& c : cases) {
        const std::string seen = test_support::asOrdinaryUser([&](std::ostream& out) {
            Block block;
            out << "open " << open(block, c.path) << "\n";
            const auto [codes, end] = readAll(block);
            out << "read " << codes.size() << " then " << end << "\n";
            out << "insert " << insert(block, userRecord("00009", "ZZ")) << "\n";
            out << "close " << close(block) << "\n";

            // The login tool's own load: the users come in, no administrator is added.
            Lib_BTRieve::SetEngineForTesting(&Call);
            users::UserFile file;
            file.path = platform::paths::fromNative(c.path);
            users::ListeUser list;
            out << "load open " << users::OpenUserFile(file) << "\n";
            users::LoadUserList(file, list);
            out << "listed " << list.ListCount(0) << "\n";
            users::CloseUserFile(file);
            Lib_BTRieve::SetEngineForTesting(nullptr);
        });
        EXPECT_EQ(seen, "open 0\nread 3 then 9\ninsert 46\nclose 0\nload open 0\nlisted 3\n") << c.name;
    }
    // Nothing was written: no side files in the locked folder, three records in each file.
    EXPECT_EQ(std::distance(fs::directory_iterator(lockedDir), fs::directory_iterator()), 1);
    for (const Case& c : cases) {
        [&] {
            Block block;
            ASSERT_EQ(open(block, c.path, MODE_READ_ONLY), STATUS_SUCCESS) << c.name;
            EXPECT_EQ(readAll(block).first.size(), 3u) << c.name;
            close(block);
        }();
    }
}

TEST_F(FaultRecordFileTest, AnAccessRefused_saysWhoWasRefusedWhatRefusedAndWhetherTheAccountIsInItsGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the account and to give it a group database of its own";
    }
    // Two groups of the account's own group database: one that lists it as a member, one that does
    // not. The account sees them through a mount of its own, as if an administrator had added it to
    // the first after its login session began.
    constexpr gid_t kListed = 4242;
    constexpr gid_t kOther = 4243;
    const std::string groups = (dir_ / "group").string();
    {
        std::ofstream out(groups);
        out << std::ifstream("/etc/group").rdbuf();
        out << "velmora_listed:x:" << kListed << ":nobody\nvelmora_other:x:" << kOther << ":\n";
    }
    const auto ownGroupDatabase = [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
    };

    // The folder's and the file's owner is root; their group and mode, and the account's groups:
    struct Place {
        mode_t folderMode;
        gid_t folderGroup;
        mode_t fileMode;
        gid_t fileGroup;
    };
    const struct {
        const char* name;
        Place place;
        std::vector<gid_t> accountGroups;
        int8_t openMode;
        bool journal;     // an empty journal of root's, mode 0600, beside the file
        std::string seen; // the open's status and words, then the insert's
    } cases[] = {
        {"a file of another group",
         {0755, 0, 0640, kOther},
         {},
         MODE_NORMAL,
         false,
         "open 46 account nobody may not read the file (owner root, group velmora_other, mode 0640): nobody is not in "
         "group velmora_other\n"},
        {"a file of a group the account joined after its login",
         {0755, 0, 0640, kListed},
         {},
         MODE_NORMAL,
         false,
         "open 46 account nobody may not read the file (owner root, group velmora_listed, mode 0640): nobody was added "
         "to group velmora_listed after its login session began; a new login is needed to use it\n"},
        {"a file its group may only read",
         {0755, 0, 0640, kListed},
         {kListed},
         MODE_NORMAL,
         false,
         "open 0 \ninsert 46 account nobody may not write the file (owner root, group velmora_listed, mode 0640): "
         "nobody is in group velmora_listed\n"},
        {"a file the group may write, in a folder it may not",
         {0750, kListed, 0660, kListed},
         {kListed},
         MODE_NORMAL,
         false,
         "open 0 \ninsert 46 account nobody may not write in its folder, where a write makes the file's journal (owner "
         "root, group velmora_listed, mode 0750): nobody is in group velmora_listed\n"},
        {"a folder the account may not enter",
         {0700, 0, 0660, kListed},
         {kListed},
         MODE_NORMAL,
         false,
         "open 46 account nobody may not enter its folder (owner root, group root, mode 0700): nobody is not in group "
         "root\n"},
        {"a read-only open",
         {02770, kListed, 0660, kListed},
         {kListed},
         MODE_READ_ONLY,
         false,
         "open 0 \ninsert 46 the file was opened read-only (mode -2)\n"},
        {"a journal that another account left beside the file",
         {02770, kListed, 0660, kListed},
         {kListed},
         MODE_NORMAL,
         true,
         "open 0 \ninsert 46 account nobody may not write the journal beside the file (owner root, group root, mode "
         "0600): nobody is not in group root\n"},
    };
    int number = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir_ / ("case" + std::to_string(++number));
        fs::create_directory(folder);
        const std::string file = (folder / "FVEL000.bt6").string();
        fs::copy_file(file_, file);
        ASSERT_EQ(::chown(file.c_str(), 0, c.place.fileGroup), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.place.fileMode), 0);
        if (c.journal) {
            const std::string journal = file + "-journal";
            std::ofstream{journal}.flush();
            ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
        }
        ASSERT_EQ(::chown(folder.c_str(), 0, c.place.folderGroup), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.place.folderMode), 0);

        test_support::Account account;
        account.groups = c.accountGroups;
        const std::string seen = test_support::asAccount(
            account,
            [&](std::ostream& out) {
                Block block;
                const int16_t opened = open(block, file, c.openMode);
                out << "open " << opened << " " << LastError() << "\n";
                if (opened == STATUS_SUCCESS) {
                    const int16_t inserted = insert(block, userRecord("00009", "ZZ"));
                    out << "insert " << inserted << " " << LastError() << "\n";
                    close(block);
                }
            },
            ownGroupDatabase);
        EXPECT_EQ(seen, c.seen) << c.name;
        // The caller names the file: the words never repeat its path.
        EXPECT_EQ(seen.find(folder.string()), std::string::npos) << c.name;
    }
}

TEST_F(FaultRecordFileTest, AWriterDiedMidTransactionInAReadOnlyFolder_readersNeverSeeItsHalfWrites) {
    constexpr int kRecords = 500;
    fill(kRecords);
    const fs::path lockedDir = dir_ / "readonly";
    fs::create_directory(lockedDir);
    const fs::path file = lockedDir / "FVEL000.bt6";
    fs::copy_file(file_, file);

    // A writer deletes every odd record in one transaction and dies before committing: with a tiny
    // page cache part of its changes already reached the file, and its journal stays beside it.
    const pid_t writer = ::fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA cache_size = 1; BEGIN;"
                     " DELETE FROM records WHERE CAST(CAST(substr(key0, 10, 1) AS TEXT) AS INTEGER) % 2 = 1",
                     nullptr, nullptr, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(fs::exists(file.string() + "-journal"));

    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(file, readOnly);
    fs::permissions(lockedDir, readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    const std::string seen = test_support::asOrdinaryUser([&](std::ostream& out) {
        Block block;
        const int16_t opened = open(block, file.string());
        out << "open " << opened << (opened == STATUS_SUCCESS ? "" : " " + LastError()) << "\n";
        if (opened == STATUS_SUCCESS) {
            const auto [codes, end] = readAll(block);
            out << "read " << codes.size() << " then " << end << "\n";
            close(block);
        }
    });
    // Only what was committed may be read: a reader that cannot undo the dead writer's changes
    // (it may not write the file) is refused, and told why.
    EXPECT_TRUE(seen == "open 46 a program that stopped while writing the file left its journal beside it, which "
                        "only an account that may write the file can roll back; account nobody may not write the file "
                        "(owner root, group root, mode 0444): nobody is not in group root\n" ||
                seen == "open 0\nread " + std::to_string(kRecords) + " then 9\n")
        << seen;
}

TEST_F(FaultRecordFileTest, AHundredThousandUsers_everyOneIsListedInBoundedTime) {
    constexpr int kUsers = 100000;
    fill(kUsers);
    // The lowest and highest codes a key can hold, around the numbered users.
    Block block;
    ASSERT_EQ(open(block, file_), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, userRecord(std::string(5, '\0'), "LOW")), STATUS_SUCCESS);
    ASSERT_EQ(insert(block, userRecord("\u00FF\u00FF\u00FF\u00FF\u00FF", "HIGH")), STATUS_SUCCESS);
    close(block);
    Lib_BTRieve::SetEngineForTesting(&Call);
    users::UserFile file;
    file.path = platform::paths::fromNative(file_);
    users::ListeUser list;
    ASSERT_EQ(users::OpenUserFile(file), STATUS_SUCCESS);
    const auto start = Clock::now();
    users::LoadUserList(file, list);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    users::CloseUserFile(file);
    Lib_BTRieve::SetEngineForTesting(nullptr);

    ASSERT_EQ(list.ListCount(0), kUsers + 2);
    EXPECT_EQ(list.List(0, 0), "LOW");
    EXPECT_EQ(list.List(0, 1), "U00000");
    EXPECT_EQ(list.List(0, kUsers), "U99999");
    EXPECT_EQ(list.List(1, kUsers), "pw99999");
    EXPECT_EQ(list.List(0, kUsers + 1), "HIGH");
    // Generous for a debug build under sanitizers; a load that reads each record once is far below.
    EXPECT_LT(took, std::chrono::seconds(120));
    std::printf("loaded %d users in %lld ms\n", list.ListCount(0), static_cast<long long>(took.count()));
}

TEST_F(FaultRecordFileTest, InsertsBetweenGetNextCalls_areSeenAtTheNextCall) {
    // Odd codes on file; the reader walks on while others insert the even codes just ahead of it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
    for (int i = 1; i < 200; i += 2) {
        char code[16];
        std::snprintf(code, sizeof code, "%05d", i);
        ASSERT_NO_FATAL_FAILURE(insertRaw(other, userRecord(code, "U")));
    }
    Block block;
    ASSERT_EQ(open(block, file_), STATUS_SUCCESS);
    Block writer; // another open of the same file in this process
    ASSERT_EQ(open(writer, file_), STATUS_SUCCESS);
    const std::string tool = std::string(TOOLS_USER_BIN_DIR) + "/tools-user-db";

    std::string buffer(Lib_BTRieve::kRecordSize, '\0');
    KeyBuffer key{};
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(Call(B_GET_GE, block.data(), buffer.data(), &length, key.data(), 255, 0), STATUS_SUCCESS);
    std::vector<std::string> seen = {buffer.substr(5, 5)};
    for (int i = 0; i < 36; i += 2) {
        length = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(Call(B_GET_NEXT, block.data(), buffer.data(), &length, key.data(), 255, 0), STATUS_SUCCESS);
        seen.push_back(buffer.substr(5, 5));
        // The code right after the one just read, by another process, another open or SQLite.
        char code[16];
        std::snprintf(code, sizeof code, "%05d", static_cast<int>(std::stoi(seen.back()) + 1));
        switch (i % 6) {
        case 0:
            // Each with a login code of its own: the tool refuses one that another user has.
            ASSERT_EQ(std::system(("echo pw | '" + tool + "' add '" + file_ + "' --code " + code + " --initials X" +
                                   code + " --name X --rights 1 --password-stdin")
                                      .c_str()),
                      0);
            break;
        case 2:
            ASSERT_EQ(insert(writer, userRecord(code, "X")), STATUS_SUCCESS);
            break;
        default:
            ASSERT_NO_FATAL_FAILURE(insertRaw(other, userRecord(code, "X")));
        }
        length = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(Call(B_GET_NEXT, block.data(), buffer.data(), &length, key.data(), 255, 0), STATUS_SUCCESS);
        seen.push_back(buffer.substr(5, 5));
        EXPECT_EQ(seen.back(), code) << "the record inserted after " << seen[seen.size() - 2];
    }
    sqlite3_close(other);
    close(writer);
    close(block);
}

// A reader in another process that scans the file again and again (get first, then get next to the
// end) and says, one line per scan, the status that ended it and how many records it read; it
// stops when its control pipe is closed. A restore or an emptying of the file under it must give
// it statuses, never a signal.
class ScanningReader {
public:
    explicit ScanningReader(const std::string& file) {
        int reports[2];
        int control[2];
        if (::pipe(reports) != 0 || ::pipe(control) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(reports[0]);
            ::close(control[1]);
            Block block;
            const int16_t opened = test_support::OpenRecordFile(block, file);
            std::string buffer(Lib_BTRieve::kRecordSize, '\0');
            pollfd stop{control[0], POLLIN, 0};
            while (::poll(&stop, 1, 0) == 0) {
                int16_t status = opened;
                int records = 0;
                uint16_t operation = B_GET_FIRST;
                while (opened == STATUS_SUCCESS) {
                    KeyBuffer key{};
                    uint32_t length = static_cast<uint32_t>(buffer.size());
                    status = Call(operation, block.data(), buffer.data(), &length, key.data(), 255, 0);
                    if (status != STATUS_SUCCESS) {
                        break;
                    }
                    ++records;
                    operation = B_GET_NEXT;
                }
                const std::string line = std::to_string(status) + " " + std::to_string(records) + "\n";
                if (::write(reports[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    break;
                }
            }
            ::_exit(0);
        }
        ::close(reports[1]);
        ::close(control[0]);
        reports_ = reports[0];
        control_ = control[1];
    }
    ~ScanningReader() {
        stop();
        ::close(reports_);
    }

    // The next scan's "<status> <records>", or "" when the reader ended or said nothing for a minute.
    std::string next() {
        while (true) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd ready{reports_, POLLIN, 0};
            char chunk[4096];
            const ssize_t got = ::poll(&ready, 1, 60000) == 1 ? ::read(reports_, chunk, sizeof chunk) : 0;
            if (got <= 0) {
                return "";
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads scans until one ends as `wanted`; answers the end statuses met meanwhile, or false when
    // the reader ended or went silent first.
    bool waitFor(const std::string& wanted, std::set<std::string>& ends) {
        for (std::string line = next(); !line.empty(); line = next()) {
            ends.insert(line.substr(0, line.find(' ')));
            if (line == wanted) {
                return true;
            }
        }
        return false;
    }

    // Asks the reader to stop; answers how it ended ("exit 0", "signal 7", ...).
    std::string stop() {
        if (pid_ <= 0) {
            return "not started";
        }
        ::close(control_);
        control_ = -1;
        int status = 0;
        // Drain what it still writes, so that it never blocks on a full pipe.
        char chunk[4096];
        while (::read(reports_, chunk, sizeof chunk) > 0) {
        }
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status));
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
    int control_ = -1;
    std::string pending_;
};

TEST_F(FaultRecordFileTest, AFileEmptiedOrRestoredInPlaceUnderAReader_answersStatusesNeverASignal) {
    fill(300);
    const std::string backup = (dir_ / "backup.bt6").string();
    fs::copy_file(file_, backup);
    {
        Block block;
        ASSERT_EQ(open(block, file_), STATUS_SUCCESS);
        ASSERT_EQ(insert(block, userRecord("99999", "LAST")), STATUS_SUCCESS);
        close(block);
    }

    ScanningReader reader(file_);
    std::set<std::string> ends;
    ASSERT_TRUE(reader.waitFor("9 301", ends)) << "the reader never read the file whole";

    // ": > FILE": emptied in place, the reader's descriptor still on it.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ends.clear();
    for (int scan = 0; scan < 3; ++scan) {
        const std::string line = reader.next();
        ASSERT_FALSE(line.empty()) << "the reader ended after the file was emptied: " << reader.stop();
        ends.insert(line.substr(0, line.find(' ')));
    }

    // "cp BACKUP FILE": the backup written over the same file, as a restore does.
    ASSERT_EQ(test_support::WaitExitCode(test_support::StartProgram({"/bin/cp", backup, file_})), 0);
    EXPECT_TRUE(reader.waitFor("9 300", ends)) << "the reader never read the restored file whole: " << reader.stop();
    EXPECT_EQ(reader.stop(), "exit 0");
    // Every scan ended with the end of the file or an I/O error (the file cut short), nothing else.
    std::string statuses;
    for (const std::string& end : ends) {
        EXPECT_TRUE(end == "9" || end == "2") << "a scan ended with status " << end;
        statuses += " " + end;
    }
    std::printf("scans ended with:%s\n", statuses.c_str());
}

} // namespace
