// Markdown for the terminal: cmark-gfm parses (CommonMark with pipe tables and struck-through
// text), this lays the blocks out in lines of styled text. Outside text in the document is never
// read as console mark-up.

#include "korvid/support/console/text.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace korvid::console::detail {
namespace {

// Written before each line of quoted text; emit_blank() writes the bar alone, so blank quoted
// lines end without a trailing space.
constexpr std::string_view QUOTE_MARK = "▌ ";
constexpr int CODE_INDENT = 4;

// A colour of -1 means none: Style::with() and append_sgr() only take colours of 0 and above.
Style make_style(std::uint8_t attrs, int color = -1) {
    Style s;
    s.attrs = attrs;
    s.color = color;
    return s;
}

// cmark returns null for nodes that carry no literal, and a string_view must not be built from
// null.
std::string_view literal_of(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    return literal ? std::string_view(literal) : std::string_view();
}

// The nodes of the table and strikethrough extensions have no fixed type value.
enum class Extra { None, Table, HeaderRow, Row, Cell, Strike };

// Any other node gives None, which enter_extra() and leave_extra() pass over without effect; its
// children are still visited.
Extra extra_of(cmark_node* node) {
    const std::string_view name = cmark_node_get_type_string(node);
    if (name == "table")
        return Extra::Table;
    if (name == "table_header")
        return Extra::HeaderRow;
    if (name == "table_row")
        return Extra::Row;
    if (name == "table_cell")
        return Extra::Cell;
    if (name == "strikethrough")
        return Extra::Strike;
    return Extra::None;
}

// Turns a walk over the cmark tree into finished lines. Inline nodes only add to inline_; when
// their block ends, finish_leaf() lays that text out and emit() puts the prefix of the open quotes
// and list items before each line. The stacks (containers_, lists_, spans_, links_) mirror the
// open nodes, so each push in enter() needs its pop in leave().
class Renderer {
  public:
    Renderer(int width, bool reflow) : width_(width), reflow_(reflow) {}

    // Moves the lines out, so call it once, after the walk has ended.
    std::vector<Text> take() { return std::move(out_); }

    void enter(cmark_node* node);
    void leave(cmark_node* node);

  private:
    // The kind of block whose text is being gathered. None means that no block is open, and add()
    // then starts a paragraph by itself.
    enum class Leaf { None, Para, Heading, Code, Html, Cell };
    struct Container {
        bool quote = false;
        std::string bullet; // list items: "• " or "3. "
        // True until the item's first line is out; later lines get blanks of the bullet's width
        // instead.
        bool bullet_pending = false;
    };
    struct List {
        bool ordered = false;
        int next = 1;
        bool tight = false;
    };
    struct Grid {
        std::vector<std::uint8_t> alignments; // per column: 'l', 'c', 'r' or 0
        std::vector<Column> columns;          // one per header cell
        // The header is the first row here; the columns carry only its alignment, not its text.
        std::vector<std::vector<Text>> rows;
        bool in_head = false;
    };
    struct Link {
        std::string href;
        std::size_t start = 0; // size of the leaf's plain text when the link opened
    };

    void enter_extra(Extra extra, cmark_node* node);
    void leave_extra(Extra extra);
    void enter_list(cmark_node* node);
    void enter_item();
    void leave_item();
    void rule();
    void block_literal(Leaf leaf, std::string_view literal, const Style& style);
    void open_link(std::string_view href);
    void close_link();

    [[nodiscard]] Style current() const;
    [[nodiscard]] int available() const;
    [[nodiscard]] bool in_tight_list() const { return !lists_.empty() && lists_.back().tight; }
    void separate();
    void start_leaf(Leaf leaf);
    void finish_leaf();
    void finish_implicit();
    void emit(const Text& content);
    void emit_blank();
    void add(std::string_view bytes, const Style& style);
    // The leaf's lines: wrapped to the width when reflowing, else as they stand.
    [[nodiscard]] std::vector<Text> flow(const Text& text, int width) const;

