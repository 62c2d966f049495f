#pragma once
// The command paths of the program's tree ("rules", "rules show", ...), handed to the usage
// histogram, which keys a shell call of korvid by them: the tree is the command side's, so
// the walk of it stays here.

#include "korvid/agents/usage_count.hpp"

#include "korvid/platform/cli_fwd.hpp"

namespace korvid::command_paths {

// Every command path of a tree, every level; empty without a tree.
[[nodiscard]] usage_count::KeySet paths_of(const CLI::App* root);

// Installs the paths of the running program's whole tree (cli_host::root_app()) as the ones
// usage_count knows: read on the first key that needs them, never at start.
void install() noexcept;

} // namespace korvid::command_paths
