// Whether git will run hooks here at all (a work tree, and a core.hooksPath that exists), and
// whether korvid's two git hooks stand where git looks for them.

#include "korvid/services/doctor_checks/doctor_checks.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <system_error>

namespace korvid::doctor_checks {
namespace {

constexpr std::string_view GIT_CONFIG_ID = "git_config";
constexpr std::string_view GIT_CONFIG_LABEL = "git config";
constexpr std::string_view GIT_HOOKS_ID = "git_hooks";
constexpr std::string_view GIT_HOOKS_LABEL = "git hooks";

// git expands these leading forms of a path value (a home directory, its own install prefix);
// anything else it takes as written.
bool git_expands(std::string_view value) {
    return text::starts_with(value, "~") || text::starts_with(value, "%(prefix)/");
}

struct CoreValues {
    std::optional<std::string> bare;
    std::optional<std::string> hooks_path;
};

// core.bare and core.hooksPath in one question to git, each as a lookup of its own would give
// it: the last value set, trimmed, absent when unset or blank (or when git cannot answer).
CoreValues core_values(const stdfs::path& repo_root) {
    const auto result =
        git_runner::run(repo_root, {"config", "--get-regexp", "^core\\.(bare|hookspath)$"});
    CoreValues values;
    if (!result.ok())
        return values;
    const std::string out = text::decode_utf8_replace(result.out);
    for (const std::string_view line : text::split(out, "\n")) {
        const std::size_t space = line.find(' ');
        const std::string key = text::lower(line.substr(0, space));
        if (key != "core.bare" && key != "core.hookspath")
            continue;
        std::string value(
            text::strip(space == std::string_view::npos ? "" : line.substr(space + 1)));
        auto& slot = key == "core.bare" ? values.bare : values.hooks_path;
        slot = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    }
    return values;
}

struct HookFinding {
    std::optional<std::string> text; // absent: the file is not there or cannot be read
    bool present = false;
};

HookFinding read_hook(const stdfs::path& path) {
    if (!detail::is_file(path))
        return {};
    return {detail::read_utf8_or_raise(path), true};
}

bool contains(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

std::optional<std::string> pre_commit_problem(const stdfs::path& path) {
    const HookFinding hook = read_hook(path);
    if (!hook.present)
        return "pre-commit hook missing";
    if (!hook.text)
        return "pre-commit hook unreadable";
    if (!contains(*hook.text, hook_installer::KORVID_MARKER) &&
        !contains(*hook.text, "korvid-gatekit"))
        return "pre-commit missing korvid marker";
    if (!contains(*hook.text, "korvid-attestation-check") && !contains(*hook.text, "korvid check"))
        return "pre-commit missing attestation check command";
    return std::nullopt;
}

std::optional<std::string> post_commit_problem(const stdfs::path& path) {
    const HookFinding hook = read_hook(path);
    if (!hook.present)
        return "post-commit hook missing";
    if (!hook.text)
        return "post-commit hook unreadable";
    if (!contains(*hook.text, hook_installer::KORVID_POST_COMMIT_MARKER))
        return "post-commit missing korvid marker";
    if (!contains(*hook.text, "korvid-post-commit-upload"))
        return "post-commit missing upload command";
    return std::nullopt;
}

} // namespace

namespace detail {

std::optional<std::string> git_config(const stdfs::path& repo_root, std::string_view key,
                                      bool as_path) {
    std::vector<std::string> args{"config"};
    if (as_path)
        args.emplace_back("--type=path");
    args.emplace_back(key);
    const auto result = git_runner::run(repo_root, args);
    if (!result.ok())
        return std::nullopt;
    const std::string value(text::strip(text::decode_utf8_replace(result.out)));
    if (value.empty())
        return std::nullopt;
    return value;
}

bool is_git_repo(const stdfs::path& repo_root) {
    if (fs::present(repo_root / ".git"))
        return true;
    return git_config(repo_root, "core.bare").has_value();
}

} // namespace detail

DoctorCheck check_git_config(const stdfs::path& repo_root) {
    const auto row = [](CheckStatus status, std::string detail, std::string fix = {}) {
        return detail::row(GIT_CONFIG_ID, GIT_CONFIG_LABEL, status, std::move(detail),
                           std::move(fix));
    };
    if (!detail::is_git_repo(repo_root))
        return row(CheckStatus::WARN, "not a git repository — hook checks may not apply");
    const CoreValues core = core_values(repo_root);
    const auto& bare = core.bare;
    if (bare && text::lower(*bare) == "true")
        return row(CheckStatus::FAIL,
                   "core.bare is true — korvid hooks require a normal working tree",
                   "use a non-bare clone for development");

    const auto& raw = core.hooks_path;
    if (!raw)
        return row(CheckStatus::PASS, "default .git/hooks");
    // git expands "~/" and "~user/" here before it looks for hooks; joined to the root
    // unexpanded, such a value would name a folder git never uses. A value git cannot expand
    // stops git altogether, and is judged as written.
    std::string value = *raw;
    if (git_expands(value)) {
        if (auto expanded = detail::git_config(repo_root, "core.hooksPath", true))
            value = std::move(*expanded);
    }
    stdfs::path resolved(value);
    if (!resolved.is_absolute())
        resolved = repo_root / resolved;
    std::error_code ec;
    if (stdfs::is_directory(resolved, ec))
        return row(CheckStatus::PASS, "core.hooksPath → " + resolved.string());
    return row(CheckStatus::FAIL,
               "core.hooksPath=" + text::quoted(*raw) + " but directory missing (" +
                   resolved.string() + ") — git runs no hooks at all",
               "git config --unset core.hooksPath  or  mkdir the directory and run korvid setup "
               "hooks");
}

GitHookProblems git_hook_problems(const stdfs::path& repo_root) {
    // When git cannot say (missing, failing, out of time), the hooks folder is the one a
    // repository has by default.
    GitHookProblems found{
        hook_installer::resolve_hooks_dir(repo_root).value_or(repo_root / ".git" / "hooks"), {}};
    if (auto problem = pre_commit_problem(found.dir / "pre-commit"))
        found.problems.push_back(std::move(*problem));
    if (auto problem = post_commit_problem(found.dir / "post-commit"))
        found.problems.push_back(std::move(*problem));
    return found;
}

DoctorCheck check_git_hooks(const stdfs::path& repo_root) {
    if (!detail::is_git_repo(repo_root))
        return detail::row(GIT_HOOKS_ID, GIT_HOOKS_LABEL, CheckStatus::WARN,
                           "not a git repository — skipped");
    const auto [dir, problems] = git_hook_problems(repo_root);
    if (problems.empty())
        return detail::row(GIT_HOOKS_ID, GIT_HOOKS_LABEL, CheckStatus::PASS, dir.string());
    return detail::row(GIT_HOOKS_ID, GIT_HOOKS_LABEL, CheckStatus::FAIL,
                       dir.string() + ": " + text::join(problems, "; "), "korvid setup hooks");
}

} // namespace korvid::doctor_checks
