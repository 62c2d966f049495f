// The git half of the hook installer: korvid's blocks in the pre-commit and post-commit hooks,
// the hook scripts, and the legacy tool's leftovers.

#include "korvid/platform/hook_installer.hpp"

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace korvid::hook_installer {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.hookinstaller");
}

constexpr std::string_view SHELLS[] = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh"};

// The closing line of a block: the marker with its arrows turned round.
std::string end_marker(std::string_view marker) {
    // block_for writes this line, while place_block and remove_one search for it, so all three
    // must derive it here. A marker "# >>> a >>>" gives "# <<< a <<<".
    return text::replace_all(text::replace_all(marker, ">>>", "<<<"), "# <<<", "# <<<");
}

// The pieces are views into the text, which must outlive them. Joined again they give the text
// back byte for byte, which the block edits rely on to leave the user's lines alone: "a\nb" gives
// "a\n" and "b", and an empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos + 1)); // keeps its "\n"
        pos = end + 1;
    }
    return lines;
}

// lines_of keeps the line break, so marker comparisons go through this first. White space at the
// start stays, so an indented marker does not match.
std::string_view bare(std::string_view line) {
    return text::rstrip(line);
}

// A file korvid can read and write as lines: valid UTF-8 without a NUL byte. A compiled
// program (a hook manager may install one) always holds NUL bytes; a file that is not UTF-8 is
// not text the health checks can read back either.
bool is_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos && text::is_valid_utf8(text);
}

