#pragma once
// A recording stand-in for the system journal: the login log's lines, kept in order while it is
// installed.

#include <ostream>
#include <string>
#include <vector>

#include "platform/login_log.h"

namespace test_support {

class LoginLogRecorder : public platform::login_log::Sink {
public:
    struct Line {
        platform::login_log::Priority priority;
        std::string text;
        bool operator==(const Line&) const = default;
        friend void PrintTo(const Line& line, std::ostream* out) {
            *out << "<" << static_cast<int>(line.priority) << "> " << line.text;
        }
    };

    LoginLogRecorder() { platform::login_log::SetSinkForTesting(this); }
    ~LoginLogRecorder() override { platform::login_log::SetSinkForTesting(nullptr); }
    LoginLogRecorder(const LoginLogRecorder&) = delete;
    LoginLogRecorder& operator=(const LoginLogRecorder&) = delete;

    void Write(platform::login_log::Priority priority, const std::string& text) override {
        lines.push_back({priority, text});
    }

    // What every line ends with: the station and the account.
    static std::string Suffix() {
        return " station=" + platform::login_log::Station() + " account=" + platform::login_log::Account();
    }

    std::vector<Line> lines;
};

} // namespace test_support
