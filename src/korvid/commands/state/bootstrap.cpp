// `state bootstrap`: the checks around the remote analysis session, the backup of the whole
// state file set before it, the set put back exactly as it was when the session fails or is
// interrupted, and the record of a completed run in the repository configuration.

#include "korvid/bootstrap/bootstrap_session.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/commands/state/state.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <array>
#include <map>

namespace korvid::state {

namespace {

// The state file set, always walked in this order.
constexpr std::array<std::string_view, 3> STATE_FILES = {"korvidstate.yaml", "korvidmap.yaml",
                                                         "korvidrules.yaml"};

// What the set held before the run: the bytes of each file that existed, and where a link
// stood at a file's name, what the link said (nothing is read through it). A file absent here
// did not exist.
struct Saved {
    std::string bytes;
    bool link = false;
};
using Backup = std::map<std::string, Saved, std::less<>>;

// What stands at a state file's name, its line said once when it is a link or something else.
confine::AtName standing(const confine::Folder& cache, std::string_view name) {
    confine::AtName at = confine::at_name(cache.root(), cache.target().path / name);
    if (!at.line.empty())
        warnings::warn(at.line);
    return at;
}

// Every file of the set that exists, read whole. One that exists but cannot be read ends the
// command before anything runs: it could not be put back after a failed run.
Backup back_up(const confine::Folder& cache) {
    Backup backup;
    for (const auto name : STATE_FILES) {
        const stdfs::path path = cache.target().path / name;
        const confine::AtName at = standing(cache, name);
        if (at.kind == confine::AtName::Kind::nothing)
            continue;
        if (at.kind == confine::AtName::Kind::link) {
            std::error_code ec;
            const stdfs::path target = stdfs::read_symlink(path, ec);
            if (!ec) {
                backup.emplace(std::string(name), Saved{target.native(), true});
                continue;
            }
        }
        auto bytes = at.kind == confine::AtName::Kind::file
                         ? fs::read_file(path)
                         : std::optional<std::string>(std::nullopt);
        if (!bytes) {
            output::error("Cannot read " + console::escape(path.string()) +
                          ": it could not be restored if the bootstrap failed.");
            throw Exit{1};
        }
        backup.emplace(std::string(name), Saved{std::move(*bytes)});
    }
    return backup;
}

// The set as it was: each file that existed rewritten with its bytes (atomically), each link
// made again as it was, each file the session created removed.
void restore(const stdfs::path& cache_dir, const Backup& backup) {
    for (const auto name : STATE_FILES) {
        const stdfs::path path = cache_dir / name;
        const auto saved = backup.find(name);
        if (saved == backup.end()) {
            fs::remove_file(path);
        } else if (!saved->second.link) {
            fs::atomic_write(path, saved->second.bytes);
        } else if (std::error_code ec;
                   stdfs::read_symlink(path, ec).native() != saved->second.bytes || ec) {
            fs::remove_file(path);
            stdfs::create_symlink(saved->second.bytes, path);
        }
    }
}

// The categories of an existing state, when it reads as a mapping.
void show_current_state(const stdfs::path& state_file) {
    output::warning("State already exists. Use [bold]--refresh[/bold] to re-analyze.");
    output::info("Current state:");
    const auto bytes = fs::read_file(state_file);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return;
    Json data;
    try {
        data = yaml::load(*bytes);
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "the state summary fell back");
        return;
    }
    if (!data.is_object())
        return;
    std::vector<std::string> categories;
    for (const auto& [key, value] : data.items())
        if (key != "metadata")
            categories.push_back(console::escape(key));
    output::info("  Categories: " + text::join(categories, ", "));
}

long long project_number(const Json& id) {
    if (id.is_number_integer())
        if (const auto whole = json::whole_number(id))
            return *whole;
    try {
        if (id.is_string())
            return std::stoll(id.get<std::string>());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "project_number fell back");
    }
    throw CommandError("Bootstrap: the linked project id is not a number.");
}

void record_run(const stdfs::path& repo_root, Json config) {
    long long serial = 0;
    if (const auto earlier = config.find("state_bootstrap");
        earlier != config.end() && earlier->is_object())
        if (const auto found = earlier->find("serial");
            found != earlier->end() && found->is_number_integer())
            serial = *json::whole_number(*found, json::OutOfRange::Saturate);
    config["state_bootstrap"] = Json{{"method", "websocket"},
                                     {"completed_at", time::utc_now_z()},
                                     {"serial", checked::add(serial, 1)}};
    local_config::save_local_config(repo_root, config);
}

} // namespace

void bootstrap_cmd(bool refresh) {
    const stdfs::path repo_root = repo::get_repo_root();
    const local_config::RepoConfig config = local_config::load_repo_config(repo_root);
    const Json project_id = *preconditions::require_project(config, "Bootstrap", true);
    const auto api = api_context::resolve_api_context(repo_root);
    if (api.api_key.empty()) {
        output::error("No API key configured. Set KORVID_API_KEY or add api_key to config.");
        throw Exit{1};
    }
    // The state files are backed up, written and given back only in korvid's own folder: a
    // committed `.korvid/.platform` that leads out, or any link there, ends the command with its
    // one line. A link at the state file's name is no state: nothing is read through it.
    const confine::Folder cache(repo_root, paths::platform_dir(repo_root));
    if (!cache.ok())
        throw confine::OutsideWorkspaceError(cache.target().refusal);
    const stdfs::path& cache_dir = cache.target().path;
    const stdfs::path state_file = cache_dir / "korvidstate.yaml";
    const auto state_kind = standing(cache, "korvidstate.yaml").kind;
    if (state_kind != confine::AtName::Kind::nothing && state_kind != confine::AtName::Kind::link &&
        !refresh) {
        show_current_state(state_file);
        return;
    }
    const long long project = project_number(project_id);
    const Backup backup = back_up(cache);
    bootstrap_session::BootstrapResult result;
    try {
        result =
            bootstrap_session::run_bootstrap(project, api.api_key, api.api_url, repo_root, refresh);
    } catch (const interrupt::Interrupted&) {
        output::error("Bootstrap cancelled.");
        restore(cache_dir, backup);
        if (!backup.empty())
            output::info("Restored previous state files.");
        throw Exit{130};
    } catch (...) {
        restore(cache_dir, backup);
        throw;
    }
    if (!result) {
        restore(cache_dir, backup);
        output::error(backup.empty() ? "Bootstrap failed. Check the errors above and try again."
                                     : "Bootstrap failed. Previous state has been restored.");
        throw Exit{1};
    }
    record_run(repo_root, config.mapping());
    if (result.persisted) {
        output::info("State saved locally and synced to korvid servers.");
    } else {
        std::vector<std::string> files;
        for (const auto& name : result.persist_failures)
            files.push_back(console::escape(name));
        output::info("State saved locally; korvid servers did not store " +
                     (files.empty() ? std::string("every file") : text::join(files, ", ")) + ".");
    }
    output::info("Run [bold]korvid state show[/bold] to review the generated state.");
    output::info("Run [bold]korvid sync[/bold] on other machines to pull this state.");
}

} // namespace korvid::state
