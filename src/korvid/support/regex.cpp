#include "korvid/support/regex.hpp"

#include "korvid/support/errors.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <mutex>

namespace korvid::regex {

namespace {

// Largest JIT stack a thread may grow to; only address space is reserved up front.
constexpr std::size_t JIT_STACK_START = std::size_t{32} * 1024;
constexpr std::size_t JIT_STACK_MAX = std::size_t{4} * 1024 * 1024;

// Options every pattern is compiled with: Unicode-aware classes and case folding, subjects
// with invalid UTF-8 matched piecewise instead of rejected, and no \C (which could split a
// code point and hand out offsets inside one).
constexpr uint32_t BASE_OPTIONS =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;

// How a match is anchored. The JIT runs only patterns anchored at compile time (PCRE2
// hands match-time anchoring to the interpreter, whose depth limit cuts long but benign
// matches short), so match and fullmatch get their own compiled variants.
enum Anchoring { Unanchored = 0, AtStart = 1, BothEnds = 2 };

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where the pattern calls a group (recursion or a subroutine call), npos when it does not. Such
// a call can nest once for every character of the subject, and under the JIT (where the depth
// and heap limits do not apply) a match then runs for many seconds before the match limit
// stops it; so these patterns are refused. PCRE2 has no option that forbids them (its compile
// recursion guard watches the nesting of parentheses) nor any pattern information that
// reports them, hence this look at the text: every form PCRE2 knows, (?R)
// (?1) (?+1) (?-1) (?&name) (?P>name) \g<..> \g'..', seen anywhere but after a backslash.
// Inside a class, a comment or \Q..\E the same text is literal and refused all the same,
// which costs nothing a rule needs; an escaped character never hides a real call, since each
// of those regions ends at an unescaped character.
std::size_t group_call_at(std::string_view p) {
    auto at = [p](std::size_t i) { return i < p.size() ? p[i] : '\0'; };
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            if (at(i + 1) == 'g' && (at(i + 2) == '<' || at(i + 2) == '\''))
                return i;
            ++i; // the escaped character stands for itself
            continue;
        }
        if (p[i] != '(' || at(i + 1) != '?')
            continue;
        const char c = at(i + 2);
        if (c == 'R' || c == '&' || is_digit(c) ||
            ((c == '+' || c == '-') && is_digit(at(i + 3))) || (c == 'P' && at(i + 3) == '>'))
            return i;
    }
    return std::string_view::npos;
}