    int width_;
    bool reflow_;
    std::vector<Text> out_;
    // Outermost first, the order in which emit() writes the prefixes.
    std::vector<Container> containers_;
    std::vector<List> lists_;
    std::vector<Style> spans_;
    std::vector<Link> links_;
    std::optional<Grid> grid_;
    Leaf leaf_ = Leaf::None;
    // Set when add() opened the leaf without a paragraph node. No leave event will close such a
    // leaf, so whatever block starts or ends next must call finish_implicit().
    bool implicit_ = false;
    int heading_level_ = 0;
    Text inline_;
    std::string plain_; // the leaf's text without styles, to compare link text with its target
    // A blank line owed to the next block. It is written only when that block starts, so the
    // output never ends with a spare one.
    bool pending_blank_ = false;
};

// Folds from the outermost span inwards: attributes add up, while the innermost colour and link
// win. Bold text inside a link prints bold, underlined and in colour 34.
Style Renderer::current() const {
    Style s;
    for (const auto& span : spans_)
        s = s.with(span);
    return s;
}

// The cells left for text after all prefixes: with a width of 80, text in an item marked "3. "
// gets 77. Deep nesting could use up the whole width, hence the minimum of 1.
int Renderer::available() const {
    int used = 0;
    for (const auto& c : containers_)
        used += c.quote ? cell_width(QUOTE_MARK) : cell_width(c.bullet);
    return std::max(width_ - used, 1);
}

// A blank line between blocks, except between the items of a tight list.
void Renderer::separate() {
    // Only the innermost list counts. The flag is cleared even when no line is written, so a blank
    // skipped in a tight list doesn't turn up later.
    if (pending_blank_ && !out_.empty() && !in_tight_list())
        emit_blank();
    pending_blank_ = false;
}

// Every line but the blank ones from emit_blank() goes out through here. Nested items that open on
// the same line show both bullets, since each container keeps its own pending flag.
void Renderer::emit(const Text& content) {
    Text line;
    for (auto& c : containers_) {
        if (c.quote) {
            append(line, QUOTE_MARK, make_style(Dim));
        } else {
            append(line, c.bullet_pending ? c.bullet : std::string(cell_width(c.bullet), ' '));
            c.bullet_pending = false;
        }
    }
    for (const auto& span : content)
        append(line, span.text, span.style);
    // With no content the line ends in the prefix: "• " becomes "•". If the tail is all blanks,
    // find_last_not_of() gives npos, and npos + 1 wraps to 0, which empties it. A quote mark is
    // styled and so is left alone.
    if (content.empty() && !line.empty() && line.back().style.empty()) {
        auto& tail = line.back().text; // a bare bullet carries no trailing blank
        tail.erase(tail.find_last_not_of(' ') + 1);
    }
    out_.push_back(std::move(line));
}

// Leaves bullet_pending untouched: the blank before an item's first paragraph must not use up its
// bullet.
void Renderer::emit_blank() {
    Text line;
    for (const auto& c : containers_) {
        if (c.quote)
            append(line, "▌", make_style(Dim));
    }
    out_.push_back(std::move(line));
}

void Renderer::add(std::string_view bytes, const Style& style) {
    if (leaf_ == Leaf::None) {
        start_leaf(Leaf::Para);
        // Must come after start_leaf(), which resets the flag.
        implicit_ = true;
    }
    append(inline_, bytes, style);
    plain_.append(bytes);
}

// The order matters: finishing an implicit paragraph sets pending_blank_, which separate() then
// turns into the blank line between the two blocks.
void Renderer::start_leaf(Leaf leaf) {
    finish_implicit();
    separate();
    leaf_ = leaf;
    implicit_ = false;
    inline_.clear();
    plain_.clear();
}

void Renderer::finish_implicit() {
    if (leaf_ != Leaf::None && implicit_)
        finish_leaf();
}

std::vector<Text> Renderer::flow(const Text& text, int width) const {
    return reflow_ ? wrap(text, width) : split_lines(text);
}

void Renderer::finish_leaf() {
    const int avail = available();
    if (leaf_ == Leaf::Code || leaf_ == Leaf::Html) {
        Text body = inline_;
        // The literal of a block normally ends in a line feed, and split_lines() would make an
        // extra empty line of it. Only one is removed, so blank lines at the end of the code
        // itself stay.
        if (!body.empty() && !body.back().text.empty() && body.back().text.back() == '\n')
            body.back().text.pop_back();
        for (const auto& line : split_lines(body)) {
            Text indented;
            if (leaf_ == Leaf::Code)
                append(indented, std::string(CODE_INDENT, ' '));
            for (const auto& span : line)
                append(indented, span.text, span.style);
            emit(indented);
        }
    } else if (leaf_ == Leaf::Heading) {
        const std::uint8_t attrs = heading_level_ == 1   ? Bold | Underline
                                   : heading_level_ == 2 ? Bold
                                                         : Bold | Italic;
        // The heading style goes beneath the inline styles, so a code span in a heading keeps its
        // own colour.
        for (const auto& line : flow(under(inline_, make_style(attrs)), avail))
            emit(line);
    } else {
        for (const auto& line : flow(inline_, avail))
            emit(line);
    }
    leaf_ = Leaf::None;
    implicit_ = false;
    inline_.clear();
    plain_.clear();
    // Every finished leaf owes a blank line; separate() decides whether it is written.
    pending_blank_ = true;
}

void Renderer::enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT:
        break;
    case CMARK_NODE_BLOCK_QUOTE:
        finish_implicit();
        // Done before the container is pushed, so the blank line above the quote carries no mark
        // of the new quote.
        separate();
        containers_.push_back({true, {}, false});
        break;
    case CMARK_NODE_LIST:
        enter_list(node);
        break;
    case CMARK_NODE_ITEM:
        enter_item();
        break;
    case CMARK_NODE_THEMATIC_BREAK:
        rule();
        break;
    case CMARK_NODE_HEADING:
        start_leaf(Leaf::Heading);
        heading_level_ = cmark_node_get_heading_level(node);
        break;
    case CMARK_NODE_CODE_BLOCK:
        block_literal(Leaf::Code, literal_of(node), make_style(0, 36));
        break;
    case CMARK_NODE_HTML_BLOCK:
        block_literal(Leaf::Html, literal_of(node), Style{});
        break;
    case CMARK_NODE_PARAGRAPH:
        start_leaf(Leaf::Para);
        break;
    case CMARK_NODE_TEXT:
    case CMARK_NODE_HTML_INLINE:
        add(literal_of(node), current());
        break;
    case CMARK_NODE_CODE:
        // Laid over the current style: code inside a link keeps the link and its underline but
        // changes from colour 34 to 36.
        add(literal_of(node), current().with(make_style(Bold, 36)));
        break;
    case CMARK_NODE_SOFTBREAK:
        // A line end in the source is only a blank, even without reflow; just hard breaks and
        // block ends start a new line.
        add(" ", current());
        break;
    case CMARK_NODE_LINEBREAK:
        add("\n", current());
        break;
    case CMARK_NODE_EMPH:
        spans_.push_back(make_style(Italic));
        break;
    case CMARK_NODE_STRONG:
        spans_.push_back(make_style(Bold));
        break;
    case CMARK_NODE_LINK:
    // An image can't be drawn, so its description prints as link text, followed by its address.
    case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        open_link(url ? url : "");
        break;
    }
    default:
        enter_extra(extra_of(node), node);
        break;
    }
}

