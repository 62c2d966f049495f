#pragma once
// `korvid mcp`: the command-line face of korvid's agent tool server. `serve` speaks MCP on
// standard input and output for an agent host; `install` registers the server in the
// repository's `.mcp.json` (the older form of `korvid setup mcp`).

#include "korvid/platform/cli_fwd.hpp"

namespace korvid::mcp {

// Adds the `mcp` group with `serve` and `install` to the root, and makes the served tool
// table known to the context makeup (which measures its schemas).
void register_commands(CLI::App& root);

// Serves until the client closes standard input. Standard output carries the protocol
// alone: the shared console is moved to standard error for the whole run.
void serve();
// Writes korvid's entry into `.mcp.json`; a success line, or a warning when it was there.
void install();

} // namespace korvid::mcp
