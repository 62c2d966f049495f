// Phase tables and the recognition of installed hook rows.

#include "korvid/agents/hook_rows.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::hook_rows {
namespace {

// Decides which rows in an agent's hook configuration belong to korvid, and which file a hook
// type's rows live in. The command lists below feed one table keyed by phase, and the row matcher
// consults it only when a row carries no known phase of its own. Phase checks run against the
// installed and retired tables of the header, which keep the two sets apart. Everything here is
// constant data or a pure function over its arguments, so no call depends on an earlier one.
constexpr std::string_view SESSION_SYNC[] = {"korvid sync --session-start"};
// Each agent's variant is its own entry because matching compares whole strings: a command with an
// extra `--agent` suffix equals no shorter entry. The last one also runs a sync, yet it counts as
// a session_start row and not as a session_sync one.
constexpr std::string_view SESSION_START[] = {
    "korvid rules context --phase session_start --event SessionStart",
    "korvid rules context --phase session_start --event SessionStart --agent codex-cli",
    "korvid rules context --phase session_start --event SessionStart --agent devin",
    "korvid rules context --phase session_start --event SessionStart --agent gemini-cli",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command, written over two lines
    "korvid sync --session-start >/dev/null 2>&1; korvid rules context --phase session_start "
    "--agent cursor",
};
constexpr std::string_view PRE_COMMIT[] = {
    "korvid rules context --phase pre_commit --event PreToolUse",
    "korvid rules context --phase pre_commit --event PreToolUse --agent codex-cli",
    "korvid rules context --phase pre_commit --event PreToolUse --agent devin",
};
constexpr std::string_view PRE_PUSH[] = {
    "korvid rules context --phase pre_push --event PreToolUse",
    "korvid rules context --phase pre_push --event PreToolUse --agent codex-cli",
    "korvid rules context --phase pre_push --event PreToolUse --agent devin",
};
constexpr std::string_view ENFORCEMENT[] = {
    "korvid rules context --event PreToolUse --agent claude-code",
    "korvid rules context --event PreToolUse --agent codex-cli",
    "korvid rules context --event PreToolUse --agent devin",
};
constexpr std::string_view LOOP_STATUS[] = {
    "korvid loop status --brief",
    "korvid loop status --brief --from-hook --agent claude-code",
    "korvid loop status --brief --from-hook --agent codex-cli",
    "korvid loop status --brief --from-hook --agent devin",
    "korvid loop status --brief --from-hook --agent gemini-cli",
};
constexpr std::string_view STOP_GATE[] = {
    "korvid loop gate --agent claude-code",
    "korvid loop gate --agent codex-cli",
    "korvid loop gate --agent cursor",
    "korvid loop gate --agent devin",
};
constexpr std::string_view SPEC_APPROVED[] = {
    "korvid ledger mark spec-approved --from-hook",
    "korvid ledger mark spec-approved --from-hook --agent claude-code",
    "korvid ledger mark spec-approved --from-hook --agent devin",
};
// The raw strings need the `cmd` delimiter because the grep pattern ends in `)"`, which would
// close a plain raw string early. The entries are only compared, never run from here, so even a
// change of spacing would stop old rows from being recognised.
constexpr std::string_view TESTS_RUN[] = {
    R"cmd(sh -c 'payload=$(cat); printf %s "$payload" | grep -qE "(pytest|npm (run )?test|yarn test|pnpm test|go test|cargo test|make test|vitest|jest)" && printf %s "$payload" | korvid ledger mark tests-run --from-hook --agent claude-code || true')cmd",
    R"cmd(sh -c 'payload=$(cat); printf %s "$payload" | grep -qE "(pytest|npm (run )?test|yarn test|pnpm test|go test|cargo test|make test|vitest|jest)" && printf %s "$payload" | korvid ledger mark tests-run --from-hook --agent codex-cli || true')cmd",
    R"cmd(sh -c 'payload=$(cat); printf %s "$payload" | grep -qE "(pytest|npm (run )?test|yarn test|pnpm test|go test|cargo test|make test|vitest|jest)" && printf %s "$payload" | korvid ledger mark tests-run --from-hook --agent cursor || true')cmd",
    R"cmd(sh -c 'payload=$(cat); printf %s "$payload" | grep -qE "(pytest|npm (run )?test|yarn test|pnpm test|go test|cargo test|make test|vitest|jest)" && printf %s "$payload" | korvid ledger mark tests-run --from-hook || true')cmd",
};
constexpr std::string_view ATTENTION[] = {
    "korvid attention record --from-hook --agent claude-code",
    "korvid attention record --from-hook --agent devin",
};
constexpr std::string_view COMMIT_CAPTURE[] = {
    "korvid attest add --from-hook --agent claude-code",
    "korvid attest add --from-hook --agent claude-code --user",
    R"cmd(sh -c 'p=$(cat); case "$p" in *"git commit"*|*"git"*"commit"*) printf %s "$p" | korvid attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac')cmd",
};

// A template because the two phase tables differ in length, 8 and 3 entries.
template <std::size_t N>
bool has_phase(const std::array<PhaseEntry, N>& table, const Json& phase) noexcept {
    // Must come before get_ref, which throws on a value of another type; in a noexcept function
    // that would end the program. A null phase, as a row without the key has, therefore simply
    // gives false.
    if (!phase.is_string())
        return false;
    const auto& name = phase.get_ref<const std::string&>();
    return std::any_of(table.begin(), table.end(),
                       [&](const PhaseEntry& entry) { return entry.phase == name; });
}

} // namespace

