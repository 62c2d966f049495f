// `state impact --live`: the impact view that follows the working tree as files change.
//
// The watcher's thread records changes in the monitor; this thread sleeps one interval at a
// time, then takes the reset key and draws when something changed, so a burst of changes
// is drawn once per interval. Ctrl+C (or SIGTERM) at any moment, the seeding pass included,
// ends the view in order: "Stopped.", the terminal back in its own mode, the watcher stopped
// and joined within 5 seconds.

#include "korvid/commands/state/state.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs_watch.hpp"
#include "korvid/support/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace korvid::state::detail {

namespace {

// The shortest interval: a debounce of 0 polls at this pace rather than spinning.
constexpr long MIN_INTERVAL_MS = 10;
constexpr double WATCHER_JOIN_SECONDS = 5.0;

// SIGTERM ends the view as Ctrl+C does: for its lifetime the signal is noted and handed to
// the SIGINT catcher as an interrupt, so both reach the one orderly stop.
class TerminateAsInterrupt {
  public:
    TerminateAsInterrupt() {
        terminated_.store(false);
        struct sigaction action {};
        action.sa_handler = &TerminateAsInterrupt::on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &old_);
    }
    ~TerminateAsInterrupt() { ::sigaction(SIGTERM, &old_, nullptr); }
    TerminateAsInterrupt(const TerminateAsInterrupt&) = delete;
    TerminateAsInterrupt& operator=(const TerminateAsInterrupt&) = delete;

    [[nodiscard]] static bool terminated() noexcept { return terminated_.load(); }

  private:
    static void on_signal(int) {
        terminated_.store(true);
        (void)::raise(SIGINT);
    }
    static inline std::atomic<bool> terminated_{false};
    struct sigaction old_ {};
};

// Sleeps for `interval`; true as soon as the interrupt has arrived.
bool interrupted_within(const interrupt::SigintCatcher& catcher,
                        std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    while (!catcher.fired()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{catcher.fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
    }
    return catcher.fired();
}

// Character-at-a-time input without echo while the view runs, when standard input is a
// terminal; the saved mode comes back once queued output is written, however the view ends.
class CbreakMode {
  public:
    explicit CbreakMode(bool terminal) {
        if (!terminal || ::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios mode = saved_;
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        switched_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
    }
    ~CbreakMode() { restore(); }
    CbreakMode(const CbreakMode&) = delete;
    CbreakMode& operator=(const CbreakMode&) = delete;

    void restore() {
        if (std::exchange(switched_, false))
            ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }

  private:
    termios saved_{};
    bool switched_ = false;
};

} // namespace

void run_live_watcher(const stdfs::path& repo_root,
                      const state_index::FileToElements& file_to_elements,
                      const state_index::FileToRules& file_to_rules, const Json* state_data,
                      bool has_rules, bool seed_diff, long debounce, bool verbose) {
    if (debounce < 0)
        throw UsageError("--debounce must be 0 or more milliseconds.");
    const std::chrono::milliseconds interval(std::max(debounce, MIN_INTERVAL_MS));

    MonitorState state;
    const IgnoreRules ignore(repo_root);
    const auto record = [&](std::string_view path) {
        handle_event(path, repo_root, file_to_elements, file_to_rules, state, ignore);
    };
    // Installed before the watcher starts, so that no moment of the view is left without them.
    const interrupt::SigintCatcher interrupts;
    const TerminateAsInterrupt terminate;

    fs_watch::Options options;
    options.skip_dir = [&](const stdfs::path& dir) {
        const std::string relative = worktree_files::normalize_filepath(dir.string(), repo_root);
        return relative != "." && ignore.ignored(relative, true);
    };
    auto started = fs_watch::Watcher::start(
        repo_root,
        [&](const fs_watch::Event& event) {
            switch (event.kind) {
            case fs_watch::EventKind::Overflow:
                state.request_rescan();
                break;
            case fs_watch::EventKind::WatchLimit:
                warnings::warn("Not every directory is watched: the watch table is full. Raise "
                               "fs.inotify.max_user_watches to watch them all.");
                break;
            default:
                if (!event.is_dir)
                    record(event.path.string());
            }
        },
        std::move(options));
    if (!started) {
        std::cout.flush();
        std::cerr << "Error: " << started.error().message() << std::endl;
        throw Exit{1};
    }
    std::unique_ptr<fs_watch::Watcher> watcher = std::move(*started);

    // The files already changed, from git: after a start with --diff, and after lost events.
    const auto seed = [&] {
        for (const auto& path : worktree_files::get_uncommitted_files(repo_root)) {
            if (interrupts.fired())
                return;
            record((repo_root / path).string());
        }
    };
    if (seed_diff)
        seed();

    auto out = output::make_console();
    const bool terminal_input = ::isatty(STDIN_FILENO) == 1;
    std::optional<CbreakMode> cbreak;
    if (!interrupts.fired()) {
        output::command_header("state impact --live", out);
        out.println("  [dim]Watching " + console::escape(repo_root.string()) +
                    " for file changes...[/dim]");
        out.println("  [dim]" + std::to_string(file_to_elements.size()) +
                    " files tracked across map[/dim]");
        if (has_rules)
            out.println("  [dim]Rules loaded from korvidrules[/dim]");
        out.println(terminal_input ? "  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]"
                                   : "  [dim]Press Ctrl+C to stop.[/dim]");
        out.println();
        cbreak.emplace(terminal_input);
    }

    while (!interrupted_within(interrupts, interval)) {
        if (check_stdin_for_reset())
            state.reset();
        if (state.take_rescan())
            seed();
        if (state.dirty())
            render_live(out, state, state_data, has_rules, verbose);
    }

    out.println("\n  [dim]Stopped.[/dim]");
    if (cbreak)
        cbreak->restore();
    watcher->stop(WATCHER_JOIN_SECONDS);
    if (terminate.terminated())
        throw Exit{128 + SIGTERM};
}

} // namespace korvid::state::detail
