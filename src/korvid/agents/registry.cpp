// Detection of the running coding agent from the environment variables agents export to the
// processes they start.

#include "korvid/agents/registry.hpp"

#include "korvid/support/text.hpp"

#include <cstdlib>
#include <utility>

namespace korvid::registry {
namespace {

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
        {"claude", "claude-code"},  {"claude_code", "claude-code"}, {"codex", "codex-cli"},
        {"codex_cli", "codex-cli"}, {"gemini", "gemini-cli"},       {"gemini_cli", "gemini-cli"},
    };
    for (const auto& [alias, target] : aliases) {
        if (key == alias)
            return std::string(target);
    }
    return std::nullopt;
}

} // namespace detail
} // namespace korvid::registry
