// The login log's real path: syslog(3) as the journal receives it, on a /dev/log of the test's own.
// The child runs in a mount namespace of its own (in a user namespace too when not root, as an
// ordinary account may make one), with an empty /dev where the test listens as the journal does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/login_log.h"
#include "tests/support/ordinary_user.h"

namespace {

bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

// Runs in the child: answers what reached /dev/log, or "skip: <why>" where the machine allows no
// namespace of the test's own.
std::string SendThroughSyslog(const std::string& line) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("skip: no mount namespace for the test: ") + std::strerror(errno);
    }
    // In a user namespace the account is mapped onto itself, so that the socket file can be made.
    if (uid != 0 && !(WriteFile("/proc/self/setgroups", "deny") &&
                      WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                      WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))) {
        return std::string("skip: no account mapping in the user namespace: ") + std::strerror(errno);
    }
    // Nothing done here reaches the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
        return std::string("skip: no /dev of the test's own: ") + std::strerror(errno);
    }
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (journal < 0 || ::bind(journal, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::string("cannot listen at /dev/log: ") + std::strerror(errno);
    }
    // Bounded: a line that never comes fails the test instead of hanging it.
    const timeval bound{10, 0};
    ::setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::closelog(); // a connection made before the namespace would lead elsewhere

    platform::login_log::SystemJournal().Write(platform::login_log::Priority::Notice, line);

    char received[2048] = {};
    const ssize_t size = ::recv(journal, received, sizeof received - 1, 0);
    if (size < 0) {
        return std::string("nothing reached /dev/log: ") + std::strerror(errno);
    }
    return std::string(received, static_cast<std::size_t>(size));
}

TEST(LoginLogJournal, ALineReachesTheJournalUnderAuthprivAsToolsUser) {
    const std::string line = "refused code=\"MD\": wrong password station=s account=a";
    // In a child of this same account, whose namespaces go with it.
    const test_support::Account self{::geteuid(), ::getegid(), {}, 022};
    const std::string answer =
        test_support::asAccount(self, [&](std::ostream& out) { out << ::getpid() << '\n'
                                                                   << SendThroughSyslog(line); });
    const std::size_t split = answer.find('\n');
    ASSERT_NE(split, std::string::npos) << answer;
    const std::string pid = answer.substr(0, split);
    const std::string received = answer.substr(split + 1);
    if (received.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << received.substr(6);
    }
    // <facility * 8 + priority>: authpriv is 10, notice 5. Then the time, the identity and the pid.
    EXPECT_EQ(received.rfind("<85>", 0), 0u) << received;
    EXPECT_NE(received.find(" tools-user[" + pid + "]: " + line), std::string::npos) << received;
}

} // namespace
