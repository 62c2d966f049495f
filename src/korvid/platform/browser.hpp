#pragma once
// The person's web browser, opened on an address: the program $BROWSER names when it is set,
// else xdg-open. It runs from an argument vector (never through a shell), detached in a
// session of its own with its streams on /dev/null.

#include <string_view>

namespace korvid::browser {

// True when the opener started and had not failed `grace_seconds` later (still running, or
// ended with status 0); false when it could not start or ended otherwise within that time.
[[nodiscard]] bool open_browser(std::string_view uri, double grace_seconds = 2.0);

} // namespace korvid::browser