// A file git runs with a shell: no "#!" line, or one naming a shell (directly or through env).
bool is_shell_script(std::string_view text) {
    if (!text.starts_with("#!"))
        return true;
    // The count leaves out the two characters already skipped: in "#!/bin/sh\n" the break is at 9,
    // so 7 characters are taken, "/bin/sh". Without a break the rest of the text is the first
    // line.
    auto first = text.substr(2, text.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                          : text.find('\n') - 2);
    auto words = text::split_whitespace(first);
    if (words.empty())
        return false;
    auto program = [](std::string_view path) {
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    auto name = program(words[0]);
    if (name == "env") {
        // Options of env are passed over to reach the program: "#!/usr/bin/env -S bash -e" skips
        // "-S" and takes "bash". An env line with nothing but options names no shell.
        std::size_t i = 1;
        while (i < words.size() && words[i].starts_with("-"))
            ++i;
        if (i >= words.size())
            return false;
        name = program(words[i]);
    }
    // The whole base name must match, so a name that merely starts with "sh" is refused.
    for (auto shell : SHELLS)
        if (name == shell)
            return true;
    return false;
}

// What inspect learned about a hook path. The defaults stand for a path that is not there, and the
// other flags mean something only when present is set.
struct Existing {
    bool present = false;
    bool link = false;
    bool regular = false;
    bool executable = false;
    mode_t mode = 0755;
};

Existing inspect(const stdfs::path& path) {
    Existing e;
    struct stat st {};
    // lstat describes a link itself instead of its target, which lets the callers refuse links
    // before reading or writing through them. Any failure of the call leaves present false.
    if (::lstat(path.c_str(), &st) != 0)
        return e;
    e.present = true;
    e.link = S_ISLNK(st.st_mode);
    e.regular = S_ISREG(st.st_mode);
    e.mode = st.st_mode & 07777;
    e.executable = (st.st_mode & S_IXUSR) != 0;
    return e;
}

std::string shown(const stdfs::path& path) {
    return path.string();
}

// Nothing is written until every check has passed, and each Skipped message carries the command,
// so the user can add it by hand. Problems come back as an outcome for this one hook, which lets
// install_hooks go on to the other.
HookOutcome install_one(const stdfs::path& dir, std::string_view name, std::string_view marker,
                        std::string_view command, bool stop_on_failure) {
    auto path = dir / std::string(name);
    auto yourself = " \u2014 add `" + std::string(command) + "` to it yourself";
    // The link test comes before the regular-file test because lstat reports a link as not
    // regular, and the message should name the real reason.
    auto e = inspect(path);
    if (e.link)
        return {HookStatus::Skipped, shown(path) + " is a symbolic link" + yourself};
    if (e.present && !e.regular)
        return {HookStatus::Skipped, shown(path) + " is not a regular file" + yourself};
    std::optional<std::string> existing;
    if (e.present) {
        auto read = fs::read_file(path);
        if (!read)
            return {HookStatus::Failed, shown(path) + " could not be read"};
        existing = std::move(*read);
    }
    // Checked before anything else is read of it: a program is left byte for byte, even one
    // whose bytes happen to hold korvid's marker line.
    if (existing && !is_text(*existing))
        return {HookStatus::Skipped, shown(path) + " is not a text file" + yourself};
    auto block = detail::block_for(marker, command, stop_on_failure);
    auto placed = detail::place_block(existing, marker, block);
    if (!placed)
        return {HookStatus::Skipped, shown(path) + " is not a shell script" + yourself};
    // Adding a block to a disabled hook would report success for something git never runs. The
    // test covers first insertions only: a hook that already holds the block is still updated
    // whatever its mode.
    if (existing && placed->status == HookStatus::AddedToExisting && !e.executable)
        return {HookStatus::Skipped,
                shown(path) + " is not executable, so git does not run it" + yourself};
    // Installing again with the same command ends here without touching the file.
    if (existing && *existing == placed->text)
        return {HookStatus::Installed, "already in place at " + shown(path)};
    try {
        // The umask must not change a user's hook: its mode is kept as it was.
        fs::rewrite_keeping_mode(path, placed->text, {.mode = mode_t{0755}});
    } catch (const std::exception& err) {
        return {HookStatus::Failed, err.what()};
    }
    auto verb = placed->status == HookStatus::AddedToExisting ? "added to the existing hook at "
                : placed->status == HookStatus::Updated       ? "updated at "
                                                              : "installed at ";
    return {placed->status, verb + shown(path)};
}

// Writes the hook text back, or removes the file when nothing but its "#!" line and blank
// lines is left.
void rewrite_or_remove(const stdfs::path& path, const std::string& text) {
    // Only the first line may be a "#!" line and still count as nothing. "#!/bin/sh\n\n" is
    // removed, while "#!/bin/sh\n# note\n" is written back, since a comment is the user's content.
    // Errors are thrown, and both callers catch them.
    auto lines = lines_of(text);
    bool empty = true;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!(i == 0 && lines[i].starts_with("#!")) && !text::strip(lines[i]).empty())
            empty = false;
    if (empty) {
        stdfs::remove(path);
        return;
    }
    fs::rewrite_keeping_mode(path, text);
}

// Undoes install_one for one hook. A link or a special file is left alone, as on installation, and
// a file without the block is reported as NotInstalled before any write.
HookOutcome remove_one(const stdfs::path& dir, std::string_view name, std::string_view marker) {
    auto path = dir / std::string(name);
    auto e = inspect(path);
    if (!e.present)
        return {HookStatus::NotInstalled, shown(path) + " does not exist"};
    if (e.link || !e.regular)
        return {HookStatus::Skipped, shown(path) + " is not a regular file"};
    auto read = fs::read_file(path);
    if (!read)
        return {HookStatus::Failed, shown(path) + " could not be read"};
    bool found = false;
    auto text = detail::strip_block(*read, marker, end_marker(marker), &found);
    if (!found)
        return {HookStatus::NotInstalled, shown(path) + " holds no korvid block"};
    try {
        rewrite_or_remove(path, text);
    } catch (const std::exception& err) {
        return {HookStatus::Failed, err.what()};
    }
    return {HookStatus::Removed, "removed from " + shown(path)};
}

// The mark, in the folder of the work tree's own under its git folder (a linked work tree's
// git folder is `.git/worktrees/<name>/`; work trees beside one git folder have a folder each).
constexpr std::string_view SERVED_MARK = "git-hooks";

// Installed covers both a new file and a block that was already there, so a repeated installation
// also puts back a missing mark.
bool in_place(const HookOutcome& outcome) {
    return outcome.status == HookStatus::Installed ||
           outcome.status == HookStatus::AddedToExisting || outcome.status == HookStatus::Updated;
}

