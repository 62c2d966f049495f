#pragma once
// The folders korvid knows on this machine, kept in the global configuration: those registered
// (`workspaces`) and those of mapped projects (`projects`). `korvid workspace add` registers a
// folder by hand, the set-up one it wires for an agent whose entry every repository shares.

#include "korvid/support/json/json.hpp"

#include <string>
#include <vector>

namespace korvid::workspace_list {

// Appends the folder (in its configuration key form) to `workspaces` unless it is there
// already, under the configuration's lock; answers the configuration as it stands afterwards.
// Throws cli_host::CommandError when the stored `workspaces` is not a list.
json::Json register_folder(const std::string& folder);

// The registered folders, in stored order, then the mapped projects' folders, each once;
// entries that are not text are skipped.
[[nodiscard]] std::vector<std::string> known_folders(const json::Json& config);

} // namespace korvid::workspace_list
