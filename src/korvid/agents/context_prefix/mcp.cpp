// The tool-schema row: korvid's own tool server, when it is configured for the directory,
// measured by the size of its tool schemas (cached per version, since loading the tool
// server is slow and the live session view recomputes the makeup on every poll).

#include "korvid/agents/context_prefix/context_prefix.hpp"

#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace korvid::context_prefix {
namespace {

// Decides whether korvid's tool server is configured for a directory and, if so, turns the size of
// its tool descriptions into one row. The configuration sources are merged first and the merged
// entries checked; only a match leads to the measurement, which tries the disk cache before the
// registered lister. That lister is shared by the whole process, and this mutex guards both
// setting it and copying it out. A misshapen server map throws out to the caller, while cache or
// lister trouble is handled here and ends in a new measurement or no row.
std::mutex lister_mutex;
// Built on first use, so a lister can be registered even while other globals are still being
// initialised. The returned reference may only be used while lister_mutex is held.
ToolLister& lister_slot() {
    static ToolLister slot;
    return slot;
}

// The tool list, or an exception when the tool server cannot be loaded.
std::vector<ToolSchema> list_tools() {
    // Copied under the lock and called after its release, so a slow lister does not hold up
    // set_tool_lister, and a lister that itself sets a new one does not deadlock.
    ToolLister lister;
    {
        const std::lock_guard<std::mutex> lock(lister_mutex);
        lister = lister_slot();
    }
    if (!lister)
        throw ToolServerUnloadedError("the korvid tool server cannot be loaded");
    return lister();
}

// Adds the servers of one `mcpServers` value that are not named yet. A value that is
// present, not empty and not a map fails the whole merge.
void merge(Json& servers, const Json* value) {
    if (!value || json::is_falsy(*value))
        return;
    if (!value->is_object())
        throw McpServersShapeError("mcpServers is not a map");
    for (const auto& item : value->items()) {
        // The first source to name a server keeps it, so the order of the merge calls sets the
        // precedence. An entry that is not a map does not claim its name: after "korvid": null in
        // one source, a later source can still supply it.
        if (item.value().is_object() && !servers.contains(item.key()))
            servers[item.key()] = item.value();
    }
}

std::optional<detail::Measurement> cached(const stdfs::path& path) {
    // Invalid UTF-8 is refused rather than replaced, so a damaged cache file reads as a miss and
    // is measured anew.
    const std::optional<std::string> bytes = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!bytes)
        return std::nullopt;
    const std::optional<Json> value = json::parse(*bytes);
    if (!value || !value->is_object())
        return std::nullopt;
    const Json* version = json::find_member(*value, "version");
    const Json* count = json::find_member(*value, "tool_count");
    const Json* chars = json::find_member(*value, "schema_chars");
    // A record from another version is a miss, and the new measurement then overwrites it. The
    // type checks come before the reads because get would throw on a value of another type.
    if (!version || !version->is_string() || version->get<std::string>() != KORVID_VERSION ||
        !count || !count->is_number_integer() || !chars || !chars->is_number_integer())
        return std::nullopt;
    const auto tools = json::whole_number(*count);
    const auto schema_chars = json::whole_number(*chars);
    if (!tools || !schema_chars)
        return std::nullopt;
    return detail::Measurement{*tools, *schema_chars};
}

} // namespace

void set_tool_lister(ToolLister lister) {
    const std::lock_guard<std::mutex> lock(lister_mutex);
    // A measurement already cached for this version keeps answering after the lister changes,
    // since the cache is asked first.
    lister_slot() = std::move(lister);
}