// Without the mark the hooks still run; only another work tree's removal may take them.
void mark_served(const stdfs::path& work_tree) {
    const auto mark = git_folder::own_file(work_tree, SERVED_MARK, /*make=*/true);
    if (!mark) {
        logger().debug("Work tree not marked as served by the git hooks: no folder of its own");
        return;
    }
    if (fs::present(*mark, fs::Links::refuse))
        return;
    // Another process may create the mark between the check above and this call. EEXIST then means
    // the wanted state is reached, so it is not logged.
    const Result<void> written = fs::create_exclusive(*mark, "");
    if (!written && written.error().code != EEXIST)
        logger().debug("Work tree not marked as served by the git hooks: {}",
                       written.error().message());
}

HookInstallResult unresolved() {
    HookOutcome none{HookStatus::Skipped, "git's hooks directory could not be found"};
    return {none, none};
}

} // namespace

std::string_view status_value(HookStatus status) noexcept {
    switch (status) {
    case HookStatus::Installed:
        return "installed";
    case HookStatus::AddedToExisting:
        return "added_to_existing";
    case HookStatus::Updated:
        return "updated";
    case HookStatus::Removed:
        return "removed";
    case HookStatus::NotInstalled:
        return "not_installed";
    case HookStatus::Skipped:
        return "skipped";
    case HookStatus::Failed:
        return "failed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so that a
    // compiler can warn when a new status is not handled.
    return "failed";
}

// Asking git, rather than assuming .git/hooks, honours core.hooksPath and linked work trees.
// Absent when git fails, times out or prints nothing.
std::optional<stdfs::path> resolve_hooks_dir(const stdfs::path& repo_root) {
    auto res = git_runner::run(repo_root, {"rev-parse", "--git-path", "hooks"});
    if (!res.ok())
        return std::nullopt;
    // Only line-end characters are stripped, so a folder name that ends in a space stays whole.
    auto out = std::string(text::strip_chars(res.out, "\r\n"));
    if (out.empty())
        return std::nullopt;
    stdfs::path dir(out);
    // git may answer relative to the directory it ran in: ".git/hooks" for /r becomes
    // /r/.git/hooks.
    return dir.is_absolute() ? dir : (repo_root / dir).lexically_normal();
}

// Names the other work trees whose hooks come from the same folder, so that changing the hooks
// here affects them too. Candidates come from git's own list and from git_folder. An empty answer
// can also mean that git failed, not just that nobody shares.
std::vector<stdfs::path> worktrees_sharing_hooks(const stdfs::path& repo_root) {
    std::vector<stdfs::path> sharing;
    // Makes two spellings of one folder, such as a path through a symbolic link, compare equal.
    // weakly_canonical accepts a path whose last parts do not exist, and an error falls back to a
    // purely textual clean-up.
    const auto canonical = [](const stdfs::path& path) {
        std::error_code ec;
        const stdfs::path real = stdfs::weakly_canonical(path, ec);
        return ec ? path.lexically_normal() : real;
    };
    const auto hooks = resolve_hooks_dir(repo_root);
    if (!hooks)
        return sharing;
    const stdfs::path here = canonical(repo_root);
    const stdfs::path ours = canonical(*hooks);
    // NUL-separated, so that a folder named with a line break is read whole.
    const auto listed = git_runner::run(repo_root, {"worktree", "list", "--porcelain", "-z"});
    if (!listed.ok())
        return sharing;
    // One record per work tree: its "worktree <folder>" field first, "bare" among the others.
    std::vector<std::pair<stdfs::path, bool>> trees;
    // The explicit length 1 is needed: built from the literal alone, the separator would be an
    // empty string. "worktree " has 9 characters, so "worktree /a/b" yields "/a/b", and a later
    // "bare" field marks the record added last.
    for (const std::string_view field : text::split(listed.out, std::string_view("\0", 1))) {
        if (field.starts_with("worktree "))
            trees.emplace_back(std::string(field.substr(9)), false);
        else if (field == "bare" && !trees.empty())
            trees.back().second = true;
    }
    for (const auto& [tree, bare] : trees) {
        std::error_code ec;
        // Passes over a bare repository, this work tree itself, and a listed folder that no longer
        // exists, where git could not be run.
        if (bare || canonical(tree) == here || !stdfs::is_directory(tree, ec))
            continue;
        // Each tree is asked separately, because its configuration may point to a different hooks
        // folder.
        const auto theirs = resolve_hooks_dir(tree);
        if (theirs && canonical(*theirs) == ours)
            sharing.push_back(tree);
    }
    // The work trees beside this one's git folder, which git does not list.
    for (const stdfs::path& tree : git_folder::other_work_trees(repo_root))
        if (std::find(sharing.begin(), sharing.end(), tree) == sharing.end() &&
            canonical(tree) != here)
            sharing.push_back(tree);
    return sharing;
}

// Finds and creates the hooks folder, then handles the two hooks independently: one may be skipped
// while the other is installed. A folder that cannot be found or created gives both the same
// outcome.
HookInstallResult install_hooks(const stdfs::path& repo_root, std::string_view pre_commit_command,
                                std::string_view post_commit_command) {
    auto dir = resolve_hooks_dir(repo_root);
    if (!dir)
        return unresolved();
    if (auto made = fs::make_dirs(*dir); !made) {
        HookOutcome failed{HookStatus::Failed, shown(*dir) + " could not be created"};
        return {failed, failed};
    }
    // Only pre-commit is asked to stop on failure, since git abandons the commit when that hook
    // fails. By the time post-commit runs, the commit already exists.
    HookInstallResult result{
        install_one(*dir, "pre-commit", KORVID_MARKER, pre_commit_command, true),
        install_one(*dir, "post-commit", KORVID_POST_COMMIT_MARKER, post_commit_command, false)};
    // One hook in place is enough for the mark, as that hook already serves this work tree.
    if (in_place(result.pre_commit) || in_place(result.post_commit))
        mark_served(repo_root);
    return result;
}

// Cannot report an error: an exception during the lookup is logged and answered as false, the same
// as no mark. Both places are looked up before the loop begins, so a failure in the second hides a
// mark in the first.
bool marked_as_served(const stdfs::path& work_tree) noexcept {
    try {
        // The mark of the work tree's own, else the one an earlier release left in korvid's
        // folder itself, for the work trees of that git folder.
        for (const auto& mark : {git_folder::own_file(work_tree, SERVED_MARK, false),
                                 git_folder::file(work_tree, SERVED_MARK)})
            if (mark && fs::present(*mark, fs::Links::refuse))
                return true;
        return false;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Work tree's git-hook mark unreadable");
        return false;
    }
}

// Does not consult the marks or worktrees_sharing_hooks, so a caller that cares about other work
// trees using this folder must ask before calling.
HookInstallResult remove_hooks(const stdfs::path& repo_root) {
    auto dir = resolve_hooks_dir(repo_root);
    if (!dir)
        return unresolved();
    return {remove_one(*dir, "pre-commit", KORVID_MARKER),
            remove_one(*dir, "post-commit", KORVID_POST_COMMIT_MARKER)};
}

void write_shell_script(const stdfs::path& path, std::string_view text) {
    fs::atomic_write(path, text, {.mode = 0755, .make_parents = false});
}

void make_executable(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw stdfs::filesystem_error("cannot make executable", path,
                                      std::error_code(errno, std::generic_category()));
    mode_t mode = st.st_mode & 07777;
    // Gives execute permission to exactly those who may read: 0444 shifted right by 2 is 0111, so
    // 0644 becomes 0755 and 0640 becomes 0750. Existing bits are kept.
    mode |= (mode & 0444) >> 2;
    if (::chmod(path.c_str(), mode) != 0)
        throw stdfs::filesystem_error("cannot make executable", path,
                                      std::error_code(errno, std::generic_category()));
}

// Best effort: a hook that is missing, a link, unreadable, not text or without a block is passed
// over, and the answer names only the hooks that were really changed.
std::vector<std::string> cleanup_tessel(const stdfs::path& repo_root) {
    std::vector<std::string> cleaned;
    auto dir = resolve_hooks_dir(repo_root);
    if (!dir)
        return cleaned;
    for (auto name : TESSEL_MANAGED_GIT_HOOK_NAMES) {
        auto path = *dir / std::string(name);
        auto e = inspect(path);
        if (!e.regular || e.link)
            continue;
        auto read = fs::read_file(path);
        if (!read || !is_text(*read))
            continue;
        bool found = false;
        // These are prefixes, not whole lines. strip_block compares with starts_with, so whatever
        // follows "tessel" on a marker line does not matter.
        auto text = detail::strip_block(*read, "# >>> tessel", "# <<< tessel", &found);
        if (!found)
            continue;
        // A failed write is logged and the loop goes on with the next hook. The name is added
        // after the write, so a failure is not listed as cleaned.
        try {
            rewrite_or_remove(path, text);
            cleaned.emplace_back(name);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "legacy block left in {}", path.string());
        }
    }
    return cleaned;
}

