#pragma once
// `korvid project`: create a project on the hosted service and link the repository to it
// (`create`), list the projects the API key can see (`list`), show the project the
// repository is linked to, offline (`show`), and fetch that project's hosted metadata
// (`metadata`).
//
// `list`, `show` and `metadata` also answer the cockpit with one `--json` document. `list`
// and `metadata` then always print a document (empty or of defaults when the key is missing
// or the request fails) and end with 0; `show` prints its error line and ends with 1.
// Each command sends at most one request. Text from the service or the configuration is
// escaped before it joins mark-up.

#include "korvid/platform/cli_fwd.hpp"

#include <string_view>

namespace korvid::project {

// Adds the `project` group and its four commands to the root command.
void register_commands(CLI::App& root);

// Creates the project and, with `connect_repo`, writes its id into the repository and global
// configuration. Connecting outside a git repository is refused before any request, so a
// retry never leaves another project behind on the service.
void create(std::string_view title, std::string_view description, bool connect_repo);

// The projects of the API key: a table, or the ProjectListData document.
void list_cmd(bool as_json);

// The linked project from the repository configuration: a panel, or ProjectShowData.
void show(bool as_json);

// The linked project's hosted metadata: a panel, or ProjectMetadataData.
void metadata(bool as_json);

} // namespace korvid::project
