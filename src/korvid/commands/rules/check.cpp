// `rules check`: the staged change against the project's constraints, then a reminder of the
// rules that need judgment. The exit status is a commit gate, so it fails closed: rules that
// cannot be read, or a staged change git cannot show in full, end it with 1.

#include "korvid/commands/rules/rules.hpp"

#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/services/rule_checks/rule_checks.hpp"
#include "korvid/services/rules_cache.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"

#include <string>

namespace korvid::rules {

namespace {

using console::escape;
using rule_checks::GuardrailResult;

// Merges personal and repository rules, splits them into constraints and rules that need judgment,
// and evaluates the constraints against the staged diff. Results are printed in groups, and a
// failed one of severity "error" turns the exit status to 1; warnings and unevaluated constraints
// leave it at 0. The reminder of judgment rules comes after the evaluation and before the status
// is raised. Paths that cannot go on throw Exit{1} directly, which skips whatever output would
// have followed.
const std::string GLINT(output::GLINT);

// Never returns, so the code after each check in evaluate_constraints can dereference its
// optional.
[[noreturn]] void staged_change_unreadable() {
    output::error("Failed to get staged diff.");
    throw Exit{1};
}

// The record the evaluator reads for one constraint: its condition is the entry's
// `condition`, else `config`, else `check_type`, else an empty one.
Json constraint_record(const std::string& slug, const Json& entry) {
    // Static, so the reference below binds to a lasting object. An entry that is no object is read
    // as one without fields: it keeps its slug and gets an empty description, status "active" and
    // the condition "{}".
    static const Json NO_FIELDS = Json::object();
    const Json& fields = entry.is_object() ? entry : NO_FIELDS;
    Json record = Json::object();
    record["ruleType"] = "constraint";
    record["name"] = slug;
    record["description"] = fields.contains("description") ? fields["description"] : Json("");
    record["status"] = fields.contains("status") ? fields["status"] : Json("active");
    // The default is the text "{}", not a JSON object. The first key present wins even if its
    // value is null: an entry with both config and check_type passes on config alone.
    Json condition = "{}";
    for (const char* key : {"condition", "config", "check_type"})
        if (fields.contains(key)) {
            condition = fields[key];
            break;
        }
    record["invariantCondition"] = std::move(condition);
    return record;
}

// Why the merged rules hold nothing, told from the cache's trust state.
[[noreturn]] void no_rules(const stdfs::path& cache_dir) {
    // The order of the tests matters. A count says nothing when the state could not be read or the
    // last fetch failed, so "has no rules" is claimed only after both are ruled out.
    const rules_cache::RulesCacheState state = rules_cache::read_rules_cache_state(cache_dir);
    auto& out = output::console();
    if (state.unreadable) {
        output::error(std::string(detail::UNREADABLE_CACHE));
    } else if (state.fetch_failed()) {
        output::error("Rules unavailable \u2014 the last sync could not reach korvid, so this is "
                      "not a statement that the project has no rules.");
        out.println("  [dim]Check your API key and network, then run [bold]korvid sync[/bold]."
                    "[/dim]");
    } else if (state.count == 0) {
        output::error("This project has no rules to check against.");
        out.println("  [dim]Add one with [bold]korvid rules add[/bold].[/dim]");
    } else {
        output::error("No rules cached. Run [bold]korvid sync[/bold] first, or add one with "
                      "[bold]korvid rules add[/bold].");
    }
    throw Exit{1};
}

// Three passes group the output: passed, then failed, then unevaluated, each in the evaluator's
// order. The unevaluated flag is tested before passed, so a result carrying both is never listed
// as passed.
void print_results(const std::vector<GuardrailResult>& results) {
    for (const auto& result : results)
        if (!result.unevaluated && result.passed)
            output::success(escape(result.slug));
    for (const auto& result : results) {
        if (result.unevaluated || result.passed)
            continue;
        const std::string line =
            escape(result.slug) + " [dim]" + GLINT + " " + escape(result.message) + "[/dim]";
        // Any severity other than "error" is shown as a warning, matching the tally that decides
        // the exit status.
        if (result.severity == "error")
            output::error(line);
        else
            output::warning(line);
    }
    for (const auto& result : results)
        if (result.unevaluated)
            output::warning(escape(result.slug) + " [dim]" + GLINT + " unevaluated " + GLINT + " " +
                            escape(result.message) + "[/dim]");
}

} // namespace

namespace detail {

// Collects both sections into one object keyed by slug. The constraints section is read last, so a
// slug found in both keeps its constraints entry. A section that is missing or no object adds
// nothing.
Json constraint_set(const Json& rules) {
    Json constraints = Json::object();
    for (const char* section : {"guardrails", "constraints"}) {
        const auto found = rules.find(section);
        if (found == rules.end() || !found->is_object())
            continue;
        for (const auto& [slug, entry] : found->items())
            constraints[slug] = entry;
    }
    return constraints;
}

// Returns the exit status, 0 or 1, instead of raising it, so that check can still print the
// reminder. Only an unreadable staged change throws from here.
int evaluate_constraints(const stdfs::path& repo_root, const Json& guardrails) {
    // A diff git could not give in full (a failed, timed-out or capped run) must not read as
    // "nothing staged", nor a missing name list as "no files": either would pass the gate
    // unread.
    std::optional<std::string> diff = rule_checks::staged_diff(repo_root);
    if (!diff)
        staged_change_unreadable();
    // Lines end as in a text read: CR LF becomes LF (a lone CR stays, or the hunks' line
    // counts would no longer hold).
    const std::string diff_text = diff->find('\r') == std::string::npos
                                      ? std::move(*diff)
                                      : text::replace_all(*diff, "\r\n", "\n");
    // The missing diff was ruled out above, so blank text here really means nothing is staged. The
    // file names are then not asked for.
    if (text::strip(diff_text).empty()) {
        output::info("No staged changes to check.");
        return 0;
    }
    const std::optional<std::vector<std::string>> files = rule_checks::staged_files(repo_root);
    if (!files)
        staged_change_unreadable();

    std::vector<Json> records;
    for (const auto& [slug, entry] : guardrails.items())
        records.push_back(constraint_record(slug, entry));
    const std::vector<GuardrailResult> results =
        rule_checks::evaluate_guardrails(records, diff_text, *files, repo_root.string());

    // Each result lands in exactly one of unevaluated, passed or failed; errors is a subset of
    // failed, so failed - errors below cannot wrap. With one error, two warnings and three passes,
    // failed is 3 and errors is 1, the line reads 1 error(s), 2 warning(s), 3 passed, and the
    // status is 1.
    std::size_t passed = 0, failed = 0, errors = 0, unevaluated = 0;
    for (const auto& result : results) {
        if (result.unevaluated)
            ++unevaluated;
        else if (result.passed)
            ++passed;
        else {
            ++failed;
            if (result.severity == "error")
                ++errors;
        }
    }
    print_results(results);

    auto& out = output::console();
    if (unevaluated > 0)
        out.println("  [dim]" + std::to_string(unevaluated) +
                    " unevaluated \u2014 not counted as passed[/dim]");
    if (failed > 0) {
        out.println();
        if (errors > 0) {
            out.println("  [dim]" + std::to_string(errors) + " error(s) " + GLINT + " " +
                        std::to_string(failed - errors) + " warning(s) " + GLINT + " " +
                        std::to_string(passed) + " passed[/dim]");
            return 1;
        }
        out.println("  [dim]" + std::to_string(failed) + " warning(s) " + GLINT + " " +
                    std::to_string(passed) + " passed[/dim]");
        return 0;
    }
    // Reached only with no failures. Unevaluated constraints do not block the commit, but they
    // keep the "All ... passed" line from being printed.
    if (unevaluated > 0) {
        output::info(std::to_string(passed) + " constraint(s) passed; " +
                     std::to_string(unevaluated) + " unevaluated (see above)");
        return 0;
    }
    output::success("All " + std::to_string(passed) + " constraints passed");
    return 0;
}

// Prints nothing for an empty list. Otherwise it lists up to REMINDER_LIMIT rules and gives the
// number left over; a list exactly at the limit gets no "more" line.
void print_attestation_reminder(const std::vector<rules_text::SemanticRule>& semantic_rules) {
    if (semantic_rules.empty())
        return;
    auto& out = output::console();
    out.println();
    output::warning(
        "These rules need judgment in your attestation (not covered by constraint checks):");
    const std::size_t shown = std::min(semantic_rules.size(), REMINDER_LIMIT);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& rule = semantic_rules[i];
        std::string line = "    [dim]\u00b7[/dim] " + escape(rule.slug) + " [dim](" +
                           escape(rule.rule_type) + ")[/dim]";
        // The label is cut before it is escaped. The other way round, the cut could split an
        // escape sequence, and the limit would count characters the reader never sees.
        if (!rule.label.empty())
            line += " [dim]" + GLINT + " " +
                    escape(text::prefix(rule.label, REMINDER_LABEL_CHARS)) + "[/dim]";
        out.println(line);
    }
    if (semantic_rules.size() > REMINDER_LIMIT)
        out.println("    [dim]\u2026 and " +
                    std::to_string(semantic_rules.size() - REMINDER_LIMIT) +
                    " more (korvid rules show)[/dim]");
}

} // namespace detail

