#pragma once
// The older `show` group: read-only terminal views of the local context cache (rules,
// architecture, code map, state) and the example attestation. Kept for scripts that still
// call it; `korvid state show` and `korvid rules show` replace it.

#include "korvid/platform/cli_fwd.hpp"

namespace korvid::show {

void register_commands(CLI::App& root);

} // namespace korvid::show
