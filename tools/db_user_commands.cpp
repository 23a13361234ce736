// tools-user-db's commands on one user: add, passwd, set, remove. Each change is one transaction
// of the engine, checked against the users as they stand once it holds the file's write lock.

#include "platform/ansi.h"
#include "tools/db_commands.h"
#include "tools/db_password.h"

namespace tools_user_db {

namespace {

using Lib_BTRieve::EngineFile;
using Lib_BTRieve::Transaction;
using users::USERS;

// Builds a std::string from what trim answers, so that it can be joined into messages and tested
// with empty().
std::string trimmed(const std::string& text) {
    return std::string(platform::ansi::trim(text));
}

// The user who logs in with `initials`, as the login window finds one.
const USERS& selectUser(const EngineFile& file, const std::vector<USERS>& users, const std::string& initials) {
    // Answers a reference into `users`, valid only while that vector lives; a caller that passes a
    // temporary must copy the result.
    const USERS* user = users::FindByLoginCode(users, initials);
    if (user == nullptr) {
        Fail(file.path() + ": no user has the login code " + initials);
    }
    return *user;
}

// Every caller here passes the user's own key as exceptKey.
void checkLoginCodeFree(const EngineFile& file, const std::vector<USERS>& users, const std::string& initials,
                        const std::string& exceptKey) {
    if (users::LoginCodeTaken(users, initials, exceptKey)) {
        Fail(file.path() + ": the login code " + trimmed(initials) + " belongs to another user");
    }
}

void checkKey(const std::string& table, const std::string& code) {
    if (const std::string fault = users::KeyFault(table, code); !fault.empty()) {
        Fail(fault);
    }
}

// Writes `record` (an insert, or in place of the record of `key`); a key another record has is
// said as such.
void write(EngineFile& file, const USERS& record, const std::string* key = nullptr) {
    // With no key the record is inserted; with a key it is written in place of the record stored
    // under that key. A duplicate-key status becomes a message naming the table and the code; any
    // other status goes to Require.
    const int16_t status = key == nullptr ? users::InsertUser(file, record) : users::UpdateUser(file, *key, record);
    if (status == btrieve::STATUS_DUPLICATE_KEY) {
        Fail(file.path() + ": a record with table " + trimmed(record.Table) + " and code " + trimmed(record.Code) +
             " already exists");
    }
    Require(file, status, true);
}

// The file's users once `transaction` holds its write lock, taken by writing back `user` unchanged.
std::vector<USERS> lockUsers(EngineFile& file, const USERS& user) {
    // Every caller calls this after transaction.begin(), so the list answered is read while the
    // file's write lock is held.
    std::vector<USERS> users;
    Require(file, users::ReadUsersLocked(file, user, users), true);
    return users;
}

// The same, the lock taken through the user who logs in with `initials`, who must be there.
std::vector<USERS> lockUsersOf(EngineFile& file, const std::string& initials) {
    // The first read takes no lock and only finds the record to write back; the list answered
    // comes from the second read, made under the lock.
    std::vector<USERS> found;
    Require(file, users::ReadUsers(file, found));
    return lockUsers(file, selectUser(file, found, initials));
}

// Used only by add, which appends --table and --password-stdin. The widths named in the help text
// match the CheckValue calls in AddCommand::execute.
const std::vector<tools::Command::Option> kFieldOptions = {
    {"--code", "CODE", "the record's code, published as the user's id (at most 5 characters)"},
    {"--initials", "LOGIN", "the code the user types in the login window (at most 20 characters)"},
    {"--name", "NAME", "the user's full name (at most 30 characters)"},
    {"--rights", "RIGHTS", "the user's rights string (at most 160 characters)"},
};

// options is taken by value, so the shared list stays as it is and only the copy is extended.
std::vector<tools::Command::Option> withOptions(std::vector<tools::Command::Option> options,
                                                const std::vector<tools::Command::Option>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

} // namespace

AddCommand::AddCommand()
    : DbCommand("add",
                {"add FILE --code CODE --initials LOGIN --name NAME --rights RIGHTS [--table TABLE] --password-stdin"},
                "insert a user record; the table tag defaults to USERS",
                withOptions(kFieldOptions,
                            {{"--table", "TABLE", "the record's table tag (at most 5 characters), USERS unless given"},
                             {"--password-stdin", "", "required: the password is read from standard input"}}),
                1, 1, "a FILE") {}

// Every argument is checked before the password is read, and the password is read before the file
// is opened. A bad argument therefore fails without a prompt, and no transaction is open while
// someone types.
int AddCommand::execute(const Arguments& args, Io& io) const {
    const std::string& path = args.operands[0];
    for (const char* required : {"--code", "--initials", "--name", "--rights"}) {
        require(args, required);
    }
    if (!args.has("--password-stdin")) {
        Fail("add needs --password-stdin (the password is read from standard input)");
    }
    // The table tag defaults to users::kUsersTable, and a given tag is checked against the table
    // width like the other fields.
    const std::string table = args.has("--table") ? args.value("--table") : users::kUsersTable;
    CheckValue("table", table, Lib_BTRieve::kTableWidth);
    CheckValue("code", args.value("--code"), Lib_BTRieve::kCodeWidth);
    CheckValue("initials", args.value("--initials"), Lib_BTRieve::kInitialesWidth);
    CheckValue("name", args.value("--name"), Lib_BTRieve::kNomWidth);
    CheckValue("rights", args.value("--rights"), Lib_BTRieve::kDroitsWidth);
    // Checked after CheckValue, so an overlong value is reported by its width first; a value of
    // blanks alone counts as empty.
    if (trimmed(table).empty() || trimmed(args.value("--code")).empty() || trimmed(args.value("--initials")).empty()) {
        Fail("the table, code and initials must not be empty");
    }
    checkKey(table, args.value("--code"));
    const std::string password = ReadNewPassword(io);

    const USERS record = users::MakeUser(args.value("--code"), args.value("--initials"), args.value("--name"),
                                         args.value("--rights"), password, table);
    EngineFile file(path, btrieve::MODE_NORMAL);
    RequireOpen(file);
    Transaction transaction(file);
    Require(file, transaction.begin());
    // The insert comes before the login code check so that the write lock is held while the check
    // runs. A table and code that another record already has fail here.
    write(file, record);
    // Checked once the insert holds the file's write lock, so that two administrators adding the
    // same login code at the same moment cannot both succeed. A record the window reads as a user
    // (its key is within the user records) is one.
    std::vector<USERS> users;
    Require(file, users::ReadUsers(file, users), true);
    const std::string key = users::KeyOf(record);
    // The check runs only when the new record's key is among the users read back, and the record's
    // own key is passed as the exception.
    for (const USERS& user : users) {
        if (users::KeyOf(user) == key) {
            checkLoginCodeFree(file, users, args.value("--initials"), key);
        }
    }
    // Commit comes only after every check, so the insert and its check are made in the same
    // transaction.
    Require(file, transaction.commit(), true);
    return 0;
}

PasswdCommand::PasswdCommand()
    : DbCommand("passwd", {"passwd FILE --initials LOGIN"}, "give the user who logs in with LOGIN a new password",
                {{"--initials", "LOGIN", "the user's login code, letter case counting"},
                 {"--password-stdin", "", "read the password from standard input (the default)"}},
                1, 1, "a FILE") {}

// The user is looked up twice: first without a lock, to fail before any prompt, then again under
// the lock once the password is in.
int PasswdCommand::execute(const Arguments& args, Io& io) const {
    require(args, "--initials");
    EngineFile file(args.operands[0], btrieve::MODE_NORMAL);
    RequireOpen(file);
    // The user is looked for before the password is asked; the change is made on the file as it
    // stands once the password is in.
    std::vector<USERS> users;
    Require(file, users::ReadUsers(file, users));
    const USERS found = selectUser(file, users, args.value("--initials"));
    const std::string password = ReadNewPassword(io);
    Transaction transaction(file);
    Require(file, transaction.begin());
    // The vector from lockUsers is a temporary; the selected record is copied into user before
    // that vector is destroyed. A user whose login code changed or who was removed after the first
    // read fails here.
    USERS user = selectUser(file, lockUsers(file, found), args.value("--initials"));
    // Only the password field changes; every other field keeps the value read under the lock.
    Lib_BTRieve::StoreField(user.MotDePasse, password, Lib_BTRieve::kMotDePasseWidth);
    // The key comes from the record read under the lock, so the write replaces that record in
    // place.
    const std::string key = users::KeyOf(user);
    write(file, user, &key);
    Require(file, transaction.commit(), true);
    return 0;
}

SetCommand::SetCommand()
    : DbCommand("set",
                {"set FILE --initials LOGIN [--new-initials LOGIN] [--name NAME] [--rights RIGHTS] [--code CODE]"},
                "change the login code, name, rights or code of the user who logs in with LOGIN; the other "
                "fields keep their values",
                {{"--initials", "LOGIN", "the user's login code, letter case counting"},
                 {"--new-initials", "LOGIN", "the new login code (at most 20 characters), no other user's"},
                 {"--name", "NAME", "the new full name (at most 30 characters)"},
                 {"--rights", "RIGHTS", "the new rights string (at most 160 characters)"},
                 {"--code", "CODE", "the new record code (at most 5 characters), no other record's"}},
                1, 1, "a FILE") {}

// Every value is checked before the file is opened, and at least one change is required, so a bare
// --initials is refused.
int SetCommand::execute(const Arguments& args, Io& /*io*/) const {
    require(args, "--initials");
    if (!args.has("--new-initials") && !args.has("--name") && !args.has("--rights") && !args.has("--code")) {
        Fail("set needs at least one of --new-initials, --name, --rights, --code");
    }
    if (args.has("--new-initials")) {
        CheckValue("initials", args.value("--new-initials"), Lib_BTRieve::kInitialesWidth);
        if (trimmed(args.value("--new-initials")).empty()) {
            Fail("the initials must not be empty");
        }
    }
    if (args.has("--name")) {
        CheckValue("name", args.value("--name"), Lib_BTRieve::kNomWidth);
    }
    if (args.has("--rights")) {
        CheckValue("rights", args.value("--rights"), Lib_BTRieve::kDroitsWidth);
    }
    if (args.has("--code")) {
        CheckValue("code", args.value("--code"), Lib_BTRieve::kCodeWidth);
        if (trimmed(args.value("--code")).empty()) {
            Fail("the code must not be empty");
        }
    }

    EngineFile file(args.operands[0], btrieve::MODE_NORMAL);
    RequireOpen(file);
    Transaction transaction(file);
    Require(file, transaction.begin());
    // The users are read under the write lock, so the login code check below runs on the users as
    // they stand once the lock is held.
    const std::vector<USERS> users = lockUsersOf(file, args.value("--initials"));
    USERS user = selectUser(file, users, args.value("--initials"));
    // The key is taken before --code changes the record, so write replaces the record under its
    // old key. A new code that another record already has turns into the duplicate-key message.
    const std::string key = users::KeyOf(user);
    if (args.has("--new-initials")) {
        // The user's own key is passed as the one to leave out.
        checkLoginCodeFree(file, users, args.value("--new-initials"), key);
        Lib_BTRieve::StoreField(user.Initiales, args.value("--new-initials"), Lib_BTRieve::kInitialesWidth);
    }
    if (args.has("--name")) {
        Lib_BTRieve::StoreField(user.Nom, args.value("--name"), Lib_BTRieve::kNomWidth);
    }
    if (args.has("--rights")) {
        Lib_BTRieve::StoreField(user.Droits, args.value("--rights"), Lib_BTRieve::kDroitsWidth);
    }
    if (args.has("--code")) {
        // The new code is checked with the record's existing table tag, which set never changes.
        checkKey(user.Table, args.value("--code"));
        Lib_BTRieve::StoreField(user.Code, args.value("--code"), Lib_BTRieve::kCodeWidth);
    }
    write(file, user, &key);
    Require(file, transaction.commit(), true);
    return 0;
}

RemoveCommand::RemoveCommand()
    : DbCommand("remove", {"remove FILE --initials LOGIN"},
                "remove the user who logs in with LOGIN (never the last one)",
                {{"--initials", "LOGIN", "the user's login code, letter case counting"}}, 1, 1, "a FILE") {}

int RemoveCommand::execute(const Arguments& args, Io& /*io*/) const {
    require(args, "--initials");
    EngineFile file(args.operands[0], btrieve::MODE_NORMAL);
    RequireOpen(file);
    Transaction transaction(file);
    Require(file, transaction.begin());
    // The last-user check uses the list read under the lock. With one user left, that user is the
    // one selected, and nothing is removed.
    const std::vector<USERS> users = lockUsersOf(file, args.value("--initials"));
    const USERS& user = selectUser(file, users, args.value("--initials"));
    if (users.size() == 1) {
        Fail(file.path() + ": " + args.value("--initials") +
             " is the last user; without users the login window adds its default administrator again");
    }
    // The record is removed by its key, taken from the list read under the lock, and commit
    // follows only when the removal succeeds.
    Require(file, users::RemoveUser(file, users::KeyOf(user)), true);
    Require(file, transaction.commit(), true);
    return 0;
}

} // namespace tools_user_db
