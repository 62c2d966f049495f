// The wrappers', git's and its subcommands' options, one row each, and the lines git prints
// when a command made a commit or refused to.

#include "korvid/agents/git_calls/rules.hpp"
#include "korvid/agents/git_calls/git_calls.hpp"

#include <algorithm>
#include <array>

namespace korvid::git_calls::detail {

namespace {

constexpr Wrapper wrapper_row(std::string_view name, Options options, int operands = 0,
                              bool assignments = false, char dir_letter = '\0',
                              std::string_view dir_long = {}, char script_letter = '\0',
                              std::string_view script_long = {}) {
    return {name, options, operands, assignments, dir_letter, dir_long, script_letter, script_long};
}

constexpr Subcommand subcommand_row(std::string_view name, Options options, unsigned says,
                                    Rewrites rewrites = Rewrites::Never, bool summary = false,
                                    bool merges = false, bool fast_forwards = false) {
    return {name, options, rewrites, summary, merges, fast_forwards, says};
}

// clang-format off
constexpr std::array WRAPPERS = {
    //      name        {short values, long values, short stops, long stops}
    wrapper_row("env",      {"uCS", " --unset --chdir --split-string ", "", " --help --version "},
            0, true, 'C', "--chdir"),
    wrapper_row("command",  {"", "", "vV", ""}),
    wrapper_row("exec",     {"a", "", "", ""}),
    wrapper_row("nohup",    {"", "", "", " --help --version "}),
    wrapper_row("time",     {"fo", " --format --output ", "V", " --help --version "}),
    wrapper_row("nice",     {"n", " --adjustment ", "", " --help --version "}),
    wrapper_row("sudo",     {"CDghpRrTUu", " --close-from --chdir --group --host --prompt --chroot "
                         "--role --type --command-timeout --other-user --user ",
                         "eKlVv", " --edit --remove-timestamp --list --version --validate "
                         "--help "},
            0, true, 'D', "--chdir"),
    wrapper_row("doas",     {"auC", "", "LCs", ""}),
    wrapper_row("timeout",  {"sk", " --signal --kill-after ", "", " --help --version "}, 1),
    wrapper_row("ionice",   {"cnpPu", " --class --classdata --pid --pgid --uid ", "pPuV",
                         " --pid --pgid --uid --version "}),
    wrapper_row("stdbuf",   {"ioe", " --input --output --error ", "", " --help --version "}),
    // flock takes `-c` only after its file: before it, flock refuses it.
    wrapper_row("flock",    {"wE", " --wait --timeout --conflict-exit-code ", "Vc",
                         " --version --command "},
            1, false, '\0', "", 'c', "--command"),
};

// Every row stops at `--abort` and `--quit`: they end what the subcommand left in progress, or
// (commit, pull) git refuses them.
constexpr std::array SUBCOMMANDS = {
    //         name           {short values, long values, short stops, long stops}
    //                        the lines it prints when it made a commit
    subcommand_row("commit",      {"mFCct", " --message --file --reuse-message --reedit-message "
                               "--fixup --squash --author --date --template --cleanup --trailer "
                               "--pathspec-from-file ",
                               "z", " --dry-run --short --long --porcelain --null --abort --quit "},
               SUMMARY_LINE, Rewrites::WithAmend, true),
    subcommand_row("cherry-pick", {"mX", " --mainline --strategy --strategy-option ", "n",
                               " --no-commit --abort --quit "},
               SUMMARY_LINE, Rewrites::Always, true),
    subcommand_row("revert",      {"mX", " --mainline --strategy --strategy-option ", "n",
                               " --no-commit --abort --quit "},
               SUMMARY_LINE, Rewrites::Never, true),
    // `--continue` concludes a merge with a commit's summary line.
    subcommand_row("merge",       {"msXF", " --message --strategy --strategy-option --file "
                               "--into-name ",
                               "", " --no-commit --squash --ff-only --abort --quit "},
               MERGE_LINE | SUMMARY_LINE, Rewrites::Never, false, true, true),
    // A pull merges or rebases, by its options or the repository's configuration.
    subcommand_row("pull",        {"sXoj", " --strategy --strategy-option --depth --deepen "
                               "--shallow-since --shallow-exclude --jobs --upload-pack "
                               "--server-option --negotiation-tip ",
                               "", " --no-commit --squash --ff-only --dry-run --abort --quit "},
               MERGE_LINE | REBASED_LINE | APPLIED_LINE | STOPPED_LINE | SUMMARY_LINE,
               Rewrites::WhenRebasing, false, false, true),
    subcommand_row("am",          {"", " --exclude --include --directory --patch-format ", "",
                               " --show-current-patch --abort --quit "},
               APPLIED_LINE),
    subcommand_row("rebase",      {"sXx", " --onto --strategy --strategy-option --exec ", "",
                               " --edit-todo --show-current-patch --abort --quit "},
               REBASED_LINE | APPLIED_LINE | STOPPED_LINE | SUMMARY_LINE, Rewrites::Always),
};

// The lines git ends its status with when `git commit` makes no commit, by what the tree
// holds beside the index; each has a form with git's hint and one without (advice.statusHints
// off). git prints them unprefixed and uncoloured, whatever the status's other lines get.
constexpr std::string_view REFUSALS[] = {
    "nothing to commit",
    "nothing to commit, working tree clean",
    "nothing to commit (use -u to show untracked files)",
    "nothing to commit (create/copy files and use \"git add\" to track)",
    "nothing added to commit but untracked files present",
    "nothing added to commit but untracked files present (use \"git add\" to track)",
    "no changes added to commit",
    "no changes added to commit (use \"git add\" and/or \"git commit -a\")",
};

// The words each of those lines starts with, for the cheap test of raw text.
constexpr std::string_view REFUSAL_STARTS[] = {"nothing to commit", "nothing added to commit",
                                               "no changes added to commit"};

// The words of the lines that say a commit was made (made_lines).
constexpr std::string_view MERGE_MADE = "Merge made by ";
constexpr std::string_view REBASED = "Successfully rebased and updated ";
constexpr std::string_view STOPPED = "Stopped at ";
constexpr std::string_view APPLYING = "Applying: ";
// What git prints after an "Applying: " line when that patch made no commit.
constexpr std::string_view ALREADY_APPLIED = "No changes -- Patch already applied.";
constexpr std::string_view PATCH_FAILED = "Patch failed at ";

constexpr Options GIT = {"Cc", " --git-dir --work-tree --namespace --super-prefix --config-env "
                         "--attr-source ",
                         "v", " --version --exec-path --html-path --man-path --info-path "
                         "--list-cmds "};

constexpr Options SHELL = {"oO", " --rcfile --init-file ", "nD",
                           " --help --version --dump-strings --dump-po-strings "};
// clang-format on

} // namespace

bool listed(std::string_view list, std::string_view name) noexcept {
    for (std::size_t at = list.find(name); at != std::string_view::npos;
         at = list.find(name, at + 1)) {
        const bool starts = at == 0 || list[at - 1] == ' ';
        const bool ends = at + name.size() == list.size() || list[at + name.size()] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

const Wrapper* wrapper(std::string_view name) noexcept {
    const auto row = std::find_if(WRAPPERS.begin(), WRAPPERS.end(),
                                  [&](const Wrapper& one) { return one.name == name; });
    return row == WRAPPERS.end() ? nullptr : &*row;
}

const Subcommand* subcommand(std::string_view name) noexcept {
    const auto row = std::find_if(SUBCOMMANDS.begin(), SUBCOMMANDS.end(),
                                  [&](const Subcommand& one) { return one.name == name; });
    return row == SUBCOMMANDS.end() ? nullptr : &*row;
}

const Options& git_options() noexcept {
    return GIT;
}

const Options& shell_options() noexcept {
    return SHELL;
}

bool stops(const Options& rules, std::string_view name) noexcept {
    if (name == "--help" || name == "-h")
        return true;
    if (name.size() == 2 && name[0] == '-')
        return rules.short_stops.find(name[1]) != std::string_view::npos;
    return listed(rules.long_stops, name);
}

std::vector<Option> options_of(const std::vector<std::string>& args, const Options& rules) {
    std::vector<Option> found;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "--")
            break;
        if (w.size() < 2 || w[0] != '-')
            continue;
        if (w[1] == '-') {
            const auto eq = w.find('=');
            Option option{w.substr(0, eq), {}, eq != std::string::npos};
            if (option.has_value) {
                option.value = w.substr(eq + 1);
            } else if (listed(rules.long_values, option.name) && i + 1 < args.size()) {
                option.value = args[++i];
                option.has_value = true;
            }
            found.push_back(std::move(option));
            continue;
        }
        for (std::size_t k = 1; k < w.size(); ++k) {
            Option option{std::string{'-', w[k]}, {}, false};
            if (rules.short_values.find(w[k]) != std::string_view::npos) {
                if (k + 1 < w.size())
                    option.value = w.substr(k + 1);
                else if (i + 1 < args.size())
                    option.value = args[++i];
                option.has_value = true;
                found.push_back(std::move(option));
                break;
            }
            found.push_back(std::move(option));
        }
    }
    return found;
}

namespace {

bool holds(std::string_view line, std::string_view words) noexcept {
    return line.find(words) != std::string_view::npos;
}

// Whether the line holds git's summary line for a commit, "[<branch> <sha>] ...", the sha
// abbreviated to at least the four characters git allows. It is looked for anywhere in the line:
// after a rebase's progress and its "\r", or after what a hook printed without ending its line.
bool holds_summary(std::string_view line) noexcept {
    const auto open = line.find('[');
    if (open == std::string_view::npos)
        return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // Each "] " is looked back from over the sha alone (at most git's 64 digits), so that a line
    // reads in time linear in its length.
    for (auto close = line.find("] ", open); close != std::string_view::npos;
         close = line.find("] ", close + 1)) {
        std::size_t start = close;
        while (start > open && close - start <= 64 && hex(line[start - 1]))
            --start;
        const std::size_t length = close - start;
        if (length >= 4 && length <= 64 && start > open + 1 && line[start - 1] == ' ')
            return true;
    }
    return false;
}

} // namespace

} // namespace korvid::git_calls::detail

