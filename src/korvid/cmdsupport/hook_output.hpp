#pragma once
// The agents' native hook payloads that carry advisory text into a coding agent's session,
// and the one line in which hook commands print them.

#include "korvid/support/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::hook_output {

// Wraps `text` in the advisory-context payload of `agent` (trimmed, lower-cased): the flat
// Cursor shape, or the nested shape of Claude Code, Codex CLI and Gemini CLI carrying
// `event`. Absent for every other agent (devin, opencode, aider, the empty key): that agent
// gets no payload, which is not an error.
//
// `gate` marks a gate phase. It never turns the payload into a permission decision: an
// "allow" would skip the user's own approval of the whole tool call, and the gate matcher
// accepts a commit command anywhere inside a compound command line. The context is
// delivered the same way either way.
[[nodiscard]] std::optional<json::Json> render_hook_context(std::string_view agent,
                                                            std::string_view event,
                                                            std::string_view text,
                                                            bool gate = false);

// The payload as hook output: one line, ", " and ": " separators, non-ASCII escaped.
[[nodiscard]] std::string hook_line(const json::Json& payload);

// Prints the payload's line and a line end on standard output, or nothing when absent.
void print_hook_context(const std::optional<json::Json>& payload);

} // namespace korvid::hook_output
