#pragma once
// The options that name the owner a command reads or writes: --scope, --team-id, --system-id.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::scope_options {

// Each command's help texts for the three options; a command that gives none lists them bare.
struct ScopeHelp {
    std::string_view scope;
    std::string_view team_id;
    std::string_view system_id;
};

// Adds --scope (a choice of the ownership scopes, "auto" by default), --team-id and
// --system-id to `command`, bound to the given values. Each command adds its own --local,
// as its help says and where its help lists it.
void add_scope_options(CLI::App& command, std::string& scope, std::optional<std::int64_t>& team_id,
                       std::optional<std::int64_t>& system_id, const ScopeHelp& help = {});

} // namespace korvid::scope_options
