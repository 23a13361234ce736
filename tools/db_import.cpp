// tools-user-db import: the users of a tab-separated file added in one transaction, all of them or
// none. The input is streamed: what is kept per user is its key and login code, for the checks that
// they are unique (about 40 bytes), never its line; the faulty lines are listed, up to a number.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <tuple>

#include "platform/ansi.h"
#include "tools/db_commands.h"
#include "tools/import_reader.h"
#include "tools/progress.h"

namespace tools_user_db {

namespace {

using Lib_BTRieve::EngineFile;
using users::USERS;

// The faulty lines listed at most; the others are counted.
constexpr std::size_t kListedFaults = 20;

std::string trimmed(const std::string& text) {
    return std::string(platform::ansi::trim(text));
}

// The faults of an input: the kListedFaults of lowest line number, and how many there are. Each
// line has at most one.
class Faults {
public:
    void add(uint64_t line, std::string text) {
        ++count_;
        if (!lists(line)) {
            return;
        }
        listed_.emplace(line, std::move(text));
        if (listed_.size() > kListedFaults) {
            listed_.erase(std::prev(listed_.end()));
        }
    }
    // Whether a fault of `line` would be listed, so that its words are worth making.
    bool lists(uint64_t line) const { return listed_.size() < kListedFaults || line < listed_.rbegin()->first; }
    bool empty() const { return count_ == 0; }

    // One failure line per fault listed, each "SOURCE: line N: ...", and what was not listed.
    [[noreturn]] void fail(const std::string& source) const {
        tools::Failure failure;
        for (const auto& [line, text] : listed_) {
            failure.lines.push_back(source + ": line " + std::to_string(line) + ": " + text);
        }
        if (count_ > listed_.size()) {
            failure.lines.push_back(source + ": and " + std::to_string(count_ - listed_.size()) + " more faulty lines");
        }
        throw failure;
    }

private:
    std::map<uint64_t, std::string> listed_;
    uint64_t count_ = 0;
};

// The keys and login codes of the file's users (line 0) and of the input's users, as fixed
// Windows-1252 bytes, for the checks that they are unique: sorted once the input is read.
class UniqueIndex {
public:
    using Key = std::array<char, btrieve::KEY_SIZE>;
    using Login = std::array<char, Lib_BTRieve::kInitialesWidth>;
    // A line number, kept in 32 bits: about 40 bytes per user in all.
    using Line = uint32_t;
    static constexpr uint64_t kMaxLines = UINT32_MAX;

    static Key keyOf(const USERS& user) {
        Key key{};
        users::KeyOf(user).copy(key.data(), key.size());
        return key;
    }
    static Login loginOf(const std::string& initials) {
        Login login;
        login.fill(' ');
        platform::ansi::fromUtf8(trimmed(initials)).copy(login.data(), login.size());
        return login;
    }

    // The user of `line` (0: of the file); an input has fewer lines than Line holds (see kMaxLines).
    void add(const USERS& user, uint64_t line) {
        keys_.push_back({keyOf(user), static_cast<Line>(line)});
        logins_.push_back({loginOf(user.Initiales), static_cast<Line>(line)});
    }

    // The input's lines whose code or login code is the file's or an earlier line's, with why.
    void findRepeats(Faults& faults, std::optional<std::pair<uint64_t, std::string>> insertFault) {
        std::sort(keys_.begin(), keys_.end());
        std::sort(logins_.begin(), logins_.end());
        std::vector<Repeat> repeats;
        repeatsOf(keys_, false, repeats);
        repeatsOf(logins_, true, repeats);
        std::sort(repeats.begin(), repeats.end());
        uint64_t last = 0;
        for (const Repeat& repeat : repeats) {
            if (repeat.line == last) {
                continue; // one fault per line
            }
            last = repeat.line;
            if (insertFault && insertFault->first == repeat.line) {
                insertFault.reset(); // said better here
            }
            faults.add(repeat.line, faults.lists(repeat.line) ? repeatText(repeat) : std::string());
        }
        if (insertFault) {
            faults.add(insertFault->first, insertFault->second);
        }
    }

