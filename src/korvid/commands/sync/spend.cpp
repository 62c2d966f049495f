// The project's estimated spend, shown after an interactive sync uploaded new records.

#include "korvid/cmdsupport/spend_text.hpp"
#include "korvid/commands/sync/sync.hpp"
#include "korvid/display/output.hpp"
#include "korvid/protocol/api/history.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

#include <string>
#include <vector>

namespace korvid::sync::detail {

void print_spend_summary(std::string_view api_key, std::string_view api_url,
                         const api::Id& project_id, long long days) {
    Json stats;
    try {
        stats = api::fetch_attestation_stats(api_key, api_url, project_id, days);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "print_spend_summary fell back");
        // Best-effort: without the figures the sync goes on as if none had been asked for.
        return;
    }
    // The renderer escapes the service's text; its own mark-up is dim and bold only.
    for (const std::string& line : spend_text::render_spend_summary(stats))
        output::console().println(line);
    output::console().println("  [dim]korvid spend show --json for the full payload[/dim]");
    output::console().println();
}

} // namespace korvid::sync::detail
