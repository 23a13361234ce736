#pragma once
// The commands of tools-user-db for a site whose record file moves to a PostgreSQL server, and for
// a record file kept with a write-ahead log: `create --server`, `to-server` and `convert`.

#include <optional>
#include <string>
#include <vector>

namespace tools_user_db {

// Their part of the usage text.
extern const char* const kServerUsage;

// Runs COMMAND with ARGS (the words after it) when it is one of these commands, and answers its exit
// status; a failure is one "tools-user-db: ..." line on standard error. Answers nothing for any other
// command, which the caller then runs.
std::optional<int> RunServerCommand(const std::string& command, const std::vector<std::string>& args);

} // namespace tools_user_db
