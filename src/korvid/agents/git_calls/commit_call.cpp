// What git commands make of commits, by the subcommand table: whether they make one, rewrite
// some, print a summary line, and whether they ran in the repository at all.

#include "korvid/agents/git_calls/git_calls.hpp"
#include "korvid/agents/git_calls/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace korvid::git_calls {

namespace {

namespace stdfs = std::filesystem;

bool has_option(const std::vector<detail::Option>& options, std::string_view name) {
    return std::any_of(options.begin(), options.end(),
                       [&](const detail::Option& one) { return one.name == name; });
}

// `key` lowered, as git compares configuration names (a section and a variable's).
std::string lowered(std::string_view key) {
    std::string out(key);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return out;
}

// Whether a pull's own options or its `-c` settings say it rebases; absent when neither does.
// Of the settings, the branch's `branch.<name>.rebase` (its name compared as written) comes
// before `pull.rebase`, and counts only for the branch the pull runs on.
std::optional<bool> pull_rebases(const GitRun& run, const std::vector<detail::Option>& options,
                                 const Here& here) {
    std::optional<bool> rebases;
    for (const detail::Option& option : options) {
        if (option.name == "--rebase" || option.name == "-r")
            rebases = detail::config_true(option);
        else if (option.name == "--no-rebase")
            rebases = false;
    }
    if (rebases)
        return rebases;
    std::optional<bool> by_branch;
    std::optional<std::string> branch;
    for (const std::string& setting : run.config) {
        const auto eq = setting.find('=');
        const std::string_view key = std::string_view(setting).substr(0, eq);
        const detail::Option value{std::string(key),
                                   eq == std::string::npos ? "" : setting.substr(eq + 1),
                                   eq != std::string::npos};
        if (lowered(key) == "pull.rebase") {
            rebases = detail::config_true(value);
            continue;
        }
        if (key.size() <= 14 || lowered(key.substr(0, 7)) != "branch." ||
            lowered(key.substr(key.size() - 7)) != ".rebase")
            continue;
        // Where the branch is not known, the setting is taken for it.
        if (!branch && here.branch)
            branch = here.branch();
        if (!branch || (!branch->empty() && key.substr(7, key.size() - 14) == *branch))
            by_branch = detail::config_true(value);
    }
    return by_branch ? by_branch : rebases;
}

// The commit-making row of a run, and its options, when the run makes a commit.
struct Making {
    const detail::Subcommand* row = nullptr;
    std::vector<detail::Option> options;
};

std::optional<Making> making(const GitRun& run) {
    const detail::Subcommand* row = detail::subcommand(run.subcommand);
    if (row == nullptr)
        return std::nullopt;
    Making made{row, detail::options_of(run.args, row->options)};
    bool fast_forward_only = false;
    for (const detail::Option& option : made.options) {
        if (option.name == "--ff-only")
            fast_forward_only = true;
        else if (option.name == "--ff" || option.name == "--no-ff")
            fast_forward_only = false;
        else if (detail::stops(row->options, option.name))
            return std::nullopt;
    }
    if (fast_forward_only)
        return std::nullopt;
    return made;
}

// Whether what the run prints on its standard output is seen: kept, and not silenced by `-q`.
bool prints_seen(const GitRun& run, const Making& made) {
    return run.output_kept && !has_option(made.options, "--quiet") &&
           !has_option(made.options, "-q");
}

// Whether the run prints git's summary line for each commit it makes.
bool prints_summary(const GitRun& run, const Making& made) {
    return made.row->summary && prints_seen(run, made);
}

// Whether all the run prints is seen, on both its output streams.
bool prints_all_seen(const GitRun& run, const Making& made) {
    return prints_seen(run, made) && run.errors_kept;
}

// Whether the run prints the status git's refusal repeats.
bool prints_status(const GitRun& run) {
    if (run.subcommand == "status")
        return true;
    if (run.subcommand != "commit")
        return false;
    return !making(run);
}

// `path` made absolute from `base` with its "." and ".." parts resolved, links resolved where
// they exist.
stdfs::path resolved(const std::string& base, const std::string& path) {
    stdfs::path full =
        stdfs::path(path).is_absolute() ? stdfs::path(path) : stdfs::path(base) / path;
    std::error_code error;
    stdfs::path canonical = stdfs::weakly_canonical(full, error);
    return error ? full.lexically_normal() : canonical;
}

bool inside(const stdfs::path& path, const stdfs::path& root) {
    const stdfs::path relative =
        path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// Whether `path`, inside `root`, lies in another repository: a folder from it up to `root`
// (not included) holds a `.git` of its own, a folder or a file.
bool in_nested_repository(const stdfs::path& path, const stdfs::path& root) {
    const stdfs::path top = root.lexically_normal();
    std::error_code error;
    for (stdfs::path at = path.lexically_normal(); inside(at, top) && at.has_relative_path();
         at = at.parent_path()) {
        if (at.lexically_relative(top) == ".")
            return false;
        if (stdfs::exists(at / ".git", error))
            return true;
    }
    return false;
}

} // namespace

bool makes_commit(const GitRun& run) {
    return making(run).has_value();
}

bool rewrites(const GitRun& run, const Here& here) {
    const auto made = making(run);
    if (!made)
        return false;
    switch (made->row->rewrites) {
    case detail::Rewrites::Never:
        return false;
    case detail::Rewrites::Always:
        return true;
    case detail::Rewrites::WithAmend:
        return has_option(made->options, "--amend");
    case detail::Rewrites::WhenRebasing:
        if (const auto told = pull_rebases(run, made->options, here))
            return *told;
        return here.pull_rebases && here.pull_rebases();
    }
    return false;
}

bool runs_here(const GitRun& run, const Here& here) {
    if (here.root.empty())
        return true;
    const stdfs::path root = resolved("/", here.root);
    // Both paths are kept relative to the call's directory; without it only an absolute one
    // can be placed.
    const auto placed = [&](const std::shared_ptr<const std::string>& path) {
        std::optional<stdfs::path> at;
        if (path && (!here.cwd.empty() || (!path->empty() && path->front() == '/')))
            at = resolved(here.cwd.empty() ? here.root : here.cwd, *path);
        return at;
    };
    const std::optional<stdfs::path> dir = placed(run.dir);
    if (dir && !inside(*dir, root))
        return false;
    if (run.git_dir && dir) {
        const std::optional<stdfs::path> git_dir = placed(run.git_dir);
        return !git_dir || (inside(*git_dir, root) && !in_nested_repository(*git_dir, root));
    }
    return !(dir && in_nested_repository(*dir, root));
}

CommitCall commit_call(const std::vector<GitRun>& runs, const Here& here) {
    CommitCall call;
    std::size_t making_runs = 0;
    bool all_print = true;
    bool repeats = false;
    bool status = false;
    bool merges_only = true;
    bool all_seen = true;
    // The commands of one place share its copy: each place is looked up on disk once in a row.
    const GitRun* last = nullptr;
    bool last_here = true;
    const auto in_place = [&](const GitRun& run) {
        if (last == nullptr || last->dir != run.dir || last->git_dir != run.git_dir)
            last_here = runs_here(run, here);
        last = &run;
        return last_here;
    };
    for (const GitRun& run : runs) {
        if (!in_place(run))
            continue;
        status = status || prints_status(run);
        const auto made = making(run);
        if (!made)
            continue;
        const bool rewrote = rewrites(run, here);
        if (call.commits && rewrote)
            call.rewrites_after_commit = true;
        call.commits = true;
        call.rewrites = call.rewrites || rewrote;
        ++making_runs;
        if (made->row->merges)
            call.merges =
                run.in_loop ? SIZE_MAX : std::min<std::size_t>(call.merges, SIZE_MAX - 1) + 1;
        repeats = repeats || run.in_loop;
        all_print = all_print && prints_summary(run, *made);
        call.says |= made->row->says;
        all_seen = all_seen && prints_all_seen(run, *made);
        // A quiet or unseen merge may make a commit while another's "Already up to date." is
        // all the output shows.
        merges_only =
            merges_only && made->row->fast_forwards && !rewrote && prints_seen(run, *made);
    }
    call.refusal_tells = call.commits && (all_print || (making_runs == 1 && !repeats && !status));
    call.fast_forward_tells = call.commits && merges_only;
    call.says_tell = call.commits && all_seen;
    return call;
}

bool fast_forwarded(std::string_view output) noexcept {
    bool said = false;
    bool merged = false;
    for_each_output_line(output, [&](std::string_view line) {
        merged = line.rfind("Merge made by ", 0) == 0;
        said = said || line == "Fast-forward" || line == "Already up to date." ||
               line == "Already up-to-date.";
        return !merged;
    });
    return said && !merged;
}

bool may_have_fast_forwarded(std::string_view raw) noexcept {
    return raw.find("Fast-forward") != std::string_view::npos ||
           raw.find("Already up") != std::string_view::npos;
}

} // namespace korvid::git_calls
