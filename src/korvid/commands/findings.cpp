// `korvid findings list` and `korvid findings show`: options, the one request, and the two
// views.

#include "korvid/commands/findings.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

namespace korvid::findings {

namespace {

// Lists findings or shows one, both through the same steps: resolve the project and key, make one
// request, take the findings array from the payload, then print JSON or mark-up. Showing one
// finding does not ask the service for an id; it fetches a list and searches it. Field readers
// accept both camelCase and snake_case spellings for some keys, and text from the payload is
// escaped before it joins mark-up. Failures print a message first and then throw Exit with code 1.
constexpr std::string_view GROUP_HELP =
    "List and inspect check findings (incl. synthetic drift).\n"
    "\n"
    "\b\n"
    "Drift findings come back automatically when no category filter is\n"
    "applied (or when filtering by `architecture`). They carry\n"
    "`synthetic: true` and `source='drift-classifier'`.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid findings list                        # last 30d, all categories\n"
    "    korvid findings list --severity error       # blockers only\n"
    "    korvid findings list --source drift-classifier   # drift findings only\n"
    "    korvid findings list --feature-slug auth    # findings for one feature\n"
    "    korvid findings show drift:42:element:auth-service";

constexpr std::string_view SHOW_HELP =
    "Show full detail for a single finding (by id).\n"
    "\n"
    "Synthetic drift findings have id `drift:<project>:<type>:<elemkey>` and come back under "
    "`category='architecture'` with `source='drift-classifier'`.";

constexpr std::size_t TITLE_MAX = 90;
constexpr std::size_t EVIDENCE_SHOWN = 10;

using json::present;

// The fallback applies only when json::present finds nothing. Other values are turned into text
// whatever their type, so callers need not check for strings.
std::string text_of(const Json& object, std::string_view key, std::string_view fallback = "") {
    const Json* v = present(object, key);
    return v ? json::text_form(*v) : std::string(fallback);
}

// Outside text as it may join mark-up: brackets print literally.
std::string safe(std::string_view text) {
    return console::escape(text);
}

// The camelCase key wins; the snake_case one is read when the first is missing or holds an empty
// string.
std::string feature_slug(const Json& f) {
    std::string slug = text_of(f, "featureSlug");
    return slug.empty() ? text_of(f, "feature_slug") : slug;
}

// Used only as a sort key. It is compared as text, so it follows time only as far as the
// timestamps share a sortable format such as ISO 8601.
std::string created_text(const Json& f) {
    std::string at = text_of(f, "createdAt");
    return at.empty() ? text_of(f, "created_at") : at;
}

// Width is measured with text::length, not in bytes. "error" padded to 7 gains two spaces; text
// already at or over the width comes back unchanged, never cut.
std::string padded(std::string text, std::size_t width) {
    const std::size_t n = text::length(text);
    if (n < width)
        text.append(width - n, ' ');
    return text;
}

void say(const std::string& line) {
    output::console().println(line);
}

api::Id project_id_of(const Json& project) {
    return api::id_from(project);
}

// Removes all slashes at the end, so "host//" becomes "host". A string of slashes alone becomes
// empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// What a request needs besides its query. remote_or_exit fills it only once a project and a
// non-empty key are there.
struct Remote {
    api::Id project;
    std::string api_key;
    std::string api_url;
};

// The project first (its failure wins when neither a project nor a key is set), then the key.
Remote remote_or_exit(std::string_view no_key_message) {
    const auto root = repo::get_repo_root();
    const Json project =
        *preconditions::require_project(local_config::load_repo_config(root), "Findings", true);
    auto api = api_context::resolve_api_context(root);
    if (api.api_key.empty()) {
        output::error(no_key_message);
        throw Exit{1};
    }
    return {project_id_of(project), std::move(api.api_key),
            without_trailing_slashes(std::move(api.api_url))};
}

// Being noreturn lets the handlers in fetch end without a return value. The error text may hold
// brackets, so it is escaped before printing.
[[noreturn]] void end_failed_fetch(const std::exception& error) {
    output::error("Failed to fetch findings: " + safe(error.what()));
    throw Exit{1};
}

// Only these two exception families become the fetch message; anything else passes through to the
// caller. The Exit thrown inside one handler is not caught by the other, since handlers of the
// same try block do not cover each other.
Json fetch(const Remote& remote, const api::FindingsQuery& query) {
    try {
        return api::get_findings(remote.project, remote.api_key, remote.api_url, query);
    } catch (const Error& e) {
        end_failed_fetch(e);
    } catch (const std::system_error& e) {
        end_failed_fetch(e);
    }
}

void write_indented(const Json& value) {
    std::cout << json::dumps(value, {.indent = 2, .allow_nan = false}) << "\n";
    std::cout.flush();
}

// A findings value that is missing or not an array counts as an empty list, so the table reports
// no findings and the single view ends with its warning.
Json findings_of(const Json& payload) {
    const Json* rows = present(payload, "findings");
    return rows && rows->is_array() ? *rows : Json::array();
}

// An empty string means the filter is not set; list_findings turns it into an absent value. The
// two defaults here are also the ones the help text shows.
struct ListOptions {
    std::string category;
    std::string severity;
    std::string feature_slug;
    std::string source;
    std::string since = "30d";
    long long limit = 50;
    bool as_json = false;
};

std::optional<std::string> unless_empty(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

void list_findings(const ListOptions& o) {
    const Remote remote =
        remote_or_exit("No API key configured. Run 'korvid auth login' or set KORVID_API_KEY.");
    const Json payload = fetch(remote, {.severity = unless_empty(o.severity),
                                        .category = unless_empty(o.category),
                                        .feature_slug = unless_empty(o.feature_slug),
                                        .source = unless_empty(o.source),
                                        .since = unless_empty(o.since),
                                        .limit = o.limit});
    // JSON output is the payload as received, with its own order and any fields beside the
    // findings. Sorting and the drift count concern the table only.
    if (o.as_json) {
        write_indented(payload);
        return;
    }
    // Zero is falsy, so when neither spelling of the count is present the table leaves out its
    // drift note.
    Json drift = 0;
    if (payload.is_object()) {
        if (payload.contains("syntheticDriftCount"))
            drift = payload["syntheticDriftCount"];
        else if (payload.contains("synthetic_drift_count"))
            drift = payload["synthetic_drift_count"];
    }
    detail::render_table(findings_of(payload), drift);
}

// Searches only the rows of a single response and stops at the first match. An id that is not
// among them ends with the warning and exit code 1, even if the request itself succeeded.
void show_finding(const std::string& finding_id, bool as_json) {
    const Remote remote = remote_or_exit("No API key configured. Run 'korvid auth login'.");
    api::FindingsQuery query{.limit = 100};
    // An id such as "drift:42:element:auth-service" narrows the request to drift findings, so
    // other categories do not use up the 100 rows.
    if (text::starts_with(finding_id, "drift:"))
        query.category = "drift";
    const Json payload = fetch(remote, query);
    for (const Json& f : findings_of(payload)) {
        // A row that is not an object gets a null id instead of failing on the lookup.
        const Json id = f.is_object() ? f.value("id", Json()) : Json();
        if (json::id_text(id) != finding_id)
            continue;
        if (as_json)
            write_indented(f);
        else
            detail::render_detail(f);
        return;
    }
    output::warning("No finding with id '" + safe(finding_id) + "' in the last 30 days.");
    throw Exit{1};
}

// Copies the views into owned strings, the form handed to CLI::IsMember.
std::vector<std::string> choices(const auto& values) {
    return {values.begin(), values.end()};
}

} // namespace

namespace detail {

// The rank is the position in VALID_SEVERITIES: error 0, warning 1, info 2. Reordering that array
// changes the order of the table. The comparison is exact, so "Error" ranks 99 and sorts last.
int severity_rank(const Json& severity) {
    if (severity.is_string()) {
        const auto& s = severity.get_ref<const std::string&>();
        for (std::size_t i = 0; i < VALID_SEVERITIES.size(); ++i)
            if (VALID_SEVERITIES[i] == s)
                return static_cast<int>(i);
    }
    return 99;
}

// These names repeat VALID_SEVERITIES by hand; a severity added there is shown dim until it gets a
// branch here.
std::string_view sev_color(std::string_view severity) {
    if (severity == "error")
        return "red";
    if (severity == "warning")
        return "yellow";
    if (severity == "info")
        return "cyan";
    return "dim";
}

// Sorts pointers to the rows, so the caller's array keeps its order and no finding is copied for
// sorting.
void render_table(const Json& rows, const Json& synthetic_drift_count) {
    if (!rows.is_array() || rows.empty()) {
        output::success("No findings.");
        return;
    }
    std::vector<const Json*> sorted;
    for (const Json& f : rows)
        sorted.push_back(&f);
    // Orders by severity rank, then category, then creation text, all ascending. Two errors in
    // "security" and "rules" come out with "rules" first. A row without a severity ranks 99 here
    // although it is displayed as "info" below, so it follows the real info rows.
    auto key = [](const Json* f) {
        const Json severity = f->is_object() ? f->value("severity", Json()) : Json();
        return std::make_tuple(severity_rank(severity), text_of(*f, "category"), created_text(*f));
    };
    // Rows with equal keys keep the order in which the service sent them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Json* a, const Json* b) { return key(a) < key(b); });
    say("");
    std::string drift_note;
    if (!json::is_falsy(synthetic_drift_count))
        drift_note =
            "  [dim](" + safe(json::text_form(synthetic_drift_count)) + " synthetic drift)[/dim]";
    // The total counts the rows received, which the limit bounds, not all findings the service
    // holds.
    say("  [bold]Findings[/bold]  [dim](" + std::to_string(rows.size()) + " total)[/dim]" +
        drift_note);
    say("");
    for (const Json* f : sorted) {
        const std::string severity = text_of(*f, "severity", "info");
        const std::string colour(sev_color(severity));
        std::string title = text_of(*f, "title", "(untitled)");
        // A title of 95 characters keeps 87 and gains three dots, 90 in all; one of exactly 90 is
        // left alone. Cutting happens before escaping, so it cannot split an escape sequence.
        if (text::length(title) > TITLE_MAX)
            title = std::string(text::prefix(title, TITLE_MAX - 3)) + "...";
        const std::string slug = feature_slug(*f);
        const std::string slug_part = slug.empty() ? "" : "  [dim]" + safe(slug) + "[/dim]";
        // Padding comes before escaping, because characters added by the escape would otherwise
        // count towards the width and shift the columns. Width 7 fits "warning" and 13 fits
        // "architecture" with one space over.
        say("  [" + colour + "]" + safe(padded(severity, 7)) + "[/" + colour + "]  [bold]" +
            safe(padded(text_of(*f, "category"), 13)) + "[/bold]  " + safe(title) + slug_part);
        const Json* id = present(*f, "id");
        // An id without a text form, or with an empty one, gets no line at all.
        if (const auto shown = id ? json::id_text(*id) : std::nullopt; shown && !shown->empty())
            say("            [dim]id: " + safe(*shown) + "[/dim]");
    }
    say("");
}

// Prints the title uncut, unlike the table. Optional parts print their own trailing blank line, so
// an absent part leaves no gap.
void render_detail(const Json& f) {
    const std::string severity = text_of(f, "severity", "info");
    const std::string colour(sev_color(severity));
    say("");
    say("  [bold]" + safe(text_of(f, "title", "(untitled)")) + "[/bold]");
    say("  [" + colour + "]" + safe(severity) + "[/" + colour + "]  [bold]" +
        safe(text_of(f, "category")) +
        "[/bold]  [dim]source=" + safe(text_of(f, "source", "(unknown)")) + "[/dim]");
    const std::string slug = feature_slug(f);
    if (!slug.empty())
        say("  [dim]feature_slug: " + safe(slug) + "[/dim]");
    // Both halves are needed; with only one of them the line is left out.
    if (present(f, "primitiveType") && present(f, "elemkey"))
        say("  [dim]primitive: " + safe(text_of(f, "primitiveType")) + " / " +
            safe(text_of(f, "elemkey")) + "[/dim]");
    if (present(f, "synthetic"))
        say("  [dim]synthetic drift finding (computed from Vexbrin classification)[/dim]");
    say("");
    if (present(f, "detail")) {
        say(safe(text_of(f, "detail")));
        say("");
    }
    if (present(f, "suggestion")) {
        say("  [bold]Suggestion:[/bold] " + safe(text_of(f, "suggestion")));
        say("");
    }
    const Json* evidence = present(f, "evidence");
    if (evidence && evidence->is_array()) {
        say("  [bold]Evidence:[/bold]");
        std::size_t shown = 0;
        for (const Json& item : *evidence) {
            // The counter is compared before it is raised, so items 0 to 9 are printed and the
            // eleventh ends the loop. Nothing marks the list as shortened.
            if (shown++ == EVIDENCE_SHOWN)
                break;
            say("    - " + safe(json::text_form(item)));
        }
        say("");
    }
}

} // namespace detail

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("findings", std::string(GROUP_HELP));
    // Exactly one subcommand is required, so the bare group name is a parse error.
    group->require_subcommand(1);

