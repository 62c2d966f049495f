// The program: the command groups, handed to the command-line host, which builds the part of
// the command tree the command line needs and dispatches one command.

#include "korvid/cmdsupport/command_paths.hpp"
#include "korvid/commands/attest/attest.hpp"
#include "korvid/commands/command_table.hpp"
#include "korvid/platform/cli_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    using korvid::command_table::GROUPS;
    korvid::command_paths::install();
    // The commit hook's row runs on every agent tool call: its exact command line is answered
    // without building the parser.
    if (const auto agent = korvid::attest::hook_row_call(argc, argv))
        return korvid::cli_host::run_direct(GROUPS, argc, argv, [&agent] {
            korvid::attest::add_from_hook(*agent);
            return 0;
        });
    const int code = korvid::cli_host::run_program(GROUPS, argc, argv);
    // The version alone opens nothing that the end of the program must close: it ends without
    // running the destructors of the program's static objects, which cost it more than printing.
    if (korvid::cli_host::version_alone(argc, argv)) {
        std::cout.flush();
        (void)std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
