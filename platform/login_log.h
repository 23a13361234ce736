#pragma once
// The login log: who connected, disconnected and closed the window at which station, each refusal
// and each failure to publish, in the system journal through syslog(3), facility authpriv (which
// the journal and /var/log/auth.log keep for the administrator) and identity "tools-user". Read it
// with `journalctl -t tools-user`. A stand-in like the others: the handlers write through Sink,
// which a test replaces with a recorder. Never a password.
//
// Threads: the sink is chosen and written from the user-interface thread only.

#include <string>

namespace platform::login_log {

// The syslog priorities the log uses.
enum class Priority {
    Error = 3,  // LOG_ERR: a failure to publish
    Notice = 5, // LOG_NOTICE: a refusal
    Info = 6,   // LOG_INFO: a connect, disconnect, close, the default administrator added
};

class Sink {
public:
    virtual ~Sink() = default;
    // One line of the log, station and account already in it.
    virtual void Write(Priority priority, const std::string& line) = 0;
};

// syslog(3): facility authpriv, identity "tools-user", the process id with each line.
class SystemJournal final : public Sink {
public:
    void Write(Priority priority, const std::string& line) override;
};

// Where the lines go: the system journal, or the sink a test set (nullptr brings the journal back).
Sink& CurrentSink();
void SetSinkForTesting(Sink* sink);

// Writes `event`, then " station=<host name> account=<account>", to the current sink.
void Write(Priority priority, const std::string& event);

// A text a person typed, fit for one line: in double quotes, with quotes, backslashes and control
// characters escaped, cut to 64 characters, so that no input can forge a line of its own.
std::string Quoted(const std::string& typed);

// The station's host name and the account the program runs as (its name, else its uid).
std::string Station();
std::string Account();

} // namespace platform::login_log
