// The program: the command groups, handed to the command-line host, which builds the part of
// the command tree the command line needs and dispatches one command.

#include "korvid/commands/skills.hpp"
#include "korvid/commands/attest.hpp"
#include "korvid/commands/spec.hpp"
#include "korvid/commands/rules.hpp"
#include "korvid/commands/history.hpp"
#include "korvid/commands/spend.hpp"
#include "korvid/commands/diagram.hpp"
#include "korvid/commands/session.hpp"
#include "korvid/commands/findings.hpp"
#include "korvid/commands/setup.hpp"
#include "korvid/commands/ledger.hpp"
#include "korvid/commands/context.hpp"
#include "korvid/commands/attention.hpp"
#include "korvid/commands/state.hpp"
#include "korvid/commands/project.hpp"
#include "korvid/commands/memory.hpp"
#include "korvid/commands/docs.hpp"
#include "korvid/commands/show.hpp"
#include "korvid/commands/auth.hpp"
#include "korvid/commands/status.hpp"
#include "korvid/commands/sync.hpp"
#include "korvid/commands/mcp.hpp"
#include "korvid/commands/workspace.hpp"
#include "korvid/platform/clihost.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Command groups, in the order help lists them: one register_commands call per command module,
// which adds its group to the root and does nothing else.
constexpr korvid::clihost::Registrar GROUPS[] = {
    korvid::attest::register_commands,        korvid::spec::register_commands,
    korvid::memory::register_commands,    korvid::project::register_commands,
    korvid::skills::register_commands,   korvid::status::register_commands,
    korvid::sync::register_commands,          korvid::rules::register_commands,
    korvid::history::register_commands,     korvid::setup::register_commands,
    korvid::state::register_commands,   korvid::auth::register_commands,
    korvid::workspace::register_commands,     korvid::findings::register_commands,
    korvid::ledger::register_commands, korvid::mcp::register_commands,
    korvid::session::register_commands,  korvid::spend::register_commands,
    korvid::attention::register_commands,     korvid::diagram::register_commands,
    korvid::docs::register_commands, korvid::show::register_commands,
    korvid::context::register_commands,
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
