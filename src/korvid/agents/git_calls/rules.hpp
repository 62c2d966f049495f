#pragma once
// The rules the reader applies, as tables: one row per wrapper program, one row per git
// subcommand that makes commits (with the lines git prints when it made one), git's own options,
// and the lines git prints when it refuses to commit. Options are listed space-separated
// (" --user --group "), short ones as their letters; a new wrapper or subcommand is one row.

#include <string>
#include <string_view>
#include <vector>

namespace korvid::git_calls::detail {

// The options of a program or subcommand, as one table row gives them.
struct Options {
    std::string_view short_values; // letters whose option takes a value (attached or next)
    std::string_view long_values;  // long options that take the next word unless "=value"
    std::string_view short_stops;  // letters that make it run nothing
    std::string_view long_stops;   // long options that make it run nothing
};

// A program that runs the command after its own options and operands.
struct Wrapper {
    std::string_view name;
    Options options;
    int operands = 0;             // operands before the command (a duration, a lock file)
    bool assignments = false;     // NAME=value words before the command set its environment
    char dir_letter = '\0';       // the option whose value is the command's directory
    std::string_view dir_long;    //   and its long form
    char script_letter = '\0';    // the option whose value is a shell command line it runs
    std::string_view script_long; //   and its long form
};

// The wrapper named `name` (a program's basename), or nullptr.
[[nodiscard]] const Wrapper* wrapper(std::string_view name) noexcept;

// How a subcommand rewrites commits already made.
enum class Rewrites { Never, Always, WithAmend, WhenRebasing };

// The lines git prints when a command made a commit, one bit each, as git 2.39 writes them (each
// ended at "\n", and found anywhere in such a line: made_lines). A subcommand's row says which of
// them it prints.
// "[<branch> <sha>] <subject>": commit, cherry-pick, revert, a rebase's reworded or continued
// commit, a merge concluded.
inline constexpr unsigned SUMMARY_LINE = 1U << 0;
// "Merge made by the '<strategy>' strategy." (standard output).
inline constexpr unsigned MERGE_LINE = 1U << 1;
// "Successfully rebased and updated refs/heads/<branch>." or "... detached HEAD." (standard
// error, after the "Rebasing (n/m)" progress).
inline constexpr unsigned REBASED_LINE = 1U << 2;
// "Applying: <subject>" that git does not follow, before the next patch, with "No changes --
// Patch already applied." or "Patch failed at ...": am, and a rebase by the apply backend.
inline constexpr unsigned APPLIED_LINE = 1U << 3;
// "Stopped at <sha>..." where an interactive rebase stops (exit 0) after the picks before it.
inline constexpr unsigned STOPPED_LINE = 1U << 4;

struct Subcommand {
    std::string_view name;
    Options options; // the stops: options with which it makes no commit
    Rewrites rewrites = Rewrites::Never;
    bool summary = false;       // prints git's summary line for each commit it makes
    bool merges = false;        // may make a merge commit (counted per command)
    bool fast_forwards = false; // may only fast-forward, or find nothing to merge
    unsigned says = 0;          // the lines it prints when it made a commit (SUMMARY_LINE, ...)
};

// The commit-making subcommand named `name`, or nullptr.
[[nodiscard]] const Subcommand* subcommand(std::string_view name) noexcept;

// git's own options before the subcommand.
[[nodiscard]] const Options& git_options() noexcept;

// The options of a shell that reads a script (bash, sh, ...): the letters and long options
// that take the next word (`-o pipefail`, `--rcfile FILE`, in a cluster too: `-euo pipefail`),
// and those with which it reads its script without running it (`-n`, `--help`).
[[nodiscard]] const Options& shell_options() noexcept;

// One option as it stood: its name ("--amend", "-n") and its value when it took one.
struct Option {
    std::string name;
    std::string value;
    bool has_value = false;
};

// The options among `args` (up to "--"), each value taken with its option.
[[nodiscard]] std::vector<Option> options_of(const std::vector<std::string>& args,
                                             const Options& rules);

// Whether `list` (space-separated) holds `name`.
[[nodiscard]] bool listed(std::string_view list, std::string_view name) noexcept;

// Whether an option name makes the row's program run nothing: "--help" and "-h" always.
[[nodiscard]] bool stops(const Options& rules, std::string_view name) noexcept;

// git's reading of a boolean configuration value ("true", "yes", "on", "1", or a rebase mode
// such as "merges"; absent means true).
[[nodiscard]] bool config_true(const Option& setting) noexcept;

} // namespace korvid::git_calls::detail
