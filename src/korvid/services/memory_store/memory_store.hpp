#pragma once
// The memory domain shared by every ownership scope (personal, project, team, system): the
// memory key and its derivation, the categories, the one public memory record, facets and
// filtering, the linked repository's memory cache, and saving a memory to a hosted scope.

#include "korvid/protocol/api/frame.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/utils/memory_key.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::memory_store {

using Json = json::Json;
using Id = api::Id;

using memory_key::VALID_MEMORY_CATEGORIES;

// ---- Keys and the public record -----------------------------------------------------------------

using memory_key::slugify_memory_key;

// The key a row carries, whatever its shape ("memory:<key>" in contextType or context_type,
// else a top-level key); the empty text when it has none. Not validated.
[[nodiscard]] std::string memory_key(const Json& row);

struct PublicMemoryDefaults {
    std::string default_scope = "project";
    Json default_scope_id = nullptr;
};

// The stable public record {key, scope, scopeId, content, metadata, status[, conflict]} of
// any row shape. The row is not modified.
[[nodiscard]] Json public_memory(const Json& row, const PublicMemoryDefaults& defaults = {});

// ---- Facets and filtering
// -------------------------------------------------------------------------

// {"categories", "sourceAgents", "tags"}: the distinct string values, sorted.
[[nodiscard]] Json compute_facets(const Json& memories);

struct MemoryFilter {
    std::optional<std::string> search{};
    std::optional<std::string> category{};
    std::optional<std::string> source_agent{};
    std::optional<std::string> tag{};
};

// The rows meeting every given criterion (an empty criterion is not applied), in input order.
[[nodiscard]] Json filter_memories(const Json& items, const MemoryFilter& filter = {});

// ---- The memory cache and loading
// -------------------------------------------------------------------

// A read of a repository's memories that found neither a memory cache nor the credentials
// and project to ask the hosted service.
class NoCachedMemoriesError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// {"items", "facets", "source"}: from the repository's memory cache when there is a usable
// one ("cache"), else from the hosted service ("api"). Never writes the cache. Throws
// NoCachedMemoriesError when there is neither a cache nor credentials; the HTTP layer's
// errors pass through.
[[nodiscard]] Json load_memories(const std::optional<std::filesystem::path>& repo_root,
                                 const std::optional<Id>& project_id,
                                 const std::optional<std::string>& api_key,
                                 std::string_view api_url);

struct KeyResolution {
    Json matches = Json::array(); // rows in input order
    std::string kind;             // "exact", "fuzzy", "candidates" or "none"
};

// Exact key matches, else the prefix matches, else the substring matches; one fuzzy match
// is "fuzzy", several are "candidates". Case and spaces count.
[[nodiscard]] KeyResolution resolve_key(const Json& items, std::string_view key);

// ---- Saving to a hosted scope
// ---------------------------------------------------------------------

struct SaveMemoryRequest {
    std::optional<Id> project_id; // the target when scope_id is absent
    std::string api_key;
    std::string api_url;
    std::string name;
    std::string content;
    // The system's own entry point that performs the save ("cli" from the memory command);
    // fixed by calling code, never taken from user or agent input.
    std::string source_tool;
    std::string category = "project";
    std::optional<std::string> description{};
    std::optional<std::vector<std::string>> tags{};
    std::optional<std::string> key{};
    std::optional<std::filesystem::path> repo_root{};
    context_target::Scope scope = context_target::Scope::project;
    std::optional<Id> scope_id{};
    bool force = false;
};

// Upserts one active memory into a project, team or system scope and, for a project of a
// linked repository, writes it through into the local cache. The source agent is stamped
// here from the running agent's environment: a label the system sets, not a proof of who
// wrote the memory. Throws korvid::ValueError for a bad category, scope or missing id
// (before any request); the HTTP layer's errors pass through.
[[nodiscard]] Json save_memory(const SaveMemoryRequest& request);

namespace detail {

// Puts one saved memory into an existing, readable cache (replacing rows of the same key,
// the entry last). Never creates a cache, which would hide the project's other memories
// until the next sync; never throws.
void writethrough_cache(const std::filesystem::path& repo_root, const Json& entry) noexcept;

// The text form of a value as the system shows it: strings as they are, numbers in their
// shortest form, booleans as True/False, null as None.
[[nodiscard]] std::string text_form(const Json& value);

} // namespace detail
} // namespace korvid::memory_store
