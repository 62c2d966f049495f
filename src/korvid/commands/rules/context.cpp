// `rules context`, the command agents' hook rows run, and the command rules it enforces.

#include "korvid/commands/rules/rules.hpp"

#include "korvid/cmdsupport/hook_output.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/hook_payload.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/phases.hpp"

#include <iostream>

namespace korvid::rules {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.canonbook");
}

constexpr std::string_view PHASE_HEADING = "korvid \u2014 rules that apply at this point:";
// Added only when rules follow the session-start introduction; with none, the introduction stands
// alone.
constexpr std::string_view SESSION_RULES_LINE = "\n\nRules that apply now:";
constexpr std::string_view OMISSION_LINE =
    "\n\n\u2026 more rules omitted \u2014 run `korvid rules show`.";

// A field of a flat rule as the injected text shows it: empty when missing or empty.
std::string shown(const Json& rule, std::string_view key) {
    return json::present(rule, key) ? json::text_form(rule[std::string(key)]) : std::string();
}

// Matches the exact text "session_start" inside a list. An applies_at written as plain text
// instead of a list does not count, and neither does the empty list that flatten_cached_rules
// fills in when a rule has no phases.
bool names_session_start(const Json& rule) {
    const auto applies = rule.find("applies_at");
    if (applies == rule.end() || !applies->is_array())
        return false;
    for (const auto& phase : *applies)
        if (phase.is_string() && phase.get_ref<const std::string&>() == "session_start")
            return true;
    return false;
}

bool is_process(const Json& rule) {
    const auto type = rule.find("rule_type");
    return type != rule.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "process";
}

// The shell command of a tool-use event, or absent. Its tool input must be a mapping when it
// is there at all; a command that is not text (a list, a number) is no command.
std::optional<std::string> tool_command() {
    const Json payload = hook_payload::read_hook_payload();
    const auto input = payload.find("tool_input");
    // A missing, null or empty input means there is no command to judge, while any other
    // non-mapping below is an error that ends the whole run in silence.
    if (input == payload.end() || json::is_falsy(*input))
        return std::nullopt;
    if (!input->is_object())
        throw ValueError("the hook payload's tool_input is not a mapping");
    const auto command = input->find("command");
    if (command == input->end() || !command->is_string())
        return std::nullopt;
    return command->get<std::string>();
}

} // namespace

