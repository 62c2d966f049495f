#pragma once
// What wires Claude Code to korvid: detection, the hook rows, the commit-capture command and
// the mapping of Claude Code's notifications to attention items.

#include "korvid/agents/adapter.hpp"

#include <string_view>

namespace korvid::claude_code {

using adapter::AttentionItem;
using adapter::HookRow;
using json::Json;

// The command the commit-capture row runs on Windows, and behind the shell filter elsewhere.
inline constexpr std::string_view COMMIT_CAPTURE_CLI =
    "korvid attest add --from-hook --agent claude-code --user";

// Claude Code's PostToolUse hook fires after every shell call. The wrapper reads the event
// once and starts korvid only when the event mentions git and then commit, so ordinary shell
// calls cost one /bin/sh and no korvid process; the capture's errors never reach the agent,
// and the wrapper always exits 0 so that it never disturbs the agent's turn.
inline constexpr std::string_view COMMIT_CAPTURE_HEAD =
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | ";
inline constexpr std::string_view COMMIT_CAPTURE_TAIL = " 2>/dev/null || true;; esac'";

// The POSIX form (korvid builds for POSIX systems only): the head, the command, the tail.
inline constexpr std::string_view COMMIT_CAPTURE_COMMAND =
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | "
    "korvid attest add --from-hook --agent claude-code --user"
    " 2>/dev/null || true;; esac'";

// True when this process runs under Claude Code, judged from the variables it exports.
[[nodiscard]] bool detect() noexcept;

// The seven hook rows, in install order.
[[nodiscard]] std::vector<HookRow> hook_configs();

// The session-start row of the sync. It must stay on SessionStart: each run consumes a
// pending attestation, which a per-tool event would take before the agent's commit.
[[nodiscard]] HookRow session_start_config();

// A Notification payload as an attention item; absent for anything else.
[[nodiscard]] std::optional<AttentionItem> map_attention_event(const Json& payload) noexcept;

} // namespace korvid::claude_code
