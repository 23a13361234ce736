// tools-user-db's commands on the record file as a whole: create (here or on a server), list,
// check, to-server and convert. The file maintenance is the engine library's (a connection string
// is never echoed in a message: a mistyped one may hold a password).

#include <filesystem>
#include <ostream>

#include "platform/ansi.h"
#include "tools/db_commands.h"
#include "tools/progress.h"
#include "users/user_file_check.h"

namespace tools_user_db {

namespace {

using Lib_BTRieve::EngineFile;
using users::USERS;

// The trimmed text is made a std::string so it can be joined with + into a listing line.
std::string trimmed(const std::string& text) {
    return std::string(platform::ansi::trim(text));
}

// Shared by create and to-server, so both show the same value name and help.
const tools::Command::Option kServerOption = {
    "--server", "CONNINFO", "the PostgreSQL server's libpq connection string (never with a password)"};

} // namespace

CreateCommand::CreateCommand()
    : DbCommand("create", {"create FILE", "create --server CONNINFO FILE"},
                "make an empty record file (an existing file is refused); with --server, make it on a PostgreSQL "
                "server and write the link to it at FILE",
                {kServerOption}, 1, 1, "a FILE") {}

// With --server there is no existence check here; the library's call decides. For a local path,
// symlink_status makes a dangling link count as existing. If the status itself fails (ec set), no
// refusal is made and CreateRecordFile's own error decides.
int CreateCommand::execute(const Arguments& args, Io& /*io*/) const {
    const std::string& path = args.operands[0];
    std::string error;
    if (args.has("--server")) {
        if (!Lib_BTRieve::CreateServerRecordFile(path, args.value("--server"), Lib_BTRieve::kRecordSize, error)) {
            Fail(path + ": " + error);
        }
        return 0;
    }
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
        Fail(path + ": already exists");
    }
    if (!Lib_BTRieve::CreateRecordFile(path, Lib_BTRieve::kRecordSize, error)) {
        Fail(path + ": " + error);
    }
    return 0;
}

ListCommand::ListCommand()
    : DbCommand("list", {"list FILE"},
                "print one line per record in key order: TABLE CODE INITIALES NOM DROITS, tab-separated and "
                "trimmed; never a password",
                {}, 1, 1, "a FILE") {}

// Reads from the lowest key with B_GET_GE, then B_GET_NEXT, until end of file. The whole listing
// is gathered first.
int ListCommand::execute(const Arguments& args, Io& io) const {
    EngineFile file(args.operands[0], btrieve::MODE_READ_ONLY);
    RequireOpen(file);
    std::string out;
    Lib_BTRieve::KeyBuffer key{}; // ten zero bytes: the lowest key 0
    std::string data(users::kReadBufferSize, '\0');
    uint16_t operation = btrieve::B_GET_GE;
    int tooLong = 0;
    for (;;) {
        // Reset on each pass: the call leaves the record's length in it, which substr below uses.
        uint32_t length = users::kReadBufferSize;
        const int16_t status = file.call(operation, data.data(), length, key);
        // Switched before the status checks, so the `continue` after a too-long record moves on
        // with GET_NEXT rather than starting again at the lowest key.
        operation = btrieve::B_GET_NEXT;
        if (status == btrieve::STATUS_END_OF_FILE) {
            break;
        }
        if (status == btrieve::STATUS_DATA_BUFFER_TOO_SHORT) {
            // The engine has moved past it: the records after it are still listed.
            ++tooLong;
            continue;
        }
        // Any other status fails here, before anything was printed.
        Require(file, status);
        const USERS record = USERS::fromBytes(data.substr(0, length));
        out += trimmed(record.Table) + '\t' + trimmed(record.Code) + '\t' + trimmed(record.Initiales) + '\t' +
               trimmed(record.Nom) + '\t' + trimmed(record.Droits) + '\n';
    }
    // Printed once every record was read, so a failure leaves no partial listing behind it.
    io.out << out << std::flush;
    // Checked after the flush, so a closed or full output fails rather than exiting 0.
    if (!io.out) {
        Fail("cannot write the listing");
    }
    // Reported only after the listing is printed, so the other records still appear though the
    // exit status is a failure. For example, with 2 too-long records: "FILE: 2 records are longer
    // than ... bytes and not listed".
    if (tooLong > 0) {
        Fail(file.path() + ": " + std::to_string(tooLong) + (tooLong == 1 ? " record is" : " records are") +
             " longer than " + std::to_string(users::kReadBufferSize) + " bytes and not listed");
    }
    return 0;
}

CheckCommand::CheckCommand()
    : DbCommand("check", {"check FILE"},
                "check FILE as a station's start-up uses it: what is there (a record file or a server link), its "
                "open, the server, the read of the user records; print each step with what it found, up to the "
                "first that fails; exit 0 only when a start-up would load its users. Reads only; adds no user",
                {}, 1, 1, "a FILE") {}

// Each step is printed as the check reaches it. The exit status follows the verdict alone.
int CheckCommand::execute(const Arguments& args, Io& io) const {
    const bool loads = users::CheckUserFile(
        args.operands[0], [&](const users::CheckStep& step) { io.out << users::CheckLine(step) << '\n'; });
    io.out << users::CheckVerdict(loads) << '\n' << std::flush;
    return loads ? 0 : 1;
}

ToServerCommand::ToServerCommand()
    : DbCommand("to-server", {"to-server FILE --server CONNINFO"},
                "copy every record of the local file FILE to the server in one transaction, check them, then "
                "replace FILE by the link; the old file stays beside it as FILE.before-server",
                {kServerOption}, 1, 1, "a FILE and --server CONNINFO") {}

int ToServerCommand::execute(const Arguments& args, Io& io) const {
    require(args, "--server");
    const std::string& path = args.operands[0];
    tools::Progress progress(io.err, io.errIsTerminal, "to-server", "records");
    uint64_t copied = 0;
    std::string message;
    const bool moved = Lib_BTRieve::MoveRecordFileToServer(
        path, args.value("--server"),
        [&](uint64_t done, uint64_t total) {
            // The last callback's total is the count reported; it stays 0 if the callback never
            // runs.
            copied = total;
            progress(done, total);
        },
        message);
    // Runs whether or not the move worked, before any failure is thrown.
    progress.finish();
    if (!moved) {
        Fail(path + ": " + message);
    }
    // The library's message follows the count, e.g. "FILE: 1 record is on the server; ...".
    io.out << path << ": " << copied << (copied == 1 ? " record is" : " records are") << " on the server; " << message
           << '\n';
    return 0;
}

ConvertCommand::ConvertCommand()
    : DbCommand("convert", {"convert FILE"},
                "convert a record file kept with a write-ahead log (WAL) to the rollback journal, safe in a shared "
                "folder; refused while another program holds it",
                {}, 1, 1, "a FILE") {}

int ConvertCommand::execute(const Arguments& args, Io& /*io*/) const {
    const std::string& path = args.operands[0];
    std::string error;
    // Any refusal, such as another program holding the file, comes back as the library's error
    // text.
    if (!Lib_BTRieve::ConvertToRollbackJournal(path, error)) {
        Fail(path + ": " + error);
    }
    return 0;
}

} // namespace tools_user_db
