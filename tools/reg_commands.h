#pragma once
// The commands of tools-user-reg, with the verbs, switches and output of Windows' reg.exe, one type
// each in one table:
//
//   tools-user-reg query  KEY [/v NAME | /ve]
//   tools-user-reg add    KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD] [/d DATA] [/f]
//   tools-user-reg delete KEY (/v NAME | /ve) /f
//   tools-user-reg watch  KEY
//
// KEY starts with HKLM or HKCU (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER). There is never a
// prompt: overwriting an existing value or deleting one needs /f, and without it the command
// fails and changes nothing. A failure is "ERROR: ..." on standard error, with reg.exe's hint
// after a syntax error, and exit 1.

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tools/command.h"

namespace tools_user_reg {

using tools::Io;

// tools-user-reg and its table of commands.
const tools::Program& Program();
// Runs the command the program's arguments `args` name, with `io`; answers the exit status.
int Run(const std::vector<std::string>& args, Io& io);

struct Failure {
    std::string message; // without the "ERROR: " prefix
    bool hint = false;   // followed by the usage hint
};

struct Key {
    platform::registry::HKEY root = 0;
    std::string display; // the full name as reg.exe prints it
    std::string path;    // below the root, Windows-1252 bytes
};

// The switches after KEY; a switch is "/" or "-" and a name in any letter case.
struct Options {
    std::optional<std::string> name; // /v NAME, or "" for /ve
    std::optional<std::string> type;
    std::optional<std::string> data;
    bool force = false;
};

// A command of tools-user-reg: run() reads KEY and the switches (the command's `valueSwitches`
// allow /t and /d), answers "/?" with the command's usage, refuses texts the store cannot hold, and
// hands the rest to execute().
class RegCommand : public tools::Command {
public:
    RegCommand(std::string name, std::vector<std::string> forms, std::string about, bool valueSwitches,
               bool switches = true)
        : Command(std::move(name), std::move(forms), std::move(about)), valueSwitches_(valueSwitches),
          switches_(switches) {}
    int run(const std::vector<std::string>& args, Io& io) const final;

protected:
    virtual std::optional<Failure> execute(const Key& key, const Options& options, Io& io) const = 0;

private:
    bool valueSwitches_;
    bool switches_;
};

struct QueryCommand final : RegCommand {
    QueryCommand();
    std::optional<Failure> execute(const Key& key, const Options& options, Io& io) const override;
};

struct AddCommand final : RegCommand {
    AddCommand();
    std::optional<Failure> execute(const Key& key, const Options& options, Io& io) const override;
};

struct DeleteCommand final : RegCommand {
    DeleteCommand();
    std::optional<Failure> execute(const Key& key, const Options& options, Io& io) const override;
};

struct WatchCommand final : RegCommand {
    WatchCommand();
    std::optional<Failure> execute(const Key& key, const Options& options, Io& io) const override;
};

} // namespace tools_user_reg
