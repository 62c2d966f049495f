#pragma once
// The styled text the console lays out: runs of text with one style each, split into lines,
// wrapped, truncated and padded in terminal cells, then written with ANSI sequences.

#include "korvid/support/console/console.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::console::detail {

enum Attr : std::uint8_t {
    Bold = 1u << 0,
    Dim = 1u << 1,
    Italic = 1u << 2,
    Underline = 1u << 3,
    Strike = 1u << 4,
    Reverse = 1u << 5,
};

struct Style {
    std::uint8_t attrs = 0;
    int color = -1; // SGR foreground code (30-37, 90-97); -1 for none
    std::string link;

    [[nodiscard]] bool empty() const noexcept { return attrs == 0 && color < 0 && link.empty(); }
    // This style with `top` laid over it.
    [[nodiscard]] Style with(const Style& top) const;
    bool operator==(const Style&) const = default;
};

// Parses style words ("bold red"); false when a word is unknown (style then unchanged).
[[nodiscard]] bool parse_style(std::string_view words, Style& style);
// Style words from the caller's own code; unknown words are ignored.
[[nodiscard]] Style style_of(std::string_view words);

struct Span {
    std::string text;
    Style style;
};

// One line or a run of lines (spans may hold '\n').
using Text = std::vector<Span>;

void append(Text& text, std::string_view bytes, const Style& style = {});
// Lays `style` under every span (the spans' own styles win).
[[nodiscard]] Text under(Text text, const Style& style);

[[nodiscard]] Text parse_markup(std::string_view markup, const Style& base = {});

// Cells of one code point.
[[nodiscard]] int char_width(char32_t cp) noexcept;
// Decodes the code point at pos and advances; U+FFFD for an invalid byte.
[[nodiscard]] char32_t next_char(std::string_view s, std::size_t& pos) noexcept;

[[nodiscard]] int width_of(const Text& line) noexcept;
// Splits at '\n'; tabs become spaces to the next multiple of 8.
[[nodiscard]] std::vector<Text> split_lines(const Text& text);
// Greedy word wrap of each line to `width` cells; words longer than the width are broken.
[[nodiscard]] std::vector<Text> wrap(const Text& text, int width);
// The line cut to `width` cells, ending in "…" when something was cut.
[[nodiscard]] Text truncate(const Text& line, int width);
// The line padded with spaces to `width` cells as justified (truncated when longer).
[[nodiscard]] Text pad(const Text& line, int width, Justify justify);

// The bytes to write: control characters dropped, ANSI styles when `styled`.
void render(const Text& text, bool styled, std::string& out);
// One span of render(); nothing for empty text.
void render_span(std::string_view text, const Style& style, bool styled, std::string& out);
// render(parse_markup(markup), styled, out) in one pass, without building the spans.
void render_markup(std::string_view markup, bool styled, std::string& out);

// Markdown laid out in lines. With `reflow`, paragraphs and headings are wrapped to `width`
// cells; without it each keeps its own lines whatever their length. Rules and tables always
// span `width`.
[[nodiscard]] std::vector<Text> render_markdown(std::string_view content, int width,
                                                bool reflow = true);
[[nodiscard]] std::vector<Text> render_table(const Table& table, int width);
// The frame and cells of a table whose cells are styled text already (the header row first
// when `show_header`); missing cells are empty.
[[nodiscard]] std::vector<Text> render_grid(const std::vector<Column>& columns,
                                            std::vector<std::vector<Text>> rows, bool show_header,
                                            int width);
[[nodiscard]] std::vector<Text> render_panel(std::string_view content, const PanelOptions& options,
                                             int width);
[[nodiscard]] std::vector<Text> render_tree(const Tree& tree);
[[nodiscard]] Text render_rule(std::string_view title, const RuleOptions& options, int width);

} // namespace korvid::console::detail