// cmark sends no exit event for nodes that can't have children, such as text, code blocks and
// rules, so enter() does all the work for those.
void Renderer::leave(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
    case CMARK_NODE_HEADING:
        finish_leaf();
        break;
    case CMARK_NODE_ITEM:
        leave_item();
        break;
    case CMARK_NODE_LIST:
        lists_.pop_back();
        pending_blank_ = true;
        break;
    case CMARK_NODE_BLOCK_QUOTE:
        // Before the pop, so that the last lines still get the quote mark.
        finish_implicit();
        containers_.pop_back();
        pending_blank_ = true;
        break;
    case CMARK_NODE_EMPH:
    case CMARK_NODE_STRONG:
        spans_.pop_back();
        break;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE:
        close_link();
        break;
    default:
        leave_extra(extra_of(node));
        break;
    }
}

void Renderer::enter_list(cmark_node* node) {
    finish_implicit();
    // Before the push, so the enclosing list decides about the blank: a list nested in a tight one
    // follows without a gap, while one after a paragraph gets its blank line.
    separate();
    List list;
    list.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    list.next = cmark_node_get_list_start(node);
    list.tight = cmark_node_get_list_tight(node) != 0;
    lists_.push_back(list);
}

void Renderer::enter_item() {
    finish_implicit();
    List& list = lists_.back();
    // Only the list's start number is taken from the source: a list that starts at 3 prints "3. ",
    // "4. " and so on, whatever the later items say. No blank is written here; in a loose list the
    // item's first block brings it.
    std::string bullet = list.ordered ? std::to_string(list.next++) + ". " : "• ";
    containers_.push_back({false, std::move(bullet), true});
}

void Renderer::leave_item() {
    // Must run before the test below, as writing the text is what clears bullet_pending.
    finish_implicit();
    // An item with no text still shows its bullet.
    if (containers_.back().bullet_pending)
        emit({});
    containers_.pop_back();
}

void Renderer::rule() {
    finish_implicit();
    separate();
    Text line;
    std::string rule;
    for (int i = 0; i < available(); ++i)
        rule += "─";
    append(line, rule, make_style(Dim));
    emit(line);
    pending_blank_ = true;
}

// A code or HTML block arrives whole: laid out line by line as it stands.
void Renderer::block_literal(Leaf leaf, std::string_view literal, const Style& style) {
    // With the leaf already set, add() opens no implicit paragraph. The lines are neither wrapped
    // nor cut, so they may run past the width.
    start_leaf(leaf);
    add(literal, style);
    finish_leaf();
}

// Columns without a stated alignment (0) go left.
Justify justify_of(std::uint8_t align) {
    return align == 'r' ? Justify::Right : align == 'c' ? Justify::Center : Justify::Left;
}

