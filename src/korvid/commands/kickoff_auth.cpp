// Keys: `setup auth` (a key given on the command line, verified, then stored), and the
// browser sign-in the wizard offers when no key is at hand.

#include "korvid/commands/kickoff.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/apicontext.hpp"
#include "korvid/platform/repo.hpp"
#include "korvid/platform/settings.hpp"
#include "korvid/protocol/wirecall_account.hpp"
#include "korvid/support/errors.hpp"

namespace korvid::kickoff {

std::optional<std::string> browser_sign_in(std::string_view /*api_url*/) {
    // The device sign-in is not part of this build yet: setup goes on without a key, as it
    // does when a sign-in fails.
    output::warning("Browser sign-in failed: not available in this build of korvid");
    return std::nullopt;
}

void auth(const std::string& api_key) {
    const std::optional<stdfs::path> root = repo::find_repo_root();
    const apicontext::ApiContext context = apicontext::resolve_api_context(root);
    output::command_header("setup auth");
    const wirecall::KeyVerification verdict = wirecall::verify_api_key(api_key, context.api_url);
    if (!verdict.success) {
        output::error("API key verification failed \u2014 " + console::escape(verdict.detail));
        throw Exit{1};
    }
    // Only the two keys this command sets: every other stored key (a sign-in's scope, the
    // projects, the workspaces) stays as it is.
    json::Json keys = json::Json::object();
    keys["api_key"] = api_key;
    keys["api_url"] = context.api_url;
    settings::save_config(keys);
    output::success("API key verified and saved to global config");
}

} // namespace korvid::kickoff
