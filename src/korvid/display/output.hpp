#pragma once
// The console helpers every command prints through: one shared console on standard output,
// the status lines, command and section headers, panels, Markdown and the banner.
//
// Output adapts to its reader. At an interactive terminal (a person) it is decorated: header
// rules and empty lines around sections. Piped (typically to a coding agent) it is lean: the
// decorations are left out, while the status helpers print in both modes.
//
// Every text handed to these helpers is console mark-up ("[bold]", "[dim]", "[red]", ...) and
// is printed as such; the helpers never escape it. Text from outside (file names, server
// responses, agents' stores) must pass through console::escape() before it is joined into a
// message, so that brackets in it print literally. Mark-up never throws: an unknown or
// unbalanced tag prints as it stands.

#include "korvid/support/console/console.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::output {

using Console = ::korvid::console::Console;

inline constexpr std::string_view SPARK = "✦";   // U+2726 BLACK FOUR POINTED STAR
inline constexpr std::string_view SPARKLE = "✧"; // U+2727 WHITE FOUR POINTED STAR
inline constexpr std::string_view GLINT = "·";   // U+00B7 MIDDLE DOT

// The shared console of the process, on standard output; made on first use.
[[nodiscard]] Console& console();

// A new console on standard output or standard error, the styling defaults otherwise (never
// broken at the width, terminal and colour detected).
[[nodiscard]] Console make_console(console::Stream stream = console::Stream::Stdout);

// One status line on the shared console (standard output, decorated or lean alike).
void success(std::string_view message); // "✓ " in green
void error(std::string_view message);   // "✘ " in red
void warning(std::string_view message); // "⚠ " in yellow
void info(std::string_view message);    // "⋮ " dim

// The content in a frame, the title (when given) set in its top edge.
void panel(std::string_view content, std::optional<std::string_view> title = std::nullopt);
// The content rendered as Markdown; nothing is stripped.
void markdown(std::string_view content);

// The console (the shared one when not given) writes to an interactive terminal.
[[nodiscard]] bool is_decorated();
[[nodiscard]] bool is_decorated(const Console& target);

// A dim rule headed "✧ korvid <command>" and an empty line, only when decorated; the command
// text is mark-up.
void command_header(std::string_view command);
void command_header(std::string_view command, Console& target);

// The start-up banner (art, name and tagline), decorated or not.
void bridge_banner();
void bridge_banner(Console& target);

// A titled section in the open layout: when decorated an empty line, the header with the
// title in lower case and the body followed by an empty line; when lean the body alone.
// The body is Markdown (its first level-one heading dropped) when is_markdown, else mark-up
// when markup, else literal text. `color` is accepted for callers and not used.
void section_display(std::string_view title, std::string_view content,
                     std::string_view color = "purple", bool is_markdown = true,
                     bool markup = false);

// Puts `replacement` in place of the shared console and returns the one it replaces (tests).
[[nodiscard]] Console exchange_console(Console replacement);

namespace detail {

// The content without leading white space and without a level-one heading at its start
// (with the line ends after it), so that the heading does not repeat the section title.
[[nodiscard]] std::string strip_first_heading(std::string_view content);

} // namespace detail

} // namespace korvid::output