// A table is gathered cell by cell and drawn as a whole when it ends, fitted to the width.
void Renderer::enter_extra(Extra extra, cmark_node* node) {
    // Comes before the grid test, because struck text also occurs outside tables.
    if (extra == Extra::Strike) {
        spans_.push_back(make_style(Strike));
    } else if (extra == Extra::Table) {
        finish_implicit();
        separate();
        grid_ = Grid{};
        const std::uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
        // The array holds one byte per column and belongs to the node, so it is copied.
        if (aligns)
            grid_->alignments.assign(aligns, aligns + cmark_gfm_extensions_get_table_columns(node));
    } else if (!grid_) {
        return;
    } else if (extra == Extra::HeaderRow || extra == Extra::Row) {
        grid_->in_head = extra == Extra::HeaderRow;
        grid_->rows.emplace_back();
    } else if (extra == Extra::Cell) {
        if (grid_->in_head && !grid_->rows.empty()) {
            // The number of cells already finished in this row is the index of the column now
            // starting.
            const std::size_t index = grid_->rows.back().size();
            const std::uint8_t align =
                index < grid_->alignments.size() ? grid_->alignments[index] : 0;
            grid_->columns.emplace_back("", justify_of(align));
        }
        // With the leaf set to Cell, add() gathers the text into inline_, from which leave_extra()
        // moves it to the grid instead of emitting it.
        leaf_ = Leaf::Cell;
        inline_.clear();
        plain_.clear();
    }
}

void Renderer::leave_extra(Extra extra) {
    if (extra == Extra::Strike) {
        spans_.pop_back();
        return;
    }
    if (!grid_)
        return;
    if (extra == Extra::Cell && !grid_->rows.empty()) {
        grid_->rows.back().push_back(grid_->in_head ? under(inline_, make_style(Bold)) : inline_);
        leaf_ = Leaf::None;
        inline_.clear();
        plain_.clear();
    } else if (extra == Extra::Table) {
        // Drawn in the space the open containers leave, with the first row as header. Each line
        // passes through emit(), so a table in a quote or item gets its prefixes.
        for (const auto& line :
             render_grid(grid_->columns, std::move(grid_->rows), true, available()))
            emit(line);
        grid_.reset();
        pending_blank_ = true;
    }
}

void Renderer::open_link(std::string_view href) {
    Style s = make_style(Underline, 34);
    s.link.assign(href);
    // The size of plain_ marks where the link text starts, so close_link() can cut out just that
    // part.
    links_.push_back({s.link, plain_.size()});
    spans_.push_back(std::move(s));
}

void Renderer::close_link() {
    // Popped first, so the added target prints dim but without the link's underline and colour.
    spans_.pop_back();
    // A copy, since pop_back() destroys the element.
    const Link link = links_.back();
    links_.pop_back();
    // The target is shown unless the text already says it, so piped output keeps it.
    const std::string shown = plain_.substr(link.start);
    // "[guide](docs/a.md)" prints "guide (docs/a.md)". A link whose text is its own address gets
    // no addition, nor does a mail address, to which cmark adds "mailto:" in the target only.
    if (!link.href.empty() && shown != link.href && "mailto:" + shown != link.href)
        add(" (" + link.href + ")", current().with(make_style(Dim)));
}

cmark_syntax_extension* extension(const char* name) {
    // Registration is global to the process, so it runs once even when several threads render at
    // the same time.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    return cmark_find_syntax_extension(name);
}

struct FreeParser {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct FreeNode {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct FreeIter {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

} // namespace

// Parses the whole content into a tree, then feeds the renderer one event per step of the
// iterator, parents before children.
std::vector<Text> render_markdown(std::string_view content, int width, bool reflow) {
    std::unique_ptr<cmark_parser, FreeParser> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    for (const char* name : {"table", "strikethrough"}) {
        // Must happen before the feed, which already parses blocks. If an extension isn't found,
        // its syntax stays plain text.
        if (cmark_syntax_extension* ext = extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    cmark_parser_feed(parser.get(), content.data(), content.size());
    std::unique_ptr<cmark_node, FreeNode> document(cmark_parser_finish(parser.get()));
    // Declared last and so freed first: the iterator points into the document.
    std::unique_ptr<cmark_iter, FreeIter> it(cmark_iter_new(document.get()));

    Renderer renderer(width, reflow);
    for (cmark_event_type event; (event = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
        if (event == CMARK_EVENT_ENTER)
            renderer.enter(cmark_iter_get_node(it.get()));
        else
            renderer.leave(cmark_iter_get_node(it.get()));
    }
    return renderer.take();
}

} // namespace korvid::console::detail
