// The table of adapters, lookup by name, and detection of the running coding agent.

#include "korvid/agents/registry.hpp"

#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

// One include per adapter, each in its agent's slot (KNOWN_AGENTS order):
// claude-code
#include "korvid/agents/claude_code/claude_code.hpp"

// codex-cli
#include "korvid/agents/codex_cli/codex_cli.hpp"
// devin
#include "korvid/agents/devin/devin.hpp"
// opencode
#include "korvid/agents/opencode/opencode.hpp"

// gemini-cli
#include "korvid/agents/gemini_cli/gemini_cli.hpp"
// cursor
#include "korvid/agents/cursor/cursor.hpp"
// aider
#include "korvid/agents/aider.hpp"

#include <cstdlib>

namespace korvid::registry {
namespace {

// Keeps the adapter table and works out which coding agent the process runs under. The table is
// built once, on first use, and name lookups walk it after normalising the text. Detection reads
// the environment: a recognised KORVID_AGENT value settles it, otherwise the agents' process
// markers do, and an adapter's own detection is asked only when several agents are marked. The
// answer is a key, which detect_active_agent turns back into an adapter through the same name
// lookup.
const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.registry");
}

// Adapters hold no state: one instance of each serves the process, made on first use.
template <typename Adapter> const adapter::AgentAdapter* instance() {
    // Each template instantiation has its own static object, so each adapter type gets one
    // instance. It lives until the program ends, which lets the table and callers keep plain
    // pointers that nobody deletes.
    static const Adapter one;
    return &one;
}

std::vector<const adapter::AgentAdapter*> build_table() {
    std::vector<const adapter::AgentAdapter*> rows;
    // One row per adapter, each in its agent's slot (KNOWN_AGENTS order):
    // claude-code
    rows.push_back(instance<claude_code::ClaudeCodeAdapter>());

    // codex-cli
    rows.push_back(instance<codex_cli::CodexCliAdapter>());
    // devin
    rows.push_back(instance<devin::DevinAdapter>());
    // opencode
    rows.push_back(instance<opencode::OpenCodeAdapter>());

    // gemini-cli
    rows.push_back(instance<gemini_cli::GeminiCliAdapter>());
    // cursor
    rows.push_back(instance<cursor::CursorAdapter>());
    // aider
    rows.push_back(instance<aider::AiderAdapter>());
    return rows;
}

// An unset variable and an empty one look the same to callers. The view points into the process
// environment, so it must be used before that variable is changed.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

bool marker_present(const ProcessMarker& marker) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string name(marker.variable);
    const std::string_view value = env(name.c_str());
    // With no expected value, a variable holding only spaces counts as absent. With one, the
    // comparison is exact and untrimmed: for an expected "1", the value "1 " does not match.
    return marker.value.empty() ? !text::strip(value).empty() : value == marker.value;
}

bool detects(const adapter::AgentAdapter& one) {
    try {
        // Catches everything, so one adapter's failure cannot stop the tie-break from trying the
        // next agent.
        return one.detect();
    } catch (...) {
        fail_soft::fell_back(logger(), "Detection of {} failed", one.name());
        return false;
    }
}

} // namespace

const std::vector<const adapter::AgentAdapter*>& iter_adapters() {
    static const std::vector<const adapter::AgentAdapter*> table = build_table();
    return table;
}

std::string normalize_agent_name(std::string_view raw) {
    // Aliases must be resolved first, because lower-casing alone would leave an alias that equals
    // no adapter's name.
    if (auto known = detail::known_agent(raw))
        return *known;
    return text::lower(text::strip(raw));
}

const adapter::AgentAdapter* get_adapter_by_name(std::string_view name) {
    const std::string key = normalize_agent_name(name);
    for (const adapter::AgentAdapter* one : iter_adapters()) {
        if (one->name() == key)
            return one;
    }
    return nullptr;
}

std::vector<std::string> agents_in_environment() {
    std::vector<std::string> present;
    for (const std::string_view key : KNOWN_AGENTS) {
        for (const ProcessMarker& marker : PROCESS_MARKERS) {
            if (marker.agent == key && marker_present(marker)) {
                present.emplace_back(key);
                // One matching marker is enough. Without this break, an agent with two markers set
                // would be listed twice and look like a tie between agents.
                break;
            }
        }
    }
    return present;
}

std::optional<std::string> detect_source_agent_name() {
    // An unrecognised name in KORVID_AGENT is ignored rather than reported, and the markers then
    // decide.
    if (auto named = detail::known_agent(env("KORVID_AGENT")))
        return named;
    const std::vector<std::string> present = agents_in_environment();
    if (present.empty())
        return std::nullopt;
    // With a single marked agent no adapter is asked, so its key is returned even if its detect()
    // would say false.
    if (present.size() > 1) {
        for (const std::string& key : present) {
            const adapter::AgentAdapter* one = get_adapter_by_name(key);
            if (one != nullptr && detects(*one))
                return key;
        }
    }
    // Reached with one marked agent, or when none of several confirms itself. The list is not
    // empty here, as the earlier return requires.
    return present.front();
}

const adapter::AgentAdapter* detect_active_agent() {
    const auto key = detect_source_agent_name();
    return key ? get_adapter_by_name(*key) : nullptr;
}

namespace detail {

std::optional<std::string> known_agent(std::string_view name) {
    // The key comes from the matched row, not from the caller's text, so different spellings of
    // one agent give the same result.
    if (const agent_kinds::AgentFacts* row = agent_kinds::by_spelling(name))
        return std::string(row->key);
    return std::nullopt;
}

} // namespace detail
} // namespace korvid::registry
