#pragma once
// Development phases as rules name them ("pre_commit", "explore", ...): folding a loosely
// written phase ("--phase commit", "Pre-Commit") into its canonical token, and telling when
// a shell command an agent is about to run reaches a gate phase. The hosted service folds
// phases by the same rules, so every step is exact.

#include "korvid/support/json/json.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvid::phases {

// A folded name and the canonical phase it stands for; applied once, never chained.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PHASE_ALIASES{{
    {"commit", "pre_commit"},
    {"push", "pre_push"},
    {"deploy", "pre_deploy"},
    {"release", "pre_deploy"},
    {"understand", "explore"},
    {"investigate", "explore"},
}};

namespace detail {
inline constexpr std::array<std::string_view, 2> PRE_COMMIT_SUBCOMMANDS{"commit", "add"};
inline constexpr std::array<std::string_view, 1> PRE_PUSH_SUBCOMMANDS{"push"};
} // namespace detail

// A gate phase and the git subcommands (plain words) whose invocation reaches it.
struct GateCommands {
    std::string_view phase;
    std::span<const std::string_view> subcommands;
};

// The gate phases are exactly the phases listed here.
inline constexpr std::array<GateCommands, 2> GATE_COMMAND_PATTERNS{{
    {"pre_commit", detail::PRE_COMMIT_SUBCOMMANDS},
    {"pre_push", detail::PRE_PUSH_SUBCOMMANDS},
}};

// Trims, lower-cases, turns each run of white space and hyphens into one underscore, drops
// underscores at either end, then applies PHASE_ALIASES. Absent folds to "".
[[nodiscard]] std::string fold_phase(std::optional<std::string_view> raw);

// Whether the folded phase is a key of GATE_COMMAND_PATTERNS; false for absent or "".
[[nodiscard]] bool is_gate_phase(std::optional<std::string_view> phase);

// Whether the command line invokes `git <subcommand>` for one of the folded phase's gate
// subcommands: "git" after a non-word character (or at the start), white space, the
// subcommand, then white space, the end, ";", "&" or "|". Case-sensitive; quoting is not
// interpreted, and an option between git and the subcommand ("git -C dir commit") does not
// count.
[[nodiscard]] bool command_matches_gate(std::optional<std::string_view> command,
                                        std::optional<std::string_view> phase);

// The rules (objects with an optional "applies_at" list of phase tokens) that apply at the
// folded phase, in input order. A rule applies everywhere when "applies_at" is missing,
// empty or not a list; otherwise an entry must equal the folded token exactly (entries are
// never folded). Items that are not objects are dropped. Without a phase (absent or "") every
// item is kept unexamined. A `rules` value that is not an array holds no rules.
[[nodiscard]] json::Json filter_by_phase(const json::Json& rules,
                                         std::optional<std::string_view> phase);

} // namespace korvid::phases
