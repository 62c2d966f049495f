#pragma once
// Child processes: argument vectors only (never a shell string), an explicit working
// directory, a timeout that kills the whole process group.

#include "korvid/support/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::process {

struct RunOptions {
    std::filesystem::path cwd;                  // empty: the current directory
    double timeout_seconds = 10.0;              // <= 0: no timeout
    std::optional<std::string> input;           // written to stdin, then closed; absent: /dev/null
    std::map<std::string, std::string> env_set; // added to / replacing the environment
    std::vector<std::string> env_unset;
    bool inherit_env = true;  // false: the child's environment is env_set alone
    bool new_session = false; // a session of its own (no controlling terminal), not only a group
    std::size_t max_output = std::size_t{64} * 1024 * 1024; // bytes kept of each stream
    // When set, stdout goes here chunk by chunk as it arrives (up to max_output bytes) instead
    // of into RunResult::out, so a large output can be consumed while it is read. Must not
    // throw.
    std::function<void(std::string_view)> on_out{};
};

struct RunResult {
    bool started = false;   // false when the program could not be run at all
    bool timed_out = false; // the group was killed at the timeout
    bool truncated = false; // a stream wrote more than max_output bytes; the rest was dropped
    int exit_code = -1;     // -1 unless the child exited normally
    int signal = 0;         // the signal that ended it, if any
    std::string out;        // stdout bytes
    std::string err;        // stderr bytes
    int error = 0;          // when not started: the errno of the failure
    std::string reason;     // when not started: what failed, for a person ("cannot start git
                            // in /x: No such file or directory")
    [[nodiscard]] bool ok() const noexcept { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (searched on PATH) in its own process group and waits for it. Each run is
// logged at debug level with its outcome and duration.
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct DetachOptions {
    std::filesystem::path cwd;
    std::map<std::string, std::string> env_set;
    std::optional<std::filesystem::path> log_file; // stdout and stderr go here, else /dev/null
};

// Starts argv in a new session, detached from this process (it outlives us and is never
// waited for). The log file is opened for appending (created 0600). Returns the child's pid,
// or why it could not be started (the program, the directory or the log file).
Result<int> spawn_detached(const std::vector<std::string>& argv, const DetachOptions& options = {});

// Where a program name is found on PATH (the first directory holding an executable regular
// file of that name), as `which` answers; absent when nowhere. A name holding a "/" is taken
// as a path and answered when it is executable. An empty PATH entry means the current
// directory.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

// The path of the running executable (/proc/self/exe).
[[nodiscard]] std::filesystem::path self_executable();

// Whether a process with this pid exists on this host.
[[nodiscard]] bool pid_alive(int pid) noexcept;

} // namespace korvid::process
