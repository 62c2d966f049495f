// Tables: column widths fitted to the console, cells wrapped or truncated, heavy header frame.

#include "korvid/support/console/text.hpp"

#include <algorithm>

namespace korvid::console::detail {
namespace {

// Frame pieces: left, line, junction, right.
struct Edge {
    std::string_view left, line, mid, right;
};
constexpr Edge TOP_HEAD{"┏", "━", "┳", "┓"};
constexpr Edge HEAD_SEP{"┡", "━", "╇", "┩"};
constexpr Edge TOP_PLAIN{"┌", "─", "┬", "┐"};
constexpr Edge BOTTOM{"└", "─", "┴", "┘"};
// The row edges leave `line` empty because row_lines() writes cells between the bars and never
// reads it.
constexpr Edge HEAD_ROW{"┃", "", "┃", "┃"};
constexpr Edge BODY_ROW{"│", "", "│", "│"};

using Row = std::vector<Text>;

// The widest run of characters without a blank, in cells. The run carries on across spans, since a
// word may change style midway: bold "ab" followed by plain "cd e" gives 4.
int longest_word(const Text& cell) {
    int best = 0;
    for (const auto& line : split_lines(cell)) {
        int run = 0;
        for (const auto& span : line) {
            std::size_t pos = 0;
            while (pos < span.text.size()) {
                const char32_t cp = next_char(span.text, pos);
                run = cp == ' ' ? 0 : run + char_width(cp);
                best = std::max(best, run);
            }
        }
    }
    return best;
}

// The width at which no line of the cell needs wrapping.
int natural_width(const Text& cell) {
    int best = 0;
    for (const auto& line : split_lines(cell))
        best = std::max(best, width_of(line));
    return best;
}

// Narrows the widest columns one cell at a time: first wrappable ones down to their longest
// word, then any column down to one cell.
std::vector<int> fit_widths(const std::vector<Row>& rows, const std::vector<Column>& columns,
                            int width) {
    // Each row must hold a cell for each column; render_grid() sees to that by resizing.
    const std::size_t n = columns.size();
    std::vector<int> widths(n, 1), floor(n, 1);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < n; ++c) {
            widths[c] = std::max(widths[c], natural_width(row[c]));
            if (!columns[c].no_wrap)
                floor[c] = std::max(floor[c], longest_word(row[c]));
        }
    }
    // A no_wrap column gets its full width as floor, so the first pass leaves it alone and it only
    // shrinks once the wrappable columns can give no more.
    for (std::size_t c = 0; c < n; ++c)
        floor[c] = columns[c].no_wrap ? widths[c] : std::min(floor[c], widths[c]);
    // The frame takes three cells per column (two blanks and a bar) and one for the left edge.
    // Columns of 20 and 10 in a width of 30 give 7 + 30 - 30 = 7 cells too many; if the first has
    // a floor of 13 or less, it gives up all seven and ends at 13.
    int excess = 3 * static_cast<int>(n) + 1 - width;
    for (int w : widths)
        excess += w;
    for (const bool to_floor : {true, false}) {
        while (excess > 0) {
            std::size_t pick = n;
            for (std::size_t c = 0; c < n; ++c) {
                const int limit = to_floor ? floor[c] : 1;
                // The strict comparison picks the leftmost of equally wide columns.
                if (widths[c] > limit && (pick == n || widths[c] > widths[pick]))
                    pick = c;
            }
            // Nothing can shrink further in this pass. After the second pass every column is one
            // cell wide, and the table may still be wider than asked.
            if (pick == n)
                break;
            --widths[pick];
            --excess;
        }
    }
    return widths;
}

Text edge_line(const Edge& edge, const std::vector<int>& widths) {
    std::string s(edge.left);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        // The two extra cells match the blanks that row_lines() puts around each cell: widths 3
        // and 1 give "┌─────┬───┐".
        for (int i = 0; i < widths[c] + 2; ++i)
            s += edge.line;
        s += c + 1 < widths.size() ? edge.mid : edge.right;
    }
    Text out;
    append(out, s);
    return out;
}

void row_lines(const Row& row, const std::vector<Column>& columns, const std::vector<int>& widths,
               const Edge& edge, std::vector<Text>& out) {
    std::vector<std::vector<Text>> cells;
    // At least one line, so a row of empty cells still shows.
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<Text> lines;
        if (columns[c].no_wrap) {
            for (const auto& line : split_lines(row[c]))
                lines.push_back(truncate(line, widths[c]));
        } else {
            lines = wrap(row[c], widths[c]);
        }
        height = std::max(height, lines.size());
        cells.push_back(std::move(lines));
    }
    for (std::size_t i = 0; i < height; ++i) {
        Text line;
        append(line, edge.left);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Cells with fewer lines than the tallest are filled with blanks below, so text sits
            // at the top.
            const Text cell = i < cells[c].size() ? cells[c][i] : Text{};
            append(line, " ");
            // pad() also cuts what is still too wide, such as a two-cell character in a column of
            // one, which keeps the bars in line.
            for (const auto& span : pad(cell, widths[c], columns[c].justify))
                append(line, span.text, span.style);
            append(line, " ");
            append(line, c + 1 < columns.size() ? edge.mid : edge.right);
        }
        out.push_back(std::move(line));
    }
}

} // namespace

// With show_header, the first row is the header; the header text in the columns is not read here.
// Without columns there is no frame at all.
std::vector<Text> render_grid(const std::vector<Column>& columns,
                              std::vector<std::vector<Text>> rows, bool show_header, int width) {
    if (columns.empty())
        return {};
    for (auto& row : rows)
        row.resize(columns.size());
    const auto widths = fit_widths(rows, columns, width);
    std::vector<Text> out;
    out.push_back(edge_line(show_header ? TOP_HEAD : TOP_PLAIN, widths));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const bool head = show_header && r == 0;
        row_lines(rows[r], columns, widths, head ? HEAD_ROW : BODY_ROW, out);
        if (head)
            out.push_back(edge_line(HEAD_SEP, widths));
    }
    out.push_back(edge_line(BOTTOM, widths));
    return out;
}

std::vector<Text> render_table(const Table& table, int width) {
    const auto& columns = table.columns;
    if (columns.empty())
        return {};
    std::vector<Row> rows;
    if (table.show_header) {
        Row header;
        for (const auto& column : columns)
            header.push_back(under(parse_markup(column.header), style_of(table.header_style)));
        rows.push_back(std::move(header));
    }
    for (const auto& cells : table.rows) {
        Row row;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string_view cell = c < cells.size() ? std::string_view(cells[c]) : "";
            row.push_back(under(parse_markup(cell), style_of(columns[c].style)));
        }
        rows.push_back(std::move(row));
    }
    std::vector<Text> grid = render_grid(columns, std::move(rows), table.show_header, width);
    if (table.title.empty())
        return grid;

    // The top edge spans the full table. The grid can't be empty here, because the columns aren't.
    const int total = width_of(grid.front());
    Style italic;
    italic.attrs = Italic;
    std::vector<Text> out;
    for (const auto& line : wrap(parse_markup(table.title, italic), total)) {
        Text centred;
        // An odd remainder goes to the right: a title of 5 cells over a table of 12 starts after 3
        // blanks. The title was wrapped to the table's width, so the count is not negative.
        append(centred, std::string((total - width_of(line)) / 2, ' '));
        for (const auto& span : line)
            append(centred, span.text, span.style);
        out.push_back(std::move(centred));
    }
    out.insert(out.end(), grid.begin(), grid.end());
    return out;
}

} // namespace korvid::console::detail
