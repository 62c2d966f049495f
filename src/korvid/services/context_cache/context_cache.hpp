#pragma once
// The local context cache: the project context a sync (or an on-demand hydration) fetched,
// written into the repository's cache files, read back for commands, and fetched on a miss
// behind a guard that keeps a failed fetch from repeating for a minute.
//
// A cache file is rewritten only when its content changed: the desktop cockpit watches
// `.korvid/` and drops its read cache on every change, so an identical rewrite would start a
// read / rewrite / invalidate loop. Changed files are replaced atomically, so a reader never
// sees half a file. Readers treat damaged content (not UTF-8, not YAML, not a mapping) as
// no data and never fail a command for it.
//
// Files by job: the writer (context_cache/writer.cpp), the architecture overview text
// (context_cache/overview.cpp), the readers (context_cache/readers.cpp), the hydration guard and
// the hydrations (context_cache/hydrate.cpp).

#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::context_cache {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

using Json = json::Json;
namespace stdfs = std::filesystem;

// A failed or empty hydration of a key is not repeated for this long (seconds).
inline constexpr int HYDRATE_ATTEMPT_TTL_SECONDS = 60;

// Where the cache writer's warnings send a user whose cache keeps being refused.
inline constexpr std::string_view SUPPORT_CONTACT = "support@korvid.dev";

// ---- The writer ----------------------------------------------------------------------------

struct CacheContent {
    std::optional<Json> system_context{};    // its "systems" list
    std::optional<Json> declarative_state{}; // artifact name -> YAML text or null
    std::optional<Json> specs{};             // domain -> Markdown
    std::optional<Json> canonical_docs{};    // doc name -> Markdown
    std::optional<Json> etags{};             // key -> entity tag, merged into the stored ones
    std::optional<Json> fetch_statuses{};    // key -> HTTP status of this fetch (0: no answer)
};

// Writes what was fetched into the cache files (each only when changed) and then stamps the
// `cache` section of the repository configuration. An empty `context` leaves the
// architecture overview alone. Server content that fails validation (a declarative text
// that is not a YAML mapping, an unsafe spec domain or doc name) is skipped with a warning
// and the previous file kept. Throws for I/O failures and values of the wrong type; files
// written before the failure stay, and the metadata is not saved.
void write_cache_files(const stdfs::path& repo_root, const Json& context,
                       const CacheContent& content = {});

// ---- The architecture overview -------------------------------------------------------------

// The plain-text overview with console mark-up of a list of elements, or of a mapping with
// `elements`, `connections` and `decisions`. Throws korvid::ValueError for any other shape
// and for entries that are not mappings. Equal input gives byte-identical text.
[[nodiscard]] std::string format_architecture_txt(const Json& architecture);

// ---- Readers -------------------------------------------------------------------------------

// Whether the cache is older than `cache.stale_after_hours` (24 by default); absent when
// the configuration holds no `cache.last_synced`. Unreadable stamps and thresholds read as
// stale.
[[nodiscard]] std::optional<bool> is_cache_stale(const Json& config);

struct CategoryRead {
    Json data;                  // the category's value, or null
    bool cache_present = false; // false only when the state cache file does not exist
};
[[nodiscard]] CategoryRead read_state_category(const stdfs::path& repo_root,
                                               std::string_view category);

// One YAML mapping read from a file: an empty document reads as an empty mapping; a file that
// is missing, unreadable, not UTF-8, not YAML or not a mapping reads as absent. Never throws.
[[nodiscard]] std::optional<Json> load_yaml_mapping(const stdfs::path& path) noexcept;

