/*
 * Registers the ownership options on a CLI11 command, which writes parsed values straight into the
 * caller's variables; these must outlive parsing.
 */
#include "korvid/cmdsupport/scope_options.hpp"

#include "korvid/services/context_target.hpp"

#include <vector>

namespace korvid::scope_options {

void add_scope_options(CLI::App& command, std::string& scope, std::optional<std::int64_t>& team_id,
                       std::optional<std::int64_t>& system_id, const ScopeHelp& help) {
    // default_str sets just the default shown in help; without --scope, the variable keeps what it
    // already held.
    command.add_option("--scope", scope, std::string(help.scope))
        ->check(CLI::IsMember(
            std::vector<std::string>(context_target::SCOPES.begin(), context_target::SCOPES.end())))
        ->default_str("auto");
    command.add_option("--team-id", team_id, std::string(help.team_id));
    command.add_option("--system-id", system_id, std::string(help.system_id));
}

} // namespace korvid::scope_options
