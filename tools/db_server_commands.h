#pragma once
// The commands of tools-user-db for a site whose record file moves to a PostgreSQL server, and for
// a record file kept with a write-ahead log: `create --server`, `to-server` and `convert`.

#include <optional>
#include <string>
#include <vector>

namespace tools_user_db {

// Their part of the usage text.
extern const char* const kServerUsage;

// Runs the command in WORDS (the program's arguments) when it is one of these, and answers its exit
// status; a failure is one "tools-user-db: ..." line on standard error. "--help" as the first word
// prints USAGE, the text of the other commands, followed by theirs. Answers nothing for any other
// command, which the caller then runs.
std::optional<int> RunServerCommand(const std::vector<std::string>& words, const char* usage);

} // namespace tools_user_db
