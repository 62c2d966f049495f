#include "korvid/tools/vcs_kit.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <cstdint>
#include <sys/stat.h>

namespace korvid::vcs_kit {

namespace stdfs = std::filesystem;

namespace detail {

namespace {

constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t{1} << 30;

std::string command_text(const std::vector<std::string>& args) {
    std::string text = "git";
    for (const auto& arg : args)
        text += " " + arg;
    return text;
}

// One line: git's error output with its line breaks folded.
std::string one_line(std::string_view text) {
    std::string out;
    for (std::string_view line : text::splitlines(text::strip(text))) {
        std::string_view part = text::strip(line);
        if (part.empty())
            continue;
        if (!out.empty())
            out += " ";
        out += part;
    }
    return out;
}

bool is_folder(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a query about repo_root starts: the folder itself, or the folder that holds a file
// named by it (a file inside a working tree lies in that repository too).
stdfs::path start_folder(const stdfs::path& repo_root) {
    struct stat st {};
    if (::stat(repo_root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::error_code ec;
        stdfs::path parent = stdfs::absolute(repo_root, ec).parent_path();
        return parent.empty() ? repo_root : parent;
    }
    return repo_root;
}

// The branch name as git's branch listing shows it: the ref without its "refs/<kind>/"
// part. git's own short form would turn into "heads/<name>" when a tag has the same name.
std::string branch_name(std::string_view ref) {
    std::vector<std::string_view> parts = text::split(ref, "/");
    if (parts.size() < 3)
        return std::string(ref);
    std::size_t skip = parts[0].size() + 1 + parts[1].size() + 1;
    return std::string(ref.substr(skip));
}

} // namespace

GitRun run_git(const stdfs::path& cwd, const std::vector<std::string>& args) {
    GitRun run;
    if (!is_folder(cwd)) {
        run.error = GitError::NoSuchPath;
        run.message = "No such directory: " + cwd.native();
        return run;
    }
    // The whole output is the answer: a diff cut short would read as a smaller change, so the
    // cap is far above any real diff and a cut answer is a failure, never an answer.
    git_runner::GitOptions options;
    options.max_output = MAX_OUTPUT_BYTES;
    git_runner::GitResult result = git_runner::run(cwd, args, options);
    if (!result.started) {
        run.error = GitError::NotStarted;
        run.message = "Failed to start git: " + result.reason;
    } else if (result.timed_out) {
        run.error = GitError::TimedOut;
        run.message = command_text(args) + " timed out after 10 seconds";
    } else if (result.truncated) {
        run.error = GitError::CommandFailed;
        run.message = command_text(args) + " printed more than " +
                      std::to_string(MAX_OUTPUT_BYTES >> 20) + " MiB";
    } else if (result.exit_code != 0) {
        bool no_repo = result.err.find("not a git repository") != std::string::npos;
        run.error = no_repo ? GitError::NotARepository : GitError::CommandFailed;
        std::string status = result.exit_code >= 0 ? "exit code " + std::to_string(result.exit_code)
                                                   : "signal " + std::to_string(result.signal);
        run.message = command_text(args) + " failed with " + status;
        if (std::string why = one_line(text::decode_utf8_replace(result.err)); !why.empty())
            run.message += ": " + why;
    }
    run.out = text::decode_utf8_replace(result.out);
    return run;
}

RepoOpen get_repo(const stdfs::path& repo_root) {
    RepoOpen open;
    const stdfs::path start = start_folder(repo_root);
    GitRun run = run_git(start, {"rev-parse", "--is-bare-repository", "--is-inside-work-tree",
                                 "--absolute-git-dir", "--show-cdup"});
    if (!run.ok()) {
        open.error = run.error;
        open.message = run.message;
        return open;
    }
    std::vector<std::string_view> lines = text::split(run.out, "\n");
    if (lines.size() < 3) {
        open.error = GitError::CommandFailed;
        open.message = "git rev-parse gave no repository";
        return open;
    }
    Repo repo;
    repo.bare = lines[0] == "true";
    repo.git_dir = std::string(lines[2]);
    if (lines[1] == "true") {
        std::string cdup = lines.size() > 3 ? std::string(lines[3]) : std::string();
        repo.top =
            path_guard::resolve(path_guard::resolve(start.native()).path.native() + "/" + cdup)
                .path;
    } else if (!repo.bare && repo.git_dir.filename() == ".git") {
        repo.top = repo.git_dir.parent_path(); // asked from inside the .git directory
    } else {
        repo.top = repo.git_dir;
    }
    open.repo = std::move(repo);
    return open;
}

} // namespace detail

namespace {

// Strips the one line break git ends its output with.
std::string without_final_newline(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

ToolResult run_tool(const stdfs::path& repo_root, const std::vector<std::string>& args) {
    detail::RepoOpen open = detail::get_repo(repo_root);
    if (!open.repo) {
        if (open.error == GitError::NotARepository)
            return ToolResult::fail("Not a git repository");
        return ToolResult::fail(open.message);
    }
    detail::GitRun run = detail::run_git(open.repo->top, args);
    if (!run.ok())
        return ToolResult::fail(run.error == GitError::NotARepository ? "Not a git repository"
                                                                      : run.message);
    return ToolResult::ok(without_final_newline(std::move(run.out)));
}

} // namespace

ToolResult git_status(const stdfs::path& repo_root) {
    return run_tool(repo_root, {"status"});
}

ToolResult git_log(const stdfs::path& repo_root, std::int64_t n) {
    return run_tool(repo_root, {"log", "-" + std::to_string(n), "--oneline"});
}

ToolResult get_diff(const stdfs::path& repo_root, std::string_view base, std::string_view head) {
    // After the end-of-options marker and before "--", both can only be revisions.
    return run_tool(repo_root,
                    {"diff", "--end-of-options", std::string(base), std::string(head), "--"});
}

std::optional<std::string> get_remote_url(const stdfs::path& repo_root) {
    detail::RepoOpen open = detail::get_repo(repo_root);
    if (!open.repo)
        return std::nullopt;
    detail::GitRun run = detail::run_git(open.repo->top, {"config", "--get", "remote.origin.url"});
    if (!run.ok())
        return std::nullopt;
    return without_final_newline(std::move(run.out));
}

bool is_git_repo(const stdfs::path& repo_root) {
    return detail::get_repo(repo_root).repo.has_value();
}

std::optional<std::string> get_current_branch(const stdfs::path& repo_root) {
    // Exit 1 (quiet) when HEAD is detached; 128 outside a repository.
    detail::GitRun run =
        detail::run_git(detail::start_folder(repo_root), {"symbolic-ref", "--quiet", "HEAD"});
    if (!run.ok())
        return std::nullopt;
    std::string name = detail::branch_name(without_final_newline(std::move(run.out)));
    if (name.empty())
        return std::nullopt;
    return name;
}

} // namespace korvid::vcs_kit
