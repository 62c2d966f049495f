/*
 * Turns a project's rules into results for one staged change. evaluate_guardrails drops rules that
 * is_taken refuses, reads each remaining rule's configuration with parse_config, settles its check
 * kind and severity, and hands the work to evaluate_check, which picks the matching check. The
 * checks read their settings through text_list and text_value, whose exceptions evaluate_check
 * turns into unevaluated results. staged_diff and staged_files ask git for the change;
 * evaluate_guardrails does not call them, so its caller passes in the diff and the paths.
 */
#include "korvid/services/rule_checks/rule_checks.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/services/rule_checks/kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::rule_checks {

namespace {

constexpr std::string_view NO_CONFIG = "no evaluable config";
constexpr std::string_view NO_KIND = "missing check_type";

// A rule refused here leaves no result at all, unlike an uncheckable one, which is reported as
// unevaluated.
bool is_taken(const Json& rule) {
    if (!rule.is_object())
        return false;
    auto type = rule.find("ruleType");
    if (type == rule.end() || !type->is_string())
        return false;
    const auto& rule_type = type->get_ref<const std::string&>();
    if (rule_type != "constraint" && rule_type != "guardrail")
        return false;
    auto status = rule.find("status");
    // A missing status counts as in force, but a status that is there and is not a text, null
    // included, takes the rule out.
    if (status == rule.end())
        return true;
    return status->is_string() && (*status == "active" || *status == "accepted");
}

} // namespace

Json to_json(const GuardrailResult& result) {
    Json out = Json::object();
    out["slug"] = result.slug;
    out["passed"] = result.passed;
    out["unevaluated"] = result.unevaluated;
    out["severity"] = result.severity;
    out["message"] = result.message;
    return out;
}

std::vector<GuardrailResult> evaluate_guardrails(const std::vector<Json>& rules,
                                                 std::string_view diff_text,
                                                 const std::vector<std::string>& changed_files,
                                                 const std::string& codebase_path) {
    // Must outlive the loop: the checks find it through EvaluationMemo::active(), so two
    // max_file_lines rules covering the same file count its lines once.
    const detail::EvaluationMemo memo; // the same diff and files for every check of this call
    std::vector<GuardrailResult> results;
    for (const auto& rule : rules) {
        if (!is_taken(rule))
            continue;
        GuardrailResult result;
        auto name = rule.find("name");
        result.slug = name == rule.end() ? "unknown" : json::text_form(*name);
        auto severity = rule.find("defaultSeverity");
        result.severity = severity == rule.end() ? "warning" : json::text_form(*severity);

        auto config = detail::parse_config(rule);
        // An empty object is refused as well as a non-object: it has no settings to check by, even
        // when the rule itself names a kind.
        if (!config || !config->is_object() || config->empty()) {
            result.unevaluated = true;
            result.message = detail::not_checked(NO_CONFIG);
            results.push_back(std::move(result));
            continue;
        }
        // The configuration's own kind wins over the rule's checkType, and that over the rule's
        // check_type. It stays JSON because it may be of any type.
        Json kind = json::present(*config, "check_type") ? (*config)["check_type"]
                    : json::present(rule, "checkType")   ? rule["checkType"]
                                                         : rule.value("check_type", Json());
        // Done before the kind is tested, so a rule without a kind still reports the severity its
        // configuration sets.
        if (json::present(*config, "severity"))
            result.severity = json::text_form((*config)["severity"]);
        if (json::is_falsy(kind)) {
            result.unevaluated = true;
            result.message = detail::not_checked(NO_KIND);
            results.push_back(std::move(result));
            continue;
        }
        auto check = detail::evaluate_check(kind, *config, diff_text, changed_files, codebase_path);
        result.unevaluated = check.unevaluated;
        // Keeps the rule that an unevaluated result is never a passed one, whatever the check
        // returned.
        result.passed = check.passed && !check.unevaluated;
        result.message = std::move(check.message);
        results.push_back(std::move(result));
    }
    return results;
}

std::optional<std::string> staged_diff(const std::filesystem::path& root) {
    // Each option overrides a user's git settings: forced colour would put escape codes into the
    // lines, and diff.noprefix or diff.mnemonicPrefix would change the file headers.
    auto res = git_runner::run(root, {"-c", "core.quotePath=false", "diff", "--staged",
                                      "--no-color", "--no-ext-diff", "--no-textconv",
                                      "--src-prefix=a/", "--dst-prefix=b/"});
    // Nothing staged is a success with an empty text, which callers can tell from a failed git.
    if (!res.ok())
        return std::nullopt;
    if (text::is_valid_utf8(res.out))
        return std::move(res.out); // a large diff is not copied for nothing
    return text::decode_utf8_replace(res.out);
}

