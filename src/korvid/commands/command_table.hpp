#pragma once
// The program's command groups: each command word beside the registrar that adds its group,
// as `src/main.cpp` hands them to the command-line host.

#include "korvid/commands/attention.hpp"
#include "korvid/commands/attest/attest.hpp"
#include "korvid/commands/auth.hpp"
#include "korvid/commands/context/context.hpp"
#include "korvid/commands/diagram.hpp"
#include "korvid/commands/docs.hpp"
#include "korvid/commands/findings.hpp"
#include "korvid/commands/history/history.hpp"
#include "korvid/commands/ledger/ledger.hpp"
#include "korvid/commands/mcp.hpp"
#include "korvid/commands/memory/memory.hpp"
#include "korvid/commands/project/project.hpp"
#include "korvid/commands/rules/rules.hpp"
#include "korvid/commands/session/session.hpp"
#include "korvid/commands/setup/setup.hpp"
#include "korvid/commands/show.hpp"
#include "korvid/commands/skills/skills.hpp"
#include "korvid/commands/spec/spec.hpp"
#include "korvid/commands/spend/spend.hpp"
#include "korvid/commands/state/state.hpp"
#include "korvid/commands/status.hpp"
#include "korvid/commands/sync/sync.hpp"
#include "korvid/commands/workspace.hpp"
#include "korvid/platform/cli_host.hpp"

namespace korvid::command_table {

// In the order help lists them; the host adds them in this order, up to the group the command
// line names. One line per command module, whose registrar adds its group and does nothing else.
inline constexpr cli_host::CommandGroup GROUPS[] = {
    {"attest", attest::register_commands},       {"spec", spec::register_commands},
    {"memory", memory::register_commands},       {"project", project::register_commands},
    {"skills", skills::register_commands},       {"status", status::register_commands},
    {"sync", sync::register_commands},           {"rules", rules::register_commands},
    {"log", history::register_commands},         {"setup", setup::register_commands},
    {"state", state::register_commands},         {"auth", auth::register_commands},
    {"workspace", workspace::register_commands}, {"findings", findings::register_commands},
    {"ledger", ledger::register_commands},       {"mcp", mcp::register_commands},
    {"session", session::register_commands},     {"spend", spend::register_commands},
    {"attention", attention::register_commands}, {"diagram", diagram::register_commands},
    {"docs", docs::register_commands},           {"show", show::register_commands},
    {"context", context::register_commands},
};

} // namespace korvid::command_table
