#pragma once
// `korvid spend`: the spend report of the attestation stats endpoint, as the summary lines of
// cmdsupport/spend_text or the payload in the cockpit envelope.

#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvid::spend {

// `spend show`: fetches the stats of the last `days` days of the linked project and prints
// the summary lines, or the payload unchanged inside the cockpit envelope. Errors end the
// command with the protocol layer's message; nothing is printed before.
void show_spend(long long days, bool as_json);

// {"v":1,"data":<stats>} compact and ASCII-only, the payload's members in the order received.
[[nodiscard]] std::string spend_envelope(const json::Json& stats);

// Adds the `spend` group to the root.
void register_commands(CLI::App& root);

} // namespace korvid::spend
