#pragma once
// Runs a piece of a test in a child process under an ordinary account, so that file permissions
// bind even when the tests run as root.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace test_support {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// An account to run a piece of a test as: its user and group ids, its other groups and its umask.
struct Account {
    uid_t uid = kNobody;
    gid_t gid = kNoGroup;
    std::vector<gid_t> groups;
    mode_t umask = 022;
};

// Runs `work` in a child under `account` (when running as root); answers what it wrote into `out`
// (one line per observation), or a line saying why it could not run. The child ends with _exit:
// what it left open (an SQLite connection, its side files) stays as a killed program leaves it.
// `beforeDrop`, when given, runs in the child before it takes the account (as root, when the
// tests run as root), to give it a view of its own, such as another group database; false stops
// the piece.
inline std::string asAccount(const Account& account, const std::function<void(std::ostream& out)>& work,
                             const std::function<bool()>& beforeDrop = {}) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::ostringstream out;
        if (beforeDrop && !beforeDrop()) {
            out << "could not prepare the account's view\n";
        } else if (::geteuid() == 0 && (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
                                        ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
            out << "could not drop privileges\n";
        } else {
            ::umask(account.umask);
            work(out);
        }
        const std::string text = out.str();
        [[maybe_unused]] const ssize_t written = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fds[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        text += "child did not exit\n";
    }
    return text;
}

// Runs `work` in a child under the account "nobody", in no group of its own.
inline std::string asOrdinaryUser(const std::function<void(std::ostream& out)>& work) {
    return asAccount(Account{}, work);
}

} // namespace test_support
