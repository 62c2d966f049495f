// The `memory` group: its registration, and the helpers its commands share (the note on
// standard error, the public scope label, the cockpit item of one memory).

#include "korvid/commands/memory/memory.hpp"

#include "korvid/display/output.hpp"
#include "korvid/services/memory_store/memory_store.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

namespace korvid::memory {
namespace {

constexpr std::string_view GROUP_HELP =
    "View and manage Korvid memories.\n"
    "\n"
    "\b\n"
    "Memories are durable, non-obvious facts shared across agents. Personal\n"
    "memory stays local; team, system, and project memory is hosted in Korvid.\n"
    "Check what's known before you start; save what's worth keeping.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid memory show                      # Compact index + available filters\n"
    "    korvid memory show rfc-7807-errors      # One memory in full, by key\n"
    "    korvid memory show -q \"error bodies\"    # Search name/description/content\n"
    "    korvid memory show -t auth              # Only memories tagged 'auth'\n"
    "    korvid memory show --json               # {\"v\": 1, \"data\": {\"memories\": [...], "
    "\"facets\": {...}}}\n"
    "    korvid memory add \"All APIs return RFC-7807 error bodies\" -n \"RFC-7807 errors\"\n";

// Source markers that name where project memories were read from, not a scope of their own.
constexpr std::pair<std::string_view, std::string_view> JSON_SCOPE_ALIASES[] = {
    {"cache", "project"}, {"api", "project"}, {"merged", "project"}};

} // namespace

namespace detail {

// Standard output is flushed first, so that text buffered there appears before the note when both
// streams end in the same terminal.
void diag(std::string_view message) {
    std::cout.flush();
    std::cerr << message << '\n';
    std::cerr.flush();
}

// Only the terminal branch escapes, because output::error takes mark-up and diag writes plain
// text. Throwing Exit instead of ending the process lets destructors run on the way out. Callers
// rely on this not returning.
void fail(bool as_json, const std::string& message) {
    if (as_json)
        diag(message);
    else
        output::error(console::escape(message));
    throw Exit{1};
}

// The match is exact, and a marker not in the table passes through unchanged: "merged" gives
// "project", "team" stays "team".
std::string display_scope(std::string_view source) {
    for (const auto& [marker, scope] : JSON_SCOPE_ALIASES) {
        if (marker == source)
            return std::string(scope);
    }
    return std::string(source);
}

cockpit::Model contract_memory(const Json& memory, std::string_view default_scope,
                               const Json& default_scope_id) {
    return cockpit::MemoryItem(contract_fields(memory, default_scope, default_scope_id));
}

// Normalizes the record through public_memory, takes scope and scope id out under the names the
// item uses, settles an id, then carries over the remaining fields.
Json contract_fields(const Json& memory, std::string_view default_scope,
                     const Json& default_scope_id) {
    Json item = memory_store::public_memory(memory, {.default_scope = std::string(default_scope),
                                                     .default_scope_id = default_scope_id});
    const std::string scope =
        item.contains("scope") ? json::text_form(item["scope"]) : std::string(default_scope);
    // Removed once read, so the copy loop at the end does not add "scope" next to "owningScope";
    // "scopeId" is taken out the same way.
    item.erase("scope");
    // The default id belongs to the default scope alone. With project 7 as the default, a personal
    // record lacking its own id gets null, not 7.
    Json scope_id = item.contains("scopeId")
                        ? item["scopeId"]
                        : (scope == default_scope ? default_scope_id : Json(nullptr));
    item.erase("scopeId");
    const std::string key =
        json::is_falsy(item.value("key", Json())) ? std::string() : json::text_form(item["key"]);
    // Looked up in the record as given, not in the normalized item. Without a usable id, one is
    // composed from scope and key, such as `team:memory:auth-tokens`.
    const auto own_id = memory.is_object() ? memory.find("id") : memory.end();
    const std::string id = memory.is_object() && own_id != memory.end() && !json::is_falsy(*own_id)
                               ? json::text_form(*own_id)
                               : scope + ":memory:" + key;

    Json input = Json::object();
    input["id"] = id;
    input["owningScope"] = scope;
    input["scopeId"] = std::move(scope_id);
    // Runs last, so an item field with the same name as one set above replaces it. The values are
    // moved out, which leaves `item` unfit for further use.
    for (auto& [name, value] : item.items())
        input[name] = std::move(value);
    return input;
}

Json facets_or_empty(const Json& facets) {
    if (!facets.is_object())
        return Json{{"categories", Json::array()},
                    {"sourceAgents", Json::array()},
                    {"tags", Json::array()}};
    // Works on a copy. Keys other than the three pass through untouched, and one that is missing
    // from the mapping is not added.
    Json result = facets;
    // A list the service sent as null offers nothing to filter by: an empty list, as the
    // document promises lists.
    for (auto& [name, values] : result.items())
        if (values.is_null() && (name == "categories" || name == "sourceAgents" || name == "tags"))
            values = Json::array();
    return result;
}

} // namespace detail

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("memory", std::string(GROUP_HELP));
    // Zero subcommands must be allowed, or a bare `korvid memory` would be refused before the
    // callback below could answer it.
    group->require_subcommand(0, 1);
    detail::register_show(*group);
    detail::register_add(*group, "add");
    // The same command under a second name: the word agents reach for when they save.
    detail::register_add(*group, "save");
    detail::register_archive(*group);
    // CLI11 also runs a group's callback when one of its subcommands was used. Without the
    // emptiness test, each add or archive would be followed by a listing.
    group->callback([group] {
        if (group->get_subcommands().empty())
            show(ShowOptions{});
    });
}

} // namespace korvid::memory
