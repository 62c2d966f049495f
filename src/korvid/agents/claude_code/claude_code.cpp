// The Claude Code adapter's entry points: each wraps its worker and fails open.

#include "korvid/agents/claude_code/claude_code.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

namespace korvid::claude_code {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.claude_code");
}

namespace {

// Result is deduced from the fallback, so callers pass a typed empty value such as SessionId(); a
// bare std::nullopt would make Result the wrong type. The work's return value must convert to that
// type.
template <typename Work, typename Result>
Result fail_open(std::string_view message, Result fallback, Work&& work) {
    return fail_soft::fail_open(logger(), message, std::move(fallback), std::forward<Work>(work));
}

} // namespace

std::optional<HookRow> ClaudeCodeAdapter::get_session_start_config() const {
    return session_start_config();
}

std::vector<HookRow> ClaudeCodeAdapter::get_hook_configs() const {
    return hook_configs();
}

std::optional<AttentionItem> ClaudeCodeAdapter::map_attention_event(const Json& payload) const {
    return claude_code::map_attention_event(payload);
}

bool ClaudeCodeAdapter::detect() const {
    return claude_code::detect();
}

std::optional<stdfs::path>
ClaudeCodeAdapter::resolve_session_file(const stdfs::path& repo_root,
                                        const SessionId& session_id) const {
    return detail::resolve_session_file(repo_root, session_id);
}

SessionId ClaudeCodeAdapter::get_session_id(const stdfs::path& repo_root) const {
    return fail_open("Failed to resolve Claude Code session ID", SessionId(), [&]() -> SessionId {
        // Without an id the lookup picks the newest transcript the repository owns, so the answer
        // can change between calls as sessions come and go.
        const auto path = resolve_session_file(repo_root, std::nullopt);
        if (!path)
            return std::nullopt;
        // The file name without its extension is the id: a transcript named abc.jsonl gives abc.
        return path->stem().string();
    });
}

std::optional<adapter::AgentTelemetry>
ClaudeCodeAdapter::read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const {
    return fail_open(
        "Claude Code session telemetry extraction failed", std::optional<adapter::AgentTelemetry>(),
        [&] { return detail::extract_session_telemetry(*this, repo_root, session_id); });
}

std::optional<session_trace::SessionFacts>
ClaudeCodeAdapter::read_session_facts(const stdfs::path& repo_root,
                                      const SessionId& session_id) const {
    return fail_open("Claude Code session facts extraction failed",
                     std::optional<session_trace::SessionFacts>(),
                     [&] { return detail::build_session_facts(*this, repo_root, session_id); });
}

std::string ClaudeCodeAdapter::session_facts_failure_reason(const stdfs::path& repo_root,
                                                            const SessionId& session_id) const {
    // The checks run from the widest cause to the narrowest, and parse-error is what remains once
    // both the project directory and the transcript are found. They look at the store afresh, so
    // the reason describes its state now, not at the moment the read failed.
    if (detail::candidate_project_dirs(repo_root).empty())
        return "store-missing";
    if (!resolve_session_file(repo_root, session_id))
        return "session-missing";
    return "parse-error";
}

bool ClaudeCodeAdapter::npx_covers_skills(const stdfs::path& repo_root) const {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist, so a repository without
    // .agents/skills is no error here. Both sides of the later comparison must be resolved, or a
    // link higher up in the repository's path would make equal folders look different.
    const stdfs::path agents_skills = stdfs::weakly_canonical(repo_root / ".agents" / "skills", ec);
    if (ec)
        return false;
    try {
        for (const auto& entry : stdfs::directory_iterator(repo_root / ".claude" / "skills")) {
            if (!entry.path().filename().string().starts_with("korvid-"))
                continue;
            // symlink_status describes the entry itself; a status that follows links would report
            // the target and hide that this is a link.
            if (!stdfs::is_symlink(entry.symlink_status()))
                continue;
            if (!fs::present(entry.path())) // dangling, or a loop
                continue;
            // A link that cannot be resolved is skipped rather than ending the scan, since another
            // entry may still qualify.
            const stdfs::path target = stdfs::canonical(entry.path(), ec);
            if (ec)
                continue;
            // Compared component by component: a sibling named skills-old is no ancestor.
            auto mine = agents_skills.begin();
            // Example: /r/.agents/skills against /r/.agents/skills/korvid-x matches until mine
            // runs out, which means the target lies inside. If theirs runs out first, or a
            // component differs, mine is left short of its end and the entry does not count.
            auto theirs = target.begin();
            while (mine != agents_skills.end() && theirs != target.end() && *mine == *theirs) {
                ++mine;
                ++theirs;
            }
            // One such link settles the answer for the whole directory; the remaining entries are
            // not looked at.
            if (mine == agents_skills.end())
                return true;
        }
    } catch (const stdfs::filesystem_error&) {
        // The throwing directory_iterator brings a repository without .claude/skills here, so a
        // missing directory reads as not covered.
        fail_soft::fell_back(logger(), "npx_covers_skills fell back");
        return false;
    }
    return false;
}

void ClaudeCodeAdapter::write_skills(const stdfs::path& repo_root,
                                     const std::vector<Json>& skills) const {
    // The 0 is a placeholder: fail_open needs a value to return, and this work has none. A failure
    // at any step, the confinement check included, skips the steps after it.
    fail_open("Skill distribution to Claude Code failed (best-effort)", 0, [&] {
        const stdfs::path target = repo_root / ".claude" / "skills";
        // A .claude or skills link leading out of the repository means no write at all: the
        // directory is resolved and confined before anything is created.
        stdfs::create_directories(briefing::resolve_in_workspace(repo_root, target));
        briefing::SkillDirOptions options;
        options.fmt = "skill_md";
        // Each skill gets a folder of its own. npx_covers_skills counts links only, so plain
        // folders written here are not taken for an npx installation.
        options.use_subdirs = true;
        options.workspace_root = repo_root;
        briefing::write_skill_files_to_dir(target, skills, options);
        return 0;
    });
}

} // namespace korvid::claude_code