namespace detail {

// Works on the raw cache document rather than on flatten_cached_rules output, because the flat
// records drop enforcement and command_pattern. The result starts as the built-ins, and each
// cached process entry then retires one, adjusts one, adds a rule or changes nothing.
Json effective_enforcement_rules(const Json& cache) {
    Json rules = Json::object();
    for (const auto& builtin : DEFAULT_ENFORCEMENT_RULES)
        rules[std::string(builtin.slug)] = Json{{"description", builtin.description},
                                                {"enforcement", builtin.enforcement},
                                                {"command_pattern", builtin.command_pattern}};
    // A null cache lands here, so the built-ins still apply in a repository that has no rules
    // cache.
    if (!cache.is_object())
        return rules;
    const auto process = cache.find("process");
    if (process == cache.end() || !process->is_object())
        return rules;
    for (const auto& [slug, rule] : process->items()) {
        if (!rule.is_object())
            continue;
        // Tested before any merging, so an inactive entry named `no-verify` switches that built-in
        // off whatever its other fields say. For a slug that is not built in, the erase finds
        // nothing and the entry is simply dropped.
        if (rule.contains("status") && rules_text::is_inactive_status(rule["status"])) {
            rules.erase(slug);
            continue;
        }
        const auto existing = rules.find(slug);
        if (existing != rules.end()) {
            // Only the fields the entry carries replace the built-in ones. A cached `no-verify`
            // holding just `enforcement: block` turns the question into a refusal and keeps the
            // built-in pattern and description.
            for (const char* field : {"enforcement", "command_pattern", "description"})
                if (json::present(rule, field))
                    (*existing)[field] = rule[field];
            continue;
        }
        // A new slug needs both a level and a pattern to become a command rule. A process rule
        // without them is guidance for phase injection and is left out here.
        if (json::present(rule, "enforcement") && json::present(rule, "command_pattern"))
            rules[slug] =
                Json{{"description",
                      json::present(rule, "description") ? rule["description"] : Json("")},
                     {"enforcement", rule["enforcement"]},
                     {"command_pattern", rule["command_pattern"]}};
    }
    return rules;
}

// Searches anywhere in the command instead of matching it whole. With the built-ins, `git commit
// --no-verify` matches `no-verify`, but `git status; foo --no-verify` does not, since that pattern
// may not cross a semicolon between `git` and the flag.
std::optional<std::pair<std::string, Json>> matched_enforcement_rule(std::string_view command,
                                                                     const Json& rules) {
    for (const auto& [slug, rule] : rules.items()) {
        if (!json::present(rule, "command_pattern"))
            continue;
        const Json& pattern = rule["command_pattern"];
        if (!pattern.is_string())
            throw ValueError("the command pattern of rule " + slug + " is not text");
        // Patterns come from the service or any teammate and run before every shell call:
        // one that does not compile, or that hits the engine's limits, answers nothing. Each
        // is searched once, so it is not compiled to machine code.
        const std::string& text = pattern.get_ref<const std::string&>();
        const auto compiled = regex::Regex::try_compile(text, regex::Interpreted);
        if (!compiled)
            continue;
        regex::Status status = compiled->search(command).status;
        // The interpreter's depth limit can cut a long but harmless search short; the
        // machine-code engine has no such limit, so a limit hit gets one more try there.
        if (status == regex::Status::LimitHit)
            status = regex::Regex(text).search(command).status;
        if (status == regex::Status::Matched)
            return std::pair{slug, rule};
    }
    return std::nullopt;
}

// Builds the hook answer in one of two shapes. For Codex CLI and Devin an "ask" becomes advisory
// context, while a "deny" still goes out as a permission decision. The agent is compared with the
// exact keys, which is why the caller has to normalise it first.
Json render_enforcement_decision(std::string_view decision, std::string_view reason,
                                 std::string_view agent) {
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    if ((agent == agent_kinds::facts(agent_kinds::Agent::CodexCli).key ||
         agent == agent_kinds::facts(agent_kinds::Agent::Devin).key) &&
        decision == "ask") {
        inner["additionalContext"] = std::string(ADVISORY_PREFIX) + std::string(reason);
    } else {
        inner["permissionDecision"] = decision;
        inner["permissionDecisionReason"] = reason;
    }
    return Json{{"hookSpecificOutput", std::move(inner)}};
}

std::optional<Json> enforcement_payload(std::string_view command, const Json& cache,
                                        const Json& local_config, std::string_view agent) {
    if (!local_config.is_object())
        throw ValueError("the repository configuration is not a mapping");
    const auto harness = local_config.find("harness");
    if (harness != local_config.end()) {
        if (!harness->is_object())
            throw ValueError("the repository configuration's harness is not a mapping");
        const auto enforcement = harness->find("enforcement");
        // Only a real boolean false switches enforcement off. A missing key, or the text "false",
        // leaves it on.
        if (enforcement != harness->end() && enforcement->is_boolean() && !enforcement->get<bool>())
            return std::nullopt;
    }
    const auto matched = matched_enforcement_rule(command, effective_enforcement_rules(cache));
    if (!matched)
        return std::nullopt;
    const auto& [slug, rule] = *matched;
    // A matched rule without a level counts as "ask". Case does not matter: `BLOCK` is lowered to
    // "block" and leaves as "deny", whereas `inject` passes no decision on.
    const std::string level = json::present(rule, "enforcement")
                                  ? text::lower(json::text_form(rule["enforcement"]))
                                  : "ask";
    if (level != "ask" && level != "block")
        return std::nullopt;
    const std::string reason = "korvid rule [" + slug + "]: " + shown(rule, "description");
    return render_enforcement_decision(level == "block" ? "deny" : "ask", reason, agent);
}

std::string render_phase_context(const Json& rules_for_phase, bool session_start) {
    std::string out(session_start ? SESSION_START_CONTEXT_INTRO : PHASE_HEADING);
    if (session_start && !rules_for_phase.empty())
        out += SESSION_RULES_LINE;
    // Lengths are counted in code points, not bytes, and the heading uses up part of the budget
    // before the first entry is tried.
    std::size_t used = text::length(out);
    for (const auto& rule : rules_for_phase) {
        const std::string kind =
            json::present(rule, "rule_type") ? shown(rule, "rule_type") : "rule";
        const std::string entry = "\n\n[" + text::upper(kind) + "] " + shown(rule, "name") + "\n" +
                                  shown(rule, "description");
        const std::size_t length = text::length(entry);
        // An entry that exactly fills the budget still fits: with 8900 used, one of 100 is added
        // and one of 101 is not. The first entry that does not fit ends the list, even if a later
        // one is shorter, and the omission line comes on top of the limit. Entries are never cut
        // in the middle.
        if (used + length > PHASE_CONTEXT_MAX_CHARS) {
            out += OMISSION_LINE;
            break;
        }
        out += entry;
        used += length;
    }
    return out;
}

// Decides between two answers. Without a phase it only judges the shell command, through
// enforcement_payload; with a phase it only injects rule text, through render_phase_context, and
// the command merely decides whether a gate phase applies. An absent result is the normal "nothing
// to say", and errors are left to `context`.
std::optional<std::string> context_line(const ContextOptions& options) {
    const bool phased = options.phase && !options.phase->empty();
    const std::string canonical = phases::fold_phase(options.phase);
    const bool session_start = phased && canonical == "session_start";

    stdfs::path repo_root;
    // Session start also has to work outside a repository, where it falls back to the current
    // directory, because its introduction is useful without any project rules.
    if (session_start) {
        const auto found = repo::find_repo_root();
        // A user-level row stands back where the repository's own row answers.
        if (options.user_level && found &&
            agent_hooks::repo_has_session_start_row(*found, options.agent))
            return std::nullopt;
        repo_root = found ? *found : stdfs::current_path();
    } else {
        repo_root = repo::get_repo_root();
    }

    // Stays null when there is no cache file or its document is not a mapping; the code below
    // takes null to mean "no cache".
    Json cache;
    // Read where the sync writes it: a file a committed link takes out is no cache.
    if (const auto rules =
            warnings::placed(confine::file_to_read(repo_root, paths::rules_yaml(repo_root))))
        if (auto loaded = load_rules_file(*rules); loaded && loaded->is_object())
            cache = std::move(*loaded);

    std::optional<std::string> command;
    // The payload is read here for PreToolUse alone, so under any other event a gate phase has no
    // command and stays silent.
    if (options.event == "PreToolUse")
        command = tool_command();

    if (!phased) {
        if (!command)
            return std::nullopt;
        const auto decision = enforcement_payload(
            *command, cache, local_config::load_repo_config(repo_root).mapping(),
            text::lower(text::strip(options.agent)));
        if (!decision)
            return std::nullopt;
        return hook_output::hook_line(*decision);
    }

    const bool gate = phases::is_gate_phase(options.phase);
    // A gate phase speaks only when the command about to run is one that the gate covers;
    // otherwise its rules would be injected on unrelated shell calls.
    if (gate && !(command && phases::command_matches_gate(*command, options.phase)))
        return std::nullopt;
    // Session start goes on without a cache and then prints the introduction alone.
    if (cache.is_null() && !session_start)
        return std::nullopt;
    const Json cached_rules = cache.is_null() ? Json::array() : flatten_cached_rules(cache);

    Json matched = Json::array();
    if (session_start) {
        // Session start asks for an explicit `session_start` on a process rule, so other rule
        // types and process rules without a phase are not shown there.
        for (const auto& rule : cached_rules)
            if (is_process(rule) && names_session_start(rule))
                matched.push_back(rule);
    } else {
        matched = phases::filter_by_phase(cached_rules, canonical);
    }
    // Gates carry process rules only, so rules of other types that name the same phase are dropped
    // after the phase filter.
    if (gate) {
        Json process = Json::array();
        for (const auto& rule : matched)
            if (is_process(rule))
                process.push_back(rule);
        matched = std::move(process);
    }
    // An empty match is silent for ordinary phases, which keeps a bare heading out of the agent's
    // context.
    if (matched.empty() && !session_start)
        return std::nullopt;

    const auto payload = hook_output::render_hook_context(
        options.agent, options.event, render_phase_context(matched, session_start), gate);
    if (!payload)
        return std::nullopt;
    return hook_output::hook_line(*payload);
}

} // namespace detail

void context(const ContextOptions& options) {
    std::optional<std::string> line;
    try {
        line = detail::context_line(options);
    } catch (const std::exception&) {
        // A hook must never block or break the agent: it says nothing instead.
        fail_soft::fell_back(logger(), "rules context failed, nothing printed");
        return;
    }
    // Printing waits until the whole line exists, so an error on the way cannot leave half a JSON
    // document on standard output.
    if (line)
        std::cout << *line << '\n' << std::flush;
}

} // namespace korvid::rules
