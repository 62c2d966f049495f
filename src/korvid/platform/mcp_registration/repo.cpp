/*
 * Looks up the repository's project and API context before install_korvid_entry runs, so an
 * exception from either lookup leaves `.mcp.json` untouched, and passes on that call's result.
 */
#include "korvid/platform/mcp_registration/repo.hpp"

#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"

namespace korvid::mcp_registration {

bool install_for_repository(const std::filesystem::path& root) {
    const json::Json project_id = local_config::load_repo_config(root).project_id();
    const api_context::ApiContext context = api_context::resolve_api_context(root);
    return install_korvid_entry(root, project_id, context.api_url, context.api_key);
}

} // namespace korvid::mcp_registration