pcre2_code* compile_code(std::string_view pattern, uint32_t options, bool jit, int& code,
                         PCRE2_SIZE& offset) {
    std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> context(
        pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
    if (!context) {
        code = PCRE2_ERROR_NOMEMORY;
        return nullptr;
    }
    // Line ends are \n alone whatever PCRE2 was built with, so `.` and `$` behave the
    // same everywhere.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    const auto* text = reinterpret_cast<PCRE2_SPTR>(pattern.empty() ? "" : pattern.data());
    pcre2_code* compiled =
        pcre2_compile(text, pattern.size(), options, &code, &offset, context.get());
    // JIT is an optimisation only: a pattern it cannot handle runs in the interpreter.
    if (compiled && jit)
        (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return compiled;
}

// The compiled pattern with everything a match needs. Shared by every copy of a Regex and
// by its matches (for the name table); safe to use from several threads.
struct Compiled {
    std::string pattern;
    uint32_t options = 0;
    bool jit = true;
    pcre2_match_context* context = nullptr;
    std::size_t groups = 0; // capture groups, not counting group 0
    std::vector<std::pair<std::string, std::size_t>> names;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        pcre2_match_context_free(context);
        for (pcre2_code* code : codes_)
            pcre2_code_free(code);
    }

    void set_unanchored(pcre2_code* code) { codes_[Unanchored] = code; }

    // The code for an anchoring, built on first use; nullptr when it could not be built
    // (the caller then anchors at match time instead).
    [[nodiscard]] const pcre2_code* code(Anchoring anchoring) const {
        if (anchoring == Unanchored)
            return codes_[Unanchored];
        std::call_once(once_[anchoring - 1], [&] {
            const uint32_t extra =
                anchoring == AtStart ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
            int error = 0;
            PCRE2_SIZE offset = 0;
            codes_[anchoring] = compile_code(pattern, options | extra, jit, error, offset);
        });
        return codes_[anchoring];
    }

    [[nodiscard]] std::optional<std::size_t> group_of(std::string_view name) const {
        for (const auto& [n, index] : names)
            if (n == name)
                return index;
        return std::nullopt;
    }

  private:
    mutable pcre2_code* codes_[3] = {};
    mutable std::once_flag once_[2];
};

// Each thread matches on its own JIT stack; the match context only names this callback,
// so sharing the context between threads is safe.
struct ThreadJitStack {
    pcre2_jit_stack* stack = nullptr;
    ~ThreadJitStack() { pcre2_jit_stack_free(stack); }
};

pcre2_jit_stack* thread_jit_stack(void*) {
    thread_local ThreadJitStack holder;
    if (!holder.stack)
        holder.stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    return holder.stack; // nullptr falls back to PCRE2's small machine-stack block
}

uint32_t compile_options(unsigned flags) {
    uint32_t options = BASE_OPTIONS;
    if (flags & IgnoreCase)
        options |= PCRE2_CASELESS;
    if (flags & Multiline)
        options |= PCRE2_MULTILINE;
    if (flags & DotAll)
        options |= PCRE2_DOTALL;
    if (flags & Extended)
        options |= PCRE2_EXTENDED;
    return options;
}

std::string error_message(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return fmt::format("PCRE2 error {}", code);
    return reinterpret_cast<const char*>(buffer);
}

void read_names(Compiled& compiled, const pcre2_code* code) {
    uint32_t count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    if (count == 0)
        return;
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR entry = table + std::size_t(i) * entry_size;
        const std::size_t index = (std::size_t(entry[0]) << 8) | entry[1];
        compiled.names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
    }
}

bool make_match_context(Compiled& compiled) {
    compiled.context = pcre2_match_context_create(nullptr);
    if (!compiled.context)
        return false;
    pcre2_set_match_limit(compiled.context, Regex::MATCH_LIMIT);
    pcre2_set_depth_limit(compiled.context, Regex::DEPTH_LIMIT);
    pcre2_set_heap_limit(compiled.context, Regex::HEAP_LIMIT_KIB);
    pcre2_jit_stack_assign(compiled.context, thread_jit_stack, nullptr);
    return true;
}

std::shared_ptr<Compiled> compile(std::string_view pattern, unsigned flags, CompileError& error) {
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    compiled->options = compile_options(flags);
    compiled->jit = (flags & Interpreted) == 0;
    if (const std::size_t call = group_call_at(pattern); call != std::string_view::npos) {
        error = {"recursion and subroutine calls are not supported", call};
        return nullptr;
    }
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* unanchored = compile_code(pattern, compiled->options, compiled->jit, code, offset);
    if (!unanchored) {
        error = {error_message(code), offset};
        return nullptr;
    }
    compiled->set_unanchored(unanchored);
    uint32_t captures = 0;
    pcre2_pattern_info(unanchored, PCRE2_INFO_CAPTURECOUNT, &captures);
    compiled->groups = captures;
    read_names(*compiled, unanchored);
    if (!make_match_context(*compiled)) {
        error = {"out of memory", 0};
        return nullptr;
    }
    return compiled;
}

const Compiled& compiled_of(const std::shared_ptr<void>& code) {
    return *static_cast<const Compiled*>(code.get());
}

Status status_of(int rc) {
    switch (rc) {
    case PCRE2_ERROR_NOMATCH:
        return Status::NoMatch;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
        return Status::LimitHit;
    default:
        return rc > 0 ? Status::Matched : Status::Error;
    }
}

// --- Replacement templates ---------------------------------------------------------------

// A replacement template: literal text and group references (\1, \g<1>, \g<name>).
struct Piece {
    std::string literal;
    std::size_t group = Match::npos;
};

