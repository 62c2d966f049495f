/*
 * Gathers a repository's project id, API address and key, hands them to install_korvid_entry and
 * returns its answer.
 */
#include "korvid/platform/mcpregistration_repo.hpp"

#include "korvid/platform/apicontext.hpp"
#include "korvid/platform/localconfig.hpp"
#include "korvid/platform/mcpregistration.hpp"

namespace korvid::mcpregistration {

bool install_for_repository(const std::filesystem::path& root) {
    const json::Json config = localconfig::load_local_config(root);
    // A config that is not an object, is empty or lacks the key gives a null project id, and the
    // call goes on.
    const json::Json project_id = config.is_object() && !config.empty()
                                      ? config.value("project_id", json::Json())
                                      : json::Json();
    const apicontext::ApiContext context = apicontext::resolve_api_context(root);
    return install_korvid_entry(root, project_id, context.api_url, context.api_key);
}

} // namespace korvid::mcpregistration
