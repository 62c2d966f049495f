// Markdown for the terminal: md4c parses, this lays the blocks out in lines of styled text.
// Outside text in the document is never read as console mark-up.

#include "korvid/support/console_text.hpp"
#include "korvid/support/text.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace korvid::console::detail {
namespace {

// Turns Markdown into styled lines as md4c reports it piece by piece. Block events open and close
// containers (quotes, list items) and leaves (paragraphs, headings, code); span events keep a
// stack of styles; text events add to the one open leaf. When a leaf closes, its text is laid out
// and passed to emit, which puts the quote marks and bullets of the open containers before each
// line. Tables are collected in a grid first. Blank lines are only requested when a block ends and
// written when the next one starts, so none trails the output.
constexpr std::string_view QUOTE_MARK = "▌ ";
// Put before code lines after any quote or bullet prefix. Code is not wrapped, so this is not
// taken off the available width.
constexpr int CODE_INDENT = 4;

Style make_style(std::uint8_t attrs, int color = -1) {
    Style s;
    s.attrs = attrs;
    s.color = color;
    return s;
}

// Takes the entity with its '&' and ';'. One that is not in the table, or does not name a valid
// code point, comes back as it was written.
std::string decode_entity(std::string_view entity) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> NAMED{{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&nbsp;", "\u00a0"},
        {"&copy;", "©"},
        {"&mdash;", "—"},
    }};
    for (const auto& [name, value] : NAMED) {
        if (entity == name)
            return std::string(value);
    }
    if (entity.size() > 3 && entity[1] == '#') {
        const bool hex = entity[2] == 'x' || entity[2] == 'X';
        // Cuts off the prefix and the ';': "&#65;" gives "65" (5 - 3 = 2 digits) and "&#x41;"
        // gives "41" (6 - 4 = 2), both 'A'.
        const std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
        unsigned cp = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // The digits must be used up to the end, and zero, surrogates and values past 0x10FFFF are
        // refused because they have no usable UTF-8 form.
        if (ec == std::errc{} && end == digits.data() + digits.size() && cp > 0 && cp <= 0x10FFFF &&
            (cp < 0xD800 || cp > 0xDFFF)) {
            std::string out;
            text::append_utf8(out, static_cast<char32_t>(cp));
            return out;
        }
    }
    return std::string(entity);
}

// Holds the state between md4c's callbacks. Enter and leave events must come in matching pairs,
// since the stacks are popped without comparing what was pushed.
class Renderer {
  public:
    Renderer(int width, bool reflow) : width_(width), reflow_(reflow) {}

    // Moves the lines out, so call it once, after the parse has ended.
    std::vector<Text> take() { return std::move(out_); }

    void enter_block(MD_BLOCKTYPE type, void* detail);
    void leave_block(MD_BLOCKTYPE type);
    void enter_table_block(MD_BLOCKTYPE type, void* detail);
    void leave_table_block(MD_BLOCKTYPE type);
    void enter_span(MD_SPANTYPE type, void* detail);
    void leave_span(MD_SPANTYPE type);
    void text(MD_TEXTTYPE type, std::string_view text);

  private:
    // Kind of block now collecting text. None means text has no block to go to, and add() then
    // opens a paragraph itself.
    enum class Leaf { None, Para, Heading, Code, Html, Cell };
    // One open block quote or list item; the lists themselves are in lists_.
    struct Container {
        bool quote = false;
        std::string bullet; // list items: "• " or "3. "
        // True until emit has written the bullet; later lines of the item get spaces of the same
        // width.
        bool bullet_pending = false;
    };
    struct List {
        bool ordered = false;
        // Number the next item of an ordered list will get.
        unsigned next = 1;
        bool tight = false;
    };
    struct Grid {
        std::vector<Column> columns; // one per header cell, aligned as the delimiter row says
        std::vector<std::vector<Text>> rows;
        bool in_head = false;
    };
    // Remembers where a link's text starts, so that leave_span can compare that text with the
    // target.
    struct Link {
        std::string href;
        std::size_t start = 0; // size of the leaf's plain text when the link opened
    };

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
    std::vector<Container> containers_;
    std::vector<List> lists_;
    // Styles of the open spans, outermost first.
    std::vector<Style> spans_;
    std::vector<Link> links_;
    // Holds a value only between the start and the end of a table.
    std::optional<Grid> grid_;
    Leaf leaf_ = Leaf::None;
    // The leaf was opened by add() and not by a block event, so no leave event will close it;
    // finish_implicit does.
    bool implicit_ = false;
    unsigned heading_level_ = 0;
    Text inline_;
    std::string plain_; // the leaf's text without styles, to compare link text with its target
    // A finished block asks for a blank line; separate() decides whether it is written.
    bool pending_blank_ = false;
};