namespace detail {

// The body must end with a line break, or the closing marker would not start its own line and
// place_block could not find it.
std::string block_for(std::string_view marker, std::string_view command, bool stop_on_failure) {
    return std::string(marker) + "\n" + hook_scripts::hook_block_body(command, stop_on_failure) +
           end_marker(marker) + "\n";
}

// Works on text alone and leaves all file access to install_one. No existing text gives a new
// script, a marker line gives a replacement in place, and a shell script without one gets the
// block inserted. Absent means the text cannot take a block.
std::optional<Placed> place_block(std::optional<std::string_view> existing, std::string_view marker,
                                  std::string_view block) {
    if (!existing)
        return Placed{"#!/bin/sh\n" + std::string(block), HookStatus::Installed};
    if (!is_text(*existing))
        return std::nullopt;
    auto lines = lines_of(*existing);
    auto end = end_marker(marker);
    // Looked for before the shell test, so a hook that already holds the block is updated whatever
    // its "#!" line says.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (bare(lines[i]) != marker)
            continue;
        std::size_t last = i;
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (bare(lines[j]) == end) {
                last = j;
                break;
            }
        std::string text;
        for (std::size_t k = 0; k < i; ++k)
            text += lines[k];
        text += block;
        for (std::size_t k = last + 1; k < lines.size(); ++k)
            text += lines[k];
        return Placed{text, text == *existing ? HookStatus::Installed : HookStatus::Updated};
    }
    if (!is_shell_script(*existing))
        return std::nullopt;
    std::string text;
    std::size_t start = 0;
    // The block goes directly after the "#!" line, not at the end, because an exit or exec among
    // the user's lines would keep a later block from running.
    if (!lines.empty() && lines[0].starts_with("#!")) {
        text += lines[0];
        // A file holding just "#!/bin/sh" without a line break would otherwise get the marker
        // glued to that line.
        if (!text.ends_with('\n'))
            text += '\n';
        start = 1;
    }
    text += block;
    for (std::size_t k = start; k < lines.size(); ++k)
        text += lines[k];
    return Placed{text, HookStatus::AddedToExisting};
}

// Copies the lines outside the blocks unchanged and drops each block with both its marker lines.
// When no line starts with begin, the result equals the text, and found, which may be null, tells
// the caller so.
std::string strip_block(std::string_view text, std::string_view begin, std::string_view end,
                        bool* found) {
    auto lines = lines_of(text);
    std::string out;
    bool inside = false;
    bool any = false;
    for (auto line : lines) {
        // Once inside, another opening line is just part of the block, so blocks do not nest.
        if (!inside && bare(line).starts_with(begin)) {
            inside = true;
            any = true;
            continue;
        }
        if (inside) {
            if (bare(line).starts_with(end))
                inside = false;
            continue;
        }
        out += line;
    }
    if (found)
        *found = any;
    return out;
}

} // namespace detail

} // namespace korvid::hook_installer