void append_code_point(std::string& out, unsigned value) {
    // Octal escapes reach at most 0o377, so one or two UTF-8 bytes suffice.
    if (value < 0x80) {
        out.push_back(char(value));
    } else {
        out.push_back(char(0xC0 | (value >> 6)));
        out.push_back(char(0x80 | (value & 0x3F)));
    }
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class TemplateParser {
  public:
    TemplateParser(std::string_view text, const Compiled& compiled)
        : text_(text), compiled_(compiled) {}

    std::vector<Piece> parse() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c != '\\')
                literal_.push_back(c);
            else
                escape();
        }
        flush();
        return std::move(pieces_);
    }

  private:
    [[noreturn]] void fail(const std::string& message, std::size_t at) const {
        throw ValueError(fmt::format("{} at position {}", message, at));
    }

    void flush() {
        if (!literal_.empty())
            pieces_.push_back({std::move(literal_), Match::npos});
        literal_.clear();
    }

    void add_group(std::size_t index, std::size_t at) {
        if (index > compiled_.groups)
            fail(fmt::format("invalid group reference {}", index), at);
        flush();
        pieces_.push_back({{}, index});
    }

    [[nodiscard]] bool next_is(bool (*test)(char)) const {
        return pos_ < text_.size() && test(text_[pos_]);
    }

    void escape() {
        const std::size_t start = pos_ - 1;
        if (pos_ >= text_.size())
            fail("bad escape (end of pattern)", start);
        const char c = text_[pos_++];
        if (c == 'g')
            named_group(start);
        else if (c == '0')
            octal_from_zero();
        else if (is_digit(c))
            digits(c, start);
        else
            simple_escape(c, start);
    }

    void named_group(std::size_t start) {
        if (pos_ >= text_.size() || text_[pos_] != '<')
            fail("missing <", pos_);
        const std::size_t name_start = ++pos_;
        const std::size_t close = text_.find('>', name_start);
        if (close == std::string_view::npos)
            fail("missing >, unterminated name", name_start);
        const std::string_view name = text_.substr(name_start, close - name_start);
        pos_ = close + 1;
        if (name.empty())
            fail("missing group name", name_start);
        if (std::all_of(name.begin(), name.end(), is_digit)) {
            if (name.size() > 9)
                fail(fmt::format("invalid group reference {}", name), name_start);
            add_group(std::stoul(std::string(name)), name_start);
            return;
        }
        const auto index = compiled_.group_of(name);
        if (!index)
            fail(fmt::format("unknown group name '{}'", name), start);
        add_group(*index, name_start);
    }

    void octal_from_zero() {
        unsigned value = 0;
        for (int i = 0; i < 2 && next_is(is_octal); ++i)
            value = value * 8 + unsigned(text_[pos_++] - '0');
        append_code_point(literal_, value);
    }

    // \1 .. \99 name groups; three octal digits (\101) are a character.
    void digits(char first, std::size_t start) {
        unsigned value = unsigned(first - '0');
        if (next_is(is_digit)) {
            const char second = text_[pos_++];
            if (is_octal(first) && is_octal(second) && next_is(is_octal)) {
                const unsigned octal =
                    unsigned(first - '0') * 64 + unsigned(second - '0') * 8 + (text_[pos_] - '0');
                ++pos_;
                if (octal > 0377)
                    fail(fmt::format("octal escape value {} outside of range 0-0o377",
                                     text_.substr(start, 4)),
                         start);
                append_code_point(literal_, octal);
                return;
            }
            value = value * 10 + unsigned(second - '0');
        }
        add_group(value, start + 1);
    }

    void simple_escape(char c, std::size_t start) {
        static constexpr std::string_view from = "abfnrtv\\";
        static constexpr std::string_view to = "\a\b\f\n\r\t\v\\";
        if (const auto at = from.find(c); at != std::string_view::npos) {
            literal_.push_back(to[at]);
            return;
        }
        if (is_ascii_letter(c))
            fail(fmt::format("bad escape \\{}", c), start);
        // Any other escaped character stays as written, backslash included.
        literal_.push_back('\\');
        literal_.push_back(c);
    }

    std::string_view text_;
    const Compiled& compiled_;
    std::size_t pos_ = 0;
    std::string literal_;
    std::vector<Piece> pieces_;
};

} // namespace

// --- Match -------------------------------------------------------------------------------

bool Match::has(std::size_t g) const noexcept {
    return g < spans.size() && spans[g].first != npos;
}

