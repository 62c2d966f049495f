#pragma once
// Regular expressions (PCRE2, UTF mode with Unicode properties). Patterns may come from
// outside, so every match runs under match and depth limits: hitting a limit is its own
// outcome and never hangs or crashes the process. Patterns that call a group (recursion,
// subroutine calls) do not compile: no limit stops them soon enough under the JIT.
//
// The syntax is PCRE2's, named groups in both forms included: (?P<name>...), (?P=name);
// \d \w \s and \b on Unicode, `$` at the very end or before a final newline. The one difference to
// mind: the end-of-text anchor is `\z` (PCRE2's `\Z`, like `$`, allows a final newline).
// Subjects with invalid UTF-8 are matched around the bad bytes, never rejected.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::regex {

enum Flags : unsigned {
    None = 0,
    IgnoreCase = 1u << 0,
    Multiline = 1u << 1, // ^ and $ at line boundaries
    DotAll = 1u << 2,
    Extended = 1u << 3, // white space and comments in the pattern are ignored
    // No machine-code compilation: for a pattern used once or twice, compiling it costs more
    // than the matches save. Limits and results are the same.
    Interpreted = 1u << 4,
};

enum class Status { Matched, NoMatch, LimitHit, Error };

struct Match {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Byte offsets into the subject of group 0..n; npos for a group that did not take part.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::string_view subject;

    [[nodiscard]] bool has(std::size_t group) const noexcept;
    [[nodiscard]] std::string_view group(std::size_t group = 0) const noexcept;
    [[nodiscard]] std::optional<std::string_view> named(std::string_view name) const;
    [[nodiscard]] std::size_t start(std::size_t group = 0) const noexcept;
    [[nodiscard]] std::size_t end(std::size_t group = 0) const noexcept;

    std::shared_ptr<const void> names_; // the pattern's name table
};

struct Result {
    Status status = Status::NoMatch;
    std::optional<Match> match;
    [[nodiscard]] explicit operator bool() const noexcept { return status == Status::Matched; }
};

struct CompileError {
    std::string message;
    std::size_t offset = 0;
};

class Regex {
  public:
    // Throws korvid::ValueError with PCRE2's message when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = None);
    // Compiles without throwing.
    [[nodiscard]] static std::optional<Regex>
    try_compile(std::string_view pattern, unsigned flags = None, CompileError* error = nullptr);

    // Anchored at `pos` (a prefix match). A `pos` past the end counts as the end; `^` still
    // means the start of the subject, and lookbehinds see the text before `pos`.
    [[nodiscard]] Result match(std::string_view subject, std::size_t pos = 0) const;
    // Anywhere from `pos` on.
    [[nodiscard]] Result search(std::string_view subject, std::size_t pos = 0) const;
    // The whole subject.
    [[nodiscard]] Result fullmatch(std::string_view subject) const;
    // Every non-overlapping match, in order (stops at a limit hit).
    [[nodiscard]] std::vector<Match> find_all(std::string_view subject) const;

    // Replaces matches (count 0 = all), empty ones included: an empty match may follow a
    // non-empty one at the same place, never another empty one. The replacement is a
    // template: \1, \g<1>, \g<name>, \\, \n and the other character escapes; a bad template
    // throws korvid::ValueError. Stops replacing at a limit hit and keeps the rest of the
    // subject as it is.
    [[nodiscard]] std::string sub(std::string_view replacement, std::string_view subject,
                                  std::size_t count = 0) const;

    // Shorthands that treat a limit hit as no match.
    [[nodiscard]] bool matches(std::string_view subject) const { return bool(match(subject)); }
    [[nodiscard]] bool contains(std::string_view subject) const { return bool(search(subject)); }

    [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }

    // Limits applied to every match; defaults keep pathological patterns to milliseconds.
    static inline constexpr unsigned MATCH_LIMIT = 1'000'000;
    static inline constexpr unsigned DEPTH_LIMIT = 10'000;
    // Backtracking memory of one match, in KiB.
    static inline constexpr unsigned HEAP_LIMIT_KIB = 64 * 1024;

  private:
    Regex() = default;
    [[nodiscard]] Result run(std::string_view subject, std::size_t pos, unsigned options) const;
    // The successive matches of find_all and sub, at most `count` of them (0 = all).
    [[nodiscard]] std::vector<Match> scan(std::string_view subject, std::size_t count) const;
    std::string pattern_;
    std::shared_ptr<void> code_; // pcre2_code
};

// Escapes every character that can be special in a pattern, in a class, or in extended
// mode (white space and #).
[[nodiscard]] std::string escape(std::string_view text);

} // namespace korvid::regex