Style Renderer::current() const {
    Style s;
    // Goes from the outermost span inwards, so an inner span is laid over those around it.
    for (const auto& span : spans_)
        s = s.with(span);
    return s;
}

// Width left for content after the prefixes emit will add. At width 80, a quote holding a "10. "
// item leaves 80 - 2 - 4 = 74. At least 1 is returned, however deep the nesting.
int Renderer::available() const {
    int used = 0;
    for (const auto& c : containers_)
        used += c.quote ? cell_width(QUOTE_MARK) : cell_width(c.bullet);
    return std::max(width_ - used, 1);
}

// A blank line between blocks, except between the items of a tight list.
void Renderer::separate() {
    // Nothing is written at the very top of the output. The request is dropped even when no blank
    // is written, so it can't show up later between other blocks.
    if (pending_blank_ && !out_.empty() && !in_tight_list())
        emit_blank();
    pending_blank_ = false;
}

void Renderer::emit(const Text& content) {
    Text line;
    // Not const, as writing a bullet uses it up.
    for (auto& c : containers_) {
        if (c.quote) {
            append(line, QUOTE_MARK, make_style(Dim));
        } else {
            // Continuation lines align under the item's text: after "10. " they start with four
            // spaces.
            append(line, c.bullet_pending ? c.bullet : std::string(cell_width(c.bullet), ' '));
            c.bullet_pending = false;
        }
    }
    for (const auto& span : content)
        append(line, span.text, span.style);
    // Only an unstyled tail is trimmed, so an empty item gives "•", while a dim quote mark keeps
    // its blank.
    if (content.empty() && !line.empty() && line.back().style.empty()) {
        auto& tail = line.back().text; // a bare bullet carries no trailing blank
        tail.erase(tail.find_last_not_of(' ') + 1);
    }
    out_.push_back(std::move(line));
}

// Leaves bullet_pending alone: in a loose list the blank is written after the new item has been
// pushed, and the bullet must wait for the first line of text.
void Renderer::emit_blank() {
    Text line;
    for (const auto& c : containers_) {
        if (c.quote)
            append(line, "▌", make_style(Dim));
    }
    out_.push_back(std::move(line));
}

void Renderer::add(std::string_view bytes, const Style& style) {
    // md4c sends no paragraph events for the text of tight list items, so the first piece of text
    // opens the leaf here.
    if (leaf_ == Leaf::None) {
        start_leaf(Leaf::Para);
        implicit_ = true;
    }
    append(inline_, bytes, style);
    // Kept in step with inline_, because links record offsets into plain_.
    plain_.append(bytes);
}

void Renderer::start_leaf(Leaf leaf) {
    // Must come before separate(): closing the open leaf writes its lines and requests the blank
    // that separate() then handles.
    finish_implicit();
    separate();
    leaf_ = leaf;
    implicit_ = false;
    inline_.clear();
    plain_.clear();
}

// Called before a new block starts and before a container closes. Leaves opened by a block event
// are left to their own leave event.
void Renderer::finish_implicit() {
    if (leaf_ != Leaf::None && implicit_)
        finish_leaf();
}

// Without reflow the width is ignored and only '\n' breaks a line.
std::vector<Text> Renderer::flow(const Text& text, int width) const {
    return reflow_ ? wrap(text, width) : split_lines(text);
}