    // The callback runs after this function has returned, so the option fields bound below must
    // outlive it; the callback's copy of the pointer sees to that.
    auto o = std::make_shared<ListOptions>();
    CLI::App* list = group->add_subcommand(
        "list", "List check findings filtered by category/severity/feature/source.");
    // Used as a transform, the membership check also rewrites the input to the spelling in the
    // list: "Security" reaches the query as "security". A value outside the list is rejected while
    // parsing, before any request.
    list->add_option("--category", o->category,
                     "Filter by category. Drift findings bucket under 'architecture'; use "
                     "--source drift-classifier to filter to drift only. 'drift' is accepted "
                     "transitionally — server normalizes to architecture+drift-classifier.")
        ->transform(CLI::IsMember(choices(ACCEPTED_CATEGORIES_CLI), CLI::ignore_case));
    list->add_option("--severity", o->severity, "error / warning / info.")
        ->transform(CLI::IsMember(choices(VALID_SEVERITIES), CLI::ignore_case));
    list->add_option("--feature-slug", o->feature_slug, "Scope to a specific change spec.");
    // Free text, passed on without a local check, unlike category and severity.
    list->add_option("--source", o->source,
                     "Producer: arch-review, cap-review, drift-classifier, rule-evaluator, etc.");
    list->add_option("--since", o->since,
                     "Lookback window (e.g. 7d, 24h, 30d). Server caps at 365d.")
        ->capture_default_str();
    // The limit is not clamped here; the number given goes into the query as it is.
    list->add_option("--limit", o->limit, "Max rows (server caps at 100).")->capture_default_str();
    list->add_flag("--json", o->as_json, "Raw JSON for piping.");
    list->callback([o] { list_findings(*o); });

    auto finding_id = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    CLI::App* show = group->add_subcommand("show", std::string(SHOW_HELP));
    show->add_option("finding_id", *finding_id)->required();
    show->add_flag("--json", *as_json, "Raw JSON.");
    // Captures the pointers, not their values, which are still unset at this point and are filled
    // in by parsing.
    show->callback([finding_id, as_json] { show_finding(*finding_id, *as_json); });
}

} // namespace korvid::findings
