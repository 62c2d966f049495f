// Lines of styled spans: splitting, wrapping, truncating, padding and writing them out.

#include "korvid/support/console/text.hpp"

#include <algorithm>

namespace korvid::console::detail {
namespace {

constexpr int TAB_SIZE = 8;
constexpr std::string_view ELLIPSIS = "…";

// One code point of a line, pointing into the span it came from.
struct Glyph {
    // A view into the span's text: the line must outlive its glyphs.
    std::string_view bytes;
    int width;
    std::size_t span;
};

std::vector<Glyph> glyphs_of(const Text& line) {
    std::vector<Glyph> out;
    for (std::size_t s = 0; s < line.size(); ++s) {
        const std::string_view text = line[s].text;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t start = pos;
            const char32_t cp = next_char(text, pos);
            out.push_back({text.substr(start, pos - start), char_width(cp), s});
        }
    }
    return out;
}

// Rebuilds the glyphs from `from` up to but not including `to`; append() joins neighbours of the
// same style into one span again.
Text text_of(const Text& line, const std::vector<Glyph>& glyphs, std::size_t from, std::size_t to) {
    Text out;
    for (std::size_t i = from; i < to; ++i) {
        const Glyph& g = glyphs[i];
        append(out, g.bytes, line[g.span].style);
    }
    return out;
}

int width_of(const std::vector<Glyph>& glyphs, std::size_t from, std::size_t to) {
    int w = 0;
    for (std::size_t i = from; i < to; ++i)
        w += glyphs[i].width;
    return w;
}

// Only the plain space counts, so a no-break space holds its words together on one row.
bool is_blank(const Glyph& g) {
    return g.bytes == " ";
}

// Bold and underline with colour 34 give the codes "1;4;34" in one sequence. A plain style writes
// nothing, which is how render_span() knows that no reset is needed.
void append_sgr(const Style& style, std::string& out) {
    static constexpr std::pair<std::uint8_t, const char*> CODES[] = {
        {Bold, "1"}, {Dim, "2"}, {Italic, "3"}, {Underline, "4"}, {Reverse, "7"}, {Strike, "9"}};
    std::string codes;
    for (const auto& [attr, code] : CODES) {
        if (style.attrs & attr)
            codes += codes.empty() ? code : std::string(";") + code;
    }
    if (style.color >= 0)
        codes += (codes.empty() ? "" : ";") + std::to_string(style.color);
    if (!codes.empty())
        out += "\x1b[" + codes + "m";
}

bool is_control(char32_t cp) {
    return (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp < 0xA0);
}

// Text without control characters (they could move the cursor or recolour the terminal),
// invalid UTF-8 shown as U+FFFD.
void append_clean(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Printable ASCII, line feeds and tabs go out as they are, a run at a time.
        std::size_t run = pos;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            // Bytes from 0x7F up end the run because they are DEL or part of a longer UTF-8
            // sequence, which must be decoded before it can be judged.
            if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F)
                break;
            ++run;
        }
        out.append(text.substr(pos, run - pos));
        pos = run;
        if (pos >= text.size())
            break;
        const std::size_t start = pos;
        const char32_t cp = next_char(text, pos);
        // Only the control character itself is dropped: a colour sequence in the text loses its
        // escape and prints the rest, such as "[31m".
        if (is_control(cp))
            continue;
        if (cp == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD")
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(start, pos - start));
    }
}

// Wraps one line (no '\n', no tabs) greedily at blanks.
void wrap_line(const Text& line, int width, std::vector<Text>& out) {
    // Each turn takes a stretch of blanks and the word after it. With a width of 5, "aa bb cccccc"
    // gives "aa bb" (2 + 1 + 2), then "ccccc", then "c". The blanks at a break belong to neither
    // row.
    const auto g = glyphs_of(line);
    std::vector<std::pair<std::size_t, std::size_t>> rows;
    std::size_t row_start = 0, row_end = 0;
    int row_w = 0;
    bool open = false; // a row holds something
    std::size_t i = 0;
    while (i < g.size()) {
        const std::size_t sp = i;
        while (i < g.size() && is_blank(g[i]))
            ++i;
        const std::size_t word = i;
        while (i < g.size() && !is_blank(g[i]))
            ++i;
        if (word == i)
            break; // trailing blanks are dropped
        const int sw = width_of(g, sp, word);
        const int ww = width_of(g, word, i);
        const bool leading = rows.empty() && !open; // the first row keeps its indentation
        const int gap = (open || leading) ? sw : 0;
        if (row_w + gap + ww <= width) {
            // The indentation is kept only if it fits together with the first word; otherwise the
            // row starts at the word.
            if (!open)
                row_start = (leading && sw + ww <= width) ? sp : word;
            row_w += gap + ww;
            row_end = i;
            open = true;
            continue;
        }
        if (open)
            rows.emplace_back(row_start, row_end);
        row_w = 0;
        // A word wider than the row is broken into row-wide pieces.
        std::size_t k = word;
        row_start = word;
        while (k < i) {
            // The row_w test lets a character wider than the whole row stand alone, instead of
            // pushing an empty row before it.
            if (row_w + g[k].width > width && row_w > 0) {
                rows.emplace_back(row_start, k);
                row_start = k;
                row_w = 0;
            }
            row_w += g[k].width;
            ++k;
        }
        row_end = i;
        // The last piece stays open, so the next word may still join it.
        open = true;
    }
    if (open)
        rows.emplace_back(row_start, row_end);
    // An empty or blank line still gives one row, so blank lines in the text survive wrapping.
    if (rows.empty())
        out.emplace_back();
    for (const auto& [from, to] : rows)
        out.push_back(text_of(line, g, from, to));
}

} // namespace

