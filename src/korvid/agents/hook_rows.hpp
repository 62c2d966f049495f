#pragma once
// The hook rows korvid installs into coding agents' own configuration files, named by phase.
//
// A row's phase is its identity: the installer writes it under KORVID_PHASE_KEY and later
// recognises the row by reading that key back. Rows from installs that predate the key are
// recognised only by their exact command text, because a row we wrongly claim as ours is a
// hook of the user's that we would delete.

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/json/json.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace korvid::hook_rows {

using json::Json;

struct PhaseEntry {
    std::string_view phase;
    std::string_view description;
};

// Phases installed now, with what each row is for.
inline constexpr std::array<PhaseEntry, 8> PHASES{{
    {"session_sync",
     "Refreshes the offline context cache at session start. Destructive: it also scoops any "
     "pending .commit-attestation.yaml, which is why it is kept distinct from the read-only "
     "session_start emitter below."},
    {"session_start", "Injects rules and context at session start (read-only emitter)."},
    {"pre_commit", "Injects the pre-commit gate's rules, scoped to git commit/add."},
    {"pre_push", "Injects the pre-push gate's rules, scoped to git push."},
    {"enforcement", "Injects enforceable rules on every tool call. Deliberately unscoped, since "
                    "enforceable rules must also see non-git commands."},
    {"auto_mark_spec_approved",
     "Records a spec-approved milestone from a plan-mode approval. The harness witnesses the "
     "ExitPlanMode tool event directly, so this is evidence rather than self-report."},
    {"attention", "Records that the human is needed, for the desktop app to surface."},
    {"commit_capture",
     "Records the commit a `git commit` tool call just made, from the harness rather than from "
     "a git hook, so capture survives a hook manager deleting post-commit. User-level only: it "
     "lives in ~/.claude/settings.json, where no repo file can remove it."},
}};

// Phases installed in the past and no more, with why they went. Their rows are still
// recognised so that an install can remove them.
inline constexpr std::array<PhaseEntry, 3> RETIRED_PHASES{{
    {"loop_status",
     "Re-injected the active change's loop state at session start. Removed with the loop "
     "workflow: collection is passive, and nothing an agent reads at session start should "
     "describe process it is expected to run."},
    {"stop_gate", "Blocked turn end while a change's loop criteria were unmet. Removed with the "
                  "loop workflow: korvid never blocks on process evidence."},
    {"auto_mark_tests_run",
     "Recorded a tests-run milestone by pattern-matching the shell command string. Removed "
     "because a matcher cannot tell `npx vitest run` from `rg 'vitest'`: measured across this "
     "workspace, half the harness-marked test runs were fabricated, and both commit gates "
     "credited them. Agents self-report test runs instead \u2014 a weaker claim, honestly "
     "labelled, rather than a stronger one that is false. Note what this does and does not "
     "buy: it removes a source of ACCIDENTAL false evidence, which is the failure that was "
     "actually observed. It does not make the ledger unforgeable, and it leaves `tests-run` "
     "with no witnessed form at all. Restoring one means having korvid execute the command and "
     "read its real exit code, rather than guessing from its text."},
}};

struct HookTypeFile {
    std::string_view hook_type;
    std::string_view directory;
    std::string_view file;
};

// Where each hook type's rows are written, relative to the repository root: the agent table's
// hook files.
inline constexpr auto HOOK_TYPE_FILES = agent_kinds::arrange<
    HookTypeFile, agent_kinds::has_hook_file, [](const agent_kinds::AgentFacts& row) {
        return HookTypeFile{row.hooks.type, row.hooks.directory, row.hooks.file};
    }>(agent_kinds::HOOK_FILE_ORDER);

// The key under which an installed row carries its phase.
inline constexpr std::string_view KORVID_PHASE_KEY = "korvidPhase";

struct LegacyCommands {
    std::string_view phase;
    std::span<const std::string_view> commands;
};

// The exact commands that installs from before the phase key wrote, per phase.
extern const std::array<LegacyCommands, 11> LEGACY_COMMANDS;

// Whether the value is text naming a phase installed now.
[[nodiscard]] bool is_declared(const Json& phase) noexcept;
// Whether the value is text naming a retired phase.
[[nodiscard]] bool is_retired(const Json& phase) noexcept;
// Declared or retired: a row carrying such a phase is korvid's.
[[nodiscard]] bool is_known(const Json& phase) noexcept;

// The configuration file of a hook type under repo_root; absent for anything that is not one
// of the table's hook types (never a default file).
[[nodiscard]] std::optional<std::filesystem::path>
hook_file_for(const std::filesystem::path& repo_root, const Json& htype);

// Whether an installed row (its phase value and command value as found, null when absent) is
// korvid's row for `phase`: by its known phase when it carries one, otherwise only when its
// trimmed command is one of the phase's legacy commands, character for character.
[[nodiscard]] bool row_matches(const Json& row_phase, const Json& command,
                               std::string_view phase) noexcept;

} // namespace korvid::hook_rows
