// tools-user-db: the record file of the suite's users, for the site's administrator. main() hands
// the arguments and the standard files to the command table (tools/db_program.cpp).

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/db_command.h"

int main(int argc, char** argv) {
    tools::Io io{STDIN_FILENO, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0};
    return tools_user_db::Run(std::vector<std::string>(argv + 1, argv + argc), io);
}
