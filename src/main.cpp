// The command-line host: builds the command tree and dispatches one command.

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

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    CLI::App app{"korvid keeps an attested record of the commits AI coding agents make and "
                 "serves project context to their sessions.",
                 "korvid"};
    korvid::clihost::configure(app);
    app.set_version_flag("--version", std::string("korvid, version ") + KORVID_VERSION,
                         "Show the version and exit.");
    app.require_subcommand(0, 1);
    // Command groups register here, in a fixed order: one register_commands(app) call per
    // command module, which adds its group to the root and does nothing else.
    korvid::attest::register_commands(app);
    korvid::blueprintbook::register_commands(app);
    korvid::recallbook::register_commands(app);
    korvid::project::register_commands(app);
    korvid::abilitybook::register_commands(app);
    korvid::status::register_commands(app);
    korvid::sync::register_commands(app);
    korvid::canonbook::register_commands(app);
    korvid::chronicle::register_commands(app);
    korvid::kickoff::register_commands(app);
    korvid::postureview::register_commands(app);
    korvid::signinbook::register_commands(app);
    korvid::workspace::register_commands(app);
    korvid::issuebook::register_commands(app);
    korvid::milestonebook::register_commands(app);
    korvid::toolserverbook::register_commands(app);
    korvid::inflightlist::register_commands(app);
    korvid::costbook::register_commands(app);
    korvid::nudgebook::register_commands(app);
    korvid::graphbook::register_commands(app);
    korvid::referencebook::register_commands(app);
    korvid::show::register_commands(app);
    korvid::modebook::register_commands(app);
    return korvid::clihost::run(app, argc, argv);
}
