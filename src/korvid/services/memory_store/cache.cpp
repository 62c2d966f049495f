// The linked repository's memory cache: reading it in either shape, writing one saved memory
// through into it, loading the project's memories cache-first, and resolving keys.

#include "korvid/services/memory_store/memory_store.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/memory_cache.hpp"

#include <stdexcept>

namespace korvid::memory_store {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.recallcore");
}

// The cache as written: two-space indentation, ASCII escapes, no final line end.
std::string cache_text(const Json& rows) {
    json::DumpOptions options;
    options.separators = json::Separators::Default;
    options.ensure_ascii = true;
    options.indent = 2;
    return json::dumps(rows, options);
}

Json rows_where(const Json& items, std::string_view key,
                bool (*test)(std::string_view candidate, std::string_view key)) {
    Json out = Json::array();
    for (const Json& row : items) {
        if (test(memory_key(row), key))
            out.push_back(row);
    }
    return out;
}

} // namespace

namespace detail {

void writethrough_cache(const std::filesystem::path& repo_root, const Json& entry) noexcept {
    try {
        // Only a cache the sync has written is updated: a new one-entry cache would stand
        // in for the project's whole corpus and hide every other memory until the next sync.
        auto rows = memory_cache::read_cache(repo_root);
        if (!rows) {
            logger().debug("Memory cache write-through skipped: no readable cache");
            return;
        }
        const std::string key = memory_key(entry);
        Json updated = Json::array();
        for (const Json& row : *rows) {
            if (memory_key(row) != key)
                updated.push_back(row);
        }
        updated.push_back(entry);
        fs::WriteOptions options;
        options.mode = 0600;
        options.make_parents = false;
        // Written where the sync writes it: never through a committed link.
        const auto place = warnings::write_place(
            repo_root, confine::file_place(repo_root, paths::memories_file(repo_root)));
        if (place)
            fs::atomic_write(*place, cache_text(updated), options);
    } catch (...) {
        fail_soft::fell_back(logger(), "Memory cache write-through failed (non-fatal)");
    }
}

} // namespace detail

Json load_memories(const std::optional<std::filesystem::path>& repo_root,
                   const std::optional<Id>& project_id, const std::optional<std::string>& api_key,
                   std::string_view api_url) {
    if (repo_root) {
        if (auto rows = memory_cache::read_cache(*repo_root)) {
            Json corpus = Json::object();
            corpus["items"] = *rows;
            corpus["facets"] = compute_facets(*rows);
            corpus["source"] = "cache";
            return corpus;
        }
    }
    if (!api_key || api_key->empty() || !project_id)
        throw NoCachedMemoriesError("No cached memories and no API key. Run 'korvid sync' first.");
    Json answer = api::fetch_memories_with_facets(*project_id, *api_key, api_url);
    Json corpus = Json::object();
    corpus["items"] = answer["memories"];
    corpus["facets"] = answer["facets"];
    corpus["source"] = "api";
    return corpus;
}

KeyResolution resolve_key(const Json& items, std::string_view key) {
    Json exact =
        rows_where(items, key, [](std::string_view c, std::string_view k) { return c == k; });
    if (!exact.empty())
        return {std::move(exact), "exact"};
    Json pool = rows_where(
        items, key, [](std::string_view c, std::string_view k) { return text::starts_with(c, k); });
    if (pool.empty())
        pool = rows_where(items, key, [](std::string_view c, std::string_view k) {
            return c.find(k) != std::string_view::npos;
        });
    if (pool.empty())
        return {Json::array(), "none"};
    const char* kind = pool.size() == 1 ? "fuzzy" : "candidates";
    return {std::move(pool), kind};
}

} // namespace korvid::memory_store
