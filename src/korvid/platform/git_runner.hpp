#pragma once
// The one way korvid runs git: an argument vector, an explicit working directory, a time limit,
// messages in one language, no optional locks and no prompts, and an output cap whose hit is
// reported instead of silently cutting the answer short.
//
// The working directory alone picks the repository. korvid often runs inside a git hook, whose
// environment describes the repository of the git command that started it:
// - GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR, GIT_NAMESPACE and GIT_PREFIX are always removed.
//   Discovery from the working directory finds the same repository for a call about the hook's
//   own work tree (a linked work tree included), and a call about any other folder must not be
//   steered into the hook's repository. (With GIT_DIR kept and no GIT_WORK_TREE, git would also
//   take a subdirectory for the top of the work tree.)
// - GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES and
//   GIT_QUARANTINE_PATH describe the state git is in the middle of: the temporary index that
//   `git commit -a` or `git commit -- <path>` is about to commit, the objects a push has not
//   yet accepted. They are kept, made absolute, when the call's working directory lies in the
//   hook's repository (the one GIT_DIR names, else the one holding our own current directory),
//   and removed for any other repository, and for a call that asks for the repository's
//   own state (GitOptions::own_state).
// - GIT_DIFF_OPTS and GIT_EXTERNAL_DIFF are removed: korvid parses and hashes the patches it
//   asks for, and a shell's diff preferences must not change their text.
// - Everything else (configuration variables, GIT_CEILING_DIRECTORIES, identities, traces) is
//   the user's and passes through. LC_ALL=C, GIT_TERMINAL_PROMPT=0 and GIT_OPTIONAL_LOCKS=0
//   are always set.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::git_runner {

inline constexpr double GIT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::size_t DEFAULT_MAX_OUTPUT = std::size_t{64} * 1024 * 1024;

struct GitOptions {
    double timeout_seconds = GIT_TIMEOUT_SECONDS;
    std::size_t max_output = DEFAULT_MAX_OUTPUT; // bytes kept of each stream
    std::optional<std::string> input{};          // written to stdin; absent: /dev/null
    // When set, stdout is handed here chunk by chunk as git writes it (up to max_output bytes)
    // and GitResult::out stays empty. Must not throw.
    std::function<void(std::string_view)> on_out{};
    // The repository's own index and object store whatever the environment names: the state
    // variables are removed even in the hook's repository. A question about what the
    // repository tracks, asked before files are deleted, must not be answered from a
    // temporary index (or a missing one, which git reads as "nothing is tracked").
    bool own_state = false;
};

struct GitResult {
    bool started = false;   // false when git could not be run at all (see reason)
    bool timed_out = false; // killed at the time limit
    bool truncated = false; // a stream wrote more than max_output bytes; the rest was dropped
    int exit_code = -1;     // -1 unless git exited normally
    int signal = 0;
    std::string out;
    std::string err;
    std::string reason; // why git could not be started, when it could not
    [[nodiscard]] bool ok() const noexcept {
        return started && !timed_out && !truncated && exit_code == 0;
    }
};

// Runs `git <args>` in cwd and waits for it.
[[nodiscard]] GitResult run(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                            const GitOptions& options = {});

// The empty tree of the repository's object format at cwd: what changes compare against
// before the first commit. Absent when git cannot name it.
[[nodiscard]] std::optional<std::string> empty_tree(const std::filesystem::path& cwd,
                                                    const GitOptions& options = {});

// Whether the repository at cwd has no commit yet (an unborn HEAD). False when git fails for
// any other reason.
[[nodiscard]] bool head_unborn(const std::filesystem::path& cwd, const GitOptions& options = {});

} // namespace korvid::git_runner