// Empty pieces are ignored and equal neighbours merged, so a Text built through here has no empty
// spans.
void append(Text& text, std::string_view bytes, const Style& style) {
    if (bytes.empty())
        return;
    if (!text.empty() && text.back().style == style)
        text.back().text.append(bytes);
    else
        text.push_back({std::string(bytes), style});
}

// Puts the style beneath each span's own: attributes add up, but a colour or link the span already
// has stays.
Text under(Text text, const Style& style) {
    for (auto& span : text)
        span.style = style.with(span.style);
    return text;
}

int width_of(const Text& line) noexcept {
    int w = 0;
    for (const auto& span : line)
        w += cell_width(span.text);
    return w;
}

// Gives at least one line, also for empty text, and a final line feed adds an empty one. The
// column is counted in cells across spans, so tabs reach the next multiple of 8: after "ab" a tab
// becomes 6 blanks.
std::vector<Text> split_lines(const Text& text) {
    std::vector<Text> lines(1);
    int column = 0;
    for (const auto& span : text) {
        std::size_t pos = 0;
        while (pos < span.text.size()) {
            const std::size_t start = pos;
            const char32_t cp = next_char(span.text, pos);
            if (cp == '\n') {
                lines.emplace_back();
                column = 0;
            } else if (cp == '\t') {
                const int n = TAB_SIZE - column % TAB_SIZE;
                append(lines.back(), std::string(n, ' '), span.style);
                column += n;
            } else {
                append(lines.back(), std::string_view(span.text).substr(start, pos - start),
                       span.style);
                column += char_width(cp);
            }
        }
    }
    return lines;
}

std::vector<Text> wrap(const Text& text, int width) {
    std::vector<Text> out;
    for (const auto& line : split_lines(text))
        wrap_line(line, std::max(width, 1), out);
    return out;
}

Text truncate(const Text& line, int width) {
    if (width_of(line) <= width)
        return line;
    if (width <= 0)
        return {};
    const auto g = glyphs_of(line);
    std::size_t k = 0;
    int w = 0;
    // One cell is kept free for the ellipsis: "abcdef" cut to 4 gives "abc…". A two-cell character
    // that would cross the limit is left out, so the result may be a cell narrower. Zero-width
    // marks stay with the character before them.
    while (k < g.size() && w + g[k].width <= width - 1)
        w += g[k++].width;
    Text out = text_of(line, g, 0, k);
    // The ellipsis takes the style of the first character it replaces.
    append(out, ELLIPSIS, k < g.size() ? line[g[k].span].style : Style{});
    return out;
}

Text pad(const Text& line, int width, Justify justify) {
    Text body = truncate(line, width);
    const int room = width - width_of(body);
    if (room <= 0)
        return body;
    // When centring, an odd cell goes to the right: 5 cells of room become 2 on the left and 3 on
    // the right.
    const int left = justify == Justify::Right ? room : justify == Justify::Center ? room / 2 : 0;
    Text out;
    append(out, std::string(left, ' '));
    for (auto& span : body)
        append(out, span.text, span.style);
    append(out, std::string(room - left, ' '));
    return out;
}

void render_span(std::string_view text, const Style& style, bool styled, std::string& out) {
    if (text.empty())
        return;
    const bool link = styled && !style.link.empty();
    // The hyperlink sequence encloses the colour codes and is closed last. The target is cleaned
    // as well, since an escape character in it would end the sequence early.
    if (link) {
        out += "\x1b]8;;";
        append_clean(style.link, out);
        out += "\x1b\\";
    }
    const std::size_t mark = out.size();
    if (styled)
        append_sgr(style, out);
    // The reset is written only if append_sgr() added something, so plain text stays free of
    // sequences.
    const bool sgr = out.size() > mark;
    append_clean(text, out);
    if (sgr)
        out += "\x1b[0m";
    if (link)
        out += "\x1b]8;;\x1b\\";
}

// Each span closes what it opens, so spans don't depend on one another. No line feed is added;
// ending the line is up to the caller.
void render(const Text& text, bool styled, std::string& out) {
    for (const auto& span : text)
        render_span(span.text, span.style, styled, out);
}

} // namespace korvid::console::detail
