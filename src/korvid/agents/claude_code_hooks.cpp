// Claude Code detection, hook rows, commit capture and attention items.

#include "korvid/agents/claude_code_hooks.hpp"

#include "korvid/support/text.hpp"

#include <cstdlib>

namespace korvid::claude_code {
namespace {

// The match is exact, so "true" does not equal "1". An unset variable gives null, which must be
// tested before a string_view is built from it.
bool env_is(const char* name, std::string_view expected) {
    const char* value = std::getenv(name);
    return value && std::string_view(value) == expected;
}

// Builds an unconditional row. An empty matcher is stored as an empty string, not left out, so
// these rows share the same five keys.
Json row(std::string_view event, std::string_view matcher, std::string_view command,
         std::string_view phase) {
    Json r = Json::object();
    r["type"] = "claude-code-hook";
    r["event"] = event;
    r["matcher"] = matcher;
    r["command"] = command;
    r["phase"] = phase;
    return r;
}

// A gate row: the `if` condition lets Claude Code spawn it only for git commands.
Json gate_row(std::string_view command, std::string_view phase) {
    Json r = Json::object();
    r["type"] = "claude-code-hook";
    r["event"] = "PreToolUse";
    r["matcher"] = "Bash";
    r["if"] = "Bash(git *)";
    r["command"] = command;
    r["phase"] = phase;
    return r;
}

} // namespace

// One matching variable is enough; the others may be unset or hold something else.
bool detect() noexcept {
    return env_is("CLAUDECODE", "1") || env_is("CLAUDE_CODE_ENTRYPOINT", "cli") ||
           env_is("CLAUDE_CODE", "1");
}

Json hook_configs() {
    Json rows = Json::array();
    rows.push_back(row("SessionStart", "",
                       "korvid rules context --phase session_start --event SessionStart",
                       "session_start"));
    // Both gate rows share one event, matcher and `if` condition, which covers git commands in
    // general, so a git commit matches the pre_push row too; only the command's --phase and the
    // row's phase tell them apart.
    rows.push_back(
        gate_row("korvid rules context --phase pre_commit --event PreToolUse", "pre_commit"));
    rows.push_back(
        gate_row("korvid rules context --phase pre_push --event PreToolUse", "pre_push"));
    // Without an `if` condition this row covers Bash calls that are not git commands as well.
    rows.push_back(row("PreToolUse", "Bash",
                       "korvid rules context --event PreToolUse --agent claude-code",
                       "enforcement"));
    rows.push_back(row("PostToolUse", "ExitPlanMode",
                       "korvid ledger mark spec-approved --from-hook --agent claude-code",
                       "auto_mark_spec_approved"));
    rows.push_back(row("Notification", "",
                       "korvid attention record --from-hook --agent claude-code", "attention"));
    // Held in a variable so that user_level can be added; no other row in this list has that key.
    Json capture = row("PostToolUse", "Bash", COMMIT_CAPTURE_COMMAND, "commit_capture");
    capture["user_level"] = true;
    rows.push_back(std::move(capture));
    return rows;
}

// Shares the SessionStart event with the first row of hook_configs but is returned on its own,
// with its own phase and no matcher key.
Json session_start_config() {
    Json r = Json::object();
    r["type"] = "claude-code-hook";
    r["event"] = "SessionStart";
    r["command"] = "korvid sync --session-start";
    r["phase"] = "session_sync";
    return r;
}

// Returns null for a payload that gives no attention item. As the function is noexcept, the
// catch-all below turns a thrown exception into null too, instead of ending the process.
Json map_attention_event(const Json& payload) noexcept {
    try {
        if (!payload.is_object())
            return nullptr;
        // Null, false, 0 and empty strings, arrays and objects count as absent. An empty
        // hook_event_name thus falls back to `event`, while "Stop" there wins even if `event` is
        // "Notification".
        const auto truthy = [](const Json& v) {
            return !(v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                     (v.is_number() && v == 0) ||
                     (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                     (v.is_array() && v.empty()) || (v.is_object() && v.empty()));
        };
        const Json first = payload.value("hook_event_name", Json());
        const Json event = truthy(first) ? first : payload.value("event", Json());
        if (!event.is_string() || event.get_ref<const std::string&>() != "Notification")
            return nullptr;
        const auto found = payload.find("message");
        if (found == payload.end() || !found->is_string())
            return nullptr;
        const auto& message = found->get_ref<const std::string&>();
        // Stripping serves only this blank test; the item carries the message with its original
        // spacing and case.
        if (text::strip(message).empty())
            return nullptr;
        // Lowering first makes the substring search ignore case: "Claude needs your Permission"
        // becomes a permission item, "Waiting for your input" a question. Longer words such as
        // "approved" and "allowed" match too.
        const std::string lowered = text::lower(message);
        const bool permission = lowered.find("permission") != std::string::npos ||
                                lowered.find("approve") != std::string::npos ||
                                lowered.find("allow") != std::string::npos;
        Json item = Json::object();
        item["kind"] = permission ? "permission" : "question";
        item["text"] = message;
        return item;
    } catch (...) {
        return nullptr;
    }
}

} // namespace korvid::claude_code
