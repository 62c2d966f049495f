#pragma once
// The one way the system runs a side concern that must not take the user's work down: the
// block runs, an ordinary error escaping it is absorbed and reported through this module's
// logger (never standard output, which a hook's agent parses), and the caller goes on.
//
// Wrap exactly one independent step per span: the first failure abandons the rest of the
// block, so a span around several steps would silently skip the ones after it.
//
// Ordinary errors are the std::exception family. A request to end the command with a status
// (korvid::Exit) is not one, so it always reaches the host, unlogged; nor is
// anything else outside that family (thread cancellation, for one). The user's interrupt
// ends the process (SIGINT, status 130) and never unwinds through here.

#include <exception>
#include <string_view>
#include <utility>

namespace korvid::failsoft {

struct Options {
    // False only when a failure loses the user nothing they asked for (a probe that came up
    // empty): the failure then leaves just the debug record.
    bool audible = true;
};

namespace detail {
// Writes the warning summary (when audible) and the debug record for an absorbed error.
void report(std::string_view what, const std::exception& error, bool audible) noexcept;
} // namespace detail

// Runs block(); `what` names what the user loses if it fails ("hook rows for
// .claude/settings.json"), phrased for the user rather than after the code.
template <typename Block>
void failsoft(std::string_view what, Block&& block, Options options = {}) {
    try {
        std::forward<Block>(block)();
    } catch (const std::exception& error) {
        detail::report(what, error, options.audible);
    }
}

} // namespace korvid::failsoft
