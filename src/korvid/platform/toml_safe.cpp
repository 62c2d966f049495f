// A scan of the text in the parser's own lexical states: code, value tokens (a number, a date,
// a boolean: read up to the next terminator, quotes included), comments and the four kinds of
// strings. The states change where the parser's do, so wherever toml++ reads code (and asks
// its white-space test) this scan reads code too; past the first error toml++ reads nothing
// more, and what the scan does there does not matter. A quote opens a string only where one
// may start (after white space, `=`, `[`, `{`, `,` or `.`): elsewhere the parser is inside a
// token or has already failed. The fuzz target codex_toml_fuzz checks this under
// UndefinedBehaviorSanitizer, with the parser's assertions on.

#include "korvid/platform/toml_safe.hpp"

#include "korvid/support/regex.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvid::toml_safe {

namespace {

enum class State { Code, Token, Comment, Basic, MultiBasic, Literal, MultiLiteral };

// The code point at `pos` and its length in bytes; length 0 for invalid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included, as toml++'s decoder rejects them).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80)
        length = 1, value = lead;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, value = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, value = lead & 0x07, least = 0x10000;
    else
        return 0;
    if (pos + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    out = value;
    return length;
}

// Where toml++'s white-space test has no answer.
bool unanswered(char32_t c) {
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
           (c >= 0xFB26 && c <= 0xFEFE);
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_key(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '"' || c == '\'';
}

// The parser tells a token's type from the characters it holds and then reads it as that type,
// assuming what the type needs (a digit where a time starts...): only tokens that are TOML
// values reach it. Their parts past the first 127 characters escape its look, so a longer
// token is refused too; no number or date is that long.
constexpr std::size_t MAX_VALUE = 100;

// The parser, and the tables it builds, recurse once for each level of nesting, and each part
// of a dotted key is one: a key of a few hundred thousand parts runs it out of stack. The parts
// of the table header and of the keys on the way to a value (in inline tables too) are counted
// by their dots; the levels of arrays and inline tables themselves the parser bounds.
constexpr std::size_t MAX_KEY_DEPTH = 1000;

const regex::Regex& value_syntax() {
    static const regex::Regex syntax(
        R"(true|false|[+-]?(?:inf|nan))"
        R"(|[+-]?(?:0|[1-9](?:_?[0-9])*)(?:\.[0-9](?:_?[0-9])*)?(?:[eE][+-]?[0-9](?:_?[0-9])*)?)"
        R"(|0x[0-9A-Fa-f](?:_?[0-9A-Fa-f])*|0o[0-7](?:_?[0-7])*|0b[01](?:_?[01])*)"
        R"(|[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[Tt ][0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?)"
        R"((?:[Zz]|[+-][0-9]{2}:[0-9]{2})?)?)"
        R"(|[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?)");
    return syntax;
}

const regex::Regex& decimal_syntax() {
    static const regex::Regex syntax(
        R"([+-]?(?:0|[1-9](?:_?[0-9])*)(?:\.[0-9](?:_?[0-9])*)?(?:[eE][+-]?[0-9](?:_?[0-9])*)?)");
    return syntax;
}

const regex::Regex& decimal_integer() {
    static const regex::Regex syntax(R"([+-]?(?:0|[1-9](?:_?[0-9])*))");
    return syntax;
}

// The parser refuses an integer past 64 bits and a float past the range of a double; TOML
// readers differ there (others hold any integer, and such a float as infinity). Which number
// it is does not matter to an edit of korvid's own table, so the parser is given a stand-in
// in its place: 0 for the integer, an infinity of the same sign for the float. Absent for a
// number it holds (and for any other value).
std::optional<std::string> stand_in(std::string_view value) {
    std::string digits;
    for (const char c : value)
        if (c != '_')
            digits += c;
    int base = 0;
    if (digits.starts_with("0x"))
        base = 16;
    else if (digits.starts_with("0o"))
        base = 8;
    else if (digits.starts_with("0b"))
        base = 2;
    else if (decimal_integer().fullmatch(value))
        base = 10;
    if (base != 0) {
        std::string_view number(digits);
        number.remove_prefix(base == 10 ? (number.starts_with('+') ? 1 : 0) : 2);
        std::int64_t held = 0;
        const auto result =
            std::from_chars(number.data(), number.data() + number.size(), held, base);
        return result.ec == std::errc::result_out_of_range ? std::optional<std::string>("0")
                                                           : std::nullopt;
    }
    if (!decimal_syntax().fullmatch(value))
        return std::nullopt;
    if (!std::isinf(std::strtod(digits.c_str(), nullptr)))
        return std::nullopt;
    return digits.starts_with('-') ? "-inf" : "inf";
}

const regex::Regex& local_date() {
    static const regex::Regex date("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    return date;
}

class Scan {
  public:
    explicit Scan(std::string_view text) : text_(text) {}

    // The text as the parser is to read it: the original with its stand-ins.
    [[nodiscard]] std::string for_parser() const {
        std::string out;
        std::size_t pos = 0;
        for (const auto& [start, length, text] : stand_ins_) {
            out.append(text_.substr(pos, start - pos)).append(text);
            pos = start + length;
        }
        out.append(text_.substr(pos));
        return out;
    }

    bool run() {
        if (text_.starts_with("\xEF\xBB\xBF"))
            pos_ = 3;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (static_cast<unsigned char>(c) >= 0x80) {
                char32_t code = 0;
                const std::size_t length = decode(text_, pos_, code);
                if (length == 0 || state_ == State::Code || state_ == State::Token)
                    return false;
                pos_ += length;
                continue;
            }
            if (!step(c))
                return false;
        }
        // A value at the very end of the text has no terminator to be checked at.
        return state_ != State::Token || end_value(text_.substr(token_start_));
    }

  private:
    bool step(char c) {
        switch (state_) {
        case State::Code:
            return code(c);
        case State::Token:
            return token(c);
        case State::Comment:
            if (c == '\n')
                enter_code_at_line_start();
            ++pos_;
            return true;
        case State::Basic:
            return single_line(c, '"');
        case State::Literal:
            return single_line(c, '\'');
        case State::MultiBasic:
            if (c == '\\')
                return line_ending_backslash();
            multi_line(c, '"');
            return true;
        case State::MultiLiteral:
            multi_line(c, '\'');
            return true;
        }
        return false;
    }

    bool code(char c) {
        // A value that is not a string, an array or an inline table (a number, a date, a
        // boolean) is read as a token up to the next terminator, quotes included. The `]` of
        // an empty array, or after an array's last comma, ends the array instead.
        if (expect_value_ && !is_ascii_space(c) && c != '#') {
            expect_value_ = false;
            const bool array_end = c == ']' && !open_.empty() && open_.back() == '[';
            if (c != '"' && c != '\'' && c != '[' && c != '{' && !array_end) {
                state_ = State::Token;
                token_start_ = pos_;
                return true;
            }
        }
        const bool after_boundary = boundary_;
        boundary_ = is_ascii_space(c) || c == '=' || c == '[' || c == '{' || c == ',' || c == '.';
        if (c == '#') {
            state_ = State::Comment;
        } else if ((c == '"' || c == '\'') && after_boundary) {
            return open_string(c);
        } else if (c == '[' && open_.empty() && line_start_) {
            return table_header();
        } else if (c == '[' || c == '{') {
            open_.push_back(c);
            bases_.push_back(depth_);
            expect_value_ = c == '[';
        } else if (c == ']' || c == '}') {
            if (!close(c))
                return false;
        } else if (c == '=' || c == ',') {
            expect_value_ = c == '=' || (!open_.empty() && open_.back() == '[');
            if (c == ',' && !open_.empty())
                depth_ = bases_.back(); // the next key starts where the table's own do
        } else if (c == '.' && ++depth_ > MAX_KEY_DEPTH) {
            return false;
        }
        if (c == '\n') {
            line_start_ = true;
            if (open_.empty())
                depth_ = table_depth_;
        } else if (c != ' ' && c != '\t') {
            line_start_ = false;
        }
        ++pos_;
        return true;
    }

    bool token(char c) {
        const std::string_view value = text_.substr(token_start_, pos_ - token_start_);
        // A date, a space and a digit: the parser reads on for a time.
        const bool date_and_time = c == ' ' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' &&
                                   text_[pos_ + 1] <= '9' && local_date().fullmatch(value);
        if (!ends_token(c) || date_and_time) {
            ++pos_;
            return true;
        }
        if (!end_value(value))
            return false;
        state_ = State::Code;
        boundary_ = false;
        return code(c);
    }

    bool end_value(std::string_view value) {
        if (value.size() > MAX_VALUE || !value_syntax().fullmatch(value))
            return false;
        if (auto text = stand_in(value))
            stand_ins_.push_back({token_start_, value.size(), std::move(*text)});
        return true;
    }

    static bool ends_token(char c) {
        return is_ascii_space(c) || c == ']' || c == '}' || c == ',' || c == '#';
    }

    bool open_string(char quote) {
        const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
        state_ = quote == '"' ? (triple ? State::MultiBasic : State::Basic)
                              : (triple ? State::MultiLiteral : State::Literal);
        pos_ += triple ? 3 : 1;
        return true;
    }

    // A bracket that closes what is not open is never TOML; the parser reads a `}` in an array
    // as the start of a value, against an assumption of its value reader. A `]` with nothing
    // open closes a table header.
    bool close(char c) {
        if (open_.empty()) {
            if (in_header_)
                table_depth_ = depth_;
            in_header_ = false;
            return c == ']';
        }
        if (open_.back() != (c == ']' ? '[' : '{'))
            return false;
        open_.pop_back();
        depth_ = bases_.back();
        bases_.pop_back();
        return true;
    }

    // `[` or `[[` at the start of a statement: a key or the closing bracket must follow.
    bool table_header() {
        std::size_t at = pos_ + 1;
        const auto skip_blanks = [&] {
            while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t'))
                ++at;
        };
        skip_blanks();
        if (at < text_.size() && text_[at] == '[') {
            ++at;
            skip_blanks();
        }
        if (at < text_.size() && !starts_key(text_[at]) && text_[at] != ']')
            return false;
        line_start_ = false;
        in_header_ = true;
        depth_ = 0;
        pos_ = at;
        return true;
    }

    bool single_line(char c, char quote) {
        if (c == quote)
            close_string();
        else if (c == '\n')
            enter_code_at_line_start(); // the parser stops here: strings end on their line
        else if (c == '\\' && quote == '"' && pos_ + 1 < text_.size() &&
                 static_cast<unsigned char>(text_[pos_ + 1]) < 0x80)
            ++pos_; // an escaped quote or backslash does not end or start anything
        ++pos_;
        return true;
    }

    // Three quotes close the string; up to two more before them are its last characters.
    void multi_line(char c, char quote) {
        if (c != quote) {
            ++pos_;
            return;
        }
        std::size_t run = 0;
        while (pos_ + run < text_.size() && text_[pos_ + run] == quote && run < 5)
            ++run;
        pos_ += run;
        if (run >= 3)
            close_string();
    }

    // The parser asks its white-space test of the character after a backslash and, when that
    // starts a line-ending backslash, of every character up to the first it keeps. This looks
    // further (up to the first ASCII character that is not white space), which is safe.
    bool line_ending_backslash() {
        std::size_t at = pos_ + 1;
        while (at < text_.size()) {
            const char c = text_[at];
            if (static_cast<unsigned char>(c) < 0x80) {
                if (!is_ascii_space(c))
                    break;
                ++at;
                continue;
            }
            char32_t code = 0;
            const std::size_t length = decode(text_, at, code);
            if (length == 0 || unanswered(code))
                return false;
            at += length;
        }
        const bool escape = pos_ + 1 < text_.size() && !is_ascii_space(text_[pos_ + 1]) &&
                            static_cast<unsigned char>(text_[pos_ + 1]) < 0x80;
        pos_ = escape ? pos_ + 2 : at;
        return true;
    }

    void close_string() {
        state_ = State::Code;
        line_start_ = false;
        boundary_ = false;
    }

    void enter_code_at_line_start() {
        state_ = State::Code;
        line_start_ = true;
        if (open_.empty())
            depth_ = table_depth_;
        boundary_ = true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    State state_ = State::Code;
    std::string open_;               // the arrays and inline tables open in values, innermost last
    std::vector<std::size_t> bases_; // the key depth at each of those openings
    bool line_start_ = true;         // only white space so far on this line of code
    bool boundary_ = true;           // the last character of code may precede a string
    bool expect_value_ = false;
    std::size_t depth_ = 0;       // the key parts above this point, counted by their dots
    std::size_t table_depth_ = 0; // those of the last table header
    bool in_header_ = false;
    std::size_t token_start_ = 0;
    struct StandIn {
        std::size_t start;
        std::size_t length;
        std::string text;
    };
    std::vector<StandIn> stand_ins_;
};

} // namespace

std::optional<std::string> for_parser(std::string_view text) {
    Scan scan(text);
    if (!scan.run())
        return std::nullopt;
    return scan.for_parser();
}

} // namespace korvid::toml_safe
