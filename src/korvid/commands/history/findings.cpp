// Change lines and their labels, the findings block, the findings gate, and the text forms of
// service values that the log's lines are built from.

#include "korvid/commands/history/history.hpp"

#include "korvid/display/output.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <vector>

namespace korvid::history::detail {

namespace {

// Column that print_change_line pads a label to, so that the change types after it line up. A
// label this wide or wider gets no padding, just the one blank that stands before the type.
constexpr std::size_t LABEL_WIDTH = 45;
// Room for a usual line, so that putting one together takes one allocation.
constexpr std::size_t LINE_RESERVE = 160;

// Returns a copy, so the result may outlive the object. The fallback stands in where json::present
// finds no member.
std::string text_of(const Json& object, std::string_view key, std::string_view fallback = "") {
    const Json* v = json::present(object, key);
    return v ? text_form(*v) : std::string(fallback);
}

// text_of without a copy when the member is text: the view lasts as long as the object (or
// `formed`, which holds any other value's text form).
std::string_view member_text(const Json& object, std::string_view key, std::string& formed,
                             std::string_view fallback = "") {
    // The fallback is handed back as a view too, so it must outlive the result; the callers pass
    // string literals.
    const Json* v = json::present(object, key);
    return v ? text_view(*v, formed) : fallback;
}

// The name and description patterns for JSON text cut off part-way: the value up to the next
// double quote, without escape handling.
const regex::Regex& name_pattern() {
    static const regex::Regex re(R"re("name"\s*:\s*"([^"]*)")re");
    return re;
}
const regex::Regex& description_pattern() {
    // The closing quote is part of the pattern: a text cut off inside its description does not
    // match, and extract_label then leaves the description empty.
    static const regex::Regex re(R"re("description"\s*:\s*"([^"]*)")re");
    return re;
}

// Identifier values worth decoding: mappings and texts that open an object, longest first.
std::vector<const Json*> json_candidates(const Json& raw_id, const Json& name) {
    // Holds pointers to the caller's values, not copies, so raw_id and name must outlive the
    // returned list.
    std::vector<std::pair<std::size_t, const Json*>> kept;
    for (const Json* v : {&raw_id, &name}) {
        // Plain text such as svc.auth is not kept; extract_label deals with it after its loop. The
        // brace must be the very first character, so text with a blank before it counts as plain.
        bool keep = v->is_object() ||
                    (v->is_string() && text::starts_with(v->get_ref<const std::string&>(), "{"));
        if (keep)
            kept.emplace_back(v->is_string() ? text::length(v->get_ref<const std::string&>())
                                             : text::length(text_form(*v)),
                              v);
    }
    // Stable, so with equal lengths raw_id stays ahead of name. With lengths 40 and 200 the 200
    // one is tried first, whichever member it came from.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const Json*> out;
    for (const auto& k : kept)
        out.push_back(k.second);
    return out;
}

// "name" wins over "elemkey"; with neither, the label is `whole`, the full text the caller had for
// this object.
std::pair<std::string, std::string> label_of_object(const Json& object, const std::string& whole) {
    std::string label = whole;
    if (const Json* v = json::present(object, "name"))
        label = text_form(*v);
    else if (const Json* v2 = json::present(object, "elemkey"))
        label = text_form(*v2);
    return {label, text_of(object, "description")};
}

} // namespace

// Text must be a whole decimal number once the blanks around it are gone: " 42\n" gives 42 and
// "+007" gives 7, while "4.0", "1 2" and "0x1f" give nothing. True counts as 1 and false as 0.
std::optional<long long> as_integer(const Json& raw) {
    if (raw.is_boolean())
        return raw.get<bool>() ? 1 : 0;
    if (raw.is_number())
        return json::whole_number(raw);
    if (!raw.is_string())
        return std::nullopt;
    std::string text = raw.get<std::string>();
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    auto last = text.find_last_not_of(" \t\n\r\f\v");
    // Blank or empty text has no first character to find. Returning here keeps the substr
    // arithmetic and text[0] below from working on npos or an empty string.
    if (first == std::string::npos)
        return std::nullopt;
    text = text.substr(first, last - first + 1);
    // `at` steps over one sign. A lone "-" leaves at equal to the size and is refused, which
    // matters because std::stoll would throw invalid_argument for it, and the handler below takes
    // out_of_range alone.
    std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos)
        return std::nullopt;
    try {
        return std::stoll(text);
    } catch (const std::out_of_range&) {
        // Digits past the 64-bit range name no number: absent is the answer.
        return std::nullopt;
    }
}

// The comparison is exact: "error" gives 0, "warning" 1 and "info" 2, while "Error" has no rank. A
// smaller rank means a more severe finding.
std::optional<int> severity_rank(std::string_view severity) {
    for (std::size_t i = 0; i < SEVERITY_ORDER.size(); ++i)
        if (SEVERITY_ORDER[i] == severity)
            return static_cast<int>(i);
    return std::nullopt;
}

// Calls itself for the values inside mappings and lists, so nested texts are quoted at any depth.
// Values that are neither text nor container take the same form as in text_form.
std::string repr(const Json& value) {
    if (value.is_string())
        return text::quoted(value.get_ref<const std::string&>());
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, v] : value.items()) {
            out += (first ? "" : ", ") + text::quoted(key) + ": " + repr(v);
            first = false;
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i)
            out += (i ? ", " : "") + repr(value[i]);
        return out + "]";
    }
    return json::text_form(value);
}

// Containers go to repr and the rest to json::text_form, which is why quoting starts one level
// down and not at the top.
std::string text_form(const Json& value) {
    if (value.is_object() || value.is_array())
        return repr(value);
    return json::text_form(value);
}

std::string_view text_view(const Json& value, std::string& formed) {
    if (value.is_string())
        return value.get_ref<const std::string&>();
    // Overwrites `formed`, so a view from an earlier call with the same buffer is dead from here
    // on. print_finding_line reuses its buffer for the fallback title only once the first view has
    // turned out empty.
    formed = text_form(value);
    return formed;
}

namespace {

// Appends outside text on one line (see one_line), each "[" and backslash escaped for
// mark-up when `markup`. Runs that need nothing are copied whole.
void append_one_line(std::string_view text, bool markup, std::string& out) {
    // Start of the stretch not yet copied. For "a\tb" the tab at 1 flushes "a", adds a blank and
    // moves run to 2; the append after the loop adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed. Without the cast, bytes from 0x80 up could turn negative, pass
        // as below 0x20 and be dropped, which would break UTF-8 text.
        const auto b = static_cast<unsigned char>(text[i]);
        // In UTF-8 these controls take two bytes, 0xC2 and then 0x80 to 0x9F. The bounds test
        // comes first so that a 0xC2 at the very end does not read past the text; 0xC2 0xA0, the
        // no-break space, is kept.
        const bool c1 = b == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        const bool special = b < 0x20 || b == 0x7f || c1 || (markup && (b == '[' || b == '\\'));
        if (!special)
            continue;
        // Flush what came before the special byte first, then let run pass over it. A control that
        // matches none of the branches below adds nothing and is thereby dropped.
        out.append(text.substr(run, i - run));
        run = i + 1;
        if (b == '\t' || b == '\n' || b == '\r') {
            out += ' ';
        } else if (c1) {
            ++i; // U+0080 to U+009F: the C1 controls, which terminals also obey
            run = i + 1;
        } else if (b == '[' || b == '\\') {
            // The backslash is escaped as well as the bracket; otherwise one already in the text,
            // just before a bracket, would pair with the added one and leave the bracket live.
            // "a[b" becomes "a\[b".
            out += '\\';
            out += static_cast<char>(b);
        }
    }
    // When the last byte was special, run equals the size, and substr gives an empty view there
    // instead of throwing.
    out.append(text.substr(run));
}

} // namespace

