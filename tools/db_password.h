#pragma once
// A new password for tools-user-db: one bounded line of standard input, or asked twice without
// echo on a terminal; never from the command line, never printed.

#include <string>

#include "tools/command.h"

namespace tools_user_db {

// The longest password line read: room for 20 characters of up to three UTF-8 bytes each and a
// CR, with margin. Nothing past it is read.
inline constexpr std::size_t kPasswordLineLimit = 256;

// The new password of a user, from `io.in`: on a terminal, asked twice without echo (the prompts on
// `io.err`); otherwise its first line. Checked (users::PasswordFault) before it is answered; fails
// otherwise.
std::string ReadNewPassword(tools::Io& io);

} // namespace tools_user_db
