#pragma once
// `korvid log`: the semantic change history of one project, or of a system of projects, over a
// window that always ends now. One request to the hosted service per run; the answer is
// printed whole as JSON, or rendered as a compact or detailed timeline of commit groups. With
// `--fail-on` the command gates continuous integration on the findings that came back.
//
// Files by job: the command, its options and the request (history.cpp); the timeline, its
// header and footer (history/render.cpp); change lines, labels, findings and the gate
// (history/findings.cpp).

#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvid::history {

using json::Json;

// Glyph and colour of a primitive change, by lower-cased change type.
struct Glyph {
    std::string_view change_type;
    std::string_view glyph;
    std::string_view colour;
};
inline constexpr std::array<Glyph, 9> CHANGE_GLYPHS{{
    {"created", "+", "green"},
    {"added", "+", "green"},
    {"modified", "~", "yellow"},
    {"updated", "~", "yellow"},
    {"deleted", "-", "red"},
    {"removed", "-", "red"},
    {"attested", "·", "blue"},
    {"implemented", "✓", "green"},
    {"deprecated", "⊘", "red"},
}};

// Primitive types the compact timeline leaves out.
inline constexpr std::array<std::string_view, 1> HIDDEN_IN_COMPACT{"rule"};

// The accepted `--category` values, and the order of the findings block.
inline constexpr std::array<std::string_view, 6> FINDING_CATEGORIES{
    "rules", "security", "architecture", "capabilities", "impact", "quality"};

// Severities, most severe first; a severity's rank is its position here.
inline constexpr std::array<std::string_view, 3> SEVERITY_ORDER{"error", "warning", "info"};

// Plural display texts of the primitive types that do not just take an "s".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PLURALS{{
    {"capability", "capabilities"},
    {"surface_entry", "surface entries"},
    {"tech_stack_entry", "tech stack entries"},
    {"data_entity", "data entities"},
    {"data_flow", "data flows"},
    {"external_service", "external services"},
    {"element", "elements"},
    {"connection", "connections"},
}};

// Adds `log` to the root command.
void register_commands(CLI::App& root);

namespace detail {

// The rank of a severity written exactly as in SEVERITY_ORDER; absent for any other text.
[[nodiscard]] std::optional<int> severity_rank(std::string_view severity);

// What the timeline shows besides the commit headers and summary lines.
struct Scope {
    bool findings = false;
    bool changes = false;
    bool attestations = false;
};

// The timeline of a change-history document. `id` is the project's id, or the system's when
// `project_map` (project id to title) is given: that selects the system form.
void render(const Json& response, long long id, const std::optional<std::string>& project_name,
            Scope scope, const std::optional<std::map<long long, std::string>>& project_map);

// Header pieces.
[[nodiscard]] std::string format_filters(const Json& filters);
[[nodiscard]] std::string fmt_date(const Json& iso);
[[nodiscard]] std::string plural(std::string_view primitive_type, long long count);

// A change's label and description, from plain or JSON identifier fields.
[[nodiscard]] std::pair<std::string, std::string> extract_label(const Json& change);
void print_change_line(const Json& change);
void print_findings_block(const Json& run);

// Whether a run holds a finding at or above the threshold severity.
[[nodiscard]] bool has_blocking_finding(const Json& response, std::string_view threshold);

// A value as the service's older tooling wrote it in text: texts bare, numbers as such, None,
// True and False, mappings and lists in their printed form with texts quoted.
[[nodiscard]] std::string text_form(const Json& value);
// `text_form` as a view: a text member without a copy, any other value formed into `formed`.
[[nodiscard]] std::string_view text_view(const Json& value, std::string& formed);
// `text_form` of a value nested in a mapping or list (texts quoted).
[[nodiscard]] std::string repr(const Json& value);

// An integer as a person reads one in a configuration or a document: an integer, or text
// holding one (blanks around it, a sign, leading zeros); absent for anything else and for a
// number beyond the 64-bit range, which names no project and counts nothing.
[[nodiscard]] std::optional<long long> as_integer(const Json& raw);

// Outside text on one line: tabs and line ends as blanks, other control characters dropped.
[[nodiscard]] std::string one_line(std::string_view text);
// Outside text made safe for one line of mark-up: `one_line`, brackets literal.
[[nodiscard]] std::string clean(std::string_view text);
// `clean` of the text appended to a line being put together.
void append_clean(std::string& out, std::string_view text);

// One line of mark-up on the shared console.
void say(std::string_view line);

// The `--system` value from the words of the command line: "auto" when the option came
// without a value, the value unchanged otherwise (an explicit empty value stays empty),
// absent when the option is not there.
[[nodiscard]] std::optional<std::string> system_argument(const std::vector<std::string>& words,
                                                         bool given, std::string_view parsed);

} // namespace detail
} // namespace korvid::history
