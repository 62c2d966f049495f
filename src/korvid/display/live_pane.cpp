// The session view: helpers, the context and tools sections, the later sections and the
// entry point, in the order they print.

#include "korvid/display/live_pane.hpp"

#include "korvid/display/output.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvid::live_pane {

namespace {

using console::Column;
using console::Justify;
using console::Table;

// The line is read as console markup, so callers pass any text that comes from the data through
// console::escape first; otherwise brackets in it could be taken for style tags.
void say(const std::string& line) {
    output::console().println(line);
}

// A falsy value takes the fallback, not just an absent one, so an empty string also shows as the
// placeholder.
std::string text_or(const Json& value, std::string_view fallback) {
    return json::is_falsy(value) ? std::string(fallback) : json::text_form(value);
}

// Anything that yields no whole number counts as 0, which lets the sums and sorts below run
// without checking types.
long long number_of(const Json& value) {
    // A count past the 64-bit range shows as the largest one, and so do the sums it enters.
    return json::whole_number(value, json::OutOfRange::Saturate).value_or(0);
}

// A value of another type becomes an empty array, so callers can loop over the result or ask its
// size without a type check. mapping_of does the same for objects.
Json list_of(const Json& value) {
    return value.is_array() ? value : Json::array();
}

Json mapping_of(const Json& value) {
    return value.is_object() ? value : Json::object();
}

// Only 1 is singular: plural(0, "file") gives "0 files". The word must be one that takes a plain
// "s".
std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

Table new_table(std::vector<Column> columns) {
    Table table;
    table.header_style = "bold cyan";
    for (auto& c : columns)
        table.add_column(std::move(c));
    return table;
}

void render_context(const Json& data, const Json& facts) {
    const Json window = mapping_of(json::member(facts, "context_window"));
    const long long used = number_of(json::member(window, "used"));
    const long long size = number_of(json::member(window, "window"));
    // Zero stands for unknown on both sides. With 50000 used of 200000 the line reads "50,000 /
    // 200,000 used (25%)"; with no window size only the used count shows, and with no used count
    // the text stays as set here.
    std::string occupancy = "occupancy unknown";
    if (used != 0 && size != 0)
        occupancy = detail::thousands(used) + " / " + detail::thousands(size) + " used (" +
                    detail::share(static_cast<double>(used), static_cast<double>(size)) + ")";
    else if (used != 0)
        occupancy = detail::thousands(used) + " used";
    say("\n[bold]Context[/bold]  [dim]" + occupancy + "[/dim]");
    // The table is absent when the makeup has no rows, and the fallback line then names the agent,
    // which is why this function needs data as well as facts.
    if (auto table = detail::makeup_table(json::member(facts, "prefixmix")))
        output::console().table(*table);
    else
        say("  [dim]no static-prefix anchor for " +
            console::escape(text_or(json::member(data, "agent"), "")) +
            " — breakdown unavailable[/dim]");
}

void render_files(const Json& facts) {
    const Json files = list_of(json::member(facts, "written_files"));
    if (files.empty())
        return;
    say("\n[bold]Files written[/bold] [dim](via file tools — shell edits are not counted)[/dim]");
    for (std::size_t i = 0; i < std::min(files.size(), MAX_FILES_SHOWN); ++i) {
        const Json& f = files[i];
        const Json change = json::member(f, "change");
        const Json path = json::member(f, "path");
        // The question mark marks a missing key or an entry that is not an object. A key that is
        // present is shown through text_form whatever its value.
        say("  [dim]" +
            console::escape(f.is_object() && f.contains("change") ? json::text_form(change) : "?") +
            "[/dim]  " +
            console::escape(f.is_object() && f.contains("path") ? json::text_form(path) : "?"));
    }
    if (files.size() > MAX_FILES_SHOWN)
        say("  [dim]… and " + std::to_string(files.size() - MAX_FILES_SHOWN) + " more[/dim]");
}

void render_shipped(const Json& shipped) {
    const Json commits = list_of(shipped);
    if (commits.empty())
        return;
    say("\n[bold]Shipped[/bold] [dim]" + plural(commits.size(), "commit") + "[/dim]");
    for (std::size_t i = 0; i < std::min(commits.size(), MAX_COMMITS_SHOWN); ++i) {
        const Json& c = commits[i];
        // The hash is shortened before it is escaped, so the cut cannot fall inside an escape
        // sequence and the seven characters are counted on the original text.
        const std::string sha(text::prefix(text_or(json::member(c, "sha"), ""), 7));
        const Json* slug = json::present(c, "slug");
        // The slug carries its own leading space and tags, so a commit without one leaves no gap
        // or empty tag behind.
        const std::string slug_part =
            !slug ? "" : " [dim]" + console::escape(json::text_form(*slug)) + "[/dim]";
        say("  [bold]" + console::escape(sha) + "[/bold]" + slug_part + "  " +
            console::escape(detail::clip(text_or(json::member(c, "summary"), ""), MAX_SUMMARY)));
    }
    if (commits.size() > MAX_COMMITS_SHOWN)
        say("  [dim]… and " + std::to_string(commits.size() - MAX_COMMITS_SHOWN) + " more[/dim]");
}

void render_impact(const Json& impact) {
    if (!impact.is_object() || impact.empty())
        return;
    const Json staged = list_of(json::member(impact, "staged_files"));
    // The heading prints for any non-empty impact, even with nothing staged, when it says "0
    // files".
    say("\n[bold]Staged impact[/bold] [dim]" + plural(staged.size(), "file") + "[/dim]");
    const Json elements = mapping_of(json::member(impact, "affected_elements"));
    std::size_t shown = 0;
    for (const auto& [id, files] : elements.items()) {
        // The comparison sees the count before the increment: with a limit of 3, elements 0, 1 and
        // 2 print and the fourth ends the loop. The remainder below is therefore taken from
        // elements.size(), not from shown.
        if (shown++ == MAX_ELEMENTS_SHOWN)
            break;
        say("  [dim]element[/dim] " + console::escape(id) + " [dim](" +
            std::to_string(files.is_array() || files.is_object() ? files.size() : 0) + ")[/dim]");
    }
    if (elements.size() > MAX_ELEMENTS_SHOWN)
        say("  [dim]… and " + std::to_string(elements.size() - MAX_ELEMENTS_SHOWN) +
            " more elements[/dim]");
    const Json rules = mapping_of(json::member(impact, "applicable_rules"));
    if (!rules.empty())
        say("  [dim]rules in play:[/dim] " + std::to_string(rules.size()));
    // Files outside the map are named only when there is no map to place them in.
    const Json unmapped = list_of(json::member(impact, "unmapped_files"));
    if (!unmapped.empty() && json::is_falsy(json::member(impact, "has_map")))
        say("  [dim]" + std::to_string(unmapped.size()) +
            " file(s) not mapped — run `korvid sync` for a blast radius[/dim]");
}

void render_process(const Json& facts, const Json& process) {
    const Json steps = list_of(json::member(facts, "steps"));
    // Steps and the change record are independent: either one opens the section, and steps print
    // even when there is no change to describe.
    const bool has_process = process.is_object() && !process.empty();
    if (steps.empty() && !has_process)
        return;
    say("\n[bold]Process[/bold]");
    for (const Json& step : steps)
        say("  " + console::escape(step.is_object() && step.contains("text")
                                       ? json::text_form(step["text"])
                                       : std::string()));
    if (!has_process)
        return;
    say("  [dim]change:[/dim] " + console::escape(text_or(json::member(process, "slug"), "")));
    const Json milestones = list_of(json::member(process, "milestones"));
    // The notice comes before the lines because the oldest milestones are the ones left out. It
    // uses the same limit as milestone_lines, and the two must agree: with a limit of 5 and 8
    // milestones it reports 3 earlier and the last 5 follow.
    if (milestones.size() > MAX_MILESTONES_SHOWN)
        say("  [dim]… " + std::to_string(milestones.size() - MAX_MILESTONES_SHOWN) +
            " earlier — see `korvid ledger show`[/dim]");
    for (const auto& line : detail::milestone_lines(milestones))
        say(line);
}

// Matches the reason code exactly. An unknown code gives an empty view, which render_livepane
// takes as the cue to show the raw reason. The views refer to string literals, so they stay valid
// after the return.
std::string_view unavailable_hint(std::string_view reason) {
    static constexpr std::pair<std::string_view, std::string_view> HINTS[] = {
        {"no-agent", "No coding agent detected — run this from inside an agent session."},
        {"unsupported", "session transcripts are not parsed for this agent"},
        {"store-missing", "no session store for this workspace"},
        {"session-missing", "no session found for this workspace"},
        {"parse-error", "the session transcript could not be parsed"},
    };
    for (const auto& [code, hint] : HINTS)
        if (code == reason)
            return hint;
    return {};
}

} // namespace

