#pragma once
// Hosted memories: a project's memories (read raw, as a list, with facets; written one at a
// time or in bulk) and memories of an explicit hosted scope (written, archived, restored, read
// with facets). Personal memories never reach this layer: "personal" is refused like any
// scope outside project, team and system.

#include "korvid/protocol/api/frame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::api {

struct MemoryFilters {
    std::optional<std::string> category{};
    std::optional<std::string> source_agent{};
    std::optional<std::string> tag{};
};

struct ScopedMemoryFilters {
    std::optional<std::string> category{};
    std::optional<std::string> source_agent{};
    std::optional<std::string> tag{};
    std::optional<std::string> key{};
    std::optional<std::string> search{};
    std::optional<bool> resolved{}; // sent as "true" / "false" when present
    std::optional<std::string> status{};
};

// The array of records (the "memories" member of an object answer, a bare array as is).
[[nodiscard]] Json fetch_memories(const Id& project_id, std::string_view api_key,
                                  std::string_view api_url, const MemoryFilters& filters = {});
// {"memories": [...], "facets": {"categories", "sourceAgents", "tags"}}.
[[nodiscard]] Json fetch_memories_with_facets(const Id& project_id, std::string_view api_key,
                                              std::string_view api_url,
                                              const MemoryFilters& filters = {});
[[nodiscard]] Json upload_memory(const Id& project_id, std::string_view api_key,
                                 std::string_view api_url, const Json& memory);
// POST {"memories": memories} to the bulk endpoint.
[[nodiscard]] Json upload_memories(const Id& project_id, std::string_view api_key,
                                   std::string_view api_url, const Json& memories);
// "project" writes through upload_memory; "team" and "system" to the scope's memories path.
[[nodiscard]] Json upload_scoped_memory(std::string_view scope, const std::optional<Id>& scope_id,
                                        std::string_view api_key, std::string_view api_url,
                                        const Json& memory);
// archived: DELETE of the memory; restored: POST {} to the memory's "/restore".
[[nodiscard]] Json set_scoped_memory_archived(std::string_view scope,
                                              const std::optional<Id>& scope_id,
                                              std::string_view memory_key, bool archived,
                                              std::string_view api_key, std::string_view api_url);
// {"memories", "facets", "scope"} of one hosted scope.
[[nodiscard]] Json fetch_scoped_memories_with_facets(std::string_view scope,
                                                     const std::optional<Id>& scope_id,
                                                     std::string_view api_key,
                                                     std::string_view api_url,
                                                     const ScopedMemoryFilters& filters = {});

// The project's memories answer, unchanged (an object or, from older servers, a bare array).
[[nodiscard]] Json fetch_memories_raw(const Id& project_id, std::string_view api_key,
                                      std::string_view api_url, const MemoryFilters& filters);

namespace detail {

[[nodiscard]] Json empty_facets();

} // namespace detail
} // namespace korvid::api
