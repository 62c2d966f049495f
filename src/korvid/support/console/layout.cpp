// Rules, panels and trees laid out in lines of styled text.

#include "korvid/support/console/text.hpp"

#include <algorithm>

namespace korvid::console::detail {
namespace {

// Rules, panels and trees are built here as lines of styled spans, which the caller later renders
// to bytes. Rules and panels are fitted to a width in cells: the title is flattened to one line
// and cut to fit, and the cells left over are filled with pieces from repeat, which yields nothing
// for a count of zero or less. Trees take no width; their guide lines grow as prefixes handed down
// the recursion.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The title on one line: line ends become blanks.
Text one_line(std::string_view markup) {
    // Parsing comes first so that the replacement works on the spans' text and leaves their styles
    // alone. A line end left in a title would break the rule or the panel's top edge.
    Text text = parse_markup(markup);
    for (auto& span : text)
        std::replace(span.text.begin(), span.text.end(), '\n', ' ');
    return text;
}

void append_text(Text& out, const Text& more) {
    for (const auto& span : more)
        append(out, span.text, span.style);
}

} // namespace

Text render_rule(std::string_view title, const RuleOptions& options, int width) {
    constexpr std::string_view LINE = "─";
    const Style style = style_of(options.style);
    Text out;
    // A centred title needs a blank and at least one line piece on both sides, 4 cells; an aligned
    // one needs them on one side, 2 cells.
    const int required = options.align == Justify::Center ? 4 : 2;
    // At these widths no cell would be left for the title, so the plain line is drawn instead.
    if (title.empty() || width <= required) {
        append(out, repeat(LINE, width), style);
        return out;
    }
    const Text label = truncate(one_line(title), width - required);
    const int tw = width_of(label);
    switch (options.align) {
    case Justify::Left:
        append_text(out, label);
        append(out, " ");
        append(out, repeat(LINE, width - tw - 1), style);
        break;
    case Justify::Right:
        append(out, repeat(LINE, width - tw - 1), style);
        append(out, " ");
        append_text(out, label);
        break;
    case Justify::Center: {
        // An odd cell goes to the right: width 20 and a title of 5 give side 7, so 6 pieces, a
        // blank, the title, a blank and 7 pieces.
        const int side = (width - tw) / 2;
        append(out, repeat(LINE, side - 1), style);
        append(out, " ");
        append_text(out, label);
        append(out, " ");
        append(out, repeat(LINE, width - tw - side - 1), style);
        break;
    }
    }
    return out;
}

std::vector<Text> render_panel(std::string_view content, const PanelOptions& options, int width) {
    const Style border = style_of(options.border_style);
    // Two edges, two blanks and one cell of content need 5 cells, so on a narrower console the
    // panel is wider than asked.
    width = std::max(width, 5);
    const int inner = width - 4;
    std::vector<Text> lines;

    Text top;
    append(top, "╭", border);
    if (options.title.empty() || inner < 3) {
        append(top, repeat("─", width - 2), border);
    } else {
        const Text label = truncate(one_line(options.title), inner);
        // Corners and blanks take 4 cells: width 20 and a label of 5 leave 11, split 5 and 6. The
        // label is at most inner cells, so room never falls below 0.
        const int room = width - 2 - width_of(label) - 2;
        append(top, repeat("─", room / 2), border);
        append(top, " ");
        append_text(top, label);
        append(top, " ");
        append(top, repeat("─", room - room / 2), border);
    }
    append(top, "╮", border);
    lines.push_back(std::move(top));

    for (const auto& body : wrap(parse_markup(content), inner)) {
        Text line;
        append(line, "│", border);
        append(line, " ");
        // Padding to inner keeps the right edge in one column.
        append_text(line, pad(body, inner, Justify::Left));
        append(line, " ");
        append(line, "│", border);
        lines.push_back(std::move(line));
    }

    Text bottom;
    append(bottom, "╰" + repeat("─", width - 2) + "╯", border);
    lines.push_back(std::move(bottom));
    return lines;
}

namespace {

// `first` goes before the label's first line, `rest` before its further lines and, extended,
// before everything below the node.
void render_node(const Tree& node, const Text& first, const Text& rest, std::vector<Text>& out) {
    const auto label = split_lines(parse_markup(node.label));
    for (std::size_t i = 0; i < label.size(); ++i) {
        Text line = i == 0 ? first : rest;
        append_text(line, label[i]);
        out.push_back(std::move(line));
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const bool last = i + 1 == node.children.size();
        // Both prefixes extend `rest`, as `first` already holds this node's own branch mark. Below
        // a child that is not the last, a single grandchild starts with "│   └── "; below the last
        // child, with "    └── ".
        Text child_first = rest;
        Text child_rest = rest;
        append(child_first, last ? "└── " : "├── ");
        append(child_rest, last ? "    " : "│   ");
        render_node(node.children[i], child_first, child_rest, out);
    }
}

} // namespace

std::vector<Text> render_tree(const Tree& tree) {
    std::vector<Text> out;
    // Empty prefixes put the root's label, and its children's branch marks, at the left edge.
    render_node(tree, {}, {}, out);
    return out;
}

} // namespace korvid::console::detail
