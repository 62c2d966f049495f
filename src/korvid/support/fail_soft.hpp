#pragma once
// The one way the system keeps going past a failure that must not take the user's work down
// (the rule is "Fail-open" in docs/ARCHITECTURE.md): a span for a side concern, a fallback
// value for a reader, and the debug line a catch that keeps going leaves. Reports go through
// loggers (never standard output, which a hook's agent parses).
//
// Ordinary errors are the std::exception family. A request to end the command with a status
// (korvid::Exit) is not one, so it always reaches the host, unlogged; nor is the interrupt
// (interrupt::Interrupted) or anything else outside that family (thread cancellation, for
// one). The user's interrupt otherwise ends the process (SIGINT, status 130) and never unwinds
// through here.

#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

namespace korvid::fail_soft {

struct Options {
    // False only when a failure loses the user nothing they asked for (a probe that came up
    // empty): the failure then leaves just the debug record.
    bool audible = true;
};

namespace detail {
// Writes the warning summary (when audible) and the debug record for an absorbed error.
void report(std::string_view what, const std::exception& error, bool audible) noexcept;
// Writes "<message> (<class>: <text>)" at debug level on `logger`.
void note(const log::Logger& logger, std::string_view message,
          const std::exception& error) noexcept;
} // namespace detail

// Runs block(), one independent step per span: the first failure abandons the rest of the
// block, so a span around several steps would silently skip the ones after it. `what` names
// what the user loses if it fails ("hook rows for .claude/settings.json"), phrased for the
// user rather than after the code.
template <typename Block>
void fail_soft(std::string_view what, Block&& block, Options options = {}) {
    try {
        std::forward<Block>(block)();
    } catch (const std::exception& error) {
        detail::report(what, error, options.audible);
    }
}

// Called inside a catch (of anything, or of one class of ordinary errors) that answers a
// fallback and keeps going: an ordinary error in flight leaves one debug line on `logger`, the
// message (formatted only when debug records are on) followed by " (<class>: <text>)". Anything
// else in flight is rethrown, so Exit and the interrupt pass; a noexcept caller must therefore call
// nothing that raises them.
template <typename... Args>
void fell_back(const log::Logger& logger, fmt::format_string<Args...> message, Args&&... args) {
    try {
        throw;
    } catch (const std::exception& error) {
        if (!logger.enabled(log::Level::Debug))
            return;
        try {
            detail::note(logger, fmt::format(message, std::forward<Args>(args)...), error);
        } catch (const std::exception&) {
            // A line that cannot be formatted (out of memory) must not replace the fallback
            // with a new failure.
        }
    }
}

// Runs work() and answers its result; an ordinary error instead leaves the debug line of
// fell_back with the fixed `message` and answers `fallback`.
template <typename Work, typename Result>
Result fail_open(const log::Logger& logger, std::string_view message, Result fallback,
                 Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        fell_back(logger, "{}", message);
    }
    return fallback;
}

} // namespace korvid::fail_soft
