// `state show`: the order in which its options are checked and dispatched, the reading of the
// cached state document, the overview, and the category answer for tools (`--json`).

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/cmdsupport/project_cache.hpp"
#include "korvid/commands/state/state.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

namespace korvid::state {

namespace {

// Takes both forms because the words used here have irregular plurals: 1 gives "1 entry", 0 gives
// "0 entries".
std::string counted(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The first `count` code points of a text (a commit id is ASCII, but the cache is outside
// input).
std::string head_code_points(const std::string& text, std::size_t count) {
    // `at` counts bytes and `seen` counts code points. A text shorter than `count` is returned
    // whole.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        // In UTF-8, bytes whose top two bits are 10 continue a character. Stepping over them keeps
        // the cut from falling inside one: the first code point of "é1" takes two bytes.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U)
            ++at;
    }
    return text.substr(0, at);
}

} // namespace

namespace detail {

// Lists the top-level keys with their sizes, under a line drawn from the metadata. `data` must be
// an object, which `show()` checks before calling.
void show_overview(const Json& data, const std::optional<stdfs::path>& cache_dir) {
    // Stands in when metadata is missing or is not an object, so the field lookups need no special
    // case. Being static, it can be bound by reference like the real metadata, without a copy.
    static const Json no_metadata = Json::object();
    const Json& metadata = data.contains("metadata") && data.at("metadata").is_object()
                               ? data.at("metadata")
                               : no_metadata;
    // A missing key shows as "?". Values go through `text_form` because the cache may hold a
    // number where a string is expected, for instance in `serial`.
    const auto field = [&](const char* key) {
        return metadata.contains(key) ? json::text_form(metadata.at(key)) : std::string("?");
    };
    std::vector<std::string> lines{
        "[bold]Version[/bold]: " + console::escape(field("version")) +
            "  [bold]Serial[/bold]: " + console::escape(field("serial")) +
            "  [bold]Commit[/bold]: " + console::escape(head_code_points(field("commit_sha"), 8)),
        ""};
    for (const auto& [key, value] : data.items()) {
        if (key == "metadata")
            continue;
        const std::string name = "  [bold]" + console::escape(key) + "[/bold]";
        // For the data model the useful number is its entities, not its own keys: with two
        // entities beside three other keys it shows "2 entities".
        if (value.is_object() && key == "data_model") {
            const auto entities = value.find("entities");
            std::size_t count = 0;
            // A missing or scalar `entities` leaves the count at 0.
            if (entities != value.end() && (entities->is_object() || entities->is_array()))
                count = entities->size();
            lines.push_back(name + " (" + counted(count, "entity", "entities") + ")");
        } else if (value.is_object() || value.is_array()) {
            lines.push_back(name + " (" + counted(value.size(), "entry", "entries") + ")");
        } else {
            // A scalar has no size worth giving, so the name stands alone.
            lines.push_back(name);
        }
    }
    // The system note needs a cache directory and a name that is not empty; otherwise the overview
    // ends with the key list.
    if (cache_dir)
        if (const auto system = extract_system_name(*cache_dir); system && !system->empty()) {
            lines.emplace_back();
            lines.push_back("[dim]Part of system:[/dim] [bold]" + console::escape(*system) +
                            "[/bold]");
            lines.emplace_back("[dim]Run [bold]korvid state show --system[/bold] for cross-project "
                               "context.[/dim]");
        }
    output::section_display("Project State", text::join(lines, "\n"), "green", false, true);
}

// Answers a tool with one record, whether the category was found or not. Failures to find it are
// told by `available` and `reason` within the record, not by an error message.
void show_category_json(const std::string& category) {
    const stdfs::path root = repo::get_repo_root();
    context_cache::CategoryRead read = context_cache::read_state_category(root, category);
    // Only a missing cache is worth filling. The category is read a second time only if that
    // succeeded; otherwise the first result stands and leads to `no_analysis`.
    if (!read.cache_present && context_cache::hydrate_declarative_cache(root, "korvidstate"))
        read = context_cache::read_state_category(root, category);
    // The record starts as unavailable, and only the last branch below turns that round.
    Json record{{"available", false}, {"category", category}};
    // Tested before the data, since without a cache the data says nothing about whether the
    // category exists.
    if (!read.cache_present)
        record["reason"] = "no_analysis";
    // A scalar category has no place in the answer's data: the cockpit is told there is no
    // such category rather than getting a line it cannot read.
    else if (!read.data.is_object() && !read.data.is_array())
        record["reason"] = "unknown_category";
    else {
        // An empty object or list also counts as available: the category exists but has no
        // entries.
        record["available"] = true;
        record["data"] = std::move(read.data);
    }
    cockpit::emit(cockpit::StateCategoryData(record));
}

} // namespace detail

void show(const ShowOptions& options) {
    // Handled before the cache check below, because the JSON answer finds and fills its cache by
    // its own route.
    if (options.as_json) {
        if (!options.category || options.entry || options.verbose || options.system)
            throw UsageError("--json requires -c/--category and is not combinable with -e, -v, "
                             "or --system.");
        detail::show_category_json(*options.category);
        return;
    }
    const stdfs::path cache_dir = project_cache::require_synced_cache().cache_dir;
    // Comes before the look at the state file, so the system context can be shown even when the
    // project has no state of its own.
    if (options.system) {
        if (options.category || options.entry || options.verbose) {
            output::error("--system cannot be combined with -c, -e, or -v.");
            throw Exit{1};
        }
        detail::show_system_context(cache_dir);
        return;
    }
    const stdfs::path state_path = warnings::cache_file(cache_dir, "korvidstate.yaml");
    if (!fs::present(state_path)) {
        output::error(
            "No project state found. Run [bold]korvid state bootstrap --help[/bold] to get "
            "started.");
        throw Exit{1};
    }
    Json data;
    try {
        const auto bytes = fs::read_file(state_path);
        // An unreadable file and invalid UTF-8 are thrown as `YamlError` so that they end in the
        // same message as a parse failure.
        if (!bytes || !text::is_valid_utf8(*bytes))
            throw YamlError("unreadable");
        data = yaml::load(*bytes);
    } catch (const YamlError&) {
        output::error("State cache is corrupt. Run [bold]korvid sync[/bold] to refresh.");
        throw Exit{1};
    }
    // A document can parse and still be null, a list or a scalar. The views below look up keys in
    // it, so only an object may pass.
    if (!data.is_object()) {
        output::error("State cache is empty or corrupt. Run [bold]korvid sync[/bold] to refresh.");
        throw Exit{1};
    }
    // With both an entry and a category given, the entry wins and the category is not used.
    if (options.entry)
        detail::show_entry(data, *options.entry, options.verbose, cache_dir);
    else if (options.category)
        detail::show_category(data, *options.category, options.verbose, cache_dir);
    else
        detail::show_overview(data, cache_dir);
}

} // namespace korvid::state