// Brackets stay as they are here: an escape byte followed by "[31mred" comes out as "[31mred",
// with only the control byte gone. Use clean for text that goes through mark-up.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_one_line(text, false, out);
    return out;
}

std::string clean(std::string_view text) {
    std::string out;
    // The spare bytes leave room for a few added backslashes before the string must grow.
    out.reserve(text.size() + 8);
    append_one_line(text, true, out);
    return out;
}

void append_clean(std::string& out, std::string_view text) {
    append_one_line(text, true, out);
}

void say(std::string_view line) {
    output::console().println(line);
}

// Tries sources from richest to plainest: a mapping or decoded JSON object, then patterns over
// JSON that does not parse, then the plain name, then the raw identifier, and last a fixed
// placeholder.
std::pair<std::string, std::string> extract_label(const Json& change) {
    // Static so that the references below always have something lasting to bind to, and the
    // members need not be copied.
    static const Json empty_text = "";
    const Json* raw_member = json::present(change, "elemkey");
    const Json* name_member = json::present(change, "primitive_name");
    const Json& raw_id = raw_member ? *raw_member : empty_text;
    const Json& name = name_member ? *name_member : empty_text;
    for (const Json* candidate : json_candidates(raw_id, name)) {
        if (candidate->is_object())
            return label_of_object(*candidate, text_form(*candidate));
        const auto& text = candidate->get_ref<const std::string&>();
        if (auto decoded = json::parse(text)) {
            if (decoded->is_object())
                return label_of_object(*decoded, text);
            // Valid JSON that is not an object still ends the search with its own text.
            return {text, ""};
        }
        // Reached when the text opens like an object but does not parse. {"name": "Login", "desc
        // gives the label Login and no description. Without a name match, the loop goes on to the
        // next candidate.
        if (auto m = name_pattern().search(text)) {
            std::string description;
            if (auto d = description_pattern().search(text))
                description = std::string(d.match->group(1));
            return {std::string(m.match->group(1)), description};
        }
    }
    const std::string name_text = text_form(name);
    // A name that opens with a brace was already tried above and could not be read, and "unknown"
    // says nothing, so both give way to the identifier: name "unknown" with elemkey "svc.a" gives
    // "svc.a".
    if (!name_text.empty() && !text::starts_with(name_text, "{") && name_text != "unknown")
        return {name_text, ""};
    const std::string raw_text = text_form(raw_id);
    return {raw_text.empty() ? std::string("<unknown>") : raw_text, ""};
}

