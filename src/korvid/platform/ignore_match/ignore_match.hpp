#pragma once
// A matcher for git's ignore-file patterns ("#" comments, blank lines, "!" negation, a
// leading or inner "/" anchoring to the base directory, a trailing "/" for directories, "*",
// "?", "**" and character classes), applied to paths relative to that base in "/" form.
// The last pattern that matches decides; a path inside an ignored directory stays ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::ignore_match {

class Matcher {
  public:
    // Matches nothing.
    Matcher() = default;

    // Lenient: a line that is not a usable pattern (an unclosed "[", a trailing lone "\")
    // is skipped, as git skips it.
    explicit Matcher(const std::vector<std::string>& lines);

    // Strict: absent when a line is not a usable pattern; that line goes to *bad_line.
    [[nodiscard]] static std::optional<Matcher> compile(const std::vector<std::string>& lines,
                                                        std::string* bad_line = nullptr);

    // `path` is relative to the base, components joined by "/"; a trailing "/" or `is_dir`
    // marks a directory.
    [[nodiscard]] bool is_ignored(std::string_view path, bool is_dir = false) const;

    [[nodiscard]] bool empty() const noexcept { return patterns_.empty(); }

  private:
    struct Pattern {
        std::string glob;
        bool negated = false;
        bool dir_only = false;
        bool basename_only = false; // no "/" inside: matches the last component anywhere
    };
    // The pattern of one line; absent for a blank or comment line. Sets *usable false for a
    // line that cannot be a pattern.
    static std::optional<Pattern> parse(std::string_view line, bool* usable);
    // The verdict of the last matching pattern for this one path: +1 ignored, -1 re-included,
    // 0 no pattern matched.
    [[nodiscard]] int verdict(std::string_view path, bool is_dir) const;

    std::vector<Pattern> patterns_;
};

// git's wildmatch: with `pathname`, "*" and "?" stop at "/" and "**" between slashes crosses
// directories.
[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view text, bool pathname = true);

// Whether every "[" class is closed, every class name known and no "\" ends the glob.
[[nodiscard]] bool is_well_formed(std::string_view glob);

} // namespace korvid::ignore_match
