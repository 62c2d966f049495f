// Keys: `setup auth` (a key given on the command line, verified, then stored), and the
// browser sign-in the wizard offers when no key is at hand.

#include "korvid/commands/kickoff.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/apicontext.hpp"
#include "korvid/platform/repo.hpp"
#include "korvid/platform/settings.hpp"
#include "korvid/protocol/wirecall_account.hpp"
#include "korvid/services/grantflow.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/utils/settingslatch.hpp"

namespace korvid::kickoff {

// Obtains, checks and stores an API key in two ways. run_inline_device_flow starts a device
// sign-in, shows the address and code, blocks while polling for approval and saves the key it
// receives; browser_sign_in wraps it and turns a sign-in failure into a missing value. auth takes
// a key typed by the user and saves it only after the service has accepted it.
grantflow::DeviceToken run_inline_device_flow(std::string_view api_url) {
    auto& out = output::console();
    const grantflow::DeviceFlow flow =
        grantflow::start_device_flow(api_url, std::string("korvid-cli/") + KORVID_VERSION);
    const std::string uri = console::escape(flow.verification_uri);
    // The browser gets the complete address, while the text shows the plain one together with the
    // code to type. Both are printed even when the browser opened, so the sign-in can be finished
    // elsewhere.
    if (grantflow::open_verification_browser(flow.verification_uri_complete))
        out.println("  Opening browser to [cyan]" + uri + "[/cyan]");
    else
        out.println("  Could not open browser automatically. Visit the URL below.");
    out.println();
    out.println("  If the browser doesn't open, visit [cyan]" + uri +
                "[/cyan] and enter the code:");
    out.println();
    out.println("    [bold green]" + console::escape(flow.user_code) + "[/bold green]");
    out.println();
    out.println("  [dim]Waiting for approval...[/dim]");
    // Blocks here, with the interval and lifetime given by the flow. If it throws, nothing has
    // been saved and no success line appears.
    grantflow::DeviceToken token =
        grantflow::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
    (void)grantflow::save_api_key(token.api_key);
    step_done("Signed in", token.user_email.empty() ? std::string("via browser")
                                                    : console::escape(token.user_email));
    return token;
}

// Only DeviceAuthError becomes a warning and nullopt, letting the caller carry on without a key.
// Other exceptions pass through.
std::optional<std::string> browser_sign_in(std::string_view api_url) {
    try {
        return run_inline_device_flow(api_url).api_key;
    } catch (const grantflow::DeviceAuthError& error) {
        output::warning("Browser sign-in failed: " + console::escape(error.what()));
        return std::nullopt;
    }
}

void auth(const std::string& api_key) {
    // The root is optional and handed on as it is, so the command does not insist on running
    // inside a repository.
    const std::optional<stdfs::path> root = repo::find_repo_root();
    const apicontext::ApiContext context = apicontext::resolve_api_context(root);
    output::command_header("setup auth");
    const wirecall::KeyVerification verdict = wirecall::verify_api_key(api_key, context.api_url);
    // Stopping here, before any write, leaves the stored configuration untouched when the key is
    // refused.
    if (!verdict.success) {
        output::error("API key verification failed \u2014 " + console::escape(verdict.detail));
        throw Exit{1};
    }
    // Only the two keys this command sets: every other stored key (a sign-in's scope, the
    // projects, the workspaces) stays as it is.
    json::Json keys = json::Json::object();
    keys["api_key"] = api_key;
    // The address is stored beside the key because the key was verified against exactly that one.
    keys["api_url"] = context.api_url;
    settingslatch::locked([&] { settings::save_config(keys); });
    output::success("API key verified and saved to global config");
}

} // namespace korvid::kickoff
