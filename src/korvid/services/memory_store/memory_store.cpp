// Memory keys, the public memory record, facets and filtering: pure functions over rows in
// any of the shapes the system meets (hosted and cache rows, personal rows, saved records).

#include "korvid/services/memory_store/memory_store.hpp"

#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <set>

namespace korvid::memory_store {
namespace {

// Names are tried in list order and a null counts as absent: {"contextType": null, "context_type":
// "memory:a"} yields "memory:a". The order therefore decides which spelling wins when a row
// carries both.
Json first_given(const Json& row, std::initializer_list<const char*> names, Json fallback) {
    for (const char* name : names) {
        Json value = json::member_or(row, name, nullptr, json::Falsy::Missing);
        if (!value.is_null())
            return value;
    }
    return fallback;
}

// The metadata mapping of a row, or an empty one.
Json metadata_of(const Json& row) {
    Json metadata = json::member_or(row, "metadata", nullptr, json::Falsy::Missing);
    // Metadata of any other type is replaced by an empty object, so the lookups built on this see
    // absent members and need no type check of their own.
    return metadata.is_object() ? metadata : Json::object();
}

// Source agent for facets and filters: no "unknown" default here.
Json source_agent_of(const Json& metadata) {
    // A row without an agent gives null here, so filtering by "unknown" does not find it, although
    // public_memory shows "unknown" for the same row.
    return first_given(metadata, {"sourceAgent", "source_agent"}, nullptr);
}

// The first source name present with a non-null value; kept when it is not "" or [].
void copy_optional(Json& out, const char* public_key, const Json& metadata,
                   std::initializer_list<const char*> sources) {
    for (const char* source : sources) {
        const auto it = metadata.find(source);
        if (it == metadata.end() || it->is_null())
            continue;
        // An empty first source still ends the search: with sourceTool "" and source_tool "cli",
        // nothing is written, because the return below is reached either way. Only an absent or
        // null source lets the next name be tried.
        if (*it != Json("") && *it != Json::array())
            out[public_key] = *it;
        return;
    }
}

// The id is looked for in three steps: the row's own scopeId, then the member belonging to its
// scope, then the caller's default. A row {"teamId": 4} with scope "team" gives 4; the result
// stays null when no step supplies an id.
Json resolve_scope_id(const Json& row, const Json& scope, const PublicMemoryDefaults& defaults) {
    Json scope_id = row.is_object() && row.contains("scopeId") ? row["scopeId"] : Json(nullptr);
    const auto member = [&](const char* name) {
        return row.is_object() && row.contains(name) ? row[name] : Json(nullptr);
    };
    if (scope_id.is_null()) {
        // A scope that does not parse is handled as automatic, which has no id member of its own,
        // so only the default below can still fill the id.
        switch (context_target::scope_from_json(scope).value_or(context_target::Scope::automatic)) {
        case context_target::Scope::team:
            scope_id = member("teamId");
            break;
        case context_target::Scope::system:
            scope_id = member("systemId");
            break;
        case context_target::Scope::project:
            scope_id = member("projectId");
            break;
        case context_target::Scope::automatic:
        case context_target::Scope::personal:
            break;
        }
    }
    // The default id belongs to the default scope alone. Without this comparison a team row
    // lacking an id would be given the project's id.
    if (scope_id.is_null() && scope == defaults.default_scope)
        scope_id = defaults.default_scope_id;
    return scope_id;
}

// The set has already dropped duplicates and put the strings in order, so copying it out is
// enough; an empty set becomes an empty array, not null.
Json sorted_list(const std::set<std::string>& values) {
    return Json(std::vector<std::string>(values.begin(), values.end()));
}

// Lookups of absent members arrive here as null and are ignored, which lets compute_facets pass
// its results on unchecked.
void add_if_text(std::set<std::string>& into, const Json& value) {
    // Facet values are strings in this system; anything else is not a filter value.
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
        into.insert(value.get<std::string>());
}

// Tags match whole and case-sensitively: "api" does not match "API" or "api-keys". Tags that are
// not an array match nothing.
bool has_tag(const Json& metadata, const std::string& tag) {
    const Json tags = json::member_or(metadata, "tags", nullptr, json::Falsy::Missing);
    if (!tags.is_array())
        return false;
    return std::any_of(tags.begin(), tags.end(), [&](const Json& t) { return t == tag; });
}

// The three fields are joined by single spaces, so a search can span two of them: name "api" with
// description "keys" is found by "api keys".
std::string haystack(const Json& row) {
    const Json metadata = metadata_of(row);
    const auto part = [](const Json& value) {
        // Null becomes empty text first because text_form would render it as "None", and a search
        // for "none" would then hit rows that merely lack a field.
        return value.is_null() ? std::string() : detail::text_form(value);
    };
    return text::lower(
        part(json::member_or(metadata, "name", nullptr, json::Falsy::Missing)) + " " +
        part(json::member_or(metadata, "description", nullptr, json::Falsy::Missing)) + " " +
        part(json::member_or(row, "content", nullptr, json::Falsy::Missing)));
}

// Collects into a separate array, so filter_memories can assign the result back to the very rows
// it passed in. Input order is kept.
template <typename Keep> Json keep_rows(const Json& rows, Keep keep) {
    Json out = Json::array();
    for (const Json& row : rows) {
        if (keep(row))
            out.push_back(row);
    }
    return out;
}

} // namespace

std::string memory_key(const Json& row) {
    const Json tag = first_given(row, {"contextType", "context_type"}, "");
    if (tag.is_string()) {
        const auto& text = tag.get_ref<const std::string&>();
        // "memory:build" gives "build", and a bare "memory:" gives the empty text without
        // consulting the key member. A tag with another prefix, such as "doc:x", falls through to
        // that member.
        if (text::starts_with(text, "memory:"))
            return text.substr(7);
    }
    const Json key = json::member_or(row, "key", nullptr, json::Falsy::Missing);
    return key.is_null() ? std::string() : detail::text_form(key);
}

Json public_memory(const Json& row, const PublicMemoryDefaults& defaults) {
    const Json metadata = metadata_of(row);
    const std::string key = memory_key(row);
    // The row's source member stands in for a missing scope, and the caller's default applies only
    // when both are absent. The result also steers resolve_scope_id below, so it must be settled
    // first.
    const Json scope = first_given(row, {"scope", "source"}, defaults.default_scope);

    Json meta = Json::object();
    meta["name"] = first_given(metadata, {"name"}, key);
    meta["category"] = first_given(metadata, {"category"}, "reference");
    meta["sourceAgent"] = first_given(metadata, {"sourceAgent", "source_agent"}, "unknown");
    copy_optional(meta, "description", metadata, {"description"});
    copy_optional(meta, "tags", metadata, {"tags"});
    copy_optional(meta, "sourceTool", metadata, {"sourceTool", "source_tool"});
    copy_optional(meta, "actorId", metadata, {"actorId", "actor_id"});
    copy_optional(meta, "actorKind", metadata, {"actorKind", "actor_kind"});

    Json status = json::member_or(row, "status", nullptr, json::Falsy::Missing);
    if (status.is_null()) {
        // An explicit status takes precedence over enabled. Without one, only a boolean false
        // archives the row; 0 or "false" leaves it active.
        const bool disabled = row.is_object() && row.contains("enabled") &&
                              row["enabled"].is_boolean() && !row["enabled"].get<bool>();
        status = disabled ? "archived" : "active";
    }

    Json record = Json::object();
    record["key"] = key;
    record["scope"] = scope;
    record["scopeId"] = resolve_scope_id(row, scope, defaults);
    record["content"] = first_given(row, {"content"}, "");
    record["metadata"] = std::move(meta);
    record["status"] = std::move(status);
    // The record carries just the flag, not the row's conflict value, and omits the member when
    // there is none instead of storing false.
    if (!json::member_or(row, "conflict", nullptr, json::Falsy::Missing).is_null())
        record["conflict"] = true;
    return record;
}

// Reads its values through the same lookups as filter_memories, so a listed category, agent or
// tag, given back as a filter, matches at least the row it came from.
Json compute_facets(const Json& memories) {
    std::set<std::string> categories, agents, tags;
    for (const Json& row : memories) {
        const Json metadata = metadata_of(row);
        add_if_text(categories,
                    json::member_or(metadata, "category", nullptr, json::Falsy::Missing));
        add_if_text(agents, source_agent_of(metadata));
        const Json row_tags = json::member_or(metadata, "tags", nullptr, json::Falsy::Missing);
        if (row_tags.is_array()) {
            for (const Json& tag : row_tags)
                add_if_text(tags, tag);
        }
    }
    Json facets = Json::object();
    facets["categories"] = sorted_list(categories);
    facets["sourceAgents"] = sorted_list(agents);
    facets["tags"] = sorted_list(tags);
    return facets;
}

Json filter_memories(const Json& items, const MemoryFilter& filter) {
    // Each criterion given narrows this copy further, so they combine as "and"; with none given,
    // the items come back unchanged.
    Json rows = items;
    if (text::non_empty(filter.category))
        rows = keep_rows(rows, [&](const Json& row) {
            // An absent category reads as null, which equals no string, so rows without one drop
            // out as soon as a category is asked for.
            return json::member_or(metadata_of(row), "category", nullptr, json::Falsy::Missing) ==
                   *filter.category;
        });
    if (text::non_empty(filter.source_agent))
        rows = keep_rows(rows, [&](const Json& row) {
            return source_agent_of(metadata_of(row)) == *filter.source_agent;
        });
    if (text::non_empty(filter.tag))
        rows = keep_rows(rows,
                         [&](const Json& row) { return has_tag(metadata_of(row), *filter.tag); });
    if (text::non_empty(filter.search)) {
        // Lowercased to match haystack, which makes search the one criterion that ignores case.
        const std::string needle = text::lower(*filter.search);
        rows = keep_rows(
            rows, [&](const Json& row) { return haystack(row).find(needle) != std::string::npos; });
    }
    return rows;
}

namespace detail {

// memory_key relies on this for keys that are not strings: a key stored as the number 42 is
// returned as "42".
std::string text_form(const Json& value) {
    return json::text_form(value);
}

} // namespace detail
} // namespace korvid::memory_store