void print_change_line(const Json& change) {
    const std::string change_type = text_of(change, "change_type");
    const std::string lowered = text::lower(change_type);
    // Defaults for a change type that CHANGE_GLYPHS does not list. The lookup uses the lowered
    // text, so "Modified" gets the yellow "~", but the line still prints the type as it came.
    std::string_view glyph = "*";
    std::string_view colour = "white";
    for (const auto& g : CHANGE_GLYPHS)
        if (g.change_type == lowered) {
            glyph = g.glyph;
            colour = g.colour;
        }
    auto [label, description] = extract_label(change);
    std::string line;
    line.reserve(LINE_RESERVE);
    line.append("  [").append(colour).append("]").append(glyph).append("[/").append(colour);
    line += "] ";
    if (const Json* type = json::present(change, "primitive_type")) {
        // This bracket is escaped by hand because it is meant to be seen around the primitive
        // type, not read as the start of mark-up.
        line += "[dim]\\[";
        append_clean(line, text_form(*type));
        line += "][/dim] ";
    }
    append_clean(line, label);
    // Measured on the label before escaping, since the added backslashes do not show and would
    // throw the column off.
    const std::size_t width = text::length(label);
    // The comparison must come before the subtraction: both are unsigned, so a label of 50 would
    // wrap to a huge count. A label of 12 gets 33 blanks.
    line.append(width < LABEL_WIDTH ? LABEL_WIDTH - width : 0, ' ');
    line += " [dim]";
    append_clean(line, change_type);
    line += "[/dim]";
    if (!description.empty()) {
        line += "  [dim]";
        append_clean(line, description);
        line += "[/dim]";
    }
    say(line);
}

namespace {

void print_finding_line(const Json& finding) {
    // A finding without a severity is shown as "info"; one with an unlisted severity keeps the
    // white dot set below.
    const std::string severity = text::lower(text_of(finding, "severity", "info"));
    std::string_view colour = "white";
    std::string_view glyph = "·";
    if (severity == "error") {
        colour = "red";
        glyph = "✗";
    } else if (severity == "warning") {
        colour = "yellow";
        glyph = "!";
    } else if (severity == "info") {
        colour = "blue";
    }
    std::string formed_title;
    std::string_view title = member_text(finding, "title", formed_title);
    if (title.empty())
        title = member_text(finding, "rule_name", formed_title, "(untitled finding)");
    std::string location;
    const auto evidence = finding.is_object() ? finding.find("evidence") : finding.end();
    if (evidence != finding.end() && evidence->is_object()) {
        std::string path = text_of(*evidence, "file");
        if (path.empty())
            path = text_of(*evidence, "path");
        if (!path.empty()) {
            location = path;
            if (const Json* line = json::present(*evidence, "line"))
                location += ":" + text_form(*line);
        }
    }
    std::string line;
    line.reserve(LINE_RESERVE);
    line.append("      [").append(colour).append("]").append(glyph).append("[/").append(colour);
    line += "] ";
    append_clean(line, title);
    if (!location.empty()) {
        line += "  [dim]";
        append_clean(line, location);
        line += "[/dim]";
    }
    say(line);
    std::string formed_suggestion;
    const std::string_view suggestion = member_text(finding, "suggestion", formed_suggestion);
    if (!suggestion.empty()) {
        // assign replaces the finding's text, which say has already printed, and reuses the same
        // buffer.
        line.assign("        [dim]→ ");
        append_clean(line, suggestion);
        line += "[/dim]";
        say(line);
    }
}

} // namespace