// Runs the gate from the repository root and returns normally for status 0; other outcomes leave
// through Exit.
void check() {
    const stdfs::path repo_root = repo::get_repo_root();
    const stdfs::path cache_dir = paths::platform_dir(repo_root);
    Json repo_part = Json::object();
    // A file that fails to load must end the run: carrying on with the empty repo_part would look
    // like a project without rules. A load that yields no value or no object does leave repo_part
    // empty, and the personal rules are then checked alone.
    try {
        auto loaded = detail::load_rules_file(warnings::cache_file(cache_dir, "korvidrules.yaml"));
        if (loaded && loaded->is_object())
            repo_part = std::move(*loaded);
    } catch (const std::exception&) {
        output::error(std::string(detail::UNREADABLE_CACHE));
        throw Exit{1};
    }
    const Json rules =
        personal_merge::merge_rule_sections(personal_tree::load_personal_rules(), repo_part);
    if (rules.empty())
        no_rules(cache_dir);

    const auto semantic_rules = rules_text::collect_semantic_rules(rules);
    const Json guardrails = detail::constraint_set(rules);
    int exit_code = 0;
    if (guardrails.empty())
        output::info("No constraints configured.");
    else
        exit_code = detail::evaluate_constraints(repo_root, guardrails);
    // Printed before the exit below, so a blocked commit still shows the rules that need judgment.
    detail::print_attestation_reminder(semantic_rules);
    if (exit_code != 0)
        throw Exit{exit_code};
}

} // namespace korvid::rules
