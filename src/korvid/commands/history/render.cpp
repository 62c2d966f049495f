// The timeline of `korvid log`: header, commit groups with their summary lines and detail,
// footer and hint.

#include "korvid/commands/history/history.hpp"

#include "korvid/display/output.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace korvid::history::detail {

namespace {

constexpr std::string_view DASH = "—";

std::string text_of(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* v = json::present(object, key);
    return v ? text_form(*v) : std::string(fallback);
}

// Returns a reference, so the fallback is a static array: a local one would dangle once the
// function returned. A value of another type, say a string under "changes", counts as an empty
// list, so callers can loop over the result or ask its size without checking. The result lives
// only as long as the object passed in.
const Json& list_of(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    const Json* v = json::present(object, key);
    return v && v->is_array() ? *v : empty;
}

// The object counterpart of list_of, with the same static fallback. Calls can be chained: looking
// up a key in the empty object finds nothing.
const Json& map_of(const Json& object, std::string_view key) {
    static const Json empty = Json::object();
    const Json* v = json::present(object, key);
    return v && v->is_object() ? *v : empty;
}

// The result is ready to append to a line of markup: the fixed labels hold no brackets and other
// text has been through clean, so print_commit_header adds it with a plain +=.
std::string source_label(const Json& change) {
    const Json* source = json::present(change, "source");
    if (!source)
        return std::string(DASH);
    std::string s = text_form(*source);
    if (s == "attestation")
        return "agent commit attestation";
    if (s == "pr")
        return "pr review";
    return clean(s);
}

// Accepts ASCII digits only, with no sign or space, and rejects empty text. This is the check that
// has to come before parse_number.
bool is_decimal_text(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Expects digits only and does not check for them. Its callers pass two or four characters, at
// most 9999, so the int cannot overflow; longer input would need a range check first.
int parse_number(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// Checks the shape YYYY-MM-DD first, then the calendar. The size test comes first because the
// indexing and the fixed substr positions after it rely on exactly ten characters.
bool valid_date(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !is_decimal_text(d.substr(0, 4)) ||
        !is_decimal_text(d.substr(5, 2)) || !is_decimal_text(d.substr(8, 2)))
        return false;
    int year = parse_number(d.substr(0, 4));
    int month = parse_number(d.substr(5, 2));
    int day = parse_number(d.substr(8, 2));
    // The month must be known to lie in 1 to 12 before it is used as an index into DAYS below.
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gets one day more in a leap year. 2024-02-29 passes because 29 <= 28 + 1, while
    // 1900-02-29 fails: 1900 divides by 100 but not by 400, so the limit stays 28.
    return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// "HH", "HH:MM", "HH:MM:SS", then ".fff" or ".ffffff" after seconds; `max_hour` bounds HH.
bool valid_clock(std::string_view t, bool allow_fraction, int max_hour) {
    // One two-digit field with an upper bound. The digit test stands before parse_number, which
    // relies on it.
    auto two = [](std::string_view s, int max) {
        return s.size() == 2 && is_decimal_text(s) && parse_number(s) <= max;
    };
    if (t.size() < 2 || !two(t.substr(0, 2), max_hour))
        return false;
    if (t.size() == 2)
        return true;
    // The text is longer than two characters here, so t[2] exists; the size test that follows
    // covers the minutes. The later steps for seconds and fraction keep the same pattern of
    // returning at each complete length before reading the next separator.
    if (t[2] != ':' || t.size() < 5 || !two(t.substr(3, 2), 59))
        return false;
    if (t.size() == 5)
        return true;
    if (t[5] != ':' || t.size() < 8 || !two(t.substr(6, 2), 59))
        return false;
    if (t.size() == 8)
        return true;
    if (!allow_fraction || t[8] != '.')
        return false;
    auto fraction = t.substr(9);
    // Exactly three or six digits count as a fraction: "10:30:15.123" passes, while "10:30:15.1"
    // and "10:30:15." do not.
    return (fraction.size() == 3 || fraction.size() == 6) && is_decimal_text(fraction);
}

// Takes the offset with its sign, and the sign is required. The part after it is checked as a
// clock without fraction, so hours stop at 23 and "+24:00" is refused.
bool valid_offset(std::string_view o) {
    if (o.size() < 6 || (o[0] != '+' && o[0] != '-'))
        return false;
    auto body = o.substr(1);
    // +HH:MM, +HH:MM:SS or +HH:MM:SS.ffffff
    if (body.size() != 5 && body.size() != 8 && body.size() != 15)
        return false;
    if (body.size() == 15 && body[8] != '.')
        return false;
    // The fractional form is split by hand because valid_clock is told to refuse fractions here.
    // The first eight characters are the clock, the dot has been checked above, and the last six
    // must be digits.
    if (body.size() == 15)
        return valid_clock(body.substr(0, 8), false, 23) && is_decimal_text(body.substr(9));
    return valid_clock(body, false, 23);
}

bool parses_as_iso(std::string_view text) {
    if (text.size() < 10 || !valid_date(text.substr(0, 10)))
        return false;
    if (text.size() == 10)
        return true;
    // Any single separator, then a time and an optional offset.
    auto rest = text.substr(11);
    // With eleven characters there is a separator but no time, which is refused. The separator
    // must also be a one-byte character, since the time is taken from byte 11; a longer one would
    // leave part of itself at the start of the time.
    if (text.size() == 11 || text::utf8_sequence_length(static_cast<unsigned char>(text[10])) != 1)
        return false;
    // A valid clock holds neither sign, so the first one found starts the offset. "10:00:00+02:00"
    // splits into "10:00:00" and "+02:00"; without a sign, sign is npos and substr yields the
    // whole rest.
    auto sign = rest.find_first_of("+-");
    auto clock = rest.substr(0, sign);
    if (!valid_clock(clock, true, 23))
        return false;
    return sign == std::string_view::npos || valid_offset(rest.substr(sign));
}

// A project_map selects the system form, which counts the projects and may list their surfaces;
// without it the single project's name and id are shown. The WINDOW line needs both ends and the
// FILTERS line needs a non-empty summary, otherwise they are left out.
void print_header(const Json& response, long long id, const std::optional<std::string>& name,
                  const std::optional<std::map<long long, std::string>>& project_map) {
    const Json& window = map_of(response, "window");
    const Json& filters = map_of(response, "filters");
    say("");
    if (project_map) {
        const auto n = project_map->size();
        say("[bold]SYSTEM[/bold]   #" + std::to_string(id) + "  [dim](" + std::to_string(n) +
            " project" + (n == 1 ? "" : "s") + ")[/dim]");
        const Json& projects = list_of(response, "projects");
        // Tests contains before indexing, because operator[] on a const JSON object has undefined
        // behaviour for a missing key. An explicit null counts the same as no surface.
        auto has_surface = [](const Json& p) {
            return p.is_object() && p.contains("surface_area") && !p["surface_area"].is_null();
        };
        // When no project carries a surface the whole list is skipped, together with the blank
        // line that closes it.
        if (std::any_of(projects.begin(), projects.end(), has_surface)) {
            for (const auto& p : projects) {
                if (!has_surface(p))
                    continue;
                std::string label =
                    p.contains("title")
                        ? text_form(p["title"])
                        : "#" + (p.contains("project_id") ? text_form(p["project_id"]) : "None");
                const Json& surface = p["surface_area"];
                std::string keys;
                std::size_t count = 0;
                if (surface.is_object()) {
                    for (const auto& [key, value] : surface.items()) {
                        (void)value;
                        // Names the first three keys but counts all of them. With five keys the
                        // line shows three and then "(+2 more)".
                        if (count < 3)
                            keys += (count ? "  " : "") + clean(key);
                        ++count;
                    }
                    if (count > 3)
                        keys += "  [dim](+" + std::to_string(count - 3) + " more)[/dim]";
                }
                // keys is empty both for an empty object and for a surface that is not an object,
                // so both read as no surface recorded.
                say("  [bold]" + clean(label) + "[/bold]  " +
                    (keys.empty() ? std::string("[dim]no surface recorded[/dim]") : keys));
            }
            say("");
        }
    } else {
        std::string label = "#" + std::to_string(id);
        if (name && !name->empty())
            label = clean(*name) + "  #" + std::to_string(id);
        say("[bold]PROJECT[/bold]  " + label);
    }
    const Json* since = json::present(window, "since");
    const Json* until = json::present(window, "until");
    if (since && until)
        say("[bold]WINDOW[/bold]   " + clean(fmt_date(*since)) + " → " + clean(fmt_date(*until)));
    std::string summary = format_filters(filters);
    // format_filters returns plain text with the filter values as they came, so the cleaning is
    // done here, once for the whole line.
    if (!summary.empty())
        say("[bold]FILTERS[/bold]  " + clean(summary));
    say("");
}

void print_footer(const Json& changes, bool truncated) {
    say("");
    const std::string n = std::to_string(changes.size());
    if (truncated)
        say("[dim](showing first " + n + " — more results exist; use --limit to see more)[/dim]");
    else
        say("[dim](showing " + n + " of " + n + " changes)[/dim]");
}

// Adds up the error and warning counts over all categories of a run. Categories with 2 errors and
// 1 warning, and with 1 error, give "3E 1W". A kind with zero is left out, and the dash stands
// when there is no run or both totals are zero.
std::string format_findings_counter(const Json* run) {
    if (!run || json::is_falsy(*run))
        return std::string(DASH);
    long long errors = 0;
    long long warnings = 0;
    for (const auto& [category, counts] : map_of(*run, "findings_summary").items()) {
        (void)category;
        // A category whose value is not an object adds nothing, and the others still count.
        if (!counts.is_object())
            continue;
        // Captured by name: clang 14 cannot capture a structured binding. A count below zero
        // counts nothing, as a missing one.
        auto count = [&summary = counts](std::string_view key) -> long long {
            const Json* v = json::present(summary, key);
            const auto whole = v ? as_integer(*v) : std::nullopt;
            return whole && *whole > 0 ? *whole : 0;
        };
        // The counts come from the response, and a plain + on long long would have undefined
        // behaviour on overflow, so the sums go through checked::add.
        errors = checked::add(errors, count("error"));
        warnings = checked::add(warnings, count("warning"));
    }
    if (errors == 0 && warnings == 0)
        return std::string(DASH);
    std::string out;
    if (errors != 0)
        out = "[red]" + std::to_string(errors) + "E[/red]";
    if (warnings != 0)
        out += (out.empty() ? "" : " ") + ("[yellow]" + std::to_string(warnings) + "W[/yellow]");
    return out;
}

// Builds one line: date, short commit, project name, source and, if asked, who made the commit.
// The run may be null; it serves only as a second place to find the attestation.
void print_commit_header(const Json& change, const Json* run, bool include_attestation,
                         const std::optional<std::map<long long, std::string>>& project_map) {
    std::string line;
    line.reserve(128);
    // A change that is not a mapping has no fields: each part takes its fallback.
    append_clean(line, fmt_date(json::member(change, "created_at")));
    line += "  ";
    // Storage handed to text_view along with the JSON value. It is declared outside the if so that
    // it outlives the view taken from it.
    std::string formed;
    if (const Json* sha = json::present(change, "commit_sha"))
        append_clean(line, text::prefix(text_view(*sha, formed), 7));
    else
        line += DASH;
    // The project name appears in the system form only, and only when the id reads as an integer
    // and the map holds a non-empty name for it. Otherwise the line simply goes without one.
    if (project_map && change.contains("project_id") && !change["project_id"].is_null()) {
        if (auto id = as_integer(change["project_id"])) {
            auto it = project_map->find(*id);
            if (it != project_map->end() && !it->second.empty()) {
                line += "  [bold]";
                append_clean(line, it->second);
                line += "[/bold]";
            }
        }
    }
    line += "  ";
    line += source_label(change);
    if (include_attestation) {
        const Json* attestation = json::present(change, "attestation");
        // The change's own attestation wins; the run's is consulted only when the change has none.
        if (!attestation && run && !json::is_falsy(*run))
            attestation = json::present(*run, "attestation");
        if (attestation && attestation->is_object()) {
            if (const Json* agent = json::present(*attestation, "agent")) {
                line += "  [cyan]";
                append_clean(line, text_form(*agent));
                line += "[/cyan]";
            }
            if (const Json* email = json::present(*attestation, "git_author_email")) {
                line += "  [dim](";
                append_clean(line, text_form(*email));
                line += ")[/dim]";
            }
        }
    }
    say(line);
}

// Prints nothing when the attestation is absent, empty or not an object. Once there is one, the
// line keeps its full shape and each missing field shows as a dash.
void print_attestation_block(const Json& run) {
    const Json& attestation = map_of(run, "attestation");
    if (attestation.empty())
        return;
    std::string line;
    line.reserve(128);
    auto field = [&](std::string_view key) { append_clean(line, text_of(attestation, key, DASH)); };
    line += "    [dim]attestation:[/dim] [cyan]";
    field("git_author_email");
    line += "[/cyan] · ";
    field("agent");
    line += " (";
    field("agent_provider");
    line += "/";
    field("agent_model");
    line += ")";
    say(line);
}

struct Group {
    const Json* first; // the first change, or a run's stand-in
    std::vector<const Json*> changes;
};

// Counts the group's changes by type and puts the findings counter after them. A linear search
// over a vector keeps the order of first appearance, which a hash map would lose and which decides
// ties.
std::string summary_line(const Group& group, const Json* run, bool show_findings) {
    std::vector<std::pair<std::string, long long>> counts; // first-appearance order
    for (const Json* change : group.changes) {
        const Json* type = json::present(*change, "primitive_type");
        std::string key = type ? text_form(*type) : "unknown";
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == key; });
        if (it == counts.end())
            counts.emplace_back(key, 1);
        else
            ++it->second;
    }
    // Most first, ties in their order; a handful of types, sorted in place.
    for (std::size_t i = 1; i < counts.size(); ++i)
        for (std::size_t j = i; j > 0 && counts[j - 1].second < counts[j].second; --j)
            std::swap(counts[j - 1], counts[j]);
    std::string line;
    line.reserve(128);
    line += "    ";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        line += i ? "  [bold]" : "[bold]";
        line += std::to_string(counts[i].second);
        line += "[/bold] ";
        append_clean(line, plural(counts[i].first, counts[i].second));
    }
    line += "    [dim]findings:[/dim] ";
    // Passing null gives the dash, so the dash also appears when findings were not asked for, even
    // if the run has some.
    line += format_findings_counter(show_findings ? run : nullptr);
    return line;
}

} // namespace

