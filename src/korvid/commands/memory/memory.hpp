#pragma once
// `korvid memory`: list, search and look up memories, save one, and archive or restore one,
// in every ownership scope (the personal tree, a hosted project, team or system, or "auto",
// which merges personal and project memories), as terminal text or one JSON document.
//
// Files by job: the group, its shared helpers and its registration (memory.cpp), `show`
// (_show), its listing and the view of one memory (_listing), `add` (_add), `archive` and
// `restore` (_archive).

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::memory {

using json::Json;

// The most memories the terminal index lists.
inline constexpr std::size_t BROWSE_CAP = 50;

// Adds the `memory` group to the root.
void register_commands(CLI::App& root);

struct ShowOptions {
    std::optional<std::string> key{};
    std::optional<std::string> search{};
    std::optional<std::string> category{};
    std::optional<std::string> source_agent{};
    std::optional<std::string> tag{};
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    std::string status = "active";
    bool local = false;
    bool owned = false;
    bool as_json = false;
};
void show(const ShowOptions& options);

struct AddOptions {
    std::string content;
    std::string name;
    std::string category = "project";
    std::optional<std::string> description{};
    std::vector<std::string> tags{};
    std::optional<std::string> key{};
    bool local = false;
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    bool force = false;
    bool as_json = false;
};
void add(const AddOptions& options);

struct ArchiveOptions {
    std::string key;
    bool archived = true; // false: restore
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    bool as_json = false;
};
void change_archive_state(const ArchiveOptions& options);

namespace detail {

// A note on standard error, plain text, so that it never mixes with what standard output
// carries.
void diag(std::string_view message);

// Ends the command with exit status 1 after one message: on standard error in JSON mode, as
// an error line (the message escaped) otherwise.
[[noreturn]] void fail(bool as_json, const std::string& message);

// The public scope label of a source marker: "cache", "api" and "merged" read as "project".
[[nodiscard]] std::string display_scope(std::string_view source);

// The cockpit item of one memory record in any of its shapes, and the mapping it is built
// from (what a listing hands to MemoriesData, which checks each item once).
[[nodiscard]] cockpit::Model contract_memory(const Json& memory, std::string_view default_scope,
                                             const Json& default_scope_id);
[[nodiscard]] Json contract_fields(const Json& memory, std::string_view default_scope,
                                   const Json& default_scope_id);

// Facets as the listing and the document carry them: a mapping as given, anything else
// (absent, null, another kind) as three empty lists; a mapping's list given as null becomes
// an empty list.
[[nodiscard]] Json facets_or_empty(const Json& facets);

// One memory in full: header, metadata line, description, a blank line, the body verbatim.
void print_full(const Json& memory, std::string_view scope);

// The terminal result of `show`: one memory in full when the key selected exactly one, else
// the capped index (or the empty-list note) and the filter block.
void print_listing(const Json& memories, const Json& facets, const std::optional<std::string>& key,
                   std::string_view default_scope);

// Each command's registration on the group.
void register_show(CLI::App& group);
void register_add(CLI::App& group, std::string_view name);
void register_archive(CLI::App& group);

} // namespace detail
} // namespace korvid::memory
