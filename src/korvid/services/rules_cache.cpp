// The rules-cache trust state, and the stored entity tags that still have their cache.

#include "korvid/services/rules_cache.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/conditional.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <system_error>

namespace korvid::rules_cache {
namespace {

using json::Json;

// What reading one YAML cache file gave.
enum class Read { missing, unusable, parsed };

struct Loaded {
    Read outcome = Read::missing;
    Json document;
};

// The file's document. A path that does not exist (or lies under something that is not a
// directory) is missing; one that exists but cannot be read, is not UTF-8 or is not YAML is
// unusable. Any other failure to look at the path counts as unusable too: the callers want a
// state, and a file they cannot see is not one they can trust.
Loaded load_yaml_file(const stdfs::path& file) noexcept {
    try {
        std::error_code ec;
        const auto status = stdfs::status(file, ec);
        if (status.type() == stdfs::file_type::not_found ||
            ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return {Read::missing, Json()};
        if (ec)
            return {Read::unusable, Json()};
        auto bytes = fs::read_text(file, fs::InvalidUtf8::Refuse);
        if (!bytes)
            return {Read::unusable, Json()};
        return {Read::parsed, yaml::load(*bytes)};
    } catch (...) {
        // Silent by contract: the trust state reports a file it cannot read as unusable,
        // and the caller decides what that costs.
        return {Read::unusable, Json()};
    }
}

std::optional<std::int64_t> recorded_rules_status(const stdfs::path& cache_dir) noexcept {
    const Loaded config = load_yaml_file(cache_dir / "config.yaml");
    if (config.outcome != Read::parsed || !config.document.is_object())
        return std::nullopt;
    // An absent, null or empty entry reads as an empty mapping; any other shape has no status.
    const auto entry = [](const Json& mapping, std::string_view key) -> const Json* {
        static const Json empty = Json::object();
        const auto found = mapping.find(key);
        if (found == mapping.end() || json::is_falsy(*found))
            return &empty;
        return found->is_object() ? &*found : nullptr;
    };
    const Json* cache = entry(config.document, "cache");
    const Json* statuses = cache ? entry(*cache, "fetch_status") : nullptr;
    if (statuses == nullptr)
        return std::nullopt;
    const auto status = statuses->find("korvidrules");
    // Only a YAML integer is a status: a quoted "304", a fraction or a boolean is not.
    if (status == statuses->end() || !status->is_number_integer())
        return std::nullopt;
    return json::whole_number(*status);
}

std::int64_t count_rules(const Json& rules) {
    std::int64_t count = 0;
    for (const std::string_view section : RULE_SECTIONS) {
        const auto found = rules.find(section);
        if (found != rules.end() && found->is_object())
            count += static_cast<std::int64_t>(found->size());
    }
    return count;
}

// Whether the cache folder, placed inside the repository, holds a regular file `file_of` an
// entry names (the entry's own name when empty) that is no link: a folder a clone committed as
// a link out holds nothing of the cache's.
bool has_entry(const stdfs::path& repo_root, const stdfs::path& dir,
               bool (*wanted)(const stdfs::directory_entry&), std::string_view file_of) {
    const confine::Folder folder(repo_root, dir);
    std::error_code ec;
    if (!folder.ok() || !stdfs::is_directory(folder.target().path, ec))
        return false;
    stdfs::directory_iterator it(folder.target().path, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        if (!wanted(*it))
            continue;
        const std::string name = it->path().filename().string() + std::string(file_of);
        const confine::WriteTarget file = folder.below(name);
        std::error_code file_ec;
        if (file.ok() && !confine::is_link(file.path) && stdfs::is_regular_file(file.path, file_ec))
            return true;
    }
    return false;
}

bool specs_cache_present(const stdfs::path& repo_root) {
    const auto domain = [](const stdfs::directory_entry& entry) {
        std::error_code ec;
        return entry.is_directory(ec);
    };
    const auto markdown_file = [](const stdfs::directory_entry& entry) {
        return entry.path().extension() == ".md";
    };
    return has_entry(repo_root, paths::specs_dir(repo_root), domain, "/spec.md") ||
           has_entry(repo_root, paths::canonical_docs_dir(repo_root), markdown_file, "");
}

} // namespace

bool RulesCacheState::fetch_failed() const noexcept {
    return last_fetch_status && *last_fetch_status != 200 && *last_fetch_status != 304;
}

bool RulesCacheState::trustworthy() const noexcept {
    return count.has_value() && !unreadable && !fetch_failed();
}

std::string RulesCacheState::describe() const {
    if (unreadable)
        return "unreadable — run 'korvid sync' to repair the cache";
    if (!count)
        return fetch_failed() ? "unavailable — last sync could not reach korvid"
                              : "not cached — run 'korvid sync'";
    if (fetch_failed())
        return std::to_string(*count) + " (stale — last sync could not reach korvid)";
    return std::to_string(*count);
}

RulesCacheState read_rules_cache_state(const stdfs::path& cache_dir) noexcept {
    RulesCacheState state;
    state.last_fetch_status = recorded_rules_status(cache_dir);
    // Read where the sync writes it: a file a committed link holds is no cache; a folder in its
    // place is an unreadable one.
    const stdfs::path placed = warnings::cache_file(cache_dir, "korvidrules.yaml");
    std::error_code ec;
    Loaded rules = load_yaml_file(placed);
    if (placed.empty() &&
        stdfs::is_directory(stdfs::symlink_status(cache_dir / "korvidrules.yaml", ec)))
        rules.outcome = Read::unusable;
    switch (rules.outcome) {
    case Read::missing:
        break;
    case Read::unusable:
        state.unreadable = true;
        break;
    case Read::parsed:
        if (rules.document.is_null())
            state.count = 0;
        else if (rules.document.is_object())
            state.count = count_rules(rules.document);
        else
            state.unreadable = true;
        break;
    }
    return state;
}

json::Json etags_backed_by_cache(const stdfs::path& repo_root, const json::Json& etags) noexcept {
    try {
        Json kept = Json::object();
        if (!etags.is_object())
            return kept;
        for (const auto& [key, tag] : etags.items()) {
            bool backed = true;
            for (const std::string_view artifact : api::DECLARATIVE_ARTIFACTS)
                if (key == artifact)
                    backed = holds_yaml_mapping(paths::platform_dir(repo_root) / (key + ".yaml"));
            if (key == "specs")
                backed = specs_cache_present(repo_root);
            if (backed)
                kept[key] = tag;
        }
        return kept;
    } catch (...) {
        // Silent by contract: tags the trust state cannot vouch for are not kept, so the
        // next sync fetches everything again.
        return Json::object();
    }
}

bool holds_yaml_mapping(const stdfs::path& file) noexcept {
    return read_yaml_mapping(file).has_value();
}

std::optional<json::Json> read_yaml_mapping(const stdfs::path& file) noexcept {
    Loaded loaded = load_yaml_file(file);
    if (loaded.outcome != Read::parsed || !loaded.document.is_object())
        return std::nullopt;
    return std::move(loaded.document);
}

} // namespace korvid::rules_cache
