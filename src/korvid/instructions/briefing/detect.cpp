// Which agents a folder or a machine uses, agent names as instruction-file keys, and the
// project a committed managed block declares.

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::briefing {

// Answers from what lies on disk which agents are in use and which project a folder belongs to.
// Agents are detected by the mere presence of instruction files or home markers, without reading
// them. A declared project is found by cutting the managed section out of an agent's instruction
// file and passing it to a strict line scanner. Seeding asks for that declaration first and falls
// back to the repository configuration only when there is none. The logger is shared with the
// skill and seeding code.
const log::Logger& logger() {
    return log::get("korvid_gatekit.hooks.briefing");
}

std::vector<std::string> detect_agents(const stdfs::path& repo_root) {
    std::vector<std::string> found;
    for (const auto& entry : AGENT_FILE_MAP) {
        // Agents that share a file are all reported once it exists, in map order.
        if (fs::present(repo_root / entry.file))
            found.emplace_back(entry.agent);
    }
    return found;
}

std::vector<std::string> detect_agents_global(const std::optional<std::string>& running_agent,
                                              const std::optional<stdfs::path>& home) {
    const stdfs::path base = home ? *home : fs::home_dir();
    std::set<std::string> found;
    // A running agent counts without any marker, but a name with no instruction file is dropped.
    if (running_agent && agent_file(*running_agent))
        found.insert(*running_agent);
    for (const agent_kinds::AgentFacts& row : agent_kinds::AGENTS) {
        const bool marked =
            std::any_of(row.home_markers.begin(), row.home_markers.end(),
                        [&](std::string_view marker) { return fs::present(base / marker); });
        if (marked)
            found.emplace(row.file_key);
    }
    // The set has merged an agent found both ways and leaves the names sorted.
    return {found.begin(), found.end()};
}

namespace {

// The project line stands where korvid writes it: after the section's first line (the start
// tag or the older heading), its "## korvid" heading and blank lines. A "Project ID:" further
// down (a skill's description, a memory, the user's notes) is text, not the declaration.
std::optional<std::string> project_line(std::string_view section) {
    static const regex::Regex declaration(R"(^Project ID:[ \t]*(\S+)[ \t]*$)");
    bool heading_seen = false;
    const auto lines = text::splitlines(section);
    // Starts at 1 to skip the tag or old heading. For a start tag, "## korvid", a blank line and
    // "Project ID: abc", the result is "abc".
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = text::rstrip(lines[i]);
        if (line.empty())
            continue;
        // Only one heading may be skipped; a second one reaches the pattern, fails it and ends the
        // search.
        if (!heading_seen && line.starts_with("## ")) {
            heading_seen = true;
            continue;
        }
        const auto found = declaration.search(line);
        // The first other line decides, so text further down can't pass for a declaration.
        if (!found)
            return std::nullopt;
        return std::string(found.match->group(1));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> declared_project_id(const stdfs::path& target_dir,
                                               std::string_view agent) {
    const auto relative = agent_file(agent);
    if (!relative)
        return std::nullopt;
    const auto bytes = fs::read_text(target_dir / *relative, fs::InvalidUtf8::Refuse);
    if (!bytes)
        return std::nullopt;
    const std::string_view content = *bytes;
    std::string_view section;
    if (const auto start = content.find(TAG_START); start != std::string_view::npos) {
        // Searching from the start tag ignores an earlier end tag. Without an end tag the section
        // runs to the end of the file.
        const auto end = content.find(TAG_END, start);
        section = content.substr(start, end == std::string_view::npos ? end : end - start);
    } else if (const auto legacy = content.find(LEGACY_SECTION_MARKER);
               legacy != std::string_view::npos) {
        section = content.substr(legacy);
    }
    return project_line(section);
}

std::optional<std::string> workspace_declared_project(const stdfs::path& target_dir) {
    for (const auto& entry : AGENT_FILE_MAP) {
        // The first agent in map order with a declaration wins, even if a later file names another
        // project.
        if (auto project = declared_project_id(target_dir, entry.agent))
            return project;
    }
    return std::nullopt;
}

bool workspace_is_project_linked(const stdfs::path& target_dir, std::string_view agent) {
    return declared_project_id(target_dir, agent).has_value();
}

std::optional<std::string> config_project_id(const stdfs::path& target_dir) {
    try {
        const local_config::RepoConfig config = local_config::load_repo_config(target_dir);
        const Json& id = config.project_id();
        if (config.linked() && id.is_string())
            return id.get<std::string>();
        // A numeric id becomes its JSON text, so 42 gives "42".
        if (config.linked() && id.is_number())
            return id.dump();
    } catch (const std::exception&) {
        // A configuration that fails to load counts as no project, so seeding still goes on.
        fail_soft::fell_back(logger(), "Project id not read from the configuration");
    }
    return std::nullopt;
}

} // namespace korvid::briefing
