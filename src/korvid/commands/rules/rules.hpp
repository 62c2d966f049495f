#pragma once
// `korvid rules`: the project's rules for people and for agents' hooks.
//
//   show     the rules that apply, offline from the rules cache merged with the personal
//            rules, or per ownership scope (personal tree, hosted project, team, system)
//   add      one rule, to the hosted service or to the personal rules file
//   check    the staged change against the deterministic constraints, with a reminder of the
//            rules that need judgment; the exit status is the gate, and it fails closed
//   context  what agents' hook rows run: the rules of a phase as advisory context, or the
//            command rules' decision on a shell command; never fails the agent
//
// Files by job: the command tree and the rule records (rules.cpp), command enforcement
// and `context` (rules/context.cpp), `show` and its views (rules/show.cpp), `add`
// (rules/add.cpp), `check` and the constraint evaluation (rules/check.cpp).
//
// Text from the rules cache, the personal file or the service never becomes mark-up: it is
// escaped before it joins a console line.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/cmdsupport/rules_text.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::rules {

using json::Json;
namespace stdfs = std::filesystem;

// Adds the `rules` group and its commands (show, add, check, context) to the root command.
void register_commands(CLI::App& root);

struct ShowOptions {
    std::optional<std::string> rule_id{};
    std::optional<std::string> category{};
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    bool local = false;
    std::optional<std::string> status{};
    bool as_json = false;
};

struct AddOptions {
    std::string rule_type = "check";
    std::string name;
    std::string description;
    std::optional<std::string> rationale{};
    std::string status = "active";
    std::optional<std::string> command_pattern{};
    std::optional<std::string> enforcement{};
    std::vector<std::string> applies_at{};
    bool force = false;
    bool local = false;
    std::string scope = "auto";
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    bool as_json = false;
};

struct ContextOptions {
    std::optional<std::string> phase{};
    std::string event = "SessionStart";
    std::string agent{agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key};
    bool user_level = false;
};

// The command bodies. They end with Exit, CommandError or UsageError where they fail.
void show(const ShowOptions& options);
void add(const AddOptions& options);
void check();
// Prints at most one JSON line and never fails: any error prints nothing.
void context(const ContextOptions& options);

namespace detail {

// A scope id as the hosted service's client takes it; null is none.
[[nodiscard]] std::optional<api::Id> wire_id(const Json& value);

// ---- Rule records

// Records regrouped into display sections, keyed by slug (else id).
[[nodiscard]] Json rules_sections(const std::vector<cockpit::Model>& items);
// The active rules of a cache document as flat {name, rule_type, description, applies_at}.
[[nodiscard]] Json flatten_cached_rules(const Json& data);

// A rules file: absent when nothing stands at the path; otherwise its YAML value, whatever
// its kind. Throws when the file cannot be read, is not UTF-8 or is not YAML.
[[nodiscard]] std::optional<Json> load_rules_file(const stdfs::path& file);

// Status lines of a command that may print a JSON document: on the shared console, or in
// JSON mode as plain lines on standard error, so that standard output holds the document
// alone.
struct Voice {
    bool json = false;
    void error(std::string_view markup) const;
    void warning(std::string_view markup) const;
    void info(std::string_view markup) const;
};

// ---- Command enforcement

struct BuiltinRule {
    std::string_view slug;
    std::string_view description;
    std::string_view enforcement;
    std::string_view command_pattern;
};

// The command rules that apply without any project rule.
inline constexpr std::array<BuiltinRule, 2> DEFAULT_ENFORCEMENT_RULES{{
    {"no-verify",
     "`--no-verify` skips the attestation/rules gate \u2014 confirm this is intentional before "
     "bypassing it.",
     "ask", R"(\bgit\b[^;|&]*\s--no-verify\b)"},
    {"skip-tests",
     "Skipping tests (SKIP_TESTS/SKIP=) bypasses verification \u2014 confirm this is "
     "intentional before committing without a full test run.",
     "ask", R"((?:^|[;&|]\s*|\s)(?:SKIP_TESTS=\S|SKIP=\S+.*\bgit\s+(?:commit|push)\b))"},
}};

inline constexpr std::string_view ADVISORY_PREFIX =
    "Korvid advisory (this agent's PreToolUse cannot request confirmation): ";

// slug -> {description, enforcement, command_pattern}: the built-ins (minus retired ones,
// overridden field by field), then the cache's new process rules with both a level and a
// pattern. `cache` null: no cache.
[[nodiscard]] Json effective_enforcement_rules(const Json& cache);
// The first rule whose pattern is found in the command. A pattern that does not compile, or
// whose search hits the engine's limits, is no match. Throws for a pattern that is not text.
[[nodiscard]] std::optional<std::pair<std::string, Json>>
matched_enforcement_rule(std::string_view command, const Json& rules);
[[nodiscard]] Json render_enforcement_decision(std::string_view decision, std::string_view reason,
                                               std::string_view agent);
// The decision payload for the command, or absent (switch off, no match, a level that asks
// nothing). `agent` is trimmed and lower-cased by the caller.
[[nodiscard]] std::optional<Json> enforcement_payload(std::string_view command, const Json& cache,
                                                      const Json& local_config,
                                                      std::string_view agent);

// ---- Hook-time context

// The most code points of heading and rule entries in one injected text.
inline constexpr std::size_t PHASE_CONTEXT_MAX_CHARS = 9000;

inline constexpr std::string_view SESSION_START_CONTEXT_INTRO =
    "korvid is the shared memory and rules for every coding agent on this team.\n"
    "Read `korvid memory show` before you rediscover something; save what you learn\n"
    "with `korvid memory add`. `korvid rules show` lists what applies here.";

[[nodiscard]] std::string render_phase_context(const Json& rules_for_phase, bool session_start);

// The line `context` prints (without its line end), or absent. Throws where context stays
// silent.
[[nodiscard]] std::optional<std::string> context_line(const ContextOptions& options);

// ---- show and check

inline constexpr std::string_view UNREADABLE_CACHE =
    "Rules cache is unreadable. Run [bold]korvid sync[/bold] to repair it.";

struct AutoRules {
    std::optional<Json> rules;       // the merged sections; absent: nothing to list
    local_config::RepoConfig config; // the repository configuration (empty outside a repository)
};
// The offline listing's rules: the cache of a linked project (with provenance) merged under
// the personal rules. Ends the command (exit 1) for a missing or unreadable cache.
[[nodiscard]] AutoRules legacy_auto_rules(const Voice& voice);
void show_single_rule(const Json& data, std::string_view rule_id);
void show_category(const Json& data, std::string_view category);

// How many judgment rules the reminder lists.
inline constexpr std::size_t REMINDER_LIMIT = 8;
// How many code points of a judgment rule's label the reminder shows.
inline constexpr std::size_t REMINDER_LABEL_CHARS = 60;

// slug -> entry: the guardrails, then the constraints (a constraint replacing a guardrail of
// the same slug in its place).
[[nodiscard]] Json constraint_set(const Json& rules);
// Checks the constraints against the staged change and prints a line each and the summary;
// 1 when an error-severity constraint failed. Ends the command (exit 1) when the staged
// change cannot be read.
[[nodiscard]] int evaluate_constraints(const stdfs::path& repo_root, const Json& guardrails);
void print_attestation_reminder(const std::vector<rules_text::SemanticRule>& semantic_rules);

} // namespace detail

} // namespace korvid::rules
