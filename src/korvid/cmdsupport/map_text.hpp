#pragma once
// How the code-evidence map is shown: each element's dot path with the files that evidence
// it, one per line. The map's own text is escaped before it joins the mark-up.

#include "korvid/support/json/json.hpp"

#include <string>

namespace korvid::map_text {

// The listing of a code-evidence map (any JSON value): per dot path a bold header with its
// count, then one line per evidence entry (format_file_entry). The map's `metadata` is left
// out. "No code map entries." when there is none.
[[nodiscard]] std::string format_declarative_map(const json::Json& map);

} // namespace korvid::map_text