namespace detail {

// Rounds to a whole percent: 1 of 3 gives "33%". Under the default rounding mode halves go to the
// even neighbour, so 1 of 8 (12.5) gives "12%". Because each share is rounded alone, a column need
// not add up to 100. A zero total gives a dash instead of a division by zero.
std::string share(double value, double total) {
    if (total == 0)
        return "—";
    // A share past what a 64-bit integer holds (a store's count against a window of 1) shows
    // as the largest one.
    const auto percent = checked::truncate_saturated(std::nearbyint(100.0 * value / total));
    return std::to_string(percent.value_or(0)) + "%";
}

// Reduces a text to its first line. Stripping comes first, so leading blank lines do not leave an
// empty result: "\n fix bug\nmore" gives "fix bug". The ellipsis comes on top of the limit, so a
// cut text is one character longer than limit.
std::string clip(std::string_view text, std::size_t limit) {
    const std::string_view stripped = text::strip(text);
    std::size_t end = 0;
    while (end < stripped.size() && text::line_boundary(stripped, end) == 0)
        ++end;
    const std::string_view line = stripped.substr(0, end);
    if (text::length(line) > limit)
        return std::string(text::prefix(line, limit)) + "…";
    return std::string(line);
}

std::string thousands(long long value) {
    // The magnitude as unsigned: the lowest count has no positive counterpart of its type.
    const auto magnitude = static_cast<unsigned long long>(value);
    // Unsigned subtraction wraps, so 0 - magnitude gives the absolute value for every negative
    // input, the lowest one included.
    std::string digits = std::to_string(value < 0 ? 0 - magnitude : magnitude);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one before the 2 and one before the 5, giving "1,234,567". The test on i keeps 123456
        // from starting with a comma.
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

// Goes over the rows twice, since no share can be worked out before the total is known. No rows
// means no table, which render_context reports in its own words.
std::optional<Table> makeup_table(const Json& makeup) {
    const Json rows = list_of(json::member(makeup, "rows"));
    if (rows.empty())
        return std::nullopt;
    long long total = 0;
    for (const Json& row : rows)
        total = checked::add(total, number_of(json::member(row, "tokens")));
    Table table =
        new_table({Column("Category", Justify::Left, "bold"), Column("Tokens", Justify::Right),
                   Column("Share", Justify::Right), Column("Confidence")});
    for (const Json& row : rows) {
        std::string label = console::escape(text_or(json::member(row, "label"), ""));
        // Only null leaves the count out; a count of 0 is still shown, as "(0)".
        if (const Json count = json::member(row, "count"); !count.is_null())
            label += " (" + console::escape(json::text_form(count)) + ")";
        const long long tokens = number_of(json::member(row, "tokens"));
        table.add_row({label, thousands(tokens),
                       share(static_cast<double>(tokens), static_cast<double>(total)),
                       console::escape(text_or(json::member(row, "confidence"), ""))});
    }
    // The total goes in as an ordinary last row, with the share and confidence cells left blank to
    // match the four columns.
    table.add_row({"[dim]static prefix[/dim]", "[bold]" + thousands(total) + "[/bold]", "", ""});
    return table;
}

std::optional<Table> tools_table(const Json& trace) {
    const Json entries = list_of(trace);
    if (entries.empty())
        return std::nullopt;
    long long total = 0;
    // Sorts pointers rather than copying the entries. They point into the local entries, which
    // must stay unmodified until the rows are built.
    std::vector<const Json*> order;
    for (const Json& e : entries) {
        total = checked::add(total, number_of(json::member(e, "count")));
        order.push_back(&e);
    }
    // Largest count first, and the stable sort keeps ties in trace order. Counts of 3, 5 and 3 for
    // A, B and C list B, A, C with shares of 45%, 27% and 27%.
    std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
        return number_of(json::member(*a, "count")) > number_of(json::member(*b, "count"));
    });
    Table table = new_table({Column("Tool", Justify::Left, "bold"), Column("Calls", Justify::Right),
                             Column("Share", Justify::Right)});
    for (const Json* e : order) {
        const long long count = number_of(json::member(*e, "count"));
        table.add_row({console::escape(text_or(json::member(*e, "tool"), "?")), thousands(count),
                       share(static_cast<double>(count), static_cast<double>(total))});
    }
    return table;
}

