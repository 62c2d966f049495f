#pragma once
// The terminal view of one live agent session: context occupancy and the makeup of the
// static prefix, tools used, files written, shipped commits, staged impact and process
// milestones. Pure presentation: it takes the gathered session record and prints it through
// the shared console; it reads no file and decides nothing but layout.

#include "korvid/support/console/console.hpp"
#include "korvid/support/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::live_pane {

using json::Json;

inline constexpr std::size_t MAX_MILESTONES_SHOWN = 12;
inline constexpr std::size_t MAX_EVIDENCE_VALUE = 40;
inline constexpr std::size_t MAX_FILES_SHOWN = 5;
inline constexpr std::size_t MAX_COMMITS_SHOWN = 8;
inline constexpr std::size_t MAX_ELEMENTS_SHOWN = 6;
inline constexpr std::size_t MAX_SUMMARY = 72;

// Prints the view of a session record (available, reason, agent, session_id, session_source,
// facts, process, shipped, impact), or the one line that says why there is none.
void render_livepane(const Json& data);

namespace detail {

// A whole-number percentage ("12%", halves to even), "—" for a zero total.
[[nodiscard]] std::string share(double value, double total);
// The first line of the stripped text, cut to `limit` code points plus "…" when longer.
[[nodiscard]] std::string clip(std::string_view text, std::size_t limit);
// 1234567 as "1,234,567".
[[nodiscard]] std::string thousands(long long value);

[[nodiscard]] std::optional<console::Table> makeup_table(const Json& makeup);
[[nodiscard]] std::optional<console::Table> tools_table(const Json& trace);
[[nodiscard]] std::vector<std::string> milestone_lines(const Json& milestones);
[[nodiscard]] std::string format_evidence(const Json& evidence);

} // namespace detail

} // namespace korvid::live_pane
