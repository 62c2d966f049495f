// The Codex CLI adapter's class: detection, hook rows, skills, and the entry points that wrap
// their workers and fail open.

#include "korvid/agents/codex_cli/codex_cli.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

#include <cstdlib>

namespace korvid::codex_cli {

// Decides whether Codex CLI is in use, builds the hook rows that call korvid back, and passes
// session lookups to the workers in `detail`. Work that writes skills or reads rollouts goes
// through the local `fail_open`, which pairs it with a log message and a fallback value. Detection
// has its own try block and answers false on failure. When session facts come back absent,
// `session_facts_failure_reason` looks at the store again to name a cause.
const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.codex_cli");
}

namespace {

// `Result` is deduced from the fallback alone, so callers pass a fully typed value: a bare
// `std::nullopt` would make `Result` the type `nullopt_t`, not the optional they return.
template <typename Work, typename Result>
Result fail_open(std::string_view message, Result fallback, Work&& work) {
    return fail_soft::fail_open(logger(), message, std::move(fallback), std::forward<Work>(work));
}

adapter::HookRow row(std::string_view event, std::optional<std::string_view> matcher,
                     std::string_view command, std::string_view phase) {
    return adapter::hook_row(agent_kinds::facts(agent_kinds::Agent::CodexCli).hooks.type, event,
                             matcher, command, phase);
}

// Whether any entry at any depth below `dir` is named rollout-*.jsonl; stops at the first.
bool any_rollout_below(const stdfs::path& dir) {
    std::error_code ec;
    // With the `error_code` overloads a missing or unreadable directory ends the loop instead of
    // throwing, so a walk that breaks off early answers false.
    for (stdfs::recursive_directory_iterator
             it(dir, stdfs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix has 8 characters and the suffix 6, so the shortest name accepted is the 14
        // characters of `rollout-.jsonl`.
        if (name.size() >= 14 && name.starts_with("rollout-") && name.ends_with(".jsonl"))
            return true;
    }
    return false;
}

} // namespace

const std::vector<std::string>& CODEX_SHELL_TOOL_NAMES() {
    static const std::vector<std::string> names{"shell_command", "exec_command"};
    return names;
}

const std::vector<std::string>& CODEX_CUSTOM_SHELL_TOOLS() {
    static const std::vector<std::string> names{"run"};
    return names;
}

bool CodexCliAdapter::detect() const {
    try {
        const stdfs::path codex = fs::home_dir() / ".codex";
        std::error_code ec;
        // A required condition: without a regular config file none of the signs below is looked
        // at.
        if (!stdfs::is_regular_file(codex / "config.toml", ec))
            return false;
        // A variable that is set but empty does not count.
        if (const char* session = std::getenv("CODEX_CLI_SESSION"); session && *session)
            return true;
        // `current_path()` is called without an error code, so it can throw, for example when the
        // working directory was deleted; the catch below turns that into false.
        if (stdfs::is_directory(stdfs::current_path() / ".codex", ec))
            return true;
        // Comes last because it may walk the whole store, while the earlier signs cost one lookup
        // each.
        const stdfs::path sessions = codex / "sessions";
        return stdfs::is_directory(sessions, ec) && any_rollout_below(sessions);
    } catch (...) {
        fail_soft::fell_back(logger(), "detect fell back");
        return false;
    }
}

// The three `PreToolUse` rows share event and matcher, so only the command and the phase label
// tell them apart. The anchors in `^Bash$` limit the match to exactly that tool name.
std::vector<adapter::HookRow> CodexCliAdapter::get_hook_configs() const {
    return {
        row("SessionStart", "",
            "korvid rules context --phase session_start --event SessionStart --agent codex-cli",
            "session_start"),
        row("PreToolUse", "^Bash$",
            "korvid rules context --phase pre_commit --event PreToolUse --agent codex-cli",
            "pre_commit"),
        row("PreToolUse", "^Bash$",
            "korvid rules context --phase pre_push --event PreToolUse --agent codex-cli",
            "pre_push"),
        row("PreToolUse", "^Bash$", "korvid rules context --event PreToolUse --agent codex-cli",
            "enforcement"),
    };
}

// Shares its event with the first row of `get_hook_configs`; the phase `session_sync` keeps the
// two distinct.
std::optional<adapter::HookRow> CodexCliAdapter::get_session_start_config() const {
    return row("SessionStart", std::nullopt, "korvid sync --session-start", "session_sync");
}

bool CodexCliAdapter::npx_covers_skills(const stdfs::path& repo_root) const {
    return briefing::npx_covers_agents_skills(repo_root);
}

void CodexCliAdapter::write_skills(const stdfs::path& repo_root,
                                   const std::vector<Json>& skills) const {
    fail_open("Skill distribution to Codex CLI failed (best-effort)", 0, [&] {
        adapter::write_agents_skills_beside_npx(repo_root, skills);
        // A dummy value, since `fail_open` has to return a `Result`.
        return 0;
    });
}

SessionId CodexCliAdapter::get_session_id(const stdfs::path& repo_root) const {
    // The lambda spells out its return type because `std::nullopt` and the optional string would
    // otherwise deduce to conflicting types.
    return fail_open("Failed to resolve Codex CLI session ID", SessionId(), [&]() -> SessionId {
        const auto path = detail::find_most_recent_session_file(repo_root.string());
        if (!path)
            return std::nullopt;
        return detail::extract_session_id_from_file(*path);
    });
}

adapter::CommitClaims
CodexCliAdapter::commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                               std::optional<double> since,
                               const std::optional<adapter::CommitTimes>& commit_times) const {
    // The fallback is an empty set of claims, so to the caller a failed scan looks like one that
    // found nothing.
    return fail_open("Codex session scan failed", adapter::CommitClaims(),
                     [&] { return detail::scan_sessions(repo_root, shas, since, commit_times); });
}

std::optional<adapter::AgentTelemetry>
CodexCliAdapter::read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const {
    return fail_open("Codex CLI telemetry extraction failed",
                     std::optional<adapter::AgentTelemetry>(),
                     [&] { return detail::extract_codex_telemetry(repo_root, session_id); });
}

std::optional<session_trace::SessionFacts>
CodexCliAdapter::read_session_facts(const stdfs::path& repo_root,
                                    const SessionId& session_id) const {
    return fail_open("Codex CLI session facts extraction failed",
                     std::optional<session_trace::SessionFacts>(),
                     [&] { return detail::build_session_facts(repo_root, session_id); });
}

std::string CodexCliAdapter::session_facts_failure_reason(const stdfs::path& repo_root,
                                                          const SessionId& session_id) const {
    std::error_code ec;
    // An error during this check also reads as a missing store.
    if (!stdfs::is_directory(detail::sessions_dir(), ec))
        return "store-missing";
    if (!detail::resolve_session_file(repo_root, session_id))
        return "session-missing";
    // Reached by elimination: store and rollout both exist, and the file's content is not read
    // again here.
    return "parse-error";
}

} // namespace korvid::codex_cli
