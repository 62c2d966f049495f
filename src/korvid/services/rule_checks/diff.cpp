// The diff checks: what the staged change adds, read by the diff's own structure, searched
// with PCRE2 under its limits.

#include "korvid/services/rule_checks/kinds.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <set>

namespace korvid::rule_checks::detail {

namespace {

// The longest forbidden pattern, in characters, that is examined.
constexpr std::size_t MAX_PATTERN_LEN = 1000;

// "@@ -a[,b] +c[,d] @@": the old and new line counts of a hunk.
bool parse_hunk_header(std::string_view line, long& old_count, long& new_count) {
    // Consumes one sign, a start line and an optional ",count" from the front of `rest`, so the
    // two calls below walk along the header. "@@ -3 +3,2 @@" gives 1 old and 2 new lines.
    auto count_after = [](std::string_view& rest, char sign, long& count) {
        if (rest.empty() || rest.front() != sign)
            return false;
        rest.remove_prefix(1);
        long start = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
        if (ec != std::errc())
            return false;
        rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
        // The diff format leaves the count out when it is 1.
        count = 1;
        if (!rest.empty() && rest.front() == ',') {
            rest.remove_prefix(1);
            auto [q, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
            if (ec2 != std::errc() || count < 0)
                return false;
            rest.remove_prefix(static_cast<std::size_t>(q - rest.data()));
        }
        return true;
    };
    if (!line.starts_with("@@ "))
        return false;
    std::string_view rest = line.substr(3);
    if (!count_after(rest, '-', old_count) || rest.empty() || rest.front() != ' ')
        return false;
    rest.remove_prefix(1);
    // A prefix test, because git may put the enclosing function's text after the closing "@@".
    return count_after(rest, '+', new_count) && rest.starts_with(" @@");
}

// Calls take(path, text) for each added line, path being the file of its section (empty
// before the first "+++" header or after one naming no file).
template <typename Take> void walk_added(std::string_view diff, Take take) {
    // The two counters say how many old and new lines the open hunk still owes. While either is
    // above zero a line is judged by its first character alone, so added text "++ x", which
    // appears as "+++ x", is taken as content and not as a file header.
    std::string current;
    long old_left = 0;
    long new_left = 0;
    std::size_t pos = 0;
    while (pos < diff.size()) {
        auto end = diff.find('\n', pos);
        std::string_view line =
            diff.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? diff.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (old_left > 0 || new_left > 0) {
            // A wholly empty line is read as an empty context line that lost its leading space.
            char c = line.empty() ? ' ' : line.front();
            if (c == '+' && new_left > 0) {
                --new_left;
                take(current, line.substr(1));
                continue;
            }
            if (c == '-' && old_left > 0) {
                --old_left;
                continue;
            }
            if (c == ' ' && old_left > 0 && new_left > 0) {
                --old_left;
                --new_left;
                continue;
            }
            if (c == '\\')
                continue;
            // Control goes on to the header tests below, so the line that broke off the hunk can
            // itself open the next hunk or file.
            old_left = new_left = 0; // not a hunk line: the hunk was cut short
        }
        if (line.starts_with("@@ ")) {
            // A failed parse may already have set the old count, so both are cleared; otherwise
            // the lines that follow would be read as hunk content.
            if (!parse_hunk_header(line, old_left, new_left))
                old_left = new_left = 0;
        } else if (line.starts_with("+++ ")) {
            // Cleared before parsing, so that an unreadable name or "/dev/null" leaves the path
            // empty instead of crediting lines to the previous file. "b/src/a.c" is stored as
            // "src/a.c".
            current.clear();
            auto path = header_path(line.substr(4));
            if (path && *path != "/dev/null")
                current = path->starts_with("b/") ? path->substr(2) : *path;
        }
    }
}

struct Search {
    bool found = false;
    bool limited = false; // the engine gave up: the answer is unknown
};

Search search(std::string_view pattern, std::string_view text) {
    auto compiled = regex::Regex::try_compile(pattern, regex::Multiline);
    // A pattern that does not compile is looked for as plain text: "foo(" is found in "x =
    // foo(1)".
    if (!compiled)
        return {text.find(pattern) != std::string_view::npos, false};
    auto result = compiled->search(text);
    if (result.status == regex::Status::Matched)
        return {true, false};
    if (result.status == regex::Status::NoMatch)
        return {false, false};
    // Any status other than a match or a clean miss is reported as unknown, so callers don't
    // mistake it for "not found".
    return {false, true};
}

// Lets several checks share one extraction of the added lines. The memo's key is the file patterns
// only, not the diff or the changed files, so one memo must not span two different changes.
// Without an active memo the text is built on each call.
std::shared_ptr<const std::string> added_text(const Json& config, std::string_view diff_text,
                                              const std::vector<std::string>& changed) {
    auto file_patterns = text_list(config, "file_patterns");
    EvaluationMemo* memo = EvaluationMemo::active();
    if (memo != nullptr)
        if (auto found = memo->added.find(file_patterns); found != memo->added.end())
            return found->second;
    auto text = std::make_shared<const std::string>(
        file_patterns.empty() ? added_lines(diff_text)
                              : added_lines_for_files(diff_text, changed, file_patterns));
    if (memo != nullptr)
        memo->added.emplace(std::move(file_patterns), text);
    return text;
}

std::string joined(const std::vector<std::string>& parts) {
    return text::join(parts, ", ");
}

std::string limit_message(const std::string& pattern) {
    return not_checked("pattern '" + pattern + "' exceeded the regex engine's limits");
}

} // namespace

std::optional<std::string> header_path(std::string_view text) {
    if (text.empty() || text.front() != '"') {
        // git ends an unquoted name that holds a space with a tab
        if (!text.empty() && text.back() == '\t')
            text.remove_suffix(1);
        return std::string(text);
    }
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        // The closing quote must end the text, or be followed by exactly one tab; anything else
        // after it makes the name unreadable.
        if (c == '"')
            return i + 1 == text.size() || text.substr(i + 1) == "\t" ? std::optional(out)
                                                                      : std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= text.size())
            return std::nullopt;
        c = text[i];
        switch (c) {
        case 'a':
            out.push_back('\a');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'v':
            out.push_back('\v');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '"':
        case '\\':
            out.push_back(c);
            break;
        default:
            // Three octal digits stand for one byte, and a first digit of at most 3 keeps the
            // value within 255: "\303" is 3*64 + 0*8 + 3 = 195.
            if (c < '0' || c > '3' || i + 2 >= text.size())
                return std::nullopt;
            {
                int value = 0;
                for (int k = 0; k < 3; ++k, ++i) {
                    char d = text[i];
                    if (d < '0' || d > '7')
                        return std::nullopt;
                    value = value * 8 + (d - '0');
                }
                // The digit loop stops one past the last digit and the outer loop adds one more,
                // so without this step back the next character would be lost.
                --i;
                out.push_back(static_cast<char>(value));
            }
        }
    }
    // The text ran out before a closing quote.
    return std::nullopt;
}