void print_findings_block(const Json& run) {
    const Json* findings = json::present(run, "findings");
    if (!findings || !findings->is_array())
        return;
    // The known categories in their order, then the others in code-point order; in each,
    // the findings by severity, in their own order otherwise. One list, sorted once.
    struct Entry {
        std::string category;
        std::size_t place; // in FINDING_CATEGORIES, or past its end
        int rank;
        std::size_t index;
        const Json* finding;
    };
    std::vector<Entry> entries;
    entries.reserve(findings->size());
    // Entries keep pointers into the findings array, which stays valid because the run is not
    // changed while they are in use.
    for (const auto& finding : *findings) {
        std::string category = text_of(finding, "category", "unknown");
        const auto known =
            std::find(FINDING_CATEGORIES.begin(), FINDING_CATEGORIES.end(), category);
        // 99 places a severity without a rank after "info", whose rank is 2.
        const int rank = severity_rank(text_of(finding, "severity", "info")).value_or(99);
        // `known` points into FINDING_CATEGORIES, so moving the category away does not disturb it.
        // A category not listed there gets place 6, one past the last; entries.size() before the
        // push is the finding's original position.
        entries.push_back({std::move(category),
                           static_cast<std::size_t>(known - FINDING_CATEGORIES.begin()), rank,
                           entries.size(), &finding});
    }
    // std::sort may reorder equals, so the index is the last key: it keeps findings of one
    // category and rank in the order they arrived.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.place != b.place)
            return a.place < b.place;
        if (a.category != b.category)
            return a.category < b.category;
        return a.rank != b.rank ? a.rank < b.rank : a.index < b.index;
    });
    std::string line;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Sorting has put equal categories side by side, so a change of category marks a new
        // heading. The test for 0 guards the look at i - 1.
        if (i == 0 || entries[i].category != entries[i - 1].category) {
            line.assign("    [bold]");
            append_clean(line, entries[i].category);
            line += "[/bold]";
            say(line);
        }
        print_finding_line(*entries[i].finding);
    }
    if (json::present(run, "findings_truncated"))
        say("    [dim](finding list truncated by server — re-query with tighter filters to see "
            "more)[/dim]");
}

bool has_blocking_finding(const Json& response, std::string_view threshold) {
    // With "warning" the limit is 1, so errors and warnings block. A threshold that is no known
    // severity falls back to 0, where just errors do.
    const int limit = severity_rank(threshold).value_or(0);
    const Json* runs = json::present(response, "runs");
    if (!runs || !runs->is_array())
        return false;
    for (const auto& run : *runs) {
        // The counts alone can block, so a run trips the gate even when its findings list is
        // absent or does not hold the finding counted.
        if (const Json* summary = json::present(run, "findings_summary");
            summary && summary->is_object()) {
            for (const auto& [category, counts] : summary->items()) {
                (void)category;
                if (!counts.is_object())
                    continue;
                for (const auto& [severity, count] : counts.items()) {
                    if (json::is_falsy(count))
                        continue;
                    auto rank = severity_rank(severity);
                    if (rank && *rank <= limit)
                        return true;
                }
            }
        }
        if (const Json* findings = json::present(run, "findings");
            findings && findings->is_array()) {
            for (const auto& finding : *findings) {
                // No fallback severity here: a finding without one has no rank and does not block.
                auto rank = severity_rank(text::lower(text_of(finding, "severity")));
                if (rank && *rank <= limit)
                    return true;
            }
        }
    }
    return false;
}

} // namespace korvid::history::detail