namespace korvid::git_calls {

// Each line is looked for anywhere in a line of the output: what git printed may stand after a
// rebase's progress and its "\r" (which a store may keep or drop, with the terminal's
// clear-to-end-of-line), or after what a hook printed without ending its line. A line that only
// quotes one (an `echo`, a subject) reads as git's: the call is then timed as before.
unsigned made_lines(std::string_view output) noexcept {
    using namespace detail;
    unsigned said = 0;
    bool applying = false; // an "Applying: " line not yet followed by what undoes it
    for_each_output_line(output, [&](std::string_view line) {
        if (holds(line, APPLYING)) {
            said |= applying ? APPLIED_LINE : 0U;
            applying = true;
        } else if (applying && (holds(line, ALREADY_APPLIED) || holds(line, PATCH_FAILED))) {
            applying = false;
        }
        said |= holds_summary(line) ? SUMMARY_LINE : 0U;
        said |= holds(line, MERGE_MADE) ? MERGE_LINE : 0U;
        said |= holds(line, REBASED) ? REBASED_LINE : 0U;
        said |= holds(line, STOPPED) ? STOPPED_LINE : 0U;
        return true;
    });
    return said | (applying ? APPLIED_LINE : 0U);
}

bool may_hold_made_line(std::string_view raw) noexcept {
    using namespace detail;
    // "] " ends a summary line's bracket.
    const std::array words{MERGE_MADE, REBASED, STOPPED, APPLYING, std::string_view("] ")};
    return std::any_of(words.begin(), words.end(), [raw](std::string_view one) {
        return raw.find(one) != std::string_view::npos;
    });
}

bool holds_refusal(std::string_view output) noexcept {
    bool held = false;
    for_each_output_line(output, [&held](std::string_view line) {
        held = std::find(std::begin(detail::REFUSALS), std::end(detail::REFUSALS), line) !=
               std::end(detail::REFUSALS);
        return !held;
    });
    return held;
}

bool may_hold_refusal(std::string_view raw) noexcept {
    return std::any_of(
        std::begin(detail::REFUSAL_STARTS), std::end(detail::REFUSAL_STARTS),
        [raw](std::string_view start) { return raw.find(start) != std::string_view::npos; });
}

} // namespace korvid::git_calls

namespace korvid::git_calls::detail {

bool config_true(const Option& setting) noexcept {
    if (!setting.has_value)
        return true;
    std::string value;
    for (const char c : setting.value)
        value += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return !(value == "false" || value == "no" || value == "off" || value == "0" || value.empty());
}

} // namespace korvid::git_calls::detail
