#pragma once
// Local, deterministic evaluation of a project's constraint rules against the staged change:
// no network, no settings, nothing written. A rule that cannot actually be checked (no usable
// configuration, no or an unknown check kind, values of the wrong type, a pattern that hits the
// regex engine's limits, a path that leads outside the repository) comes back unevaluated,
// never passed, so the result set never silently shrinks to "all passed".

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::rule_checks {

using json::Json;

struct GuardrailResult {
    std::string slug;
    bool passed = false;
    bool unevaluated = false; // true implies passed false
    std::string severity;
    std::string message;
    friend bool operator==(const GuardrailResult&, const GuardrailResult&) = default;
};

// {"slug", "passed", "unevaluated", "severity", "message"} in that order.
[[nodiscard]] Json to_json(const GuardrailResult& result);

// One result per taken rule (ruleType "constraint"/"guardrail", status "active"/"accepted"),
// in input order.
[[nodiscard]] std::vector<GuardrailResult>
evaluate_guardrails(const std::vector<Json>& rules, std::string_view diff_text,
                    const std::vector<std::string>& changed_files,
                    const std::string& codebase_path);

// The staged change as a unified diff in one fixed form (a/ and b/ prefixes, unquoted
// non-ASCII paths, no external diff or text conversion drivers), undecodable bytes replaced.
// Absent when git fails.
[[nodiscard]] std::optional<std::string> staged_diff(const std::filesystem::path& root);

// The staged paths, relative to the root with "/" separators. Absent when git fails, as for
// staged_diff: an empty list would read as "no files staged".
[[nodiscard]] std::optional<std::vector<std::string>>
staged_files(const std::filesystem::path& root);

namespace detail {

struct CheckResult {
    bool passed = false;
    std::string message;
    bool unevaluated = false;
};

// The configuration of a rule (any JSON value), or absent when its text is not JSON.
[[nodiscard]] std::optional<Json> parse_config(const Json& rule);

[[nodiscard]] CheckResult evaluate_check(const Json& check_type, const Json& config,
                                         std::string_view diff_text,
                                         const std::vector<std::string>& changed_files,
                                         const std::string& codebase_path);

// The added lines of the whole diff joined by "\n", read by the diff's structure: only lines
// inside a hunk, as its header counts them, are added lines.
[[nodiscard]] std::string added_lines(std::string_view diff_text);
// The same for the staged files that match at least one glob.
[[nodiscard]] std::string added_lines_for_files(std::string_view diff_text,
                                                const std::vector<std::string>& changed_files,
                                                const std::vector<std::string>& file_patterns);

[[nodiscard]] bool file_matches_patterns(std::string_view filepath,
                                         const std::vector<std::string>& patterns);

// A path of a git diff header, C-quoted form included; absent for a form it cannot read.
[[nodiscard]] std::optional<std::string> header_path(std::string_view text);

} // namespace detail

} // namespace korvid::rule_checks
