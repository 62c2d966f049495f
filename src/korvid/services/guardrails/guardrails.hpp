#pragma once
// Installs the attestation guardrail into a repository: its `.korvid/` directories, the
// example attestation, the two hook scripts, the ignore entries, the chosen agents, the git
// hooks. Unlike other services it reports each step on the console, because `korvid setup`
// and `korvid setup hooks` show exactly these lines.

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/hook_installer.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::guardrails {

namespace stdfs = std::filesystem;

// The two command lines the git hooks run (health checks look for them).
inline constexpr std::string_view PRE_COMMIT_COMMAND = "bash scripts/korvid-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_COMMAND = "bash scripts/korvid-post-commit-upload.sh";
// The scripts those commands run, from the repository root.
inline constexpr std::array<std::string_view, 2> HOOK_SCRIPTS{
    "scripts/korvid-attestation-check.sh", "scripts/korvid-post-commit-upload.sh"};

// Display labels of the agent keys (configuration names); a key without one is shown as itself.
inline constexpr auto AGENT_LABELS = agent_kinds::derive<
    std::pair<std::string_view, std::string_view>,
    [](const agent_kinds::AgentFacts& row) { return !row.label.empty(); },
    [](const agent_kinds::AgentFacts& row) {
        return std::pair<std::string_view, std::string_view>{row.file_key, row.label};
    }>();

// Runs every step; file-system failures and a refused `.korvid/` (one that resolves outside the
// repository: confine::OutsideWorkspaceError) end it with the error. A refused `scripts/` gets
// no script and no git hook (both outcomes Skipped, saying why); the other steps still run.
// Answers what the git-hook installer did (both outcomes Skipped when `hooks` is false).
hook_installer::HookInstallResult install_guardrails(const stdfs::path& repo_root,
                                                     bool hooks = true, bool yes = false);

// Why a git hook is not installed where `scripts` leads out of the repository (`refusal`, its
// line): "not installed: <refusal> (the hook would run what lies there)".
[[nodiscard]] std::string scripts_not_installed(std::string_view refusal);

// A git hook korvid's block now stands in: installed, added to the user's hook, or updated.
[[nodiscard]] bool hook_in_place(const hook_installer::HookOutcome& outcome);
// Both of them.
[[nodiscard]] bool hooks_in_place(const hook_installer::HookInstallResult& result);

// What taking the guardrail's files back out did: what it kept because git tracks it (the
// scripts, by their paths from the root, and the `.gitignore` entries), and what it could not
// take out, each with why.
struct FilesRemoval {
    struct Failure {
        std::string what;
        std::string why;
    };
    std::vector<std::string> tracked_scripts;
    std::vector<std::string> tracked_entries;
    std::vector<Failure> failed;
};

// Takes the two hook scripts (and `scripts/`, when that leaves it empty) and korvid's
// `.gitignore` lines out of the repository, except what git tracks: a script in the index,
// an entry the index's `.gitignore` holds. One git call answers for all of them, made only
// when there is something to ask about; when git cannot answer, nothing is taken out. Never
// throws for a file it could not remove: that one is reported.
FilesRemoval remove_guardrail_files(const stdfs::path& repo_root);

// Whether a hook script stands in the work tree that git does not track there: one korvid
// wrote in it, which remove_guardrail_files takes out and no clone brings (a script reached
// through a link out of the work tree is none). True when git cannot say.
[[nodiscard]] bool untracked_hook_script(const stdfs::path& work_tree);

// What taking korvid's marks out of the agents' own files did: what git tracks, kept (an
// instruction file whose committed text holds korvid's block, a hook file left empty), and what
// could not be taken out.
struct AgentFilesRemoval {
    std::vector<std::string> tracked;
    std::vector<FilesRemoval::Failure> failed;
};

// Takes korvid's marked blocks out of the agents' instruction files (the rest of each file as
// it was) and removes the files korvid made that now hold nothing but what it wrote: an
// instruction file left empty (Cursor's rules file with its front matter), a hook file left
// with empty lists of rows, and the folders that leaves empty. What git tracks stays: a block
// the index holds too, a file the index holds. A file whose links lead out of the repository
// is left as it is and reported. One git call answers for all of them; when git cannot
// answer, nothing is changed.
AgentFilesRemoval remove_agent_files(const stdfs::path& repo_root);

// What taking korvid's own data out of `.korvid/` did. Paths are from the root, a folder's with
// a trailing "/".
struct DataRemoval {
    bool found = false;               // `.korvid` was there
    std::optional<std::string> error; // why nothing was taken out
    std::vector<std::string> tracked; // korvid's data that git tracks, kept
    std::vector<std::string> others;  // what `.korvid/` holds that is not korvid's own data
    std::vector<std::string> mounted; // where another file system is mounted, not entered
    std::vector<FilesRemoval::Failure> failed;
};

// What git's index holds under `.korvid`, by paths from the root: `.korvid` itself for a
// tracked link or file, a submodule by its folder's path. Asked of the repository's own index
// whatever the environment names (GIT_INDEX_FILE and the like). `error` says why git could not
// answer (a corrupt index, say), in one line.
struct KorvidIndex {
    std::set<std::string> paths;
    std::optional<std::string> error;
};
[[nodiscard]] KorvidIndex korvid_index(const stdfs::path& repo_root);

// Takes korvid's own data out of `.korvid/`: what korvid's `.gitignore` lines cover (the
// machine's `.platform/`, the pending attestation, local state) and the older layouts'
// configuration, and its copies of unsent records out of the git folder. What the index holds
// stays (a file, or a folder whole: a submodule keeps its own uncommitted work), and so does
// everything else `.korvid/` holds (the change specs the team shares); `.korvid/` goes once
// that leaves it empty. A linked `.korvid` goes as a link unless git tracks it. The walk stays
// on the repository's file system: nothing mounted under `.korvid/` is entered. When the index
// carries an error, nothing at all is taken out.
DataRemoval remove_korvid_data(const stdfs::path& repo_root, const KorvidIndex& index);

// Asks a question with a default answer; returns the answer (the default for an empty one).
using Ask = std::function<std::string(std::string_view question, std::string_view default_answer)>;

// The agent keys the repository is wired for, stored in its local configuration and seeded.
// The menu is shown and asked only when standard input is a terminal (and `yes` is false);
// elsewhere the default answer is taken.
std::vector<std::string> select_agents(const stdfs::path& repo_root, bool yes);

namespace detail {
// The index's bytes at each path (relative to the root), absent where git tracks nothing;
// absent altogether when git cannot answer. One `git cat-file --batch` for all of them, asked
// of the repository's own index and objects whatever the environment names.
[[nodiscard]] std::optional<std::vector<std::optional<std::string>>>
index_contents(const stdfs::path& root, const std::vector<std::string>& paths);
// Where git knows the file by, from the root: through the links on its way (the last one too
// when `follow_last`), since git tracks a file under its real path. Absent outside the root,
// and for a name holding a line break.
[[nodiscard]] std::optional<std::string> index_path(const stdfs::path& root, const stdfs::path& rel,
                                                    bool follow_last);
// select_agents with the question put through `ask`; an empty `ask` takes the default answer
// without showing the menu.
std::vector<std::string> select_agents(const stdfs::path& repo_root, bool yes, const Ask& ask);
// The menu entries an answer picks ("3, 1" → entries 3 and 1), numbers of ASCII digits only.
[[nodiscard]] std::vector<std::size_t> parse_choices(std::string_view choices, std::size_t count);
} // namespace detail

} // namespace korvid::guardrails
