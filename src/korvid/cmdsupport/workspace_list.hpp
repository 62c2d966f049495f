#pragma once
// The folders korvid knows on this machine, kept in the global configuration: those registered
// (`workspaces`) and those of mapped projects (`projects`). `korvid workspace add` registers a
// folder by hand, the set-up one it wires for an agent whose entry every repository shares,
// and a sync registers such a repository where it runs now, so that one that was moved counts
// where korvid last ran in it.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::workspace_list {

// A folder as written by a person (`~` and `~user` for home folders, as a shell reads them)
// in its configuration key form (settings::folder_key): absolute, links followed, no "." or
// "..", no trailing "/".
[[nodiscard]] std::string resolved_folder(std::string_view written);

// Appends the folder (in its configuration key form) to `workspaces` unless that text is there
// already (a hand-written spelling of it is an entry of its own), under the configuration's
// lock; answers the configuration as it stands afterwards. Throws cli_host::CommandError when the
// stored `workspaces` is not a list.
json::Json register_folder(const std::string& folder);

// The folders korvid knows, each once in its resolved form: the registered ones in stored
// order, then the mapped projects'. `unreadable` says why the list cannot be read whole (the
// configuration is not a mapping, `workspaces` is not a list of absolute folders, `projects`
// not a mapping of them); `folders` then holds what could be read.
struct KnownFolders {
    std::vector<std::string> folders;
    std::optional<std::string> unreadable;
};
[[nodiscard]] KnownFolders known_folders(const json::Json& config);
// known_folders of the stored configuration, which must itself be readable.
[[nodiscard]] KnownFolders read_known_folders();

// Whether the folder is wired for `agent`, whose tool-server entry every repository shares:
// its stored agents name such an agent, or its hook files hold the agent's session-start row
// (`setup ensure` wires an agent without storing it).
[[nodiscard]] bool wired_for_shared_entry(const std::filesystem::path& folder,
                                          std::string_view agent);

// Registers the repository's folder when it is wired for an agent whose entry every
// repository shares and the list does not hold it yet in any spelling; a list that cannot be
// read is left as it is. Writes only then, and only while it holds the configuration's lock;
// a failure leaves a debug line and nothing else.
void note_wired_folder(const std::filesystem::path& root);

} // namespace korvid::workspace_list
