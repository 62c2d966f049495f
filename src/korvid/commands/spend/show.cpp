// The `spend` group: the attestation stats of the linked project, as the summary lines or as
// the stats payload in the cockpit's envelope.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/spend_text.hpp"
#include "korvid/commands/spend/spend.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/history.hpp"
#include "korvid/support/errors.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace korvid::spend {
namespace {

using json::Json;

constexpr std::string_view GROUP_HELP =
    "Spend by task type, most expensive session, totals.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid spend                    # same as `spend show`\n"
    "    korvid spend show --days 7\n"
    "    korvid spend show --json        # the stats endpoint payload, verbatim\n";

// Serves both as the default of `--days` and as the window of a bare `korvid spend`, so the two
// spellings report the same period.
constexpr long long DEFAULT_DAYS = 30;

} // namespace

// Stats of {"total":2} come out as {"v":1,"data":{"total":2}}; the payload is nested as it is,
// with no member picked or renamed.
std::string spend_envelope(const Json& stats) {
    Json envelope = Json::object();
    envelope["v"] = cockpit::CONTRACT_VERSION;
    envelope["data"] = stats;
    return json::dumps(
        envelope,
        {.separators = json::Separators::Compact, .indent = std::nullopt, .allow_nan = false});
}

// Project, key and fetch are settled in that order before any output, so a failure never follows
// half a report.
void show_spend(long long days, bool as_json) {
    const auto root = repo::get_repo_root();
    const Json project =
        *preconditions::require_project(local_config::load_repo_config(root), "Spend", true);
    const auto api = api_context::resolve_api_context(root);
    if (api.api_key.empty())
        throw CommandError("Not signed in — run korvid auth login");
    Json stats;
    try {
        // Both handlers turn their failure into a CommandError with the same message; an exception
        // of another type passes through unchanged.
        stats = api::fetch_attestation_stats(api.api_key, api.api_url, *api::id_of(project), days);
    } catch (const Error& e) {
        // The protocol layer's messages are curated (statuses) or name the transport cause.
        throw CommandError(e.what());
    } catch (const std::system_error& e) {
        throw CommandError(e.what());
    }
    if (as_json) {
        // Written straight to standard output, since the console would read square brackets in the
        // JSON as styling.
        std::cout << spend_envelope(stats) << '\n';
        std::cout.flush();
        return;
    }
    for (const std::string& line : spend_text::render_spend_summary(stats))
        output::console().println(line);
}

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("spend", std::string(GROUP_HELP));
    // Zero subcommands are allowed, which lets the group callback below stand in for `show`.
    group->require_subcommand(0, 1);
    CLI::App* show = group->add_subcommand(
        "show", "Estimated cost by task type, the most expensive session, and totals.");
    auto days = std::make_shared<long long>(DEFAULT_DAYS);
    auto as_json = std::make_shared<bool>(false);
    // The range includes both ends: 1 and 365 pass, 0 and 366 are refused while parsing.
    // show_spend does not check the value again, so another caller must keep to the range itself.
    show->add_option("--days", *days, "Window ending now.")
        ->check(CLI::Range(1LL, 365LL))
        ->capture_default_str();
    show->add_flag("--json", *as_json,
                   "Machine-readable; same shape as GET .../attestations/stats.");
    show->callback([days, as_json] { show_spend(*days, *as_json); });
    // CLI11 runs this callback even when a subcommand was given. Without the test for an empty
    // list, `korvid spend show` would fetch and print a second report.
    group->callback([group] {
        if (group->get_subcommands().empty())
            show_spend(DEFAULT_DAYS, false);
    });
}

} // namespace korvid::spend