std::optional<std::vector<std::string>> staged_files(const std::filesystem::path& root) {
    // With -z a newline inside a file name cannot split it in two. Deleted files are listed too,
    // so a returned path need not exist on disk.
    auto res = git_runner::run(root, {"-c", "core.quotePath=false", "diff", "--staged",
                                      "--name-only", "-z", "--no-ext-diff", "--no-textconv"});
    if (!res.ok())
        return std::nullopt;
    std::vector<std::string> files;
    std::string_view out = res.out;
    while (!out.empty()) {
        // For "a.txt\0b c\0" the first end is 5 and six bytes are dropped; then "b c" ends at 3,
        // four are dropped and the loop stops. Without a final NUL, end is npos and substr takes
        // the rest.
        auto end = out.find('\0');
        // NUL-separated names are exact: a space at either end belongs to the file's name.
        const auto name = out.substr(0, end);
        if (!name.empty())
            files.push_back(text::decode_utf8_replace(name));
        if (end == std::string_view::npos)
            break;
        out.remove_prefix(end + 1);
    }
    return files;
}

namespace detail {

std::string not_checked(std::string_view reason) {
    return std::string(reason) + " \u2014 this constraint is not checked";
}

// The first condition present decides alone. If it is a text that does not parse, the result is
// absent, with no fallback; an empty object is returned as it is. If it is neither text nor
// object, such as an array, defaultConfig is used and invariantCondition is not consulted.
std::optional<Json> parse_config(const Json& rule) {
    const Json* raw = nullptr;
    if (json::present(rule, "checkCondition"))
        raw = &rule["checkCondition"];
    else if (json::present(rule, "invariantCondition"))
        raw = &rule["invariantCondition"];
    if (raw) {
        if (raw->is_string())
            return json::parse(raw->get_ref<const std::string&>());
        if (raw->is_object())
            return *raw;
    }
    auto fallback = rule.find("defaultConfig");
    return fallback == rule.end() ? Json::object() : *fallback;
}

CheckResult evaluate_check(const Json& check_type, const Json& config, std::string_view diff_text,
                           const std::vector<std::string>& changed_files,
                           const std::string& codebase_path) {
    try {
        // A kind that is not a text, such as 7, equals none of these names and falls through to
        // the unknown-kind result.
        if (check_type == "diff_must_not_contain")
            return check_diff_must_not_contain(config, diff_text, changed_files);
        if (check_type == "diff_must_contain")
            return check_diff_must_contain(config, diff_text, changed_files);
        if (check_type == "paths_must_exist")
            return check_paths_must_exist(config, codebase_path);
        if (check_type == "sibling_file_required")
            return check_sibling_file_required(config, changed_files, codebase_path);
        if (check_type == "max_file_lines")
            return check_max_file_lines(config, changed_files, codebase_path);
        if (check_type == "file_must_exist_when")
            return check_file_must_exist_when(config, changed_files, codebase_path);
    } catch (const Unevaluated& e) {
        return {false, e.what(), true};
    } catch (const std::exception& e) {
        // Stops a failing check from ending the whole evaluation; the message gives the error's
        // class, not its text.
        return {false, not_checked("check failed: " + error_class_name(e)), true};
    }
    return {false, not_checked("unknown check_type '" + json::text_form(check_type) + "'"), true};
}

std::vector<std::string> text_list(const Json& config, std::string_view key) {
    std::vector<std::string> out;
    auto it = config.find(key);
    if (it == config.end())
        return out;
    auto wrong = [&] {
        return Unevaluated(not_checked("'" + std::string(key) + "' is not a list of texts"));
    };
    // Only an absent key means an empty list: null or a single text throws, so a mistyped setting
    // is not read as "nothing configured".
    if (!it->is_array())
        throw wrong();
    for (const auto& item : *it) {
        // One wrong item rejects the whole list, since dropping it would check less than the rule
        // asks.
        if (!item.is_string())
            throw wrong();
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string text_value(const Json& config, std::string_view key) {
    auto it = config.find(key);
    if (it == config.end())
        return {};
    if (!it->is_string())
        throw Unevaluated(not_checked("'" + std::string(key) + "' is not a text"));
    return it->get<std::string>();
}

} // namespace detail

} // namespace korvid::rule_checks
