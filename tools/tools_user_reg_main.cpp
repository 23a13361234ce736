// tools-user-reg: the registry store for the site's administrator. main() hands the arguments and
// the standard files to the command table (tools/reg_commands.cpp).

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/reg_commands.h"

int main(int argc, char** argv) {
    tools::Io io{STDIN_FILENO, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0};
    return tools_user_reg::Run(std::vector<std::string>(argv + 1, argv + argc), io);
}
