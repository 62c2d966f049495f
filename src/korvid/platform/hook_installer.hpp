#pragma once
// Installs korvid into a repository's git hooks (the agents' own hook files are
// services/agent_hooks).
//
// korvid's lines stand in a block between two marker lines inside the hook file in
// git's own hooks directory (`git rev-parse --git-path hooks`: core.hooksPath and linked work
// trees included). Whatever else the file holds is the user's and never changes; a hook that is
// not text (a compiled program, NUL bytes, bytes that are not UTF-8), not a shell script, or a
// symbolic link is reported and left byte for byte.
//
#include "korvid/support/json/json.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::hook_installer {

namespace stdfs = std::filesystem;

// The first line of korvid's block in the pre-commit and the post-commit hook.
inline constexpr std::string_view KORVID_MARKER = "# >>> korvid pre-commit >>>";
inline constexpr std::string_view KORVID_POST_COMMIT_MARKER = "# >>> korvid post-commit >>>";

// The hook files the legacy checkpointing tool tessel managed, in the order it wrote them.
inline constexpr std::array<std::string_view, 5> TESSEL_MANAGED_GIT_HOOK_NAMES{
    "pre-commit", "prepare-commit-msg", "post-commit", "post-checkout", "pre-push"};

enum class HookStatus {
    Installed,       // "installed": a new hook file, or korvid's block already as wanted
    AddedToExisting, // "added_to_existing": the block added to a user's hook
    Updated,         // "updated": an older block replaced
    Removed,         // "removed"
    NotInstalled,    // "not_installed": nothing to remove
    Skipped,         // "skipped": left alone (not text, not a shell script, a link, ...)
    Failed,          // "failed": the file could not be read or written
};
[[nodiscard]] std::string_view status_value(HookStatus status) noexcept;

struct HookOutcome {
    HookStatus status = HookStatus::Failed;
    std::string message;
};

struct HookInstallResult {
    HookOutcome pre_commit;
    HookOutcome post_commit;
};

// The directory in which git looks for this repository's hooks; absent when git cannot say.
[[nodiscard]] std::optional<stdfs::path> resolve_hooks_dir(const stdfs::path& repo_root);

// The other work trees of the repository (git's list of them: the main one and the linked
// ones) whose hooks git looks for in the same folder as this one's, and those beside this one's
// git folder that git does not list (`git_folder::other_work_trees`), by their top folders; a
// work tree whose folder is gone, and a bare entry, are left out. Empty when git cannot say.
[[nodiscard]] std::vector<stdfs::path> worktrees_sharing_hooks(const stdfs::path& repo_root);

// Whether korvid's git hooks serve this work tree: install_hooks marked it in the work tree's
// own folder under its git folder (`<git dir>/korvid/work-trees/tree-<n>/git-hooks`, which
// `setup remove` takes), or an earlier release did in `<git dir>/korvid/` itself. No clone
// brings that folder, so committed hook scripts make no checkout look set up.
[[nodiscard]] bool marked_as_served(const stdfs::path& work_tree) noexcept;

// Puts korvid's block running each command into the pre-commit and post-commit hooks, and
// marks the work tree as served by them once one of the blocks stands.
HookInstallResult install_hooks(const stdfs::path& repo_root, std::string_view pre_commit_command,
                                std::string_view post_commit_command);

// Takes korvid's blocks out of both hooks; a file left with nothing but its first line is
// removed.
HookInstallResult remove_hooks(const stdfs::path& repo_root);

// Writes a script by temporary file and rename (a link standing at the path is replaced, never
// written through), executable.
void write_shell_script(const stdfs::path& path, std::string_view text);
// Adds the execute bits wherever the read bits are set.
void make_executable(const stdfs::path& path);

// Takes the legacy tool's blocks out of the hook files it managed; its branch and everything
// else stay. The hook names it cleaned.
std::vector<std::string> cleanup_tessel(const stdfs::path& repo_root);

namespace detail {

// The block korvid writes for a hook: its marker line, the lines that run the command
// (hook_scripts::hook_block_body), the closing line.
[[nodiscard]] std::string block_for(std::string_view marker, std::string_view command,
                                    bool stop_on_failure);

// The hook text with korvid's block (starting at `marker`) put in place, and the status that
// change means; absent when the file is not text or not a shell script.
struct Placed {
    std::string text;
    HookStatus status;
};
[[nodiscard]] std::optional<Placed> place_block(std::optional<std::string_view> existing,
                                                std::string_view marker, std::string_view block);
// The text without the block that starts at `begin` and ends at the next line holding `end`.
[[nodiscard]] std::string strip_block(std::string_view text, std::string_view begin,
                                      std::string_view end, bool* found = nullptr);

} // namespace detail

} // namespace korvid::hook_installer
