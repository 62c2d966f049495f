// Claude Code detection, hook rows, commit capture and attention items.

#include "korvid/agents/claude_code/hooks.hpp"
#include "korvid/agents/claude_code/claude_code.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <cstdlib>

namespace korvid::claude_code {
namespace {

// The value must match exactly: CLAUDECODE=true does not pass a test for 1, and an unset variable
// matches nothing.
bool env_is(const char* name, std::string_view expected) {
    const char* value = std::getenv(name);
    return value && std::string_view(value) == expected;
}

constexpr std::string_view HOOK_TYPE =
    agent_kinds::facts(agent_kinds::Agent::ClaudeCode).hooks.type;

HookRow row(std::string_view event, std::string_view matcher, std::string_view command,
            std::string_view phase) {
    return adapter::hook_row(HOOK_TYPE, event, matcher, command, phase);
}

// A gate row: the `if` condition lets Claude Code spawn it only for git commands.
HookRow gate_row(std::string_view command, std::string_view phase) {
    // The matcher selects the tool and the condition then narrows by command, so both must hold
    // before the gate starts.
    HookRow r = row("PreToolUse", "Bash", command, phase);
    r.condition = "Bash(git *)";
    return r;
}

} // namespace

// Any one of the three variables is enough.
bool detect() noexcept {
    return env_is("CLAUDECODE", "1") || env_is("CLAUDE_CODE_ENTRYPOINT", "cli") ||
           env_is("CLAUDE_CODE", "1");
}

std::vector<HookRow> hook_configs() {
    // The order of the push_back calls is the install order, so a new row's position matters.
    std::vector<HookRow> rows;
    rows.push_back(row("SessionStart", "",
                       "korvid rules context --phase session_start --event SessionStart",
                       "session_start"));
    rows.push_back(
        gate_row("korvid rules context --phase pre_commit --event PreToolUse", "pre_commit"));
    rows.push_back(
        gate_row("korvid rules context --phase pre_push --event PreToolUse", "pre_push"));
    // Built with row rather than gate_row: no git condition is set, so enforcement also applies to
    // Bash calls that have nothing to do with git.
    rows.push_back(row("PreToolUse", "Bash",
                       "korvid rules context --event PreToolUse --agent claude-code",
                       "enforcement"));
    rows.push_back(row("PostToolUse", "ExitPlanMode",
                       "korvid ledger mark spec-approved --from-hook --agent claude-code",
                       "auto_mark_spec_approved"));
    rows.push_back(row("Notification", "",
                       "korvid attention record --from-hook --agent claude-code", "attention"));
    // This row carries no condition either; the shell filter inside the command does the
    // narrowing. It is the one row marked user_level here.
    HookRow capture = row("PostToolUse", "Bash", COMMIT_CAPTURE_COMMAND, "commit_capture");
    capture.user_level = true;
    rows.push_back(std::move(capture));
    return rows;
}

HookRow session_start_config() {
    HookRow r = row("SessionStart", "", "korvid sync --session-start", "session_sync");
    // Leaves the matcher absent rather than empty, unlike the SessionStart row in hook_configs,
    // which keeps what it was built with.
    r.matcher.reset();
    return r;
}

std::optional<AttentionItem> map_attention_event(const Json& payload) noexcept {
    try {
        if (!payload.is_object())
            return std::nullopt;
        // hook_event_name takes precedence, and event is read only when the first lookup finds
        // nothing. With neither, the null default fails the string test below and the payload is
        // ignored.
        const Json* first = json::present(payload, "hook_event_name");
        const Json event = first ? *first : payload.value("event", Json());
        if (!event.is_string() || event.get_ref<const std::string&>() != "Notification")
            return std::nullopt;
        const auto found = payload.find("message");
        if (found == payload.end() || !found->is_string())
            return std::nullopt;
        const auto& message = found->get_ref<const std::string&>();
        // Stripping serves this blank test alone; the item keeps the message with its surrounding
        // whitespace.
        if (text::strip(message).empty())
            return std::nullopt;
        const std::string lowered = text::lower(message);
        // These are plain substring tests, so allowed and approved match as well. "Claude needs
        // your permission" becomes a permission item, "Claude is waiting for your input" a
        // question. The lowered copy is used for matching only, and the item carries the original
        // case.
        const bool permission = lowered.find("permission") != std::string::npos ||
                                lowered.find("approve") != std::string::npos ||
                                lowered.find("allow") != std::string::npos;
        return AttentionItem{permission ? "permission" : "question", message};
    } catch (...) {
        // The function is noexcept, so an exception getting past this point would end the process.
        fail_soft::fell_back(logger(), "map_attention_event fell back");
        return std::nullopt;
    }
}

} // namespace korvid::claude_code