    // The input's line whose user has the key `key`, or 0; once sorted.
    uint64_t lineOfKey(const Key& key) const { return lineOf(keys_, key); }
    // The input's line whose user has the login code `login`, or 0; once sorted.
    uint64_t lineOfLogin(const Login& login) const { return lineOf(logins_, login); }

private:
    template <typename Value> struct Entry {
        Value value;
        Line line; // 0: a user of the file
        bool operator<(const Entry& other) const { return std::tie(value, line) < std::tie(other.value, other.line); }
    };
    // A line whose code (or login code) an earlier line, or the file (`first` 0), has.
    struct Repeat {
        Line line;
        Line first;
        uint32_t entry; // in the sorted keys or logins
        bool login;     // else the code
        bool operator<(const Repeat& other) const { return std::tie(line, login) < std::tie(other.line, other.login); }
    };

    // The repeats of sorted `entries`, in one pass over each run of equal values.
    template <typename Value>
    static void repeatsOf(const std::deque<Entry<Value>>& entries, bool login, std::vector<Repeat>& repeats) {
        for (std::size_t start = 0, i = 1; i < entries.size(); ++i) {
            if (entries[i].value != entries[start].value) {
                start = i;
            } else if (entries[i].line != 0) {
                repeats.push_back({entries[i].line, entries[start].line, static_cast<uint32_t>(i), login});
            }
        }
    }

    std::string repeatText(const Repeat& repeat) const {
        const std::string earlier = " is on an earlier line too (line " + std::to_string(repeat.first) + ")";
        if (repeat.login) {
            const std::string login = loginText(logins_[repeat.entry].value);
            return "the login code " + login + (repeat.first == 0 ? " belongs to another user" : earlier);
        }
        const std::string code = codeText(keys_[repeat.entry].value);
        return repeat.first == 0 ? "a record with table USERS and code " + code + " already exists"
                                 : "the code " + code + earlier;
    }

    template <typename Value> static uint64_t lineOf(const std::deque<Entry<Value>>& entries, const Value& value) {
        auto it = std::lower_bound(entries.begin(), entries.end(), Entry<Value>{value, 1});
        return it != entries.end() && it->value == value ? it->line : 0;
    }
    static std::string codeText(const Key& key) {
        return trimmed(platform::ansi::toUtf8(std::string_view(key.data() + 5, 5)));
    }
    static std::string loginText(const Login& login) {
        return trimmed(platform::ansi::toUtf8(std::string_view(login.data(), login.size())));
    }

