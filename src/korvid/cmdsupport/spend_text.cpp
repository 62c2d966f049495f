#include "korvid/cmdsupport/spend_text.hpp"

#include "korvid/support/checked.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace korvid::spend_text {

using json::Json;

namespace {

// A whole number for money and shares.
double whole(double value) {
    // nearbyint rounds in the default mode, to nearest with ties to even, on the exact value;
    // adding zero turns the negative zero of a small negative value into plain zero.
    return std::nearbyint(value) + 0.0;
}

// The member as a count: a whole number, not negative, that 64 bits hold. Anything else, a
// fraction, a number past the range, a text, is as good as missing: shown, it would be a
// count no one made.
std::optional<std::int64_t> counted_member(const Json& object, std::string_view key) {
    const Json* value = json::find_member(object, key);
    if (!value || !json::amount(*value))
        return std::nullopt;
    const auto count = json::whole_number(*value);
    if (!count || (value->is_number_float() && static_cast<double>(*count) != value->get<double>()))
        return std::nullopt;
    return count;
}

// The member as text when present, else the fallback.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = json::find_member(object, key);
    return value ? json::text_form(*value) : std::string(fallback);
}

// The same, ready to join into the lines: text from the service is never mark-up.
std::string shown(const Json& object, std::string_view key, std::string_view fallback) {
    return console::escape(text_or(object, key, fallback));
}

// A count member shown, or the fallback when it is missing or no count.
std::string shown_count(const Json& object, std::string_view key, std::string_view fallback) {
    const auto count = counted_member(object, key);
    return count ? std::to_string(*count) : std::string(fallback);
}

// An object member that counts as an empty object when it is empty or not an object.
const Json& object_or_empty(const Json& object, std::string_view key) {
    static const Json empty = Json::object();
    const Json* value = json::find_member(object, key);
    return value && value->is_object() ? *value : empty;
}

// A cost is a number; null, a missing key and any other type mean "without cost", and so does
// an amount no cost can be: not finite, negative, or more whole dollars than a count holds.
std::optional<double> cost_of(const Json& object) {
    const Json* value = json::find_member(object, "estimated_cost_usd");
    const auto cost = value ? json::amount(*value) : std::nullopt;
    if (cost && checked::truncate(whole(*cost)))
        return cost;
    return std::nullopt;
}

// The array member, or nothing when it is empty or not an array.
std::vector<Json> items_of(const Json& object, std::string_view key) {
    const Json* value = json::find_member(object, key);
    if (!value || !value->is_array())
        return {};
    return {value->begin(), value->end()};
}

std::string summary_line(const Json& totals) {
    std::string line = "  " + shown_count(totals, "sessions", "0") + " sessions · " +
                       shown_count(totals, "commits", "0") + " commits";
    if (const auto cost = cost_of(totals))
        line += " · est. " + detail::money(*cost);
    if (const auto backfilled = counted_member(totals, "backfilled"); backfilled.value_or(0) > 0)
        line += " · " + std::to_string(*backfilled) + " backfilled";
    return line;
}

std::vector<std::string> task_type_lines(const Json& stats) {
    std::vector<Json> rows;
    for (const Json& row : items_of(stats, "by_task_type"))
        if (row.is_object())
            rows.push_back(row);
    const auto key = [](const Json& row) { return cost_of(row).value_or(0.0); };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Json& a, const Json& b) { return key(a) > key(b); });
    double base = 0;
    for (const Json& row : rows)
        base += key(row);

    std::vector<std::string> lines;
    for (const Json& row : rows) {
        std::string amount;
        std::string share;
        if (const auto cost = cost_of(row)) {
            amount = detail::money(*cost);
            if (base != 0)
                share = fmt::format(" ({:.0f}%)", whole(*cost / base * 100));
        } else {
            const auto input = counted_member(object_or_empty(row, "tokens"), "input");
            amount = (input ? detail::grouped(Json(*input)) : std::string("0")) + " in";
        }
        // Padded before escaping, so the columns count what the reader sees.
        lines.push_back("    " +
                        console::escape(detail::pad(text_or(row, "task_type", "?"), 10, true)) +
                        " " + console::escape(detail::pad(amount, 8, false)) + share + " · " +
                        shown_count(row, "commits", "0") + " commits");
    }
    return lines;
}

std::string shipped_text(const Json& session) {
    std::vector<std::string> labels;
    for (const Json& commit : items_of(session, "commits")) {
        if (labels.size() == 2)
            break;
        const Json* summary = json::find_member(commit, "summary");
        std::string label = summary && !json::is_falsy(*summary) ? json::text_form(*summary)
                                                                 : text_or(commit, "sha", "");
        labels.push_back(console::escape(text::prefix(label, 48)));
    }
    std::string joined = text::join(labels, ", ");
    return joined.empty() ? "nothing shipped" : joined;
}

} // namespace

namespace detail {

std::string money(double amount) {
    const double rounded = whole(amount);
    const std::string digits = fmt::format("{:.0f}", std::fabs(rounded));
    return std::string("$") + (std::signbit(rounded) ? "-" : "") + grouped(Json(digits));
}

std::string grouped(const Json& number) {
    std::string text = json::text_form(number);
    std::size_t start = text.empty() || text[0] != '-' ? 0 : 1;
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    for (std::size_t at = end; at > start + 3; at -= 3)
        text.insert(at - 3, ",");
    return text;
}

std::string pad(std::string_view text, std::size_t width, bool align_left) {
    const std::size_t length = text::length(text);
    if (length >= width)
        return std::string(text);
    const std::string fill(width - length, ' ');
    return align_left ? std::string(text) + fill : fill + std::string(text);
}

} // namespace detail

std::vector<std::string> render_spend_summary(const Json& stats) {
    static const Json empty = Json::object();
    const Json& payload = stats.is_object() ? stats : empty;
    std::vector<std::string> lines;
    lines.push_back("  [dim]spend · last " + shown_count(payload, "days", "30") + " days[/dim]");
    lines.push_back(summary_line(object_or_empty(payload, "totals")));
    for (auto& line : task_type_lines(payload))
        lines.push_back(std::move(line));

    const Json* session = json::find_member(payload, "most_expensive_session");
    if (session && session->is_object() && !session->empty()) {
        const auto cost = cost_of(*session);
        lines.push_back(
            "  most expensive session: " + (cost ? detail::money(*cost) : std::string("unpriced")) +
            " · " + shown(*session, "model", "?") + " · " + shipped_text(*session));
    }

    std::vector<std::string> unpriced;
    for (const Json& model : items_of(object_or_empty(payload, "pricing"), "unpriced_models"))
        unpriced.push_back(console::escape(json::text_form(model)));
    if (!unpriced.empty())
        lines.push_back("  [dim]token-only (no price table): " + text::join(unpriced, ", ") +
                        "[/dim]");
    return lines;
}

} // namespace korvid::spend_text