// Formats the newest milestones, taking the end of the list as the newest. The lines are finished
// markup, with the data already escaped, so they can go straight to say.
std::vector<std::string> milestone_lines(const Json& milestones) {
    const Json list = list_of(milestones);
    std::vector<std::string> lines;
    const std::size_t first =
        list.size() > MAX_MILESTONES_SHOWN ? list.size() - MAX_MILESTONES_SHOWN : 0;
    for (std::size_t i = first; i < list.size(); ++i) {
        const Json& m = list[i];
        const std::string ts = text_or(json::member(m, "ts"), "");
        std::string when = ts.empty() ? "?" : ts;
        // A stamp of at least 16 characters is taken to be laid out as YYYY-MM-DDTHH:MM and
        // shortens to "MM-DD HH:MM"; the length test ensures both slices are there. A shorter one
        // is shown whole.
        if (text::length(ts) > 15)
            when = std::string(text::slice(ts, 5, 5)) + " " + std::string(text::slice(ts, 11, 5));
        std::string kind = text_or(json::member(m, "kind"), "?");
        const std::size_t width = text::length(kind);
        // Pads to 14 characters so that the evidence lines up; a longer kind is kept whole and
        // pushes it right. The width is measured in characters, not bytes, and before escaping, so
        // added escape characters do not shift the column.
        if (width < 14)
            kind.append(14 - width, ' ');
        std::string line = "  [dim]" + console::escape(when) + "[/dim]  " + console::escape(kind);
        if (const std::string evidence = format_evidence(json::member(m, "evidence"));
            !evidence.empty())
            line += " [dim]" + console::escape(evidence) + "[/dim]";
        lines.push_back(std::move(line));
    }
    return lines;
}

