#pragma once
// `korvid workspace`: the folders this machine works in. `show` is the one union of the
// folders registered here (`workspaces` in the global configuration) and the folders of
// mapped projects (`projects`), which clients read instead of assembling it themselves.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvid::workspace {

// Adds the `workspace` group with `add` and `show` to the root.
void register_commands(CLI::App& root);

// Appends the folder (normalised) to `workspaces` unless it is there already, under the
// configuration's sidecar lock, then prints the success line or the union as JSON.
void add(std::string_view path, bool as_json);
// Prints the union: a table, the empty-list line, or the JSON document.
void show(bool as_json);

namespace detail {
// A folder in the form the configuration keys it by: "~" expanded, absolute, links followed,
// "." and ".." removed, no trailing "/" (the folder need not exist).
[[nodiscard]] std::string resolved(std::string_view path);
// Registered folders first, in stored order, then mapped ones, each once; entries that are
// not text are skipped; an integer project id shows as its decimal text.
[[nodiscard]] std::vector<cockpit::Model> union_of(const json::Json& config);
} // namespace detail

} // namespace korvid::workspace
