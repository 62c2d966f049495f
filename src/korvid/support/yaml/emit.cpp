// Writing YAML: block style, keys in insertion order, and each scalar in the first style
// (plain, single-quoted, double-quoted) that reads back as the same value. The layout
// rules, column tracking and line folding are those of the common YAML 1.1 block emitter
// (Unicode written as is, keys in insertion order), so the text is byte for byte what that
// emitter writes for the same data, except for the few strings that our reader would misread
// in single quotes.

#include "korvid/support/yaml/yaml.hpp"

#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/scalar.hpp"

#include <algorithm>
#include <vector>

namespace korvid::yaml {
namespace {

using Text = std::u32string;

// dump() runs one Emitter over the value and returns the text it has gathered. node() picks a
// writer by JSON type; collections recurse through it, each level pushing an indent and popping it
// afterwards. A string is decoded to code points, analyze() rules out the styles its characters
// forbid, resolve_plain() tells whether it would read back as a string unquoted, and
// choose_style() combines the two. The writers share the column, the current indent and two flags
// about the end of the output, which decide when a space or a new line is needed, so text must
// reach the output through the low-level writers.
constexpr int BEST_WIDTH = 80;

// A carriage return is not a break here although is_space_or_break() counts it as blank. It ends
// up flagged as special in scan_scalar(), so text with CR is double-quoted and written as \r.
bool is_break(char32_t c) noexcept {
    return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Zero counts as blank, like the end of the text.
bool is_space_or_break(char32_t c) noexcept {
    return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c);
}

// Leaves out surrogates, U+FFFE, U+FFFF and the byte order mark. ASCII is tested by the caller,
// and a tab passes neither test, so a string holding a tab is double-quoted.
bool is_printable_unicode(char32_t c) noexcept {
    return (c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
            (c >= 0x10000 && c < 0x10FFFF)) &&
           c != 0xFEFF;
}

// Working on code points makes sizes and columns count characters rather than bytes: "é" is one
// column, not two. Invalid bytes come out as U+FFFD.
Text decode(std::string_view s) {
    Text out;
    std::size_t pos = 0;
    while (pos < s.size())
        out += text::next_code_point(s, pos);
    return out;
}

// Starts with every style allowed; analyze() only takes permissions away, so the order of its
// checks does not matter.
struct Analysis {
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
};

// What scan_scalar() saw in one pass. break_space is a break directly followed by a space,
// space_break a space directly followed by a break; line folding would lose such spaces, so both
// lead to double quotes.
struct Flags {
    bool block_indicators = false;
    bool flow_indicators = false;
    bool line_breaks = false;
    bool special = false;
    bool leading_space = false;
    bool leading_break = false;
    bool trailing_space = false;
    bool trailing_break = false;
    bool break_space = false;
    bool space_break = false;
};

// Finds characters that would be read as syntax at their position. In block context "a:b" and
// "a#b" are harmless, but "a: b" and "a #b" would start a value and a comment. Likewise "-1" may
// stay plain while "- a" would open a list.
void note_indicators(Flags& f, char32_t ch, std::size_t index, bool preceded_by_ws,
                     bool followed_by_ws) {
    const auto in = [ch](std::u32string_view set) { return set.find(ch) != set.npos; };
    if (index == 0) {
        if (in(U"#,[]{}&*!|>'\"%@`"))
            f.flow_indicators = f.block_indicators = true;
        if (in(U"?:")) {
            f.flow_indicators = true;
            f.block_indicators = f.block_indicators || followed_by_ws;
        }
        if (ch == U'-' && followed_by_ws)
            f.flow_indicators = f.block_indicators = true;
    } else {
        if (in(U",?[]{}"))
            f.flow_indicators = true;
        if (ch == U':') {
            f.flow_indicators = true;
            f.block_indicators = f.block_indicators || followed_by_ws;
        }
        if (ch == U'#' && preceded_by_ws)
            f.flow_indicators = f.block_indicators = true;
    }
}

// The text must not be empty, since s[1] is read unless the size is 1; analyze() returns before
// calling it on empty text.
Flags scan_scalar(const Text& s, bool escape_unicode) {
    Flags f;
    // These are the document start and end markers, so text that begins with them is never written
    // plain.
    if (s.compare(0, 3, U"---") == 0 || s.compare(0, 3, U"...") == 0)
        f.block_indicators = f.flow_indicators = true;
    bool preceded_by_ws = true;
    bool followed_by_ws = s.size() == 1 || is_space_or_break(s[1]);
    bool previous_space = false;
    bool previous_break = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t ch = s[i];
        note_indicators(f, ch, i, preceded_by_ws, followed_by_ws);
        if (is_break(ch))
            f.line_breaks = true;
        // With escape_unicode set, a non-ASCII character counts as special too, which forces
        // double quotes, the one style that can carry escapes.
        if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E)) &&
            (escape_unicode || !is_printable_unicode(ch)))
            f.special = true;
        const bool last = i + 1 == s.size();
        if (ch == U' ') {
            f.leading_space = f.leading_space || i == 0;
            f.trailing_space = f.trailing_space || last;
            f.break_space = f.break_space || previous_break;
            previous_space = true;
            previous_break = false;
        } else if (is_break(ch)) {
            f.leading_break = f.leading_break || i == 0;
            f.trailing_break = f.trailing_break || last;
            f.space_break = f.space_break || previous_space;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = previous_break = false;
        }
        preceded_by_ws = is_space_or_break(ch);
        // Prepares the next round: the neighbour after character i + 1 is i + 2, and the end of
        // the text counts as blank. So in "ab:" the final colon is seen as followed by a blank,
        // and the string gets quoted.
        followed_by_ws = i + 2 >= s.size() || is_space_or_break(s[i + 2]);
    }
    return f;
}