namespace detail {

Json mcp_server_entries(const stdfs::path& cwd) {
    Json servers = Json::object();
    std::optional<stdfs::path> project_file;
    try {
        project_file = mcp_registration::find_mcp_config(cwd);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "find_mcp_config failed");
        // When the search itself fails, only cwd is tried, not the directories above it.
        std::error_code ec;
        if (stdfs::is_regular_file(cwd / ".mcp.json", ec))
            project_file = cwd / ".mcp.json";
    }
    if (project_file) {
        const std::optional<Json> project = read_json(*project_file);
        if (project && !project->empty())
            merge(servers, json::find_member(*project, "mcpServers"));
    }
    // Agent::ClaudeCode's user-level file, which its home markers name too.
    const std::optional<Json> user = read_json(fs::home_dir() / ".claude.json");
    // The early returns from here on hand back what has been merged so far, so a missing user file
    // does not lose the project's servers.
    if (!user || user->empty())
        return servers;
    merge(servers, json::find_member(*user, "mcpServers"));
    const Json* projects = json::find_member(*user, "projects");
    if (!projects || !projects->is_object())
        return servers;
    // The projects map is looked up by resolved path: for a cwd of /tmp/link that points to
    // /work/app, the key sought is "/work/app".
    const Json* here = json::find_member(*projects, resolved_or_given(cwd).string().c_str());
    if (!here || !here->is_object())
        return servers;
    merge(servers, json::find_member(*here, "mcpServers"));
    return servers;
}

bool is_korvid_server(const Json& entry) {
    if (!entry.is_object())
        return false;
    std::vector<std::string> parts;
    if (const Json* command = json::find_member(entry, "command"); command && command->is_string())
        parts.push_back(command->get<std::string>());
    if (const Json* args = json::find_member(entry, "args"); args && args->is_array()) {
        for (const Json& arg : *args) {
            if (arg.is_string())
                parts.push_back(arg.get<std::string>());
        }
    }
    // Command and arguments are searched as one lower-case line: "npx" with "-y" and
    // "Korvid-Server" becomes "npx -y korvid-server" and matches. Arguments that are not strings
    // were left out above.
    return text::lower(text::join(parts, " ")).find("korvid") != std::string::npos;
}

std::optional<stdfs::path> schema_cache_path() {
    try {
        return settings::get_config_dir() / "cache" / "mcp-schema.json";
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "schema_cache_path fell back");
        return std::nullopt;
    }
}

std::optional<Measurement> korvid_tool_schema_rows() {
    // Without a cache path both the read and the write are skipped, and each call measures again.
    const std::optional<stdfs::path> cache = schema_cache_path();
    if (cache) {
        if (auto hit = cached(*cache))
            return hit;
    }
    Measurement measured;
    try {
        for (const ToolSchema& tool : list_tools()) {
            Json schema = Json::object();
            schema["name"] = tool.name;
            schema["description"] = tool.description;
            schema["parameters"] = tool.parameters;
            // Written ASCII-escaped, so characters and bytes count alike.
            measured.schema_chars +=
                static_cast<std::int64_t>(json::dump_default(schema, true).size());
            ++measured.tool_count;
        }
    } catch (const std::exception&) {
        // A failure partway drops the counts gathered so far, so a partial total is neither
        // returned nor cached.
        fail_soft::fell_back(logger(), "korvid MCP tool schema introspection failed");
        return std::nullopt;
    }
    if (cache) {
        try {
            Json record = Json::object();
            record["version"] = KORVID_VERSION;
            record["tool_count"] = measured.tool_count;
            record["schema_chars"] = measured.schema_chars;
            // The cache directory may not exist yet, so it is made before the write; the
            // measurement is returned whether or not the record gets stored.
            if (fs::make_dirs(cache->parent_path()))
                fs::atomic_write(*cache, json::dump_default(record));
        } catch (const std::exception&) {
            // An unwritable cache only means measuring again next time.
            fail_soft::fell_back(logger(), "Tool-server measurement not cached");
        }
    }
    return measured;
}

std::vector<Json> mcp_rows(const stdfs::path& cwd) {
    const Json servers = mcp_server_entries(cwd);
    bool configured = false;
    for (const auto& item : servers.items()) {
        // Either sign is enough: an entry keyed "korvid" counts whatever its command is, and one
        // under another key counts by its command line.
        if (item.key() == "korvid" || is_korvid_server(item.value()))
            configured = true;
    }
    if (!configured)
        return {};
    // Measured only once a matching server is found, so other directories never pay for loading
    // the tool list. An empty tool list is still a measurement and gives a row with 0 tokens.
    const std::optional<Measurement> measured = korvid_tool_schema_rows();
    if (!measured)
        return {};
    return {Json{{"label", "Tool schemas"},
                 {"kind", "mcp"},
                 {"tokens", estimate_tokens_from_chars(measured->schema_chars)},
                 {"count", measured->tool_count},
                 {"confidence", "exact"}}};
}

} // namespace detail
} // namespace korvid::context_prefix