    std::deque<Entry<Key>> keys_;
    std::deque<Entry<Login>> logins_;
};

// The header line names the five columns, in this order, in English or in French.
bool namesTheColumns(const std::vector<std::string>& fields) {
    static const std::vector<std::vector<std::string>> names = {{"code"},
                                                                {"initials", "initiales", "login"},
                                                                {"name", "nom"},
                                                                {"rights", "droits"},
                                                                {"password", "motdepasse", "passwd"}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name;
        for (const char c : platform::ansi::lowerCase(trimmed(fields[i]))) {
            if (c != ' ' && c != '_' && c != '-') {
                name += c;
            }
        }
        if (std::find(names[i].begin(), names[i].end(), name) == names[i].end()) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

constexpr const char* kColumns = "code, initials, name, rights, password";

// The user of one data line, or why it has none.
std::optional<USERS> userOf(const std::vector<std::string>& fields, std::string& fault) {
    const std::string& code = fields[0];
    const std::string& initials = fields[1];
    for (const std::string& valueFault : {users::ValueFault("code", code, Lib_BTRieve::kCodeWidth),
                                          users::ValueFault("initials", initials, Lib_BTRieve::kInitialesWidth),
                                          users::ValueFault("name", fields[2], Lib_BTRieve::kNomWidth),
                                          users::ValueFault("rights", fields[3], Lib_BTRieve::kDroitsWidth)}) {
        if (!valueFault.empty()) {
            fault = valueFault;
            return std::nullopt;
        }
    }
    if (trimmed(code).empty() || trimmed(initials).empty()) {
        fault = "the code and initials must not be empty";
        return std::nullopt;
    }
    fault = users::PasswordFault(fields[4]);
    if (fault.empty()) {
        fault = users::KeyFault(users::kUsersTable, code);
    }
    if (!fault.empty()) {
        return std::nullopt;
    }
    return users::MakeUser(code, initials, fields[2], fields[3], fields[4]);
}

// An input file, closed when it goes out of scope.
struct Input {
    int fd = -1;
    bool owned = false;
    ~Input() {
        if (owned) {
            ::close(fd);
        }
    }
};

} // namespace

ImportCommand::ImportCommand()
    : DbCommand("import", {"import FILE TSV|- [--dry-run]"},
                "add the users of a tab-separated file (or standard input): a header line naming the columns, then "
                "code, initials, name, rights and password on each line; all of them or, on any fault, none, and "
                "the faulty lines are listed (the first 20, then their count)",
                {{"--dry-run", "", "check every line, against FILE too, and write nothing"}}, 2, 2,
                "a FILE and its input (TSV or -)") {}

int ImportCommand::execute(const Arguments& args, Io& io) const {
    const bool dryRun = args.has("--dry-run");
    const std::string& inputName = args.operands[1];
    const std::string source = inputName == "-" ? "standard input" : inputName;
    Input input;
    if (inputName == "-") {
        input.fd = io.in;
    } else {
        input.fd = ::open(inputName.c_str(), O_RDONLY | O_CLOEXEC);
        if (input.fd < 0) {
            Fail(inputName + ": " + std::strerror(errno));
        }
        input.owned = true;
    }

    EngineFile file(args.operands[0], dryRun ? btrieve::MODE_READ_ONLY : btrieve::MODE_NORMAL);
    RequireOpen(file);
    Lib_BTRieve::Transaction transaction(file);
    if (!dryRun) {
        Require(file, transaction.begin());
    }
    UniqueIndex index;
    Require(file, users::ScanUsers(file, [&](const USERS& user) { index.add(user, 0); }));

    ImportReader reader(input.fd, source);
    tools::Progress progress(io.err, io.errIsTerminal, "import", "lines");
    Faults faults;
    std::optional<std::pair<uint64_t, std::string>> insertFault;
    bool header = true;
    uint64_t count = 0;
    for (ImportReader::Line line; reader.next(line);) {
        progress(line.number, reader.lineCount());
        if (!line.fault.empty()) {
            faults.add(line.number, line.fault);
            header = false;
            continue;
        }
        if (line.text.empty()) {
            continue;
        }
        const std::vector<std::string> fields = fieldsOf(line.text);
        if (fields.size() != 5) {
            faults.add(line.number,
                       std::to_string(fields.size()) + " columns; 5 are needed, separated by tabs: " + kColumns);
            header = false;
            continue;
        }
        if (header) {
            header = false;
            if (!namesTheColumns(fields)) {
                faults.add(line.number, std::string("not the header; the first line names the columns: ") + kColumns);
            }
            continue;
        }
        std::string fault;
        const std::optional<USERS> user = userOf(fields, fault);
        if (!user) {
            faults.add(line.number, fault);
            continue;
        }
        if (line.number > UniqueIndex::kMaxLines) {
            Fail(source + ": more than " + std::to_string(UniqueIndex::kMaxLines) + " lines; import it in parts");
        }
        index.add(*user, line.number);
        ++count;
        // Once a fault is known nothing will be kept: the inserts stop, the checks go on.
        if (dryRun || !faults.empty() || insertFault) {
            continue;
        }
        const int16_t status = users::InsertUser(file, *user);
        if (status == btrieve::STATUS_DUPLICATE_KEY) {
            insertFault.emplace(line.number,
                                "a record with table USERS and code " + trimmed(user->Code) + " already exists");
        } else {
            Require(file, status, true);
        }
    }
    progress.finish();
    if (header && faults.empty()) {
        Fail(source + ": empty; the first line names the columns");
    }
    index.findRepeats(faults, insertFault);
    if (!faults.empty()) {
        faults.fail(source);
    }
    if (dryRun) {
        io.out << count << " users checked; nothing was written (--dry-run)\n";
        return 0;
    }
    // Checked again under the write lock the inserts took: another program may have added a user
    // between the first reading and the first insert.
    Require(file,
            users::ScanUsers(
                file,
                [&](const USERS& user) {
                    if (index.lineOfKey(UniqueIndex::keyOf(user)) != 0) {
                        return; // one of the input's
                    }
                    if (const uint64_t line = index.lineOfLogin(UniqueIndex::loginOf(user.Initiales)); line != 0) {
                        faults.add(line, "the login code " + users::LoginCodeOf(user) + " belongs to another user");
                    }
                }),
            true);
    if (!faults.empty()) {
        faults.fail(source);
    }
    Require(file, transaction.commit(), true);
    io.out << count << (count == 1 ? " user added\n" : " users added\n");
    return 0;
}

} // namespace tools_user_db
