// On-demand hydration of a missing cache entry, behind a guard: a failed or empty attempt
// stamps its marker key in the hydrate-attempts file, and for a minute after that a call that
// is not forced returns false at once, without a network request. The marker file is placed
// as every cache file is: one a committed link takes out of the repository is neither read
// nor written (the write refused with its line), nor removed.

#include "korvid/services/context_cache/context_cache.hpp"

#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/conditional.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <algorithm>

namespace korvid::context_cache {
namespace {

struct Credentials {
    std::string api_key;
    std::string api_url;
    api::Id project_id;
};

// The key, base URL and linked project; absent without a key or a project. Errors of the
// credential lookup and the configuration read reach the caller.
std::optional<Credentials> credentials(const stdfs::path& repo_root) {
    const auto context = api_context::resolve_api_context(repo_root);
    if (context.api_key.empty())
        return std::nullopt;
    const local_config::RepoConfig config = local_config::load_repo_config(repo_root);
    if (!config.linked())
        return std::nullopt;
    api::Id id = api::id_from(config.project_id());
    return Credentials{context.api_key, context.api_url, std::move(id)};
}

bool is_declarative_artifact(std::string_view name) {
    return std::find(std::begin(api::DECLARATIVE_ARTIFACTS), std::end(api::DECLARATIVE_ARTIFACTS),
                     name) != std::end(api::DECLARATIVE_ARTIFACTS);
}

bool declarative_attempt(const stdfs::path& repo_root, const std::string& artifact) {
    const auto creds = credentials(repo_root);
    if (!creds)
        return false;
    std::pair<Json, api::ArtifactTags> fetched;
    try {
        api::DeclarativeStateOptions options;
        options.artifact_names = std::vector<std::string>{artifact};
        fetched = api::fetch_declarative_state(creds->project_id, creds->api_key, creds->api_url,
                                               options);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Declarative hydration of {} failed", artifact);
        return false;
    }
    const Json& content = fetched.first;
    if (!content.is_object() || !content.contains(artifact) || !content[artifact].is_string())
        return false;
    Json etags = Json::object();
    for (const auto& [name, tag] : fetched.second)
        etags[name] = tag;
    CacheContent write;
    write.declarative_state = content;
    write.etags = std::move(etags);
    write_cache_files(repo_root, Json::object(), write);
    // Only a document that is now in the cache counts: an empty answer or one the writer
    // refused would otherwise clear the marker and make every later read fetch again.
    const std::string& text = content[artifact].get_ref<const std::string&>();
    const confine::WriteTarget place =
        confine::file_place(repo_root, paths::resolve(repo_root, artifact + ".yaml"));
    return !text.empty() && place.ok() && detail::holds_text(place.path, text);
}

// The accepted rows of one list of the batch: name -> content, later rows replacing earlier.
Json accepted_rows(const Json& batch, std::string_view list_key, std::string_view name_key) {
    Json rows = Json::object();
    const auto list = batch.find(list_key);
    if (list == batch.end() || !list->is_array())
        return rows;
    for (const Json& row : *list) {
        if (!row.is_object())
            continue;
        const auto name = row.find(name_key);
        const auto content = row.find("content");
        if (name == row.end() || !name->is_string() ||
            !attest_fields::is_change_spec_slug(name->get_ref<const std::string&>()))
            continue;
        if (content == row.end() || !content->is_string() ||
            content->get_ref<const std::string&>().empty())
            continue;
        rows[name->get<std::string>()] = *content;
    }
    return rows;
}

struct BatchHalf {
    std::string_view marker;
    std::string_view list_key;
    std::string_view name_key;
    std::optional<Json> CacheContent::*slot;
    CachedText (*read)(const stdfs::path&, std::string_view); // the cached entry read back
};

constexpr BatchHalf SPECS_HALF{"specs", "specs", "domain", &CacheContent::specs, &read_cached_spec};
constexpr BatchHalf DOCS_HALF{"canonical_docs", "canonical_docs", "name",
                              &CacheContent::canonical_docs, &read_cached_canonical_doc};

bool hydrate_half(const stdfs::path& repo_root, const std::optional<std::string>& target,
                  bool force, const BatchHalf& half) {
    const bool targeted = target && !target->empty();
    const std::string key = std::string(half.marker) + ":" + (targeted ? *target : "*");
    return detail::guarded_hydrate(repo_root, key, force, [&] {
        const auto batch = detail::fetch_specs_batch(repo_root);
        if (!batch)
            return false;
        Json rows = accepted_rows(*batch, half.list_key, half.name_key);
        if (rows.empty())
            return false;
        CacheContent write;
        write.*half.slot = rows;
        write_cache_files(repo_root, Json::object(), write);
        // Only what is now in the cache counts, as for a declarative artifact: an entry the
        // writer refused is no hydration.
        const auto cached = [&](const std::string& name) {
            return half.read(repo_root, name).content.has_value();
        };
        if (targeted)
            return cached(*target);
        for (const auto& [name, content] : rows.items())
            if (cached(name))
                return true;
        return false;
    });
}

} // namespace

Json detail::read_hydrate_attempts(const stdfs::path& repo_root) {
    const auto place =
        warnings::placed(confine::file_to_read(repo_root, paths::hydrate_attempts_yaml(repo_root)));
    if (!place)
        return Json::object();
    const stdfs::path& path = *place;
    if (!fs::present(path))
        return Json::object();
    const auto bytes = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!bytes)
        return Json::object();
    yaml::LoadOptions options;
    // An unquoted stamp is a point in time, not text: it never counts as a recent attempt.
    options.timestamp = [](std::string_view, yaml::TimestampKind) { return Json(); };
    try {
        Json attempts = yaml::load(*bytes, options);
        return attempts.is_object() ? attempts : Json::object();
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "the hydrate attempts read as none");
        return Json::object();
    }
}

