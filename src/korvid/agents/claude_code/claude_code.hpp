#pragma once
// The adapter of Anthropic's Claude Code: detection, hook rows, attention items, the mapping
// of a repository to its Claude Code transcript, the uploaded telemetry and the local-only
// session facts of that transcript, which sessions made or mention a batch of commits, and
// skills in Claude Code's skills directory. Claude Code's own files are only ever read,
// except .claude/skills inside the repository.
//
// The module's parts stand in files by job: claude_code/hooks (rows, commit capture,
// attention), claude_code/store (store layout and ownership), claude_code/walk (the one pass
// over a transcript), claude_code/views (telemetry and session facts) and
// claude_code/mentions (commit scan).

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/claude_code/hooks.hpp"
#include "korvid/agents/claude_code/store.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/log.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::claude_code {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

using adapter::SessionId;

class ClaudeCodeAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "anthropic"; }
    [[nodiscard]] std::vector<std::string> session_id_env_vars() const override {
        return {"CLAUDE_CODE_SESSION_ID"};
    }
    [[nodiscard]] adapter::Capabilities session_facts_capabilities() const override {
        return {true, true, true, true, true};
    }

    // True when some korvid-* entry of .claude/skills is a link to a live target inside the
    // repository's .agents/skills, where the npx skills installer puts the platform skills.
    [[nodiscard]] bool npx_covers_skills(const stdfs::path& repo_root) const override;
    [[nodiscard]] std::optional<HookRow> get_session_start_config() const override;
    [[nodiscard]] std::vector<HookRow> get_hook_configs() const override;
    [[nodiscard]] std::optional<AttentionItem>
    map_attention_event(const Json& payload) const override;
    [[nodiscard]] bool detect() const override;

    // The stem of the repository's resolved transcript; never throws.
    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;
    // The one place a repository maps to a transcript: by id when one is given (trusted
    // wherever it lives), else the newest transcript the repository verifiably owns.
    [[nodiscard]] std::optional<stdfs::path>
    resolve_session_file(const stdfs::path& repo_root, const SessionId& session_id) const;

    // Per sha, the sessions of this repository whose transcripts made the commit (a git
    // commit call whose first commit it is) and those that mention it. Only the repository's
    // own transcripts are read. Never throws.
    [[nodiscard]] adapter::CommitClaims
    commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                  std::optional<double> since,
                  const std::optional<adapter::CommitTimes>& commit_times) const override;

    [[nodiscard]] std::optional<adapter::AgentTelemetry>
    read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const override;
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const override;
    // "store-missing", "session-missing" or "parse-error": why get_session_facts gave nothing.
    [[nodiscard]] std::string
    session_facts_failure_reason(const stdfs::path& repo_root,
                                 const SessionId& session_id) const override;

    // Mirrors skills into .claude/skills/korvid-<slug>/SKILL.md, only where that directory
    // resolves inside the repository; best-effort, never throws.
    void write_skills(const stdfs::path& repo_root, const std::vector<Json>& skills) const override;
};

namespace detail {

// The commit tool call a raw transcript line records (its time, id and what its command tells
// of its commits, read as the shell and git read it) and, when wanted, the tool results it
// holds with the commits each names, whether each failed and whether git refused to commit.
[[nodiscard]] adapter::LineCalls line_calls(std::string_view line, bool want_outputs) noexcept;
// The same, each call's commands read where it ran (its line's `cwd`) in the repository `here`.
[[nodiscard]] adapter::LineCallsFn line_calls_in(git_calls::Here here);
// Whether a raw transcript line is something the session said or did, rather than context
// Claude Code attached by itself (an `attachment` line, an `api-request-blob` payload).
[[nodiscard]] bool said_in_session(std::string_view line) noexcept;
// What the model wrote itself on a raw transcript line: the text blocks of an `assistant`
// line, one line each; empty for any other line.
[[nodiscard]] std::string own_text(std::string_view line) noexcept;

// The telemetry and facts views; they may throw, the entry points absorb it.
[[nodiscard]] std::optional<adapter::AgentTelemetry>
extract_session_telemetry(const ClaudeCodeAdapter& adapter, const stdfs::path& repo_root,
                          const SessionId& session_id);
[[nodiscard]] std::optional<session_trace::SessionFacts>
build_session_facts(const ClaudeCodeAdapter& adapter, const stdfs::path& repo_root,
                    const SessionId& session_id);

} // namespace detail

} // namespace korvid::claude_code
