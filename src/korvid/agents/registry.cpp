// The table of adapters, lookup by name, and detection of the running coding agent.

#include "korvid/agents/registry.hpp"

#include "korvid/support/log.hpp"
#include "korvid/support/text.hpp"

// One include per adapter, each in its agent's slot (KNOWN_AGENTS order):
// claude-code
#include "korvid/agents/claude_code.hpp"

// codex-cli
#include "korvid/agents/codex_cli.hpp"
// devin
#include "korvid/agents/devin.hpp"
// opencode
#include "korvid/agents/opencode.hpp"

// gemini-cli
#include "korvid/agents/gemini_cli.hpp"
// cursor
#include "korvid/agents/cursor.hpp"
// aider
#include "korvid/agents/aider.hpp"

#include <cstdlib>
#include <utility>

namespace korvid::registry {
namespace {

// Adapters hold no state: one instance of each serves the process, made on first use.
template <typename Adapter> const adapter::AgentAdapter* instance() {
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

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

bool env_set(const char* name) {
    return !text::strip(env(name)).empty();
}

// Agents in the order they are tested; the first whose marker is present wins.
std::optional<std::string> detect_from_markers() {
    if (env("CLAUDECODE") == "1" || env("CLAUDE_CODE_ENTRYPOINT") == "cli" ||
        env("CLAUDE_CODE") == "1")
        return "claude-code";
    // CODEX_HOME only says where Codex keeps its files and is often set in a shell profile,
    // so it does not mark a running session.
    if (env_set("CODEX_THREAD_ID") || env_set("CODEX_ENV") || env_set("CODEX_CLI_SESSION"))
        return "codex-cli";
    if (env_set("ZARODU_SESSION_DB"))
        return "devin";
    if (env_set("GEMINI_CLI"))
        return "gemini-cli";
    if (env_set("CURSOR_TRACE_ID") || env_set("CURSOR_SESSION_ID"))
        return "cursor";
    if (env_set("OPENCODE"))
        return "opencode";
    if (env_set("AIDER_MODEL") || env_set("AIDER_ANALYTICS_LOG"))
        return "aider";
    return std::nullopt;
}

} // namespace

const std::vector<const adapter::AgentAdapter*>& iter_adapters() {
    static const std::vector<const adapter::AgentAdapter*> table = build_table();
    return table;
}

std::string normalize_agent_name(std::string_view raw) {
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

const adapter::AgentAdapter* detect_active_agent() {
    for (const adapter::AgentAdapter* one : iter_adapters()) {
        try {
            if (one->detect())
                return one;
        } catch (...) {
            log::get("korvid_gatekit.agents.registry").debug("Detection of {} failed", one->name());
        }
    }
    return nullptr;
}

std::optional<std::string> detect_source_agent_name() {
    if (auto named = detail::known_agent(env("KORVID_AGENT")))
        return named;
    return detect_from_markers();
}

namespace detail {

std::optional<std::string> known_agent(std::string_view name) {
    const std::string key = text::lower(text::strip(name));
    for (const std::string_view known : KNOWN_AGENTS) {
        if (key == known)
            return key;
    }
    static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
        {"claude", "claude-code"}, {"claude_code", "claude-code"}, {"claudecode", "claude-code"},
        {"codex", "codex-cli"},    {"codex_cli", "codex-cli"},     {"codexcli", "codex-cli"},
        {"gemini", "gemini-cli"},  {"gemini_cli", "gemini-cli"},   {"geminicli", "gemini-cli"},
        {"open-code", "opencode"}, {"open_code", "opencode"},
    };
    for (const auto& [alias, target] : aliases) {
        if (key == alias)
            return std::string(target);
    }
    return std::nullopt;
}

} // namespace detail
} // namespace korvid::registry
