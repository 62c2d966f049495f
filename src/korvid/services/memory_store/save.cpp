// Saving one memory to a hosted scope, with provenance stamped by the system and the saved
// memory written through to the linked repository's cache.

#include "korvid/services/memory_store/memory_store.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <fmt/format.h>

namespace korvid::memory_store {
namespace {

using context_target::Scope;

void check_request(const SaveMemoryRequest& request, const std::optional<Id>& target) {
    bool valid_category = false;
    std::string categories;
    for (const auto category : VALID_MEMORY_CATEGORIES) {
        valid_category = valid_category || category == request.category;
        categories += categories.empty() ? "" : ", ";
        categories += category;
    }
    if (!valid_category)
        throw ValueError(
            fmt::format("Invalid category '{}'. Must be one of: {}", request.category, categories));
    const std::string_view scope = context_target::scope_text(request.scope);
    if (request.scope != Scope::project && request.scope != Scope::team &&
        request.scope != Scope::system)
        throw ValueError(fmt::format("Invalid hosted memory scope '{}'", scope));
    if (!target && request.scope != Scope::team)
        throw ValueError(fmt::format("{} scope requires an ID", scope));
}

// name, category, source_agent, source_tool, then description and tags when given; the
// keys are snake case (camel case for the record returned when the service sends none).
Json build_metadata(const SaveMemoryRequest& request, const Json& source_agent, bool camel) {
    Json metadata = Json::object();
    metadata["name"] = request.name;
    metadata["category"] = request.category;
    metadata[camel ? "sourceAgent" : "source_agent"] = source_agent;
    metadata[camel ? "sourceTool" : "source_tool"] = request.source_tool;
    if (request.description && !request.description->empty())
        metadata["description"] = *request.description;
    if (request.tags && !request.tags->empty())
        metadata["tags"] = *request.tags;
    return metadata;
}

// The target id as a number when it reads as one; an id the service accepted but that is
// not a number stays text rather than failing a save that has already happened.
Json scope_id_value(const std::optional<Id>& target) {
    if (!target)
        return nullptr;
    const std::string_view id = text::strip(target->text());
    long long number = 0;
    const char* begin = id.data() + (!id.empty() && id.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, id.data() + id.size(), number);
    if (!id.empty() && error == std::errc() && end == id.data() + id.size())
        return number;
    return target->text();
}

Json fallback_record(const SaveMemoryRequest& request, const std::string& key,
                     const std::optional<Id>& target, const Json& source_agent) {
    Json memory = Json::object();
    memory["key"] = key;
    memory["scope"] = std::string(context_target::scope_text(request.scope));
    memory["scopeId"] = scope_id_value(target);
    memory["content"] = request.content;
    memory["metadata"] = build_metadata(request, source_agent, true);
    memory["status"] = "active";
    Json record = Json::object();
    record["memory"] = std::move(memory);
    record["operation"] = "updated";
    return record;
}

} // namespace

Json save_memory(const SaveMemoryRequest& request) {
    const std::optional<Id> target = request.scope_id ? request.scope_id : request.project_id;
    check_request(request, target);
    const std::string key =
        request.key && !request.key->empty() ? *request.key : slugify_memory_key(request.name);

    // Stamped from the environment the agent runs in, never from an argument: the caller
    // cannot choose the label, though whoever controls the environment can.
    const auto agent = registry::detect_source_agent_name();
    const Json source_agent = agent ? Json(*agent) : Json(nullptr);
    const Json metadata = build_metadata(request, source_agent, false);

    Json body = Json::object();
    body["key"] = key;
    body["content"] = request.content;
    body["metadata"] = metadata;
    body["force"] = request.force;
    Json answer = api::upload_scoped_memory(context_target::scope_text(request.scope), target,
                                            request.api_key, request.api_url, body);

    if (request.repo_root && request.scope == Scope::project) {
        Json entry = Json::object();
        entry["contextType"] = "memory:" + key;
        entry["content"] = request.content;
        entry["metadata"] = metadata;
        detail::writethrough_cache(*request.repo_root, entry);
    }

    if (answer.is_object() && answer.contains("memory") && answer["memory"].is_object())
        return answer;
    return fallback_record(request, key, target, source_agent);
}

} // namespace korvid::memory_store