// The three documents of the cached architecture state, each read as load_yaml_mapping reads
// it: the state (`korvidstate.yaml`), the code-evidence map (`korvidmap.yaml`) and the rules
// (`korvidrules.yaml`).
struct StateDocuments {
    std::optional<Json> state;
    std::optional<Json> code_map;
    std::optional<Json> rules;
};
[[nodiscard]] StateDocuments load_cache(const stdfs::path& repo_root);
// load_cache without the state document (left absent), for readers that only map files to
// elements and rules: the state is by far the largest of the three.
[[nodiscard]] StateDocuments load_map_and_rules(const stdfs::path& repo_root);

// The cached diagram document when it is a mapping.
[[nodiscard]] std::optional<Json> read_diagram(const stdfs::path& repo_root);

struct CachedSpec {
    std::string domain;
    std::optional<std::string> updated_at; // the file's time, "%Y-%m-%dT%H:%M:%SZ"
    friend bool operator==(const CachedSpec&, const CachedSpec&) = default;
};
// The cached spec domains, sorted by name.
[[nodiscard]] std::vector<CachedSpec> list_cached_specs(const stdfs::path& repo_root);

struct CachedText {
    std::optional<std::string> content; // both absent: not cached
    std::optional<std::string> updated_at;
};
[[nodiscard]] CachedText read_cached_spec(const stdfs::path& repo_root, std::string_view domain);
[[nodiscard]] CachedText read_cached_canonical_doc(const stdfs::path& repo_root,
                                                   std::string_view name);

// ---- Hydration -----------------------------------------------------------------------------

// Removes every hydration marker (after a successful refresh fixed whatever failed).
void clear_all_hydrate_attempts(const stdfs::path& repo_root);

// Fetches one declarative artifact ("korvidstate", "korvidmap", "korvidrules",
// "korviddiagram") into the cache. True only when the artifact's cache file now holds what
// the service sent; false when suppressed by a recent failure, without credentials or a
// linked project, on any fetch failure, and for names that are not one of the four.
[[nodiscard]] bool hydrate_declarative_cache(const stdfs::path& repo_root,
                                             std::string_view artifact, bool force = false);

// Fetches the specs batch and stores its domain specs (or its canonical docs). True when
// the wanted entry (or, without one, any entry) was stored.
[[nodiscard]] bool hydrate_specs_cache(const stdfs::path& repo_root,
                                       const std::optional<std::string>& domain = std::nullopt,
                                       bool force = false);
[[nodiscard]] bool
hydrate_canonical_docs_cache(const stdfs::path& repo_root,
                             const std::optional<std::string>& name = std::nullopt,
                             bool force = false);

namespace detail {

// Writes content only when the file's text differs (line endings folded: CR LF and a lone
// CR count as LF); a file that cannot be read or is not UTF-8 counts as different. True
// when it wrote. Parents are not created.
bool write_if_changed(const stdfs::path& path, std::string_view content);
// Whether the file holds that text, line endings folded the same way.
[[nodiscard]] bool holds_text(const stdfs::path& path, std::string_view content);

// The two system texts: `system-context.md` and `system-mappings.yaml` (empty when there
// is nothing to write).
[[nodiscard]] std::pair<std::string, std::string> system_texts(const Json& systems);

// The marker file: key -> stamp. Damaged content reads as no markers.
[[nodiscard]] Json read_hydrate_attempts(const stdfs::path& repo_root);
void write_hydrate_attempts(const stdfs::path& repo_root, const Json& attempts);
[[nodiscard]] bool recently_attempted(const stdfs::path& repo_root, std::string_view key);
void mark_hydrate_attempt(const stdfs::path& repo_root, std::string_view key);
void clear_hydrate_attempt(const stdfs::path& repo_root, std::string_view key);
// Runs attempt unless a fresh marker suppresses it; clears the marker on true, stamps it on
// false. Errors of the attempt pass through and leave the marker as it was.
bool guarded_hydrate(const stdfs::path& repo_root, std::string_view key, bool force,
                     const std::function<bool()>& attempt);

// The specs batch of the linked project, or absent.
[[nodiscard]] std::optional<Json> fetch_specs_batch(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::context_cache
