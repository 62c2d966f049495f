#pragma once
// `korvid auth login`: signs a person in from the terminal through the device sign-in (the
// browser approves a code), stores the new key in the global configuration, checks it against
// the hosted service and points to the next step.

#include "korvid/platform/cli_fwd.hpp"

namespace korvid::auth {

// Adds the `auth` group and its `login` command to the root.
void register_commands(CLI::App& root);

// The sign-in sequence; ends through cli_host's outcomes (Exit 1 on a failed flow, 130 when
// the wait is interrupted).
void login(bool no_browser, bool force);

} // namespace korvid::auth
