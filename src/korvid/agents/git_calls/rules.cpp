// The wrappers', git's and its subcommands' options, one row each.

#include "korvid/agents/git_calls/rules.hpp"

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

constexpr Subcommand subcommand_row(std::string_view name, Options options,
                                    Rewrites rewrites = Rewrites::Never, bool summary = false,
                                    bool merges = false, bool fast_forwards = false) {
    return {name, options, rewrites, summary, merges, fast_forwards};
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
    subcommand_row("commit",      {"mFCct", " --message --file --reuse-message --reedit-message "
                               "--fixup --squash --author --date --template --cleanup --trailer "
                               "--pathspec-from-file ",
                               "z", " --dry-run --short --long --porcelain --null --abort --quit "},
               Rewrites::WithAmend, true),
    subcommand_row("cherry-pick", {"mX", " --mainline --strategy --strategy-option ", "n",
                               " --no-commit --abort --quit "},
               Rewrites::Always, true),
    subcommand_row("revert",      {"mX", " --mainline --strategy --strategy-option ", "n",
                               " --no-commit --abort --quit "},
               Rewrites::Never, true),
    subcommand_row("merge",       {"msXF", " --message --strategy --strategy-option --file "
                               "--into-name ",
                               "", " --no-commit --squash --ff-only --abort --quit "},
               Rewrites::Never, false, true, true),
    subcommand_row("pull",        {"sXoj", " --strategy --strategy-option --depth --deepen "
                               "--shallow-since --shallow-exclude --jobs --upload-pack "
                               "--server-option --negotiation-tip ",
                               "", " --no-commit --squash --ff-only --dry-run --abort --quit "},
               Rewrites::WhenRebasing, false, false, true),
    subcommand_row("am",          {"", " --exclude --include --directory --patch-format ", "",
                               " --show-current-patch --abort --quit "}),
    subcommand_row("rebase",      {"sXx", " --onto --strategy --strategy-option --exec ", "",
                               " --edit-todo --show-current-patch --abort --quit "},
               Rewrites::Always),
};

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

bool config_true(const Option& setting) noexcept {
    if (!setting.has_value)
        return true;
    std::string value;
    for (const char c : setting.value)
        value += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return !(value == "false" || value == "no" || value == "off" || value == "0" || value.empty());
}

} // namespace korvid::git_calls::detail
