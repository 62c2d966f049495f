#pragma once
// `korvid findings`: the check findings the hosted service keeps for the linked project,
// synthetic drift findings among them. `list` filters and orders them by severity; `show`
// prints one in full. One request per run; nothing is written.

#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::findings {

using json::Json;

inline constexpr std::array<std::string_view, 7> VALID_CATEGORIES{
    "rules", "security", "architecture", "capabilities", "impact", "quality", "operations"};
// "drift" is still accepted by the service, which maps it to architecture plus the drift
// classifier as source.
inline constexpr std::array<std::string_view, 8> ACCEPTED_CATEGORIES_CLI{
    "rules",  "security", "architecture", "capabilities",
    "impact", "quality",  "operations",   "drift"};
inline constexpr std::array<std::string_view, 3> VALID_SEVERITIES{"error", "warning", "info"};

// Adds `findings` to the root command.
void register_commands(CLI::App& root);

namespace detail {

// Sort rank of a severity written exactly "error", "warning" or "info"; 99 otherwise.
[[nodiscard]] int severity_rank(const Json& severity);
// The mark-up colour of a severity; "dim" for any other text.
[[nodiscard]] std::string_view sev_color(std::string_view severity);
// The human list (an empty list prints "No findings." alone).
void render_table(const Json& rows, const Json& synthetic_drift_count);
// The detail view of one finding.
void render_detail(const Json& f);

} // namespace detail

} // namespace korvid::findings
