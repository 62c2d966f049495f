// Keys: `setup auth` (a key given on the command line, verified, then stored), and the
// browser sign-in the wizard offers when no key is at hand.

#include "korvid/commands/setup/setup.hpp"

#include "korvid/cmdsupport/signin_view.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/protocol/api/account.hpp"
#include "korvid/services/device_signin.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/utils/settings_lock.hpp"

namespace korvid::setup {

device_signin::DeviceToken run_inline_device_flow(std::string_view api_url) {
    auto& out = output::console();
    const device_signin::DeviceFlow flow =
        device_signin::start_device_flow(api_url, std::string("korvid-cli/") + KORVID_VERSION);
    signin_view::show_device_code(flow, true);
    out.println("  [dim]Waiting for approval...[/dim]");
    device_signin::DeviceToken token =
        device_signin::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
    (void)device_signin::save_api_key(token.api_key);
    step_done("Signed in", token.user_email.empty() ? std::string("via browser")
                                                    : console::escape(token.user_email));
    return token;
}

std::optional<std::string> browser_sign_in(std::string_view api_url) {
    try {
        return run_inline_device_flow(api_url).api_key;
    } catch (const device_signin::DeviceAuthError& error) {
        output::warning("Browser sign-in failed: " + console::escape(error.what()));
        return std::nullopt;
    }
}

void auth(const std::string& api_key) {
    const std::optional<stdfs::path> root = repo::find_repo_root();
    const api_context::ApiContext context = api_context::resolve_api_context(root);
    output::command_header("setup auth");
    const api::KeyVerification verdict = api::verify_api_key(api_key, context.api_url);
    if (!verdict.success) {
        output::error("API key verification failed \u2014 " + console::escape(verdict.detail));
        throw Exit{1};
    }
    // Only the two keys this command sets: every other stored key (a sign-in's scope, the
    // projects, the workspaces) stays as it is.
    json::Json keys = json::Json::object();
    keys["api_key"] = api_key;
    keys["api_url"] = context.api_url;
    settings_lock::locked([&] { settings::save_config(keys); });
    output::success("API key verified and saved to global config");
}

} // namespace korvid::setup