std::string added_lines(std::string_view diff_text) {
    std::string out;
    // A flag rather than a test for empty output, because the first added line may be blank: ""
    // and "x" must give "\nx", not "x".
    bool first = true;
    walk_added(diff_text, [&](const std::string&, std::string_view line) {
        if (!first)
            out.push_back('\n');
        first = false;
        out.append(line);
    });
    return out;
}

std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns) {
    // A diff section counts only if its path equals a changed file's name exactly and that name
    // fits the patterns. With no such file the diff is not walked at all.
    std::set<std::string, std::less<>> matching;
    for (const auto& file : changed_files)
        if (file_matches_patterns(file, file_patterns))
            matching.insert(file);
    std::string out;
    if (matching.empty())
        return out;
    bool first = true;
    walk_added(diff_text, [&](const std::string& file, std::string_view line) {
        if (file.empty() || !matching.contains(file))
            return;
        if (!first)
            out.push_back('\n');
        first = false;
        out.append(line);
    });
    return out;
}

namespace {
// One pointer per thread, so evaluations running on different threads never see each other's memo.
thread_local EvaluationMemo* active_memo = nullptr;
} // namespace

// Memos nest like a stack: each one remembers the memo it replaced and the destructor puts that
// back. They must therefore be destroyed in reverse order, on the thread that made them.
EvaluationMemo::EvaluationMemo() noexcept : outer_(active_memo) {
    active_memo = this;
}

EvaluationMemo::~EvaluationMemo() {
    active_memo = outer_;
}

EvaluationMemo* EvaluationMemo::active() noexcept {
    return active_memo;
}

// A pattern that was found outweighs one that could not be answered, and that in turn outweighs a
// pass. The loop therefore runs through all patterns before deciding, and a pass means each of
// them was really searched, unless the added text was blank.
CheckResult check_diff_must_not_contain(const Json& config, std::string_view diff_text,
                                        const std::vector<std::string>& changed) {
    auto patterns = text_list(config, "patterns");
    const auto added_for = added_text(config, diff_text, changed);
    const std::string& added = *added_for;
    if (text::strip(added).empty())
        return {true, "No added lines"};
    std::vector<std::string> present;
    std::optional<std::string> unknown; // why one pattern could not be answered
    for (const auto& pattern : patterns) {
        if (text::length(pattern) > MAX_PATTERN_LEN) {
            // Only the first reason is kept, and the remaining patterns are still searched, since
            // one of them may give a definite failure.
            if (!unknown)
                unknown = not_checked("a forbidden pattern is longer than 1000 characters");
            continue;
        }
        auto found = search(pattern, added);
        if (found.found)
            present.push_back(pattern);
        else if (found.limited && !unknown)
            unknown = limit_message(pattern);
    }
    if (!present.empty())
        return {false, "Found forbidden patterns: " + joined(present)};
    if (unknown)
        return {false, *unknown, true};
    return {true, "No forbidden patterns found"};
}

CheckResult check_diff_must_contain(const Json& config, std::string_view diff_text,
                                    const std::vector<std::string>& changed) {
    auto patterns = text_list(config, "patterns");
    const auto added_for = added_text(config, diff_text, changed);
    const std::string& added = *added_for;
    std::vector<std::string> absent;
    std::optional<std::string> unknown;
    for (const auto& pattern : patterns) {
        auto found = search(pattern, added);
        // An unanswered search must not be listed as missing, so it is tested before `found`,
        // which is false in that case too.
        if (found.limited) {
            if (!unknown)
                unknown = limit_message(pattern);
        } else if (!found.found) {
            absent.push_back(pattern);
        }
    }
    // A pattern known to be missing settles the result, even when another one could not be
    // answered.
    if (!absent.empty())
        return {false, "Missing required patterns: " + joined(absent)};
    if (unknown)
        return {false, *unknown, true};
    return {true, "All required patterns found"};
}

} // namespace korvid::rule_checks::detail
