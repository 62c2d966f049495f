// The session start of an agent: the detached commit catch-up and the offline session
// summary, the one line the agent reads from the hook's standard output.

#include "korvid/cmdsupport/hook_output.hpp"
#include "korvid/commands/sync/sync.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/project_sync/summary.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/process.hpp"

#include <optional>
#include <string>

namespace korvid::sync::detail {

void spawn_catch_up(const stdfs::path& repo_root) noexcept {
    try {
        // This same executable, never a `korvid` found on the search path: another
        // installation may come first there, one too old to know `--catch-up`.
        process::DetachOptions options;
        options.cwd = repo_root;
        (void)process::spawn_detached({process::self_executable().string(), "sync", "--catch-up"},
                                      options);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "spawn_catch_up fell back");
        // The next session start tries again; the agent's output must stay clean.
    }
}

std::string session_summary_line(const stdfs::path& repo_root, const Json& project_id) {
    std::optional<std::string> agent;
    try {
        if (const adapter::AgentAdapter* active = registry::detect_active_agent())
            agent = std::string(active->name());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "session_summary_line fell back");
        agent.reset();
    }
    const std::string summary =
        project_sync::generate_session_summary(paths::platform_dir(repo_root), project_id, agent);
    // Claude Code's shape whichever agent's hook asked: every agent reads it.
    const std::optional<Json> payload = hook_output::render_hook_context(
        agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key, "SessionStart", summary);
    return payload ? hook_output::hook_line(*payload) : std::string();
}

} // namespace korvid::sync::detail
