#pragma once
// The bootstrap session: the hosted service's analysis agent explores the repository over a
// WebSocket and writes the project's initial state files, while the terminal shows which
// tools it calls and how its analysis progresses.
//
// run_bootstrap opens a session over HTTP, sends the directory tree (and, when asked, the
// current state and a clone context) in `bootstrap_init`, then answers every `tool_call` with
// the local tool executor until the agent reports `complete`, `timeout` or `error`, the
// connection ends, or the session's time limit passes. It prints its own progress and failure
// lines; text from the service is shown literally (mark-up escaped). The API key travels only
// in the session request, never over the WebSocket.
//
// Ctrl+C during a run sends a close frame and ends it with interrupt::Interrupted, which
// reaches the caller. Failures of the executor's construction and of the state file's lookup
// reach the caller too.

#include "korvid/support/console/console.hpp"
#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::bootstrap_session {

using json::Json;

// The time limit of the message loop, in seconds ("10 minutes").
inline constexpr double SESSION_TIMEOUT = 600;
inline constexpr int TREE_DEPTH = 4;

struct BootstrapResult {
    // The agent reported completion: the boolean the callers act on.
    bool completed = false;
    // What the completion said of storing the results on the service: false when it said
    // they were not all stored, and then persist_failures names what failed.
    bool persisted = true;
    std::vector<std::string> persist_failures;

    explicit operator bool() const noexcept { return completed; }
};

struct RunOptions {
    double session_timeout = SESSION_TIMEOUT;
    // Where the lines go; the shared console on standard output when absent.
    console::Console* console = nullptr;
};

[[nodiscard]] BootstrapResult run_bootstrap(long long project_id, std::string_view api_key,
                                            std::string_view api_url,
                                            const std::filesystem::path& repo_root,
                                            bool refresh = false,
                                            const std::optional<Json>& clone_context = std::nullopt,
                                            const RunOptions& options = {});

namespace detail {
// "key=value, key=value": each value's text cut to 57 characters and "..." when longer than
// 60; anything but an object is shown as its text.
[[nodiscard]] std::string summarize_args(const Json& args);
} // namespace detail

} // namespace korvid::bootstrap_session
