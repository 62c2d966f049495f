#pragma once
// The check kinds of the constraint evaluator and the configuration readers they share
// (private to rule_checks).

#include "korvid/services/rule_checks/rule_checks.hpp"
#include "korvid/support/errors.hpp"

#include <map>
#include <memory>

namespace korvid::rule_checks::detail {

// A rule found uncheckable inside a check kind; the evaluator reports it unevaluated with
// this text.
class Unevaluated : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// What the checks of one evaluation share, kept on this thread while it runs: the added lines
// of the diff by file-pattern list, and the line counts of the staged files. Every check reads
// the same diff and files, and reading them once per check cost more than the checks
// themselves. A check run outside an evaluation reads afresh.
class EvaluationMemo {
  public:
    EvaluationMemo() noexcept;
    ~EvaluationMemo();
    EvaluationMemo(const EvaluationMemo&) = delete;
    EvaluationMemo& operator=(const EvaluationMemo&) = delete;

    [[nodiscard]] static EvaluationMemo* active() noexcept;
    std::map<std::vector<std::string>, std::shared_ptr<const std::string>> added;
    std::map<std::string, std::optional<long long>> line_counts; // by staged path

  private:
    EvaluationMemo* outer_;
};

// " — this constraint is not checked" after a reason.
[[nodiscard]] std::string not_checked(std::string_view reason);

// A list of texts under `key`: empty when absent; Unevaluated for any other shape.
[[nodiscard]] std::vector<std::string> text_list(const Json& config, std::string_view key);
// A text under `key`: empty when absent; Unevaluated for any other shape.
[[nodiscard]] std::string text_value(const Json& config, std::string_view key);

[[nodiscard]] CheckResult check_diff_must_not_contain(const Json& config,
                                                      std::string_view diff_text,
                                                      const std::vector<std::string>& changed);
[[nodiscard]] CheckResult check_diff_must_contain(const Json& config, std::string_view diff_text,
                                                  const std::vector<std::string>& changed);
[[nodiscard]] CheckResult check_paths_must_exist(const Json& config, const std::string& root);
[[nodiscard]] CheckResult check_sibling_file_required(const Json& config,
                                                      const std::vector<std::string>& changed,
                                                      const std::string& root);
[[nodiscard]] CheckResult check_max_file_lines(const Json& config,
                                               const std::vector<std::string>& changed,
                                               const std::string& root);
[[nodiscard]] CheckResult check_file_must_exist_when(const Json& config,
                                                     const std::vector<std::string>& changed,
                                                     const std::string& root);

} // namespace korvid::rule_checks::detail
