// The program: the command groups, handed to the command-line host, which builds the part of
// the command tree the command line needs and dispatches one command.

#include "korvid/commands/abilitybook.hpp"
#include "korvid/commands/attest.hpp"
#include "korvid/commands/blueprintbook.hpp"
#include "korvid/commands/canonbook.hpp"
#include "korvid/commands/chronicle.hpp"
#include "korvid/commands/costbook.hpp"
#include "korvid/commands/graphbook.hpp"
#include "korvid/commands/inflightlist.hpp"
#include "korvid/commands/issuebook.hpp"
#include "korvid/commands/kickoff.hpp"
#include "korvid/commands/milestonebook.hpp"
#include "korvid/commands/modebook.hpp"
#include "korvid/commands/nudgebook.hpp"
#include "korvid/commands/postureview.hpp"
#include "korvid/commands/project.hpp"
#include "korvid/commands/recallbook.hpp"
#include "korvid/commands/referencebook.hpp"
#include "korvid/commands/show.hpp"
#include "korvid/commands/signinbook.hpp"
#include "korvid/commands/status.hpp"
#include "korvid/commands/sync.hpp"
#include "korvid/commands/toolserverbook.hpp"
#include "korvid/commands/workspace.hpp"
#include "korvid/platform/clihost.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Command groups, in the order help lists them: one register_commands call per command module,
// which adds its group to the root and does nothing else.
constexpr korvid::clihost::Registrar GROUPS[] = {
    korvid::attest::register_commands,        korvid::blueprintbook::register_commands,
    korvid::recallbook::register_commands,    korvid::project::register_commands,
    korvid::abilitybook::register_commands,   korvid::status::register_commands,
    korvid::sync::register_commands,          korvid::canonbook::register_commands,
    korvid::chronicle::register_commands,     korvid::kickoff::register_commands,
    korvid::postureview::register_commands,   korvid::signinbook::register_commands,
    korvid::workspace::register_commands,     korvid::issuebook::register_commands,
    korvid::milestonebook::register_commands, korvid::toolserverbook::register_commands,
    korvid::inflightlist::register_commands,  korvid::costbook::register_commands,
    korvid::nudgebook::register_commands,     korvid::graphbook::register_commands,
    korvid::referencebook::register_commands, korvid::show::register_commands,
    korvid::modebook::register_commands,
};

int main(int argc, char** argv) {
    // The commit hook's row runs on every agent tool call: its exact command line is answered
    // without building the parser.
    if (const auto agent = korvid::attest::hook_row_call(argc, argv))
        return korvid::clihost::run_direct(GROUPS, argc, argv, [&agent] {
            korvid::attest::add_from_hook(*agent);
            return 0;
        });
    const int code = korvid::clihost::run_program(GROUPS, argc, argv);
    // The version alone opens nothing that the end of the program must close: it ends without
    // running the destructors of the program's static objects, which cost it more than printing.
    if (korvid::clihost::version_alone(argc, argv)) {
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