// Joins the pairs as "a=1 · b=2", clipping each value to one short line but leaving keys whole.
// Nothing is escaped here, so the caller has to do it, as milestone_lines does.
std::string format_evidence(const Json& evidence) {
    if (!evidence.is_object() || evidence.empty())
        return "";
    std::string out;
    for (const auto& [key, value] : evidence.items()) {
        if (!out.empty())
            out += " · ";
        out += key + "=" + clip(json::text_form(value), MAX_EVIDENCE_VALUE);
    }
    return out;
}

} // namespace detail

void render_livepane(const Json& data) {
    // Only the boolean true opens the full view. A missing flag or the string "true" takes the
    // explanatory path instead.
    if (json::member(data, "available") != Json(true)) {
        const std::string reason = text_or(json::member(data, "reason"), "");
        // Falls back in steps: the hint for a known code, then the code itself, then "unknown", so
        // the message never ends up blank.
        std::string detail(unavailable_hint(reason));
        if (detail.empty())
            detail = reason.empty() ? "unknown" : reason;
        const Json agent = json::member(data, "agent");
        std::string prefix;
        if (agent.is_string() && !agent.get_ref<const std::string&>().empty())
            prefix = "Session view is not available for " + agent.get<std::string>() + ": ";
        // Neither part has been escaped, so the text goes to the plain printer rather than through
        // say. For agent X and reason "parse-error" it reads "Session view is not available for X:
        // the session transcript could not be parsed".
        output::console().println_plain(prefix + detail);
        return;
    }
    output::command_header("session show");
    // Facts of the wrong shape become an empty object, so the sections below find nothing to show
    // and leave themselves out, apart from the context section, which prints its unknown state.
    const Json facts = mapping_of(json::member(data, "facts"));
    say("[bold]" + console::escape(text_or(json::member(data, "agent"), "")) + "[/bold] " +
        std::string(output::GLINT) + " " +
        console::escape(text_or(json::member(data, "session_id"), "None")) + " [dim](" +
        console::escape(text_or(json::member(data, "session_source"), "None")) + ")[/dim]");
    render_context(data, facts);
    if (auto table = detail::tools_table(list_of(json::member(facts, "trace")))) {
        say("\n[bold]Tools[/bold]");
        output::console().table(*table);
    }
    render_files(facts);
    render_shipped(list_of(json::member(data, "shipped")));
    render_impact(json::member(data, "impact"));
    render_process(facts, mapping_of(json::member(data, "process")));
}

} // namespace korvid::live_pane
