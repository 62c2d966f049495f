#include "korvid/platform/local_config.hpp"

#include "korvid/platform/config_file.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/same.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>

namespace korvid::local_config {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.localconfig");
}

namespace stdfs = std::filesystem;

bool is_file_at(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(stdfs::symlink_status(path, ec));
}

// A regular file, also behind a symbolic link (reading follows links too).
bool is_file_behind(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(stdfs::status(path, ec));
}

bool is_dir_at(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(stdfs::status(path, ec));
}

stdfs::path migrating_file(const stdfs::path& root) {
    return root / ".korvid.migrating";
}
stdfs::path older_yaml(const stdfs::path& root) {
    return paths::legacy_dir(root) / "config.yaml";
}
stdfs::path older_json(const stdfs::path& root) {
    return paths::legacy_dir(root) / "config.json";
}

// The keys that decide where the user's API key is sent. A committed file must not set them:
// the current configuration is trusted for them only while git does not track it, and a file
// of an older layout that git tracks loses them here, before they could be read, or be
// carried into the current (untracked) file by a save or a conversion.
constexpr std::array<const char*, 2> ROUTING_KEYS{"api_url", "api_key_env"};

// The mapping of an older layout's file without the routing keys when the file is committed.
json::Json untrusted_routing_removed(const stdfs::path& root, json::Json mapping,
                                     std::initializer_list<const char*> sources) {
    const bool routes = std::any_of(ROUTING_KEYS.begin(), ROUTING_KEYS.end(),
                                    [&](const char* key) { return mapping.contains(key); });
    if (!routes)
        return mapping;
    for (const char* source : sources) {
        if (!committed_or_unknown(root, source))
            continue;
        for (const char* key : ROUTING_KEYS)
            mapping.erase(key);
        logger().debug("Ignoring api_url and api_key_env of an older configuration under git");
        break;
    }
    return mapping;
}

json::Json read_json_mapping(const stdfs::path& file) {
    const auto text = fs::read_file(file);
    if (!text)
        return json::Json::object();
    auto value = json::parse(*text);
    if (!value || !value->is_object())
        return json::Json::object();
    return std::move(*value);
}

// Ends a conversion whose file was already renamed aside: the configuration is written from
// it unless one exists, then the renamed file goes.
void finish_migration(const stdfs::path& root) {
    const auto aside = migrating_file(root);
    const auto target = paths::config_yaml(root);
    if (!is_file_at(target)) {
        const auto bytes = fs::read_file(aside);
        if (!bytes)
            throw stdfs::filesystem_error("cannot read the configuration being converted", aside,
                                          std::make_error_code(std::errc::io_error));
        // The bytes move as they are (comments kept) unless a committed file's routing keys
        // must be left behind.
        const auto mapping = config_file::read_mapping(aside).mapping;
        const auto kept =
            untrusted_routing_removed(root, mapping, {".korvid", ".korvid.migrating"});
        fs::atomic_write(target, kept.size() == mapping.size() ? *bytes : yaml::dump(kept));
    }
    stdfs::remove(aside);
}

} // namespace

bool committed_or_unknown(const stdfs::path& root, const std::string& rel) {
    if (!repo::find_repo_root(root))
        return false;
    // Through a link (a committed `.korvid/.platform` pointing at a committed folder, say)
    // the bytes read may be committed ones that git lists under another name.
    std::error_code ec;
    const auto base = stdfs::canonical(root, ec);
    if (ec)
        return true;
    const auto real = stdfs::weakly_canonical(root / rel, ec);
    if (ec || real != base / rel)
        return true;
    const auto listed = git_runner::run(root, {"ls-files", "-z", "--", ":(literal)" + rel});
    if (!listed.ok())
        return true;
    const std::string nul(1, '\0');
    return (nul + listed.out).find(nul + rel + nul) != std::string::npos;
}

json::Json load_local_config(const stdfs::path& root) {
    const auto current = config_file::read_mapping(paths::config_yaml(root));
    if (current.present)
        return current.mapping;
    const auto legacy = paths::legacy_dir(root);
    if (is_dir_at(legacy)) {
        const auto yaml_file = config_file::read_mapping(older_yaml(root));
        if (yaml_file.present)
            return untrusted_routing_removed(root, yaml_file.mapping, {".korvid/config.yaml"});
        if (is_file_at(older_json(root)))
            return untrusted_routing_removed(root, read_json_mapping(older_json(root)),
                                             {".korvid/config.json"});
        return json::Json::object();
    }
    if (is_file_at(legacy))
        return untrusted_routing_removed(root, config_file::read_mapping(legacy).mapping,
                                         {".korvid"});
    if (is_file_at(migrating_file(root)))
        return untrusted_routing_removed(root,
                                         config_file::read_mapping(migrating_file(root)).mapping,
                                         {".korvid", ".korvid.migrating"});
    return json::Json::object();
}