// Lays out the collected text, writes it and resets the leaf. The containers it belongs to must
// still be open, as both the width and the prefixes come from them.
void Renderer::finish_leaf() {
    const int avail = available();
    if (leaf_ == Leaf::Code || leaf_ == Leaf::Html) {
        Text body = inline_;
        // Code text ends in a newline; one is removed so that the block does not gain an empty
        // last line.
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
        // The heading style goes beneath the text, so code or links inside keep their own look.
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
    pending_blank_ = true;
}

void Renderer::enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
    case MD_BLOCK_QUOTE:
        finish_implicit();
        // Runs before the push, so the blank line lies outside the new quote and does not carry
        // its mark.
        separate();
        containers_.push_back({true, {}, false});
        break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: {
        finish_implicit();
        // The list is not pushed yet, so the tightness of the enclosing list decides about the
        // blank before a nested one.
        separate();
        List list;
        list.ordered = type == MD_BLOCK_OL;
        if (list.ordered) {
            const auto* d = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
            list.next = d->start;
            list.tight = d->is_tight != 0;
        } else {
            list.tight = static_cast<const MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0;
        }
        lists_.push_back(list);
        break;
    }
    case MD_BLOCK_LI: {
        finish_implicit();
        // md4c reports items inside a list only, so lists_ is not empty here.
        List& list = lists_.back();
        // A list starting at 3 gives "3. ", then "4. ". No separate() here: in a loose list the
        // item's first block writes the blank.
        std::string bullet = list.ordered ? std::to_string(list.next++) + ". " : "• ";
        containers_.push_back({false, std::move(bullet), true});
        break;
    }
    case MD_BLOCK_HR: {
        finish_implicit();
        separate();
        Text line;
        std::string rule;
        for (int i = 0; i < available(); ++i)
            rule += "─";
        append(line, rule, make_style(Dim));
        emit(line);
        pending_blank_ = true;
        break;
    }
    case MD_BLOCK_H:
        start_leaf(Leaf::Heading);
        heading_level_ = static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level;
        break;
    case MD_BLOCK_CODE:
        start_leaf(Leaf::Code);
        break;
    case MD_BLOCK_HTML:
        start_leaf(Leaf::Html);
        break;
    case MD_BLOCK_P:
        start_leaf(Leaf::Para);
        break;
    // Table parts, and also the document block, which enter_table_block ignores because no grid is
    // open.
    default:
        enter_table_block(type, detail);
        break;
    }
}

void Renderer::leave_block(MD_BLOCKTYPE type) {
    switch (type) {
    case MD_BLOCK_P:
    case MD_BLOCK_H:
    case MD_BLOCK_CODE:
    case MD_BLOCK_HTML:
        finish_leaf();
        break;
    case MD_BLOCK_LI:
        // Must run before the pop, so that the item's text is written with its bullet.
        finish_implicit();
        // An item with no text still shows its bullet.
        if (containers_.back().bullet_pending)
            emit({});
        containers_.pop_back();
        break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
        lists_.pop_back();
        // Set after the pop, so whether the blank appears depends on the list around this one, if
        // there is one.
        pending_blank_ = true;
        break;
    case MD_BLOCK_QUOTE:
        finish_implicit();
        containers_.pop_back();
        pending_blank_ = true;
        break;
    default:
        leave_table_block(type);
        break;
    }
}

Justify justify_of(MD_ALIGN align) {
    return align == MD_ALIGN_RIGHT    ? Justify::Right
           : align == MD_ALIGN_CENTER ? Justify::Center
                                      : Justify::Left;
}

// A table is gathered cell by cell and drawn as a whole when it ends, fitted to the width.
void Renderer::enter_table_block(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_TABLE) {
        finish_implicit();
        separate();
        grid_.emplace();
        return;
    }
    // Table parts mean nothing without an open table.
    if (!grid_)
        return;
    if (type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) {
        grid_->in_head = type == MD_BLOCK_THEAD;
    } else if (type == MD_BLOCK_TR) {
        grid_->rows.emplace_back();
    } else if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) {
        // Header cells alone define the columns; body cells just add to their row.
        if (grid_->in_head)
            grid_->columns.emplace_back(
                "", justify_of(static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align));
        // Set directly, not through start_leaf, which could write a blank line in the middle of
        // the table. Any value but None also keeps add() from opening a paragraph.
        leaf_ = Leaf::Cell;
        inline_.clear();
        plain_.clear();
    }
}

void Renderer::leave_table_block(MD_BLOCKTYPE type) {
    if (!grid_)
        return;
    if ((type == MD_BLOCK_TH || type == MD_BLOCK_TD) && !grid_->rows.empty()) {
        // Header cells get bold beneath their own styles.
        grid_->rows.back().push_back(grid_->in_head ? under(inline_, make_style(Bold)) : inline_);
        leaf_ = Leaf::None;
        inline_.clear();
        plain_.clear();
    } else if (type == MD_BLOCK_TABLE) {
        // The grid is fitted to the width inside the open containers, because emit adds their
        // prefixes to each of its lines.
        for (const auto& line :
             render_grid(grid_->columns, std::move(grid_->rows), true, available()))
            emit(line);
        grid_.reset();
        pending_blank_ = true;
    }
}

