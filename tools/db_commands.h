/*
 * Declares the concrete commands of tools-user-db, each a final DbCommand. Each constructor fixes
 * the command's name, synopsis forms, description, options and operand counts. Each execute()
 * receives arguments that DbCommand::run has already read and checked. The definitions live in the
 * source files named in the section lines below.
 */
#pragma once
// The commands of tools-user-db, one type each; Program() puts them in one table.

#include "tools/db_command.h"

namespace tools_user_db {

// ---- the record file (db_file_commands.cpp) ---------------------------------------------------------

struct CreateCommand final : DbCommand {
    CreateCommand();
    // execute() is public here though protected in DbCommand. run() is final there, so calls
    // through the Command interface still read the arguments first.
    int execute(const Arguments& args, Io& io) const override;
};

struct ListCommand final : DbCommand {
    ListCommand();
    int execute(const Arguments& args, Io& io) const override;
};

struct CheckCommand final : DbCommand {
    CheckCommand();
    int execute(const Arguments& args, Io& io) const override;
};

// --server is only an option to the argument reader, so its presence is checked in execute().
struct ToServerCommand final : DbCommand {
    ToServerCommand();
    int execute(const Arguments& args, Io& io) const override;
};

struct ConvertCommand final : DbCommand {
    ConvertCommand();
    int execute(const Arguments& args, Io& io) const override;
};

// ---- the users (db_user_commands.cpp) ---------------------------------------------------------------

struct AddCommand final : DbCommand {
    AddCommand();
    int execute(const Arguments& args, Io& io) const override;
};

struct PasswdCommand final : DbCommand {
    PasswdCommand();
    int execute(const Arguments& args, Io& io) const override;
};

struct SetCommand final : DbCommand {
    SetCommand();
    int execute(const Arguments& args, Io& io) const override;
};

struct RemoveCommand final : DbCommand {
    RemoveCommand();
    int execute(const Arguments& args, Io& io) const override;
};

// ---- many users at once (db_import.cpp) -------------------------------------------------------------

struct ImportCommand final : DbCommand {
    // Its two operands, the record file and the input, are both required.
    ImportCommand();
    int execute(const Arguments& args, Io& io) const override;
};

// ---- the usage (db_program.cpp) ---------------------------------------------------------------------

struct HelpCommand final : DbCommand {
    HelpCommand();
    int execute(const Arguments& args, Io& io) const override;
};

} // namespace tools_user_db
