// The committed state document at a git ref, and the latest Claude Code plan.

#include "korvid/commands/state/state.hpp"

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <sys/stat.h>

namespace korvid::state::detail {

namespace {

// A file's modification time in seconds, links followed; 0.0 when it cannot be read.
double safe_mtime(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0.0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The Markdown files directly in `dir`, in listing order; nothing when it is no directory.
void add_plans(std::vector<stdfs::path>& candidates, const stdfs::path& dir) {
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec))
        return;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A directory named like a plan is no plan the command could read.
        std::error_code type_ec;
        if (name.ends_with(".md") && !it->is_directory(type_ec))
            candidates.push_back(it->path());
    }
}

// The per-project folder's name as Claude Code's plan rule gives it: "-" and the root's path
// with its leading "/" dropped and every other "/" written as "-"; dots, underscores and the
// rest stay.
std::string plan_folder_name(const stdfs::path& repo_root) {
    std::string name = repo_root.string();
    name.erase(0, name.find_first_not_of('/'));
    for (char& ch : name)
        if (ch == '/')
            ch = '-';
    return "-" + name;
}

} // namespace

std::optional<std::string> git_show(std::string_view ref, std::string_view path) {
    git_runner::GitOptions options;
    options.timeout_seconds = 0;
    // With --end-of-options a ref such as "--output=/x" stays a revision, never an option.
    const auto result = git_runner::run(
        {}, {"show", "--end-of-options", std::string(ref) + ":" + std::string(path)}, options);
    if (!result.started || result.timed_out || result.exit_code != 0)
        return std::nullopt;
    return text::normalise_line_endings(text::decode_utf8_replace(result.out));
}

// Agent::ClaudeCode's plans: the only agent whose plans korvid reads.
std::string resolve_latest_plan(const std::optional<stdfs::path>& repo_root) {
    std::vector<stdfs::path> candidates;
    const stdfs::path home = fs::home_dir();
    if (repo_root) {
        add_plans(candidates, *repo_root / ".claude" / "plans");
        const stdfs::path projects = home / ".claude" / "projects";
        const std::string named = plan_folder_name(*repo_root);
        add_plans(candidates, projects / named / "plans");
        // The folder Claude Code's store keys by the path, where that name differs (a dot in
        // the path): Claude Code writes its plans there too.
        if (const std::string key = claude_code::project_key(repo_root->string()); key != named)
            add_plans(candidates, projects / key / "plans");
    }
    const stdfs::path global = home / ".claude" / "plans";
    if (candidates.empty())
        add_plans(candidates, global);
    if (candidates.empty())
        throw UsageError("No plan files found. Checked:\n  " +
                         (repo_root ? (*repo_root / ".claude" / "plans").string() : "(no repo)") +
                         "\n  " + global.string());
    const stdfs::path* newest = &candidates.front();
    double newest_time = safe_mtime(*newest);
    for (const auto& candidate : candidates) {
        const double time = safe_mtime(candidate);
        if (time > newest_time) {
            newest = &candidate;
            newest_time = time;
        }
    }
    return newest->string();
}

} // namespace korvid::state::detail
