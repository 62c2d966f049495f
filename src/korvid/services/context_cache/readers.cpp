// Readers of the cache: staleness from the cache metadata, one category of the cached state,
// the cached diagram, and the cached domain specs and canonical docs. They never write and
// never contact the server; damaged files read as no data, and so does a file that a committed
// link takes out of the repository, where the writer would not write it either, and a link at
// a cache file's own name, which the writer would replace.

#include "korvid/services/context_cache/context_cache.hpp"

#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace korvid::context_cache {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.stash");
}

namespace {

// Where a cache file is read: the place the writer would write it, or absent, its line said
// once, when it leads out, a link holds its folder, or its name is a link (korvid makes none
// there) or something else.
std::optional<stdfs::path> inside(const stdfs::path& repo_root, const stdfs::path& path) {
    return warnings::placed(confine::file_to_read(repo_root, path));
}

std::optional<Json> load_inside(const stdfs::path& repo_root, const stdfs::path& path) {
    const auto place = inside(repo_root, path);
    return place ? load_yaml_mapping(*place) : std::nullopt;
}

// The YAML document of a cache file; absent when it cannot be read, is not UTF-8 or is not
// YAML.
std::optional<Json> load_cache_file(const stdfs::path& path) {
    auto bytes = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!bytes)
        return std::nullopt;
    try {
        return yaml::load(*bytes);
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "load_cache_file fell back for {}", path.string());
        return std::nullopt;
    }
}

// The file's modification time as the freshness text; absent when it cannot be read.
std::optional<std::string> freshness(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    const auto seconds = std::chrono::seconds(st.st_mtim.tv_sec);
    return time::format_utc_z(time::TimePoint(seconds));
}

CachedText read_cached(const std::optional<stdfs::path>& place) {
    if (!place || !fs::present(*place))
        return {};
    const stdfs::path& file = *place;
    auto bytes = fs::read_text(file, fs::InvalidUtf8::Refuse);
    // An undecodable file is not a usable cache entry either: the caller may hydrate it.
    if (!bytes)
        return {};
    auto updated = freshness(file);
    if (!updated)
        return {};
    return {std::move(*bytes), std::move(updated)};
}

} // namespace

std::optional<bool> is_cache_stale(const Json& config) {
    if (!config.is_object() || !config.contains("cache"))
        return std::nullopt;
    const Json& cache = config["cache"];
    if (json::is_falsy(cache) || !cache.is_object())
        return std::nullopt;
    const Json last = cache.contains("last_synced") ? cache["last_synced"] : Json();
    if (json::is_falsy(last))
        return std::nullopt;
    const Json threshold =
        cache.contains("stale_after_hours") ? cache["stale_after_hours"] : Json(24);
    // Anything that cannot be read as a UTC stamp and a number of hours counts as stale.
    if (!last.is_string() || !threshold.is_number())
        return true;
    const std::string stamp = text::replace_all(last.get<std::string>(), "Z", "+00:00");
    const auto parsed = time::parse_iso(stamp, /*naive_is_utc=*/false);
    if (!parsed)
        return true;
    const double age_hours =
        (time::to_epoch_seconds(time::now()) - time::to_epoch_seconds(*parsed)) / 3600.0;
    return age_hours > threshold.get<double>();
}

CategoryRead read_state_category(const stdfs::path& repo_root, std::string_view category) {
    const auto place = inside(repo_root, paths::state_yaml(repo_root));
    if (!place || !stdfs::exists(*place))
        return {Json(), false};
    const stdfs::path& path = *place;
    const auto doc = load_cache_file(path);
    if (!doc || !doc->is_object())
        return {Json(), true};
    const auto found = doc->find(category);
    return {found == doc->end() ? Json() : *found, true};
}

std::optional<Json> load_yaml_mapping(const stdfs::path& path) noexcept {
    try {
        auto doc = load_cache_file(path);
        if (!doc)
            return std::nullopt;
        if (doc->is_null())
            return Json::object();
        if (!doc->is_object())
            return std::nullopt;
        return doc;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "load_yaml_mapping fell back");
        return std::nullopt; // a path that cannot be read at all, or memory running out
    }
}

StateDocuments load_cache(const stdfs::path& repo_root) {
    StateDocuments documents = load_map_and_rules(repo_root);
    documents.state = load_inside(repo_root, paths::state_yaml(repo_root));
    return documents;
}

StateDocuments load_map_and_rules(const stdfs::path& repo_root) {
    return {std::nullopt, load_inside(repo_root, paths::resolve(repo_root, "korvidmap.yaml")),
            load_inside(repo_root, paths::rules_yaml(repo_root))};
}

std::optional<Json> read_diagram(const stdfs::path& repo_root) {
    const auto place = inside(repo_root, paths::diagram_yaml(repo_root));
    if (!place || !stdfs::exists(*place))
        return std::nullopt;
    const stdfs::path& path = *place;
    auto doc = load_cache_file(path);
    if (!doc || !doc->is_object())
        return std::nullopt;
    return doc;
}

std::vector<CachedSpec> list_cached_specs(const stdfs::path& repo_root) {
    const confine::Folder folder(repo_root, paths::specs_dir(repo_root));
    std::vector<CachedSpec> specs;
    std::error_code ec;
    if (!warnings::placed(folder.target()) || !stdfs::is_directory(folder.target().path, ec))
        return specs;
    for (const auto& entry : stdfs::directory_iterator(folder.target().path)) {
        std::error_code entry_ec;
        if (!entry.is_directory(entry_ec))
            continue;
        const std::string domain = entry.path().filename().string();
        const confine::WriteTarget spec = folder.below(domain + "/spec.md");
        if (!spec.ok() || !fs::present(spec.path) || confine::is_link(spec.path))
            continue;
        specs.push_back({domain, freshness(spec.path)});
    }
    std::sort(specs.begin(), specs.end(),
              [](const CachedSpec& a, const CachedSpec& b) { return a.domain < b.domain; });
    return specs;
}

CachedText read_cached_spec(const stdfs::path& repo_root, std::string_view domain) {
    if (!attest_fields::is_change_spec_slug(domain))
        return {};
    return read_cached(
        inside(repo_root, paths::specs_dir(repo_root) / std::string(domain) / "spec.md"));
}

CachedText read_cached_canonical_doc(const stdfs::path& repo_root, std::string_view name) {
    if (!attest_fields::is_change_spec_slug(name))
        return {};
    return read_cached(
        inside(repo_root, paths::canonical_docs_dir(repo_root) / (std::string(name) + ".md")));
}

} // namespace korvid::context_cache