// Single-quoted forms that some YAML readers do not read back as written: they treat
// U+0085, U+2028 and U+2029 as content rather than line breaks, or drop the trailing
// empty lines of a scalar that ends in two or more breaks or is made of breaks only.
// These strings go double-quoted, with escapes, so that every reader agrees on them.
bool misread_when_single_quoted(const Text& s) {
    // The count restarts at each other character, so only breaks at the end matter: "a\n" and
    // "a\n\nb" may be single-quoted, "a\n\n" may not, and a lone "\n" is caught by the comparison
    // with the size.
    std::size_t trailing_breaks = 0;
    for (const char32_t c : s) {
        if (c == 0x85 || c == 0x2028 || c == 0x2029)
            return true;
        trailing_breaks = c == U'\n' ? trailing_breaks + 1 : 0;
    }
    return trailing_breaks >= 2 || (!s.empty() && trailing_breaks == s.size());
}

Analysis analyze(const Text& s, bool escape_unicode) {
    Analysis a;
    // allow_block_plain stays true here. An empty string is still quoted, as '', because empty
    // plain text resolves to null and so fails the implicit test in choose_style().
    if (s.empty()) {
        a.empty = true;
        a.allow_flow_plain = false;
        return a;
    }
    const Flags f = scan_scalar(s, escape_unicode);
    // A reader strips blanks around a plain scalar, so these need quotes; single quotes are
    // enough.
    if (f.leading_space || f.leading_break || f.trailing_space || f.trailing_break)
        a.allow_flow_plain = a.allow_block_plain = false;
    if (f.break_space)
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    // Single quotes have no escapes for special characters, and folding would drop a space before
    // a break: "a \nb" has to be double-quoted.
    if (f.space_break || f.special)
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    if (f.line_breaks)
        a.allow_flow_plain = a.allow_block_plain = false;
    if (f.flow_indicators)
        a.allow_flow_plain = false;
    if (f.block_indicators)
        a.allow_block_plain = false;
    a.multiline = f.line_breaks;
    if (misread_when_single_quoted(s))
        a.allow_single_quoted = false;
    return a;
}

// The one-letter escapes. U+0085 is written \x85 rather than \N, which some readers
// decode to a lone (invalid) byte.
char32_t escape_letter(char32_t ch) noexcept {
    switch (ch) {
    case 0:
        return U'0';
    case 0x07:
        return U'a';
    case 0x08:
        return U'b';
    case 0x09:
        return U't';
    case 0x0A:
        return U'n';
    case 0x0B:
        return U'v';
    case 0x0C:
        return U'f';
    case 0x0D:
        return U'r';
    case 0x1B:
        return U'e';
    case U'"':
        return U'"';
    case U'\\':
        return U'\\';
    case 0xA0:
        return U'_';
    case 0x2028:
        return U'L';
    case 0x2029:
        return U'P';
    default:
        // Zero means no short form. It cannot be mistaken for the escape of NUL, which returns the
        // letter '0'.
        return 0;
    }
}

std::string hex_escape(char32_t ch) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const char* prefix = ch <= 0xFF ? "\\x" : ch <= 0xFFFF ? "\\u" : "\\U";
    const int width = ch <= 0xFF ? 2 : ch <= 0xFFFF ? 4 : 8;
    std::string out = prefix;
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        out += digits[(ch >> shift) & 0xF];
    return out;
}