// Each case pushes exactly one style, even an empty one, as leave_span pops one whatever the type.
void Renderer::enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
    case MD_SPAN_EM:
        spans_.push_back(make_style(Italic));
        break;
    case MD_SPAN_STRONG:
        spans_.push_back(make_style(Bold));
        break;
    case MD_SPAN_CODE:
        spans_.push_back(make_style(Bold, 36));
        break;
    case MD_SPAN_DEL:
        spans_.push_back(make_style(Strike));
        break;
    case MD_SPAN_A:
    case MD_SPAN_IMG: {
        const MD_ATTRIBUTE& href = type == MD_SPAN_A
                                       ? static_cast<const MD_SPAN_A_DETAIL*>(detail)->href
                                       : static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src;
        Style s = make_style(Underline, 34);
        // md4c's attribute text comes with a length and need not end in a null byte.
        s.link.assign(href.text, href.size);
        // If the link is the first thing in an implicit paragraph, the offset is 0: closing the
        // previous leaf cleared plain_, and opening the new one clears it again.
        links_.push_back({s.link, plain_.size()});
        spans_.push_back(std::move(s));
        break;
    }
    default:
        spans_.push_back(Style{});
        break;
    }
}

void Renderer::leave_span(MD_SPANTYPE type) {
    // Popped first, so a target added below takes the style around the link and not the link's
    // own.
    if (!spans_.empty())
        spans_.pop_back();
    if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !links_.empty()) {
        // A stack, since an image can stand inside a link; the innermost closes first.
        const Link link = links_.back();
        links_.pop_back();
        // The target is shown unless the text already says it, so piped output keeps it.
        const std::string shown = plain_.substr(link.start);
        // "[docs](guide.md)" becomes "docs (guide.md)", while a link whose text is already
        // "guide.md" stays as it is. A mail autolink shows the address without "mailto:", which
        // counts as the same.
        if (!link.href.empty() && shown != link.href && "mailto:" + shown != link.href)
            add(" (" + link.href + ")", current().with(make_style(Dim)));
    }
}

void Renderer::text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
    case MD_TEXT_SOFTBR:
        add(" ", current());
        break;
    case MD_TEXT_BR:
        // A hard break stays in the leaf as '\n' and becomes a new line when flow splits the text.
        add("\n", current());
        break;
    case MD_TEXT_NULLCHAR:
        add("\uFFFD", current());
        break;
    case MD_TEXT_ENTITY:
        add(decode_entity(text), current());
        break;
    default:
        // Text of a code block has no span around it to give it a colour, so it is set here;
        // inline code gets its own from spans_.
        add(text, leaf_ == Leaf::Code ? make_style(0, 36) : current());
        break;
    }
}

// md4c is C: nothing may unwind through it, so a failure aborts the parse instead.
template <typename F> int guarded(F&& f) {
    try {
        // 0 lets md4c go on; any other value makes md_parse stop and return it.
        f();
        return 0;
    } catch (...) {
        return 1;
    }
}

} // namespace

std::vector<Text> render_markdown(std::string_view content, int width, bool reflow) {
    Renderer renderer(width, reflow);
    MD_PARSER parser{};
    // Both are extensions that md4c leaves off by default; without them no table or strikethrough
    // events arrive.
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
    // md4c takes plain function pointers, so the lambdas capture nothing and get the renderer back
    // through the user pointer, the last argument of md_parse.
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
        return guarded([&] { static_cast<Renderer*>(u)->enter_block(t, d); });
    };
    parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) {
        return guarded([&] { static_cast<Renderer*>(u)->leave_block(t); });
    };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) {
        return guarded([&] { static_cast<Renderer*>(u)->enter_span(t, d); });
    };
    parser.leave_span = [](MD_SPANTYPE t, void*, void* u) {
        return guarded([&] { static_cast<Renderer*>(u)->leave_span(t); });
    };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
        return guarded([&] { static_cast<Renderer*>(u)->text(t, std::string_view(s, n)); });
    };
    // On failure the lines laid out so far are dropped with the renderer, so the result is never a
    // mix of rendered and raw text.
    if (md_parse(content.data(), static_cast<MD_SIZE>(content.size()), &parser, &renderer) != 0) {
        // Unparsable or too large: the text as it stands is better than nothing.
        Text plain;
        append(plain, content);
        return split_lines(plain);
    }
    return renderer.take();
}

} // namespace korvid::console::detail
