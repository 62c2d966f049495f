// Inline mark-up: "[bold red]text[/bold red]" into styled spans, and escaping outside text
// so that it prints literally.

#include "korvid/support/console/text.hpp"

#include <array>
#include <utility>

namespace korvid::console::detail {
namespace {

struct Named {
    std::string_view name;
    int code;
};

constexpr std::array<Named, 17> COLORS{{
    {"black", 30},
    {"red", 31},
    {"green", 32},
    {"yellow", 33},
    {"blue", 34},
    {"magenta", 35},
    {"cyan", 36},
    {"white", 37},
    {"purple", 35},
    {"bright_black", 90},
    {"bright_red", 91},
    {"bright_green", 92},
    {"bright_yellow", 93},
    {"bright_blue", 94},
    {"bright_magenta", 95},
    {"bright_cyan", 96},
    {"bright_white", 97},
}};

constexpr std::array<Named, 6> ATTRS{{
    {"bold", Bold},
    {"dim", Dim},
    {"italic", Italic},
    {"underline", Underline},
    {"strike", Strike},
    {"reverse", Reverse},
}};

bool apply_word(std::string_view word, Style& style) {
    for (const auto& a : ATTRS) {
        if (a.name == word) {
            style.attrs |= static_cast<std::uint8_t>(a.code);
            return true;
        }
    }
    for (const auto& c : COLORS) {
        if (c.name == word) {
            style.color = c.code;
            return true;
        }
    }
    return false;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct Open {
    std::string key; // what a closing tag names: the tag's text, or "link"
    Style style;
};

// `text` equals `lowered` when put in lower case (ASCII letters only, as ascii_lower does).
bool equals_lowered(std::string_view lowered, std::string_view text) noexcept {
    if (lowered.size() != text.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowered[i])
            return false;
    }
    return true;
}

// An opening tag as parse_style reads it. Output repeats a handful of tags many times over,
// so the last few are kept with what they parse to.
struct KnownTag {
    std::string text;
    std::string key; // the text in lower case: what a closing tag names
    bool ok = false;
    Style style;
};

const KnownTag& known_tag(std::string_view tag) {
    thread_local std::array<KnownTag, 16> known;
    thread_local std::size_t next = 0;
    for (const auto& k : known)
        if (!k.text.empty() && k.text == tag)
            return k;
    KnownTag& slot = known[next++ % known.size()];
    slot.text = std::string(tag);
    slot.key = ascii_lower(tag);
    slot.style = Style{};
    slot.ok = parse_style(tag, slot.style);
    return slot;
}

// Parses the text between '[' and ']'; false when it is not a tag we know.
bool apply_tag(std::string_view tag, std::vector<Open>& stack) {
    if (tag.empty())
        return false;
    if (tag.front() == '/') {
        const std::string_view key = tag.substr(1);
        if (key.empty()) {
            if (stack.empty())
                return false;
            stack.pop_back();
            return true;
        }
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if (equals_lowered(it->key, key)) {
                stack.erase(std::next(it).base());
                return true;
            }
        }
        return false;
    }
    if (tag.starts_with("link=")) {
        if (tag.size() == 5)
            return false;
        Style style;
        style.link = std::string(tag.substr(5));
        stack.push_back({"link", std::move(style)});
        return true;
    }
    const KnownTag& known = known_tag(tag);
    if (!known.ok)
        return false;
    stack.push_back({known.key, known.style});
    return true;
}

Style current(const Style& base, const std::vector<Open>& stack) {
    Style s = base;
    for (const auto& open : stack)
        s = s.with(open.style);
    return s;
}

} // namespace

Style Style::with(const Style& top) const {
    Style s = *this;
    s.attrs |= top.attrs;
    if (top.color >= 0)
        s.color = top.color;
    if (!top.link.empty())
        s.link = top.link;
    return s;
}

bool parse_style(std::string_view words, Style& style) {
    Style out = style;
    bool any = false;
    std::size_t pos = 0;
    while (pos < words.size()) {
        const std::size_t end = std::min(words.find(' ', pos), words.size());
        if (end > pos) {
            if (!apply_word(ascii_lower(words.substr(pos, end - pos)), out))
                return false;
            any = true;
        }
        pos = end + 1;
    }
    if (any)
        style = std::move(out);
    return any;
}

Style style_of(std::string_view words) {
    Style style;
    std::size_t pos = 0;
    while (pos < words.size()) {
        const std::size_t end = std::min(words.find(' ', pos), words.size());
        (void)apply_word(ascii_lower(words.substr(pos, end - pos)), style);
        pos = end + 1;
    }
    return style;
}

namespace {

// Walks the mark-up once, handing each piece of text to `emit` with the style it prints in
// (`base` throughout when the styles are not `Styled`: tags are still taken out). Pieces are
// slices of the mark-up, tags and escaping backslashes left out; they may be empty. A
// backslash makes the next "[" or backslash literal; any other backslash prints as it is.
template <bool Styled, typename Emit>
void scan_markup(std::string_view markup, const Style& base, Emit&& emit) {
    // Kept between calls: printing a line allocates no stack.
    thread_local std::vector<Open> stack;
    stack.clear();
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the styled scan changes it
    Style style = base;
    std::size_t run = 0; // the start of the text not yet handed over
    std::size_t i = 0;
    while (i < markup.size()) {
        while (i < markup.size() && markup[i] != '[' && markup[i] != '\\')
            ++i;
        if (i >= markup.size())
            break;
        const char c = markup[i];
        if (c == '\\') {
            if (i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
                emit(markup.substr(run, i - run), style);
                run = i + 1; // the escaped character starts the next piece
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        std::size_t close = i + 1;
        while (close < markup.size() && markup[close] != '[' && markup[close] != ']')
            ++close;
        if (close < markup.size() && markup[close] == ']') {
            emit(markup.substr(run, i - run), style);
            run = i;
            if (apply_tag(markup.substr(i + 1, close - i - 1), stack)) {
                if constexpr (Styled)
                    style = current(base, stack);
                i = run = close + 1;
                continue;
            }
        }
        ++i;
    }
    emit(markup.substr(run), style);
}

} // namespace

Text parse_markup(std::string_view markup, const Style& base) {
    Text out;
    scan_markup<true>(markup, base, [&](std::string_view piece, const Style& style) {
        append(out, piece, style);
    });
    return out;
}

void render_markup(std::string_view markup, bool styled, std::string& out) {
    if (!styled) {
        // Styles are not written: the pieces go out as they come.
        scan_markup<false>(markup, {}, [&](std::string_view piece, const Style&) {
            render_span(piece, {}, false, out);
        });
        return;
    }
    // Pieces of one style make one span, as parse_markup() joins them.
    std::string text;
    Style span_style;
    scan_markup<true>(markup, {}, [&](std::string_view piece, const Style& style) {
        if (piece.empty())
            return;
        if (!text.empty() && !(style == span_style)) {
            render_span(text, span_style, true, out);
            text.clear();
        }
        if (text.empty())
            span_style = style;
        text.append(piece);
    });
    render_span(text, span_style, true, out);
}

} // namespace korvid::console::detail

namespace korvid::console {

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '[' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string strip_markup(std::string_view markup) {
    std::string out;
    for (const auto& span : detail::parse_markup(markup))
        out += span.text;
    return out;
}

} // namespace korvid::console
