#pragma once
// The spend report of the attestation stats endpoint as the summary lines the spend command and
// the sync command print.

#include "korvid/support/json/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::spend_text {

// The spend document as lines: the window, the totals, one line per task type by cost, the
// most expensive session with what it shipped, and the models without a price. The only
// mark-up is [dim], so an agent reading the terminal can quote the lines; text from the
// service in them is escaped. Every field may be missing and keeps a fallback; a value of
// another type than the service sends never throws (it is shown in its text form, or counts
// as without cost). Pure: no I/O, no clock, no printing.
[[nodiscard]] std::vector<std::string> render_spend_summary(const json::Json& stats);

namespace detail {

// "$" and the amount rounded to a whole number, ties to the even neighbour, with thousands
// separators: 1234.5 -> "$1,234", -1234 -> "$-1,234".
[[nodiscard]] std::string money(double amount);
// An integer (or a number's integral digits) with thousands separators: 250000 -> "250,000".
[[nodiscard]] std::string grouped(const json::Json& number);
// text padded with spaces to `width` code points, on the right (left-aligned) or the left.
[[nodiscard]] std::string pad(std::string_view text, std::size_t width, bool align_left);

} // namespace detail

} // namespace korvid::spend_text