void detail::write_hydrate_attempts(const stdfs::path& repo_root, const Json& attempts) {
    yaml::DumpOptions options;
    options.sort_keys = true;
    // A marker that cannot be kept only costs a fetch again: the read it guards goes on, and
    // the refusal is said once on standard error, where a command's JSON answer is not.
    const auto place = warnings::write_place(
        repo_root, confine::file_place(repo_root, paths::hydrate_attempts_yaml(repo_root)));
    if (place)
        fs::atomic_write(*place, yaml::dump(attempts, options));
}

bool detail::recently_attempted(const stdfs::path& repo_root, std::string_view key) {
    const Json attempts = read_hydrate_attempts(repo_root);
    const auto found = attempts.find(key);
    if (found == attempts.end() || !found->is_string())
        return false;
    const std::string stamp = text::replace_all(found->get<std::string>(), "Z", "+00:00");
    const auto parsed = time::parse_iso(stamp, /*naive_is_utc=*/false);
    if (!parsed)
        return false;
    const double age = time::to_epoch_seconds(time::now()) - time::to_epoch_seconds(*parsed);
    return age < HYDRATE_ATTEMPT_TTL_SECONDS;
}

void detail::mark_hydrate_attempt(const stdfs::path& repo_root, std::string_view key) {
    Json attempts = read_hydrate_attempts(repo_root);
    attempts[std::string(key)] = time::utc_now_z();
    write_hydrate_attempts(repo_root, attempts);
}

void detail::clear_hydrate_attempt(const stdfs::path& repo_root, std::string_view key) {
    Json attempts = read_hydrate_attempts(repo_root);
    if (!attempts.contains(key))
        return;
    attempts.erase(std::string(key));
    write_hydrate_attempts(repo_root, attempts);
}

void clear_all_hydrate_attempts(const stdfs::path& repo_root) {
    // The name itself goes, never what a link there leads to; its folder must be korvid's own.
    const confine::WriteTarget place =
        confine::file_place(repo_root, paths::hydrate_attempts_yaml(repo_root));
    if (!place.ok())
        return;
    std::error_code ec;
    stdfs::remove(place.path, ec);
}

bool detail::guarded_hydrate(const stdfs::path& repo_root, std::string_view key, bool force,
                             const std::function<bool()>& attempt) {
    if (!force && recently_attempted(repo_root, key))
        return false;
    const bool ok = attempt();
    if (ok)
        clear_hydrate_attempt(repo_root, key);
    else
        mark_hydrate_attempt(repo_root, key);
    return ok;
}

bool hydrate_declarative_cache(const stdfs::path& repo_root, std::string_view artifact,
                               bool force) {
    // The name reaches a marker, a request and a file name: only the four artifacts pass.
    if (!is_declarative_artifact(artifact))
        return false;
    const std::string name(artifact);
    return detail::guarded_hydrate(repo_root, "declarative:" + name, force,
                                   [&] { return declarative_attempt(repo_root, name); });
}

std::optional<Json> detail::fetch_specs_batch(const stdfs::path& repo_root) {
    const auto creds = credentials(repo_root);
    if (!creds)
        return std::nullopt;
    std::optional<Json> batch;
    try {
        batch = api::fetch_all_specs(creds->api_key, creds->api_url, creds->project_id).first;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Specs batch fetch failed");
        return std::nullopt;
    }
    if (!batch || !batch->is_object() || batch->empty())
        return std::nullopt;
    return batch;
}

bool hydrate_specs_cache(const stdfs::path& repo_root, const std::optional<std::string>& domain,
                         bool force) {
    return hydrate_half(repo_root, domain, force, SPECS_HALF);
}

bool hydrate_canonical_docs_cache(const stdfs::path& repo_root,
                                  const std::optional<std::string>& name, bool force) {
    return hydrate_half(repo_root, name, force, DOCS_HALF);
}

} // namespace korvid::context_cache
