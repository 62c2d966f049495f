#pragma once
// The registration as the repository's commands ask for it (`korvid mcp install`, `korvid
// setup mcp`): the repository's project and API context gathered, then the entry written.

#include <filesystem>

namespace korvid::mcp_registration {

// install_korvid_entry for the repository at `root`, with the project of its configuration
// (none when the configuration is empty or names none) and the resolved API context. True
// when `.mcp.json` changed.
bool install_for_repository(const std::filesystem::path& root);

} // namespace korvid::mcp_registration
