// The login log, through syslog(3).

#include "platform/login_log.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform::login_log {

namespace {

constexpr const char* kIdentity = "tools-user";
constexpr std::size_t kQuotedCharacters = 64;

// Null means the system journal. It is set only by SetSinkForTesting and read by CurrentSink on
// every call.
Sink* testSink = nullptr;

} // namespace

void SystemJournal::Write(Priority priority, const std::string& line) {
    static std::once_flag opened;
    // Opened on the first line: a start that logs nothing never reaches the journal's socket.
    std::call_once(opened, [] { ::openlog(kIdentity, LOG_PID, LOG_AUTHPRIV); });
    ::syslog(LOG_AUTHPRIV | static_cast<int>(priority), "%s", line.c_str());
}

Sink& CurrentSink() {
    static SystemJournal journal;
    return testSink != nullptr ? *testSink : journal;
}

void SetSinkForTesting(Sink* sink) {
    testSink = sink;
}

void Write(Priority priority, const std::string& event) {
    // Every line gets the same suffix, e.g. "<event> station=host1 account=uid:1000" when no
    // passwd entry names the effective uid.
    CurrentSink().Write(priority, event + " station=" + Station() + " account=" + Account());
}

std::string Quoted(const std::string& typed) {
    std::string quoted = "\"";
    std::size_t characters = 0;
    for (const char c : typed) {
        const auto byte = static_cast<unsigned char>(c);
        const bool continuation = (byte & 0xC0) == 0x80;
        // A UTF-8 continuation byte counts toward no character, so a multi-byte letter counts once
        // and is never split. The 65th character's first byte adds "..." and ends the copy, so 70
        // ASCII letters keep 64.
        if (!continuation && characters++ == kQuotedCharacters) {
            quoted += "...";
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            // Control bytes and DEL become four visible bytes, e.g. a newline gives \x0A. Five
            // bytes hold those four and the NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        } else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

std::string Station() {
    static const std::string station = [] {
        // The zeroed array, with one byte held back, keeps a NUL even if the name fills the rest.
        char name[HOST_NAME_MAX + 1] = {};
        return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("unknown");
    }();
    return station;
}

std::string Account() {
    static const std::string account = [] {
        // Resolved once per process, like Station. It uses the effective uid.
        const uid_t uid = ::geteuid();
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            return std::string(found->pw_name);
        }
        return "uid:" + std::to_string(uid);
    }();
    return account;
}

} // namespace platform::login_log