enum class Style { Plain, Single, Double };

// Where a node stands in its parent. mapping is set for keys and values alike; simple_key only for
// a key written on one line before its colon, which must not be folded.
struct Context {
    bool root = false;
    bool sequence = false;
    bool mapping = false;
    bool simple_key = false;
};

class Emitter {
  public:
    // An indent outside 2 to 9 falls back to 2. The options are held by reference and must outlive
    // the Emitter.
    explicit Emitter(const DumpOptions& options)
        : options_(options),
          best_indent_(options.indent > 1 && options.indent < 10 ? options.indent : 2) {}

    std::string document(const Json& value) {
        node(value, Context{true, false, false, false});
        // Ends the last line. A plain scalar at the root leaves open_ended_ set and is closed by
        // an explicit end marker, so the number 1 is dumped as "1\n...\n". The output is moved
        // out, so an Emitter serves one document.
        write_indent();
        if (open_ended_) {
            write_indicator(U"...", true);
            write_indent();
        }
        return std::move(out_);
    }

  private:
    // --- low-level writers, tracking the column as the layout rules need ---

    void write(std::u32string_view data) {
        for (const char32_t c : data)
            text::append_utf8(out_, c);
        column_ += static_cast<int>(data.size());
    }

    // Puts a space first only if one is needed and the output does not already end in one.
    // whitespace says whether the indicator itself counts as blank for what follows; indention
    // keeps the line counted as indentation only, which lets a nested collection begin right after
    // "- ".
    void write_indicator(std::u32string_view indicator, bool need_whitespace,
                         bool whitespace = false, bool indention = false) {
        if (!whitespace_ && need_whitespace)
            write(U" ");
        write(indicator);
        whitespace_ = whitespace;
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    void write_line_break(char32_t data = U'\n') {
        whitespace_ = true;
        indention_ = true;
        text::append_utf8(out_, data);
        column_ = 0;
    }

    // Starts a new line only when the current one already holds content or is past the indent,
    // then pads. For [{"a": 1}] the "-" leaves column 1 with indention_ still true, so the mapping
    // at indent 2 adds one space and continues on the same line: "- a: 1".
    void write_indent() {
        const int indent = std::max(indent_, 0);
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
            write_line_break();
        if (column_ < indent) {
            whitespace_ = true;
            out_.append(static_cast<std::size_t>(indent - column_), ' ');
            column_ = indent;
        }
    }

    // The first level is 0 for a block collection but a full step for a scalar, so that
    // continuation lines are indented. indentless repeats the current indent. The old value is
    // pushed in every case, so each call needs its pop_indent().
    void increase_indent(bool flow, bool indentless = false) {
        indents_.push_back(indent_);
        if (indent_ < 0)
            indent_ = flow ? best_indent_ : 0;
        else if (!indentless)
            indent_ += best_indent_;
    }

    void pop_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    // --- nodes ---

    void node(const Json& value, Context context) {
        // Nested nodes overwrite context_, so a writer has to read it before it recurses.
        context_ = context;
        if (value.is_object())
            value.empty() ? empty_flow(U"{", U"}") : block_mapping(value);
        else if (value.is_array())
            value.empty() ? empty_flow(U"[", U"]") : block_sequence(value);
        else if (const auto stamp =
                     options_.timestamps_plain ? timestamp_text(value) : std::nullopt)
            timestamp(*stamp);
        else if (value.is_binary())
            node(bytes_as_list(value), context);
        else
            scalar(value);
    }

    void timestamp(const std::string& text) {
        increase_indent(true);
        write_plain(decode(detail::iso_timestamp(text)), !context_.simple_key);
        pop_indent();
    }

    // Binary data becomes a list of numbers, so the bytes 01 FF are written as the items 1 and
    // 255. node() then handles the list in the same context, and empty data comes out as [].
    static Json bytes_as_list(const Json& value) {
        Json list = Json::array();
        for (const auto byte : value.get_binary())
            list.push_back(static_cast<int>(byte));
        return list;
    }

    void empty_flow(std::u32string_view open, std::u32string_view close) {
        write_indicator(open, true, true);
        write_indicator(close, false);
    }

    void block_sequence(const Json& value) {
        // After "key:" the line holds content, so the items go below at the key's own indent.
        // After the ":" of a long-form key indention_ is still true, and the list is indented and
        // starts on that line instead.
        increase_indent(false, context_.mapping && !indention_);
        for (const auto& item : value) {
            write_indent();
            write_indicator(U"-", true, false, true);
            node(item, Context{false, true, false, false});
        }
        pop_indent();
    }

    void block_mapping(const Json& value) {
        increase_indent(false);
        // Holds views and pointers into value rather than copies, so sorting moves no JSON. Keys
        // compare bytewise, which for UTF-8 is code point order.
        std::vector<std::pair<std::string_view, const Json*>> items;
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>())
            items.emplace_back(key, &item);
        if (options_.sort_keys)
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, item] : items) {
            write_indent();
            const Json key_value(key);
            if (is_simple_key(key)) {
                node(key_value, Context{false, false, true, true});
                write_indicator(U":", false);
            } else {
                // Keys that are empty, long or multi-line take the explicit form: "? " and the
                // key, then ": " and the value on a line of its own.
                write_indicator(U"?", true, false, true);
                node(key_value, Context{false, false, true, false});
                write_indent();
                write_indicator(U":", true, false, true);
            }
            node(*item, Context{false, false, true, false});
        }
        pop_indent();
    }

    // A key fits on its own line before ": " when it is short, non-empty and one line
    // (the "!!str" its tag would take counts toward the length limit).
    bool is_simple_key(std::string_view key) const {
        const Text decoded = decode(key);
        const Analysis a = analyze(decoded, options_.escape_unicode);
        // The sum must stay below 128, so a key of 122 code points is still simple and one of 123
        // is not.
        return decoded.size() + 5 < 128 && !a.empty && !a.multiline;
    }

    // --- scalars ---

    void scalar(const Json& value) {
        increase_indent(true);
        if (value.is_string()) {
            const Text s = decode(value.get_ref<const std::string&>());
            const Analysis a = analyze(s, options_.escape_unicode);
            // True when the bare text would read back as a string. The string "true" fails this
            // and is written 'true', while the boolean true takes the other branch and stays bare.
            const bool implicit = detail::resolve_plain(value.get_ref<const std::string&>()) ==
                                  detail::PlainType::Str;
            const bool split = !context_.simple_key;
            switch (choose_style(a, implicit)) {
            case Style::Plain:
                write_plain(s, split);
                break;
            case Style::Single:
                write_single_quoted(s, split);
                break;
            case Style::Double:
                write_double_quoted(s, split);
                break;
            }
        } else {
            write_plain(decode(non_string_text(value)), !context_.simple_key);
        }
        pop_indent();
    }

    static std::string non_string_text(const Json& value) {
        if (value.is_boolean())
            return value.get<bool>() ? "true" : "false";
        // Floats must be tested before is_number(), which is true for them as well.
        if (value.is_number_float())
            return detail::float_text(value.get<double>());
        if (value.is_number())
            return json::dump_compact(value);
        return "null";
    }

    // Tries the styles from lightest to heaviest: "hello world" is plain, "yes" is single-quoted
    // because it would read as a boolean, and "a\tb" is double-quoted because the tab needs an
    // escape.
    Style choose_style(const Analysis& a, bool implicit) const {
        if (implicit && !(context_.simple_key && (a.empty || a.multiline)) && a.allow_block_plain)
            return Style::Plain;
        if (a.allow_single_quoted && !(context_.simple_key && a.multiline))
            return Style::Single;
        return Style::Double;
    }

    void write_plain(const Text& s, bool split) {
        if (context_.root)
            open_ended_ = true;
        if (s.empty())
            return;
        if (!whitespace_)
            write(U" ");
        whitespace_ = indention_ = false;
        bool spaces = false;
        bool breaks = false;
        std::size_t start = 0;
        // Runs one step past the last character so that the final run is flushed. start marks the
        // beginning of the current run, and spaces and breaks describe the previous character.
        for (std::size_t end = 0; end <= s.size(); ++end) {
            const char32_t ch = end < s.size() ? s[end] : 0;
            const bool at_end = end == s.size();
            if (spaces) {
                if (ch != U' ') {
                    // Only a single space may become a line break, because a reader turns that
                    // break back into one space; a longer run is written as it is. The column is
                    // checked after the word is out, so a line can run past 80 before it folds.
                    if (start + 1 == end && column_ > BEST_WIDTH && split) {
                        write_indent();
                        whitespace_ = indention_ = false;
                    } else {
                        write(std::u32string_view(s).substr(start, end - start));
                    }
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    if (s[start] == U'\n')
                        write_line_break();
                    for (std::size_t k = start; k < end; ++k)
                        write_line_break(s[k]);
                    write_indent();
                    whitespace_ = indention_ = false;
                    start = end;
                }
            } else if (at_end || ch == U' ' || is_break(ch)) {
                write(std::u32string_view(s).substr(start, end - start));
                start = end;
            }
            if (!at_end) {
                spaces = ch == U' ';
                breaks = is_break(ch);
            }
        }
    }

    void write_single_quoted(const Text& s, bool split) {
        write_indicator(U"'", true);
        bool spaces = false;
        bool breaks = false;
        std::size_t start = 0;
        for (std::size_t end = 0; end <= s.size(); ++end) {
            const bool at_end = end == s.size();
            const char32_t ch = at_end ? 0 : s[end];
            if (spaces) {
                if (at_end || ch != U' ') {
                    // Spaces at either end of the string are never folded, since a break next to
                    // the quote would not preserve them.
                    if (start + 1 == end && column_ > BEST_WIDTH && split && start != 0 &&
                        end != s.size())
                        write_indent();
                    else
                        write(std::u32string_view(s).substr(start, end - start));
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    // A reader folds one line break into a space and drops the first of several,
                    // so a run starting with \n gets one extra. The value "a\nb" is written as 'a,
                    // an empty line, then the indented b'.
                    if (s[start] == U'\n')
                        write_line_break();
                    for (std::size_t k = start; k < end; ++k)
                        write_line_break(s[k]);
                    write_indent();
                    start = end;
                }
            } else if (at_end || ch == U' ' || is_break(ch) || ch == U'\'') {
                if (start < end) {
                    write(std::u32string_view(s).substr(start, end - start));
                    start = end;
                }
            }
            // A quote is written doubled, so it's becomes 'it''s'. The text before it has been
            // flushed by now, and start moves past the quote so that it is not written again.
            if (ch == U'\'' && !at_end) {
                write(U"''");
                start = end + 1;
            }
            if (!at_end) {
                spaces = ch == U' ';
                breaks = is_break(ch);
            }
        }
        write_indicator(U"'", false);
    }

    bool needs_double_escape(char32_t ch) const noexcept {
        if (options_.escape_unicode && ch > 0x7E)
            return true;
        if (ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF)
            return true;
        // Characters above U+FFFF are escaped here although they may stand as they are in the
        // other styles: an emoji in a plain string is kept, but in a string that a tab forces into
        // double quotes it becomes a \U escape.
        return !((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) ||
                 (ch >= 0xE000 && ch <= 0xFFFD));
    }

    void write_escape(char32_t ch) {
        if (const char32_t letter = escape_letter(ch)) {
            const char32_t data[] = {U'\\', letter};
            write(std::u32string_view(data, 2));
        } else {
            write(decode(hex_escape(ch)));
        }
    }

    void write_double_quoted(const Text& s, bool split) {
        write_indicator(U"\"", true);
        std::size_t start = 0;
        for (std::size_t end = 0; end <= s.size(); ++end) {
            const bool at_end = end == s.size();
            const char32_t ch = at_end ? 0 : s[end];
            if (at_end || needs_double_escape(ch)) {
                if (start < end) {
                    write(std::u32string_view(s).substr(start, end - start));
                    start = end;
                }
                if (!at_end) {
                    write_escape(ch);
                    start = end + 1;
                }
            }
            // start passes end by one right after an escape.
            const long pending = static_cast<long>(end) - static_cast<long>(start);
            // Folds at a space or right after an escape, once the pending text would pass column
            // 80. Requiring end + 1 < s.size() also keeps s[start] below in range when start is
            // already end + 1.
            if (0 < end && end + 1 < s.size() && (ch == U' ' || pending <= 0) &&
                column_ + pending > BEST_WIDTH && split) {
                if (pending > 0)
                    write(std::u32string_view(s).substr(start, end - start));
                // A backslash before the break makes the reader join the lines without adding a
                // space, so the break adds nothing to the value.
                write(U"\\");
                if (pending > 0)
                    start = end;
                write_indent();
                whitespace_ = indention_ = false;
                // Leading blanks of a continuation line are dropped on reading, so a space that
                // starts one is escaped; the space itself is written with the next run.
                if (s[start] == U' ')
                    write(U"\\");
            }
        }
        write_indicator(U"\"", false);
    }

    const DumpOptions& options_;
    int best_indent_;
    std::string out_;
    int column_ = 0;
    // True when the output ends in blank space or nothing has been written yet, so no separating
    // space is needed.
    bool whitespace_ = true;
    // True while the current line holds only indentation and indicators that may be followed by a
    // nested block.
    bool indention_ = true;
    bool open_ended_ = false;
    int indent_ = -1; // none yet
    std::vector<int> indents_;
    Context context_;
};

} // namespace

std::string dump(const Json& value, const DumpOptions& options) {
    return Emitter(options).document(value);
}

} // namespace korvid::yaml
