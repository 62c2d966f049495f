#pragma once
// The one way korvid runs git: an argument vector, an explicit working directory, a time limit,
// messages in one language, no optional locks and no prompts, and an output cap whose hit is
// reported instead of silently cutting the answer short.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvid::gitrunner {

inline constexpr double GIT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::size_t DEFAULT_MAX_OUTPUT = std::size_t{64} * 1024 * 1024;

struct GitOptions {
    double timeout_seconds = GIT_TIMEOUT_SECONDS;
    std::size_t max_output = DEFAULT_MAX_OUTPUT; // bytes kept of each stream
    std::optional<std::string> input;            // written to stdin; absent: /dev/null
};

struct GitResult {
    bool started = false;   // false when git could not be run at all (see reason)
    bool timed_out = false; // killed at the time limit
    bool truncated = false; // an output stream reached max_output and was cut there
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

} // namespace korvid::gitrunner
