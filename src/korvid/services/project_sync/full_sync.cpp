// The programmatic full sync.

#include "korvid/services/project_sync/full_sync.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/platform/gitignore.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/commit_record/upload.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

namespace korvid::project_sync {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.syncrelay");
}

namespace {

using json::Json;

// One repair step: an ordinary failure is one debug line, and the sync goes on.
template <typename Step> void best_effort(std::string_view line, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "{}", line);
    }
}

} // namespace

Json SyncResult::to_json() const {
    Json out = Json::object();
    out["attestations_uploaded"] = attestations_uploaded;
    out["cache_refreshed"] = cache_refreshed;
    return out;
}

SyncResult run_sync(const stdfs::path& repo_root, std::string_view api_key,
                    std::string_view api_url, const std::optional<api::Id>& project_id) {
    SyncResult result;
    (void)commit_record::process_pending_attestation(repo_root);
    detail::refresh_local_static_files(repo_root);

    best_effort("Tessel hook strip skipped (best-effort)",
                [&] { (void)hook_installer::cleanup_tessel(repo_root); });
    best_effort("Gitignore self-heal skipped (best-effort)", [&] {
        (void)gitignore::ensure_gitignore(repo_root, gitignore::KORVID_GITIGNORE_ENTRIES);
    });
    // Each self-heal reads the configuration afresh: the step before may have changed it.
    best_effort("Agent hook self-heal skipped (best-effort)", [&] {
        const auto agents = detail::configured_agents(repo_root);
        (void)agent_hooks::install_session_start_hooks(repo_root,
                                                       agents.value_or(std::vector<std::string>{}));
    });
    best_effort("Agent MCP self-heal skipped (best-effort)", [&] {
        mcp_registration::install_mcp_for_agents(repo_root, detail::configured_agents(repo_root));
    });

    if (project_id && project_id->truthy() && !api_key.empty()) {
        const stdfs::path archive = paths::attestations_dir(repo_root);
        result.attestations_uploaded = commit_record::upload_attestations(
                                           api_key, api_url, repo_root, archive, project_id->text())
                                           .ok;
        // The refresh runs whatever the upload's outcome was.
        result.cache_refreshed = refresh_context_cache(api_key, api_url, repo_root, project_id);
    }
    return result;
}

namespace detail {

void refresh_local_static_files(const stdfs::path& repo_root) {
    try {
        // A committed `.korvid/.platform` that leads out gets nothing (the record refuses the
        // same folder with its own line).
        const confine::WriteTarget target =
            confine::write_target(repo_root, paths::example_attestation(repo_root));
        if (!target.ok())
            return;
        // Written on every call, so a copy from an older build never lingers after an
        // upgrade; atomically, so a reader never sees half of it.
        fs::atomic_write(target.path, hook_scripts::example_attestation());
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "Failed to refresh example-attestation.yaml");
    }
}

std::optional<std::vector<std::string>> configured_agents(const stdfs::path& repo_root) {
    const Json agents = local_config::load_repo_config(repo_root).agents();
    if (!agents.is_array() || agents.empty())
        return std::nullopt;
    std::vector<std::string> names;
    for (const Json& agent : agents)
        if (agent.is_string())
            names.push_back(agent.get<std::string>());
    return names;
}

} // namespace detail

} // namespace korvid::project_sync