std::string_view Match::group(std::size_t g) const noexcept {
    if (!has(g))
        return {};
    return subject.substr(spans[g].first, spans[g].second - spans[g].first);
}

std::optional<std::string_view> Match::named(std::string_view name) const {
    if (!names_)
        return std::nullopt;
    const auto index = static_cast<const Compiled*>(names_.get())->group_of(name);
    if (!index || !has(*index))
        return std::nullopt;
    return group(*index);
}

std::size_t Match::start(std::size_t g) const noexcept {
    return has(g) ? spans[g].first : npos;
}

std::size_t Match::end(std::size_t g) const noexcept {
    return has(g) ? spans[g].second : npos;
}

// --- Regex -------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
    CompileError error;
    code_ = compile(pattern, flags, error);
    if (!code_)
        throw ValueError(fmt::format("{} at position {}", error.message, error.offset));
}

std::optional<Regex> Regex::try_compile(std::string_view pattern, unsigned flags,
                                        CompileError* error) {
    CompileError local;
    Regex regex;
    regex.code_ = compile(pattern, flags, error ? *error : local);
    if (!regex.code_)
        return std::nullopt;
    regex.pattern_ = std::string(pattern);
    return regex;
}

Result Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
    const Compiled& compiled = compiled_of(code_);
    pos = std::min(pos, subject.size());
    const Anchoring anchoring = (options & PCRE2_ENDANCHORED) ? BothEnds
                                : (options & PCRE2_ANCHORED)  ? AtStart
                                                              : Unanchored;
    const pcre2_code* code = compiled.code(anchoring);
    if (code)
        options &= ~(PCRE2_ANCHORED | PCRE2_ENDANCHORED); // compiled in
    else
        code = compiled.code(Unanchored);
    // Match data per call: the compiled pattern stays read-only and shareable.
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    if (!data)
        return {Status::Error, std::nullopt};
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
    const int rc =
        pcre2_match(code, text, subject.size(), pos, options, data.get(), compiled.context);
    const Status status = status_of(rc);
    if (status != Status::Matched)
        return {status, std::nullopt};

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    // Without the JIT, invalid UTF-8 ends a fragment and the interpreter takes a fragment's
    // end for the subject's; a whole-subject match must really reach the end.
    if (anchoring == BothEnds && ovector[1] != subject.size())
        return {Status::NoMatch, std::nullopt};
    Match match;
    match.subject = subject;
    match.names_ = code_;
    match.spans.resize(compiled.groups + 1, {Match::npos, Match::npos});
    for (std::size_t g = 0; g < std::size_t(rc) && g < match.spans.size(); ++g) {
        if (ovector[2 * g] != PCRE2_UNSET)
            match.spans[g] = {ovector[2 * g], ovector[2 * g + 1]};
    }
    return {Status::Matched, std::move(match)};
}

Result Regex::match(std::string_view subject, std::size_t pos) const {
    return run(subject, pos, PCRE2_ANCHORED);
}

Result Regex::search(std::string_view subject, std::size_t pos) const {
    return run(subject, pos, 0);
}

Result Regex::fullmatch(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::scan(std::string_view subject, std::size_t count) const {
    std::vector<Match> found;
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= subject.size() && (count == 0 || found.size() < count)) {
        // After an empty match the next one may not be empty at the same place; the
        // search then moves on by one code point.
        Result result = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!result)
            break;
        after_empty = result.match->start() == result.match->end();
        pos = result.match->end();
        found.push_back(std::move(*result.match));
    }
    return found;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    return scan(subject, 0);
}

std::string Regex::sub(std::string_view replacement, std::string_view subject,
                       std::size_t count) const {
    const std::vector<Piece> pieces = TemplateParser(replacement, compiled_of(code_)).parse();
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    for (const Match& m : scan(subject, count)) {
        out.append(subject.substr(last, m.start() - last));
        for (const Piece& piece : pieces) {
            if (piece.group == Match::npos)
                out.append(piece.literal);
            else
                out.append(m.group(piece.group)); // a group that took no part adds nothing
        }
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

std::string escape(std::string_view text) {
    // Everything that can mean something in a pattern, in a class, or in extended mode
    // (white space and #).
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace korvid::regex
