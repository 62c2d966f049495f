/*
 * Signs a terminal user in through a device flow and registers the command that does it. The
 * sign-in resolves the service address and any key already held, starts a flow, shows its code,
 * waits for approval, then saves the returned key and checks it against the service. Each step
 * feeds the next through local values: the flow's device code, interval and lifetime drive the
 * poll, and the poll's token supplies the key to save. A failed flow leaves by an exception that
 * carries the exit code, so the steps after it do not run and no new key is saved.
 */
#include "korvid/commands/auth.hpp"

#include "korvid/cmdsupport/signin_view.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/prompt.hpp"
#include "korvid/protocol/api/account.hpp"
#include "korvid/services/device_signin.hpp"
#include "korvid/support/interrupt.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

namespace korvid::auth {

namespace {

using console::escape;

constexpr std::string_view GROUP_HELP = "Authenticate korvid with your account.";

constexpr std::string_view LOGIN_HELP =
    "Log in via a browser. Opens the korvid web app (api.korvid.dev) for you to approve this "
    "device.\n"
    "\n"
    "This is the canonical way to get a korvid API key. The command is safe to\n"
    "run from SSH, containers, and headless environments — it always prints the\n"
    "verification URL and code so you can open them on another device.";

// A failed flow: the red line on stderr (an empty line first while waiting), then the hint.
[[noreturn]] void fail(const device_signin::DeviceAuthError& error, bool waiting) {
    console::Console err = output::make_console(console::Stream::Stderr);
    err.println(std::string("[red]") + (waiting ? "\n" : "") + "✗ " + escape(error.what()) +
                "[/red]");
    // A flow that could not start prints its error line alone; the hint is added only for a
    // failure during the wait.
    if (waiting && error.hint() && !error.hint()->empty())
        err.println("  " + escape(*error.hint()));
    throw cli_host::Exit{1};
}

} // namespace

void login(bool no_browser, bool force) {
    console::Console& out = output::console();
    auto context = api_context::resolve_api_context(std::nullopt);
    // The loop below cuts every trailing slash, so an address ending in two loses both. It tests
    // for emptiness first because back() on an empty string is undefined.
    std::string api_url = context.api_url;
    while (!api_url.empty() && api_url.back() == '/')
        api_url.pop_back();

    // Declining exits with 0, so a script does not see a failure. The stored key is untouched up
    // to save_api_key, and --force skips only this question.
    if (!context.api_key.empty() && !force) {
        out.println("[yellow]You are already authenticated.[/yellow]");
        // The end of input is no answer, and so no.
        if (!prompt::confirm("Re-authenticate and replace the stored key?", false)
                 .value_or(false)) {
            out.println("Cancelled. No changes made.");
            throw cli_host::Exit{0};
        }
    }

    device_signin::DeviceFlow flow;
    try {
        flow =
            device_signin::start_device_flow(api_url, std::string("korvid-cli/") + KORVID_VERSION);
    } catch (const device_signin::DeviceAuthError& e) {
        fail(e, false);
    }

    signin_view::show_device_code(flow, !no_browser);
    out.println("  Waiting for approval...");

    device_signin::DeviceToken token;
    try {
        token = device_signin::poll_for_token(api_url, flow.device_code, flow.interval,
                                              flow.expires_in);
    } catch (const device_signin::DeviceAuthError& e) {
        fail(e, true);
    } catch (const interrupt::Interrupted&) {
        // The newline moves the message off the line the wait was interrupted on. The exit code
        // 130 follows the shell convention of 128 plus signal 2.
        out.println("\nCancelled.");
        throw cli_host::Exit{130};
    }

    if (!token.user_email.empty())
        out.println("  ✓ Authenticated as [cyan]" + escape(token.user_email) + "[/cyan]");
    else
        out.println("  ✓ Authenticated.");
    // Saving comes before verification, so a failed check still leaves the key stored, and the
    // command then returns normally instead of exiting with an error.
    const auto config_path = device_signin::save_api_key(token.api_key);
    out.println("  ✓ API key saved to [cyan]" + escape(config_path.string()) + "[/cyan]");

    const auto verified = api::verify_api_key(token.api_key, api_url);
    if (!verified.success) {
        out.println("[yellow]  ⚠ Saved the key, but verification failed: " +
                    escape(verified.detail) + "[/yellow]");
        out.println("    The key is stored anyway. Try `korvid status` to diagnose.");
        return;
    }
    out.println("[green]  ✓ Authentication verified.[/green]");
    out.println();
    out.println("  Run `korvid setup` to connect a project.");
}

void register_commands(CLI::App& root) {
    CLI::App* auth = root.add_subcommand("auth", std::string(GROUP_HELP));
    auth->require_subcommand(1);
    CLI::App* login_cmd = auth->add_subcommand("login", std::string(LOGIN_HELP));
    // CLI11 writes the parsed flags through these references after this function has returned, so
    // the values are shared with the callback to keep them alive.
    auto no_browser = std::make_shared<bool>(false);
    auto force = std::make_shared<bool>(false);
    login_cmd->add_flag("--no-browser", *no_browser,
                        "Don't auto-open the browser. Print the URL and code instead.");
    login_cmd->add_flag("--force", *force, "Replace an existing key without prompting.");
    login_cmd->callback([no_browser, force] { login(*no_browser, *force); });
}

} // namespace korvid::auth