RepoConfig::RepoConfig(json::Json mapping)
    : mapping_(mapping.is_object() ? std::move(mapping) : json::Json::object()) {}

const json::Json& RepoConfig::field(std::string_view key) const {
    return json::member(mapping_, key);
}

bool RepoConfig::has_project_id() const {
    return json::find_member(mapping_, "project_id") != nullptr;
}

bool RepoConfig::has_api_url() const {
    return json::find_member(mapping_, "api_url") != nullptr;
}

bool RepoConfig::linked() const {
    return names_project(project_id());
}

bool names_project(const json::Json& project_id) noexcept {
    return !json::is_falsy(project_id);
}

RepoConfig load_repo_config(const stdfs::path& root) {
    return RepoConfig(load_local_config(root));
}

namespace {

// The configuration written at `place` unless it already holds these very bytes: every sync
// stamps it, and a file whose stamp would not change costs one read and compare.
void write_local_config(const stdfs::path& place, const json::Json& mapping) {
    if (fs::holds_bytes(place, yaml::dump(mapping), fs::Links::refuse))
        return;
    config_file::write_mapping(place, mapping, fs::WriteOptions{});
}

} // namespace

void save_local_config(const stdfs::path& root, const json::Json& mapping) {
    if (!mapping.is_object())
        throw ValueError("the repository configuration must be a mapping");
    // A committed `.korvid` (or `.korvid/.platform`) linked elsewhere must not get the file.
    // The file is written at the place checked, not looked up again by its name.
    const stdfs::path place = confine::inside_or_refuse(root, paths::config_yaml(root));
    migrate_korvid_file_to_dir(root);
    if (mapping.contains("installed_at")) {
        write_local_config(place, mapping);
        return;
    }
    // The first save records when korvid was installed here; the catch-up walk starts there.
    json::Json stamped = mapping;
    stamped["installed_at"] = time::utc_now_z();
    write_local_config(place, stamped);
}

bool local_config_exists(const stdfs::path& root) {
    return is_file_behind(paths::config_yaml(root)) || is_file_behind(older_yaml(root)) ||
           is_file_behind(older_json(root));
}

bool migrate_korvid_file_to_dir(const stdfs::path& root) {
    const auto legacy = paths::legacy_dir(root);
    const auto aside = migrating_file(root);
    if (is_file_at(legacy)) {
        stdfs::rename(legacy, aside);
    } else if (!is_file_at(aside)) {
        return false;
    }
    if (const auto made = fs::make_dirs(paths::platform_dir(root)); !made)
        throw stdfs::filesystem_error("cannot create the repository data directory",
                                      paths::platform_dir(root), made.error().error_code());
    finish_migration(root);
    logger().debug("Converted the single-file repository configuration");
    return true;
}

std::vector<std::string> cleanup_legacy_repo_residue(const stdfs::path& root) {
    std::vector<std::string> removed;
    try {
        if (is_file_at(migrating_file(root)) && migrate_korvid_file_to_dir(root))
            removed.emplace_back(".korvid.migrating");
        if (!is_file_at(paths::config_yaml(root)))
            return removed;
        std::vector<std::string> candidates;
        for (const char* name : {".korvid/config.yaml", ".korvid/config.json"}) {
            if (is_file_at(root / name))
                candidates.emplace_back(name);
        }
        if (candidates.empty())
            return removed;
        std::vector<std::string> args{"ls-files", "--"};
        args.insert(args.end(), candidates.begin(), candidates.end());
        const auto listed = git_runner::run(root, args);
        if (!listed.ok())
            return removed;
        for (const auto& name : candidates) {
            if (("\n" + listed.out).find("\n" + name + "\n") != std::string::npos)
                continue;
            std::error_code ec;
            if (stdfs::remove(root / name, ec))
                removed.push_back(name);
        }
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Legacy residue cleanup skipped (best-effort)");
    }
    return removed;
}

} // namespace korvid::local_config