// Builds the summary in the order of PARTS, not in the order of the response. Sources "pr" and "x"
// with severity "error" become "source=pr,x · severity=error". Returns empty text when no filter
// is present, on which print_header drops the line.
std::string format_filters(const Json& filters) {
    static constexpr std::pair<std::string_view, std::string_view> PARTS[] = {
        {"primitive_types", "type="}, {"elemkey", "element="},     {"sources", "source="},
        {"commit_sha", "commit="},    {"categories", "category="}, {"severity", "severity="},
    };
    std::string out;
    for (const auto& [key, prefix] : PARTS) {
        const Json* v = json::present(filters, key);
        if (!v)
            continue;
        std::string value;
        if (v->is_array()) {
            for (std::size_t i = 0; i < v->size(); ++i)
                value += (i ? "," : "") + text_form((*v)[i]);
        } else {
            value = text_form(*v);
        }
        out += (out.empty() ? "" : " · ") + std::string(prefix) + value;
    }
    return out;
}

// Shortens a timestamp to its day. The result is used both for display and as part of the grouping
// key in render, so a change of format here also changes which changes fall together.
std::string fmt_date(const Json& iso) {
    if (iso.is_null() || (iso.is_string() && iso.get_ref<const std::string&>().empty()))
        return std::string(DASH);
    std::string formed;
    const std::string_view text = text_view(iso, formed);
    std::string_view trimmed = text;
    // The trailing Z is removed only for the check, as valid_offset knows numeric offsets alone.
    // "2024-05-01T10:00:00Z" gives "2024-05-01"; text that does not parse falls through to the
    // start of the untrimmed original.
    while (!trimmed.empty() && trimmed.back() == 'Z')
        trimmed.remove_suffix(1);
    if (parses_as_iso(trimmed))
        return std::string(trimmed.substr(0, 10));
    return std::string(text::prefix(text, 10));
}

