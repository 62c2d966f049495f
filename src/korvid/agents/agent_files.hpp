#pragma once
// What the briefing (instructions/briefing, below the adapters) needs to know of the adapters:
// agent names as instruction-file keys, the running agent's key, and each agent's own skill writer;
// and the briefing's machine-wide detection and workspace seeding with those filled in.

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::agent_files {

namespace stdfs = std::filesystem;

// An agent key for a raw agent name (a key as it stands, or any name the registry knows).
[[nodiscard]] std::optional<std::string> resolve_file_map_agent(std::string_view raw);

// The instruction-file key of the agent this process runs under, if the registry knows it.
[[nodiscard]] std::optional<std::string> running_agent_key();

// The agent's skills in its own skill folder, through its adapter; an agent without an
// adapter writes nothing, and a failing adapter is logged at debug level.
void write_agent_skills(const stdfs::path& target_dir, const std::string& agent,
                        const json::Json& skills);

// briefing::detect_agents_global with the running agent.
[[nodiscard]] std::vector<std::string>
detect_agents_global(const std::optional<stdfs::path>& home = std::nullopt);

// briefing::seed_agents with the adapters' skill writers.
std::vector<std::string> seed_agents(const stdfs::path& target_dir,
                                     const std::vector<std::string>& agents,
                                     std::vector<briefing::NotWritten>* not_written = nullptr);

} // namespace korvid::agent_files
