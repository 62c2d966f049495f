#pragma once
// The `diagram` group: the cached architecture or data-flow geometry as the cockpit's
// diagram document. The layout comes only from the cache; nothing is computed here.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <string_view>

namespace korvid::diagram {

// The diagram document of `mode` ("architecture" or "data-flow") from a cached diagram
// mapping and, for data-flow, the cached `data_flows` category. Values of the wrong type
// count as absent, so a damaged cache never ends the command.
[[nodiscard]] cockpit::Model build_diagram(std::string_view mode, const json::Json& diagram,
                                           const json::Json& data_flows);

void show(std::string_view mode, bool as_json);

void register_commands(CLI::App& root);

} // namespace korvid::diagram