// Any count other than 1, zero included, takes the plural: the PLURALS entry if there is one, else
// an added "s".
std::string plural(std::string_view primitive_type, long long count) {
    std::string out;
    if (count == 1) {
        out = primitive_type;
    } else {
        auto it = std::find_if(PLURALS.begin(), PLURALS.end(),
                               [&](const auto& p) { return p.first == primitive_type; });
        out = it != PLURALS.end() ? std::string(it->second) : std::string(primitive_type) + "s";
    }
    // Underscores are replaced last because the lookup in PLURALS needs the name as it came. A
    // type foo_bar without an entry and with count 2 becomes "foo_bars" and then "foo bars".
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

void render(const Json& response, long long id, const std::optional<std::string>& project_name,
            Scope scope, const std::optional<std::map<long long, std::string>>& project_map) {
    // A long timeline goes out in large pieces when it is not read at a terminal.
    console::Batch batch(output::console());
    const Json& changes = list_of(response, "changes");
    const Json& runs = list_of(response, "runs");
    const bool truncated = json::present(response, "truncated") != nullptr;
    // Leaves before the header, so an empty result prints the hint alone. Past this point at least
    // one of the two lists has entries.
    if (changes.empty() && runs.empty()) {
        say("[dim]No semantic changes in window. Try `--since 30d`.[/dim]");
        return;
    }
    print_header(response, id, project_name, project_map);

    // Maps a commit to its run. Runs without a commit are not entered, and when two share one the
    // later replaces the earlier.
    std::unordered_map<std::string, const Json*> runs_by_sha;
    for (const auto& run : runs)
        if (const Json* sha = json::present(run, "commit_sha"))
            runs_by_sha[text_form(*sha)] = &run;

    // Compact mode means that no detail was asked for at all; any single scope flag brings the
    // hidden types back.
    const bool hide_rules = !scope.changes && !scope.findings && !scope.attestations;
    std::vector<Group> groups;
    // The group's key: the commit, the project (system form only) and the day.
    const Json* current_sha = nullptr;
    const Json* current_project = nullptr; // the system form only
    std::string current_date;
    for (const auto& change : changes) {
        const Json* type = json::present(change, "primitive_type");
        const std::string type_text = type ? text_form(*type) : "";
        // Skipping happens before grouping, so a hidden change neither opens a group nor splits
        // one: two changes of the same commit and day stay together even with a hidden one of
        // another commit between them.
        if (hide_rules && std::find(HIDDEN_IN_COMPACT.begin(), HIDDEN_IN_COMPACT.end(),
                                    type_text) != HIDDEN_IN_COMPACT.end())
            continue;
        const Json& sha = json::member(change, "commit_sha");
        const Json& project = json::member(change, "project_id");
        std::string date = fmt_date(json::member(change, "created_at"));
        // Compares with the latest group only, so changes join when they are neighbours in the
        // response, and a key that returns later opens a new group. The groups.empty() test must
        // come first: the current_ pointers are null until the first group exists.
        if (!groups.empty() && *current_sha == sha &&
            (!project_map || *current_project == project) && current_date == date) {
            groups.back().changes.push_back(&change);
        } else {
            groups.push_back({&change, {&change}});
            current_sha = &sha;
            current_project = &project;
            current_date = std::move(date);
        }
    }
    std::vector<Json> synthetic; // the stand-ins of runs, kept while the groups point at them
    // Reached with no groups when the change list is empty or when compact mode hid all of it. If
    // there are runs, each is shown as a bare commit header instead.
    if (groups.empty()) {
        if (runs.empty()) {
            say("[dim]No system state changes in window (only rule checks). Try --findings or "
                "--changes to see all.[/dim]");
            return;
        }
        synthetic.reserve(runs.size());
        for (const auto& run : runs) {
            Json stand_in = Json::object();
            for (const char* key : {"commit_sha", "created_at", "source"})
                stand_in[key] = json::member(run, key);
            synthetic.push_back(std::move(stand_in));
            groups.push_back({&synthetic.back(), {}});
        }
    }

    for (const auto& group : groups) {
        const Json* sha = json::present(*group.first, "commit_sha");
        const Json* run = nullptr;
        if (sha) {
            auto it = runs_by_sha.find(text_form(*sha));
            if (it != runs_by_sha.end())
                run = it->second;
        }
        // The short attestation in the header line is turned off when the scope asks for
        // attestations, since the separate block below then shows it in more detail.
        print_commit_header(*group.first, run, !scope.attestations, project_map);
        if (!group.changes.empty())
            say(summary_line(group, run, scope.findings));
        if (scope.changes)
            for (const Json* change : group.changes)
                print_change_line(*change);
        if (scope.findings && run)
            print_findings_block(*run);
        if (scope.attestations && run)
            print_attestation_block(*run);
    }
    print_footer(changes, truncated);
    if (hide_rules)
        say("[dim]  Use --findings, --changes, --attestations, or --verbose for richer "
            "output.[/dim]");
}

} // namespace korvid::history::detail
