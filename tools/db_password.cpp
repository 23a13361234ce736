// Reading a new password: a bounded line, without echo on a terminal.

#include "tools/db_password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>

#include "users/user_table.h"

namespace tools_user_db {

namespace {

using tools::Fail;

// The terminal's settings while echo is off, put back by a signal that ends the program meanwhile.
struct termios savedTerminal {};
volatile std::sig_atomic_t echoIsOff = 0;
volatile int echoOffFd = STDIN_FILENO;

extern "C" void restoreTerminalAndDie(int signal) {
    if (echoIsOff != 0) {
        ::tcsetattr(echoOffFd, TCSANOW, &savedTerminal);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo of the terminal `fd` turned off for the life of the object.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &savedTerminal) != 0) {
            Fail("cannot read the terminal's settings");
        }
        echoOffFd = fd_;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction action {};
            action.sa_handler = restoreTerminalAndDie;
            ::sigaction(signal, &action, &previous_[signal]);
        }
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL; // the Enter key still moves to the next line
        echoIsOff = 1;
        if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
            echoIsOff = 0;
            Fail("cannot turn off the terminal's echo");
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        // What was typed past the line read (a password too long, say) must not reach the shell.
        ::tcflush(fd_, TCIFLUSH);
        ::tcsetattr(fd_, TCSANOW, &savedTerminal);
        echoIsOff = 0;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::sigaction(signal, &previous_[signal], nullptr);
        }
    }

private:
    int fd_;
    std::map<int, struct sigaction> previous_;
};

// One line of `fd`, read a byte at a time so that nothing after it is consumed, and never more
// than kPasswordLineLimit bytes; a final CR is dropped. nullopt at the end of input with nothing
// read.
std::optional<std::string> readPasswordLine(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Fail(std::string("cannot read the input: ") + std::strerror(errno));
        }
        if (got == 0) {
            if (line.empty()) {
                return std::nullopt;
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        if (line.size() == kPasswordLineLimit) {
            Fail("the password line is longer than " + std::to_string(kPasswordLineLimit) + " bytes; at most " +
                 std::to_string(Lib_BTRieve::kMotDePasseWidth) + " characters fit");
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void checkPassword(const std::string& password) {
    if (const std::string fault = users::PasswordFault(password); !fault.empty()) {
        Fail(fault);
    }
}

} // namespace

std::string ReadNewPassword(tools::Io& io) {
    if (::isatty(io.in) != 0) {
        const EchoOff echoOff(io.in);
        io.err << "Password: " << std::flush;
        const std::string password = readPasswordLine(io.in).value_or("");
        checkPassword(password);
        io.err << "Password again: " << std::flush;
        if (readPasswordLine(io.in).value_or("") != password) {
            Fail("the two passwords differ; nothing was changed");
        }
        return password;
    }
    const std::optional<std::string> line = readPasswordLine(io.in);
    if (!line) {
        Fail("no password on standard input");
    }
    checkPassword(*line);
    return *line;
}

} // namespace tools_user_db
