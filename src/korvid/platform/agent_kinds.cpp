// Lookups of the agent table by the spellings that come from outside.

#include "korvid/platform/agent_kinds.hpp"

#include "korvid/support/text/text.hpp"

#include <string>

namespace korvid::agent_kinds {

// Scans the constant AGENTS table and returns a pointer into it, which callers must not free, or
// null when no row matches.
const AgentFacts* by_key(std::string_view key) noexcept {
    for (const AgentFacts& row : AGENTS)
        if (row.key == key)
            return &row;
    return nullptr;
}

const AgentFacts* by_stored_name(std::string_view name) noexcept {
    for (const AgentFacts& row : AGENTS)
        if (row.key == name || row.file_key == name)
            return &row;
    return nullptr;
}

const AgentFacts* by_spelling(std::string_view name) {
    // " Codex_CLI " becomes "codex_cli" and matches an alias; aliases must therefore be
    // lower-case.
    const std::string spelled = text::lower(text::strip(name));
    for (const AgentFacts& row : AGENTS) {
        // Windsurf and Copilot have no adapter, so only the other two lookups find them.
        if (!row.adapter)
            continue;
        if (row.key == spelled ||
            std::find(row.aliases.begin(), row.aliases.end(), spelled) != row.aliases.end())
            return &row;
    }
    return nullptr;
}

} // namespace korvid::agent_kinds