// Holds one entry for each of the 8 installed and 3 retired phases. The spans point at the static
// arrays above and own nothing. A phase left out here could still be matched by its key, but no
// longer by its command text.
const std::array<LegacyCommands, 11> LEGACY_COMMANDS{{
    {"session_sync", SESSION_SYNC},
    {"session_start", SESSION_START},
    {"pre_commit", PRE_COMMIT},
    {"pre_push", PRE_PUSH},
    {"enforcement", ENFORCEMENT},
    {"loop_status", LOOP_STATUS},
    {"stop_gate", STOP_GATE},
    {"auto_mark_spec_approved", SPEC_APPROVED},
    {"auto_mark_tests_run", TESTS_RUN},
    {"attention", ATTENTION},
    {"commit_capture", COMMIT_CAPTURE},
}};

bool is_declared(const Json& phase) noexcept {
    return has_phase(PHASES, phase);
}

bool is_retired(const Json& phase) noexcept {
    return has_phase(RETIRED_PHASES, phase);
}

bool is_known(const Json& phase) noexcept {
    return is_declared(phase) || is_retired(phase);
}

std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const Json& htype) {
    if (!htype.is_string())
        return std::nullopt;
    const auto& name = htype.get_ref<const std::string&>();
    // Hook type names are compared exactly, case included, and the first match gives the path. The
    // path is only built, so the file need not exist.
    for (const auto& entry : HOOK_TYPE_FILES) {
        if (entry.hook_type == name)
            return repo_root / entry.directory / entry.file;
    }
    return std::nullopt;
}

bool row_matches(const Json& row_phase, const Json& command, std::string_view phase) noexcept {
    // A known phase settles the matter alone: a row keyed "pre_push" is not a "pre_commit" row
    // even if its command is a legacy pre_commit one. A null or unrecognised phase falls through
    // to the command text. Being known also implies being a string, which get_ref on the next line
    // relies on.
    if (is_known(row_phase))
        return row_phase.get_ref<const std::string&>() == phase;
    if (!command.is_string())
        return false;
    const std::string_view trimmed = text::strip(command.get_ref<const std::string&>());
    for (const auto& entry : LEGACY_COMMANDS) {
        // Each phase has one entry, so the first hit is final and its list alone decides.
        if (entry.phase == phase)
            return std::find(entry.commands.begin(), entry.commands.end(), trimmed) !=
                   entry.commands.end();
    }
    return false;
}

} // namespace korvid::hook_rows
