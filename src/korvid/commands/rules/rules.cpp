// The `rules` group, its registration, and the shapes a rule takes between its stores, the
// cockpit contract, the views and the hooks.

#include "korvid/commands/rules/rules.hpp"

#include "korvid/cmdsupport/scope_options.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <set>

namespace korvid::rules {

namespace {

using cockpit::Model;

// ---- Help texts

constexpr std::string_view GROUP_HELP =
    "View and manage project rules.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid rules show                           # List rule categories with counts\n"
    "    korvid rules show local-first-architecture  # Full body of one rule\n"
    "    korvid rules show -c adr                    # Show only ADRs\n"
    "    korvid rules check                          # Evaluate constraints against staged "
    "changes\n"
    "    korvid rules add -n \"No ORM\" -d \"Use raw SQL queries\"\n";

constexpr std::string_view SHOW_HELP = "Display project rules from the local cache.\n"
                                       "\n"
                                       "\b\n"
                                       "With no arguments, lists rule categories with counts.\n"
                                       "Pass a rule id to show the full body of a single rule.\n"
                                       "Use -c to filter to a single category.\n"
                                       "\n"
                                       "\b\n"
                                       "Examples:\n"
                                       "    korvid rules show\n"
                                       "    korvid rules show local-first-architecture\n"
                                       "    korvid rules show -c adr\n";

constexpr std::string_view ADD_HELP =
    "Add a rule.\n"
    "\n"
    "Signed into a project → the rule is created on the platform. Otherwise (or\n"
    "with --local) it's written to your personal (local) context and picked up by\n"
    "every agent in any workspace.\n";

constexpr std::string_view CHECK_HELP =
    "Evaluate rules against staged changes (local, no network).\n"
    "\n"
    "Constraints are deterministic and verified automatically. Principles, ADRs,\n"
    "and checks require judgment, so they are surfaced as a reminder to attest —\n"
    "a clean (or empty) constraint result does not cover them.\n";

constexpr std::string_view CONTEXT_HELP =
    "Evaluate the project's rules at a hook moment (read-only).\n"
    "\n"
    "The single command agent hooks call. Reads the offline korvidrules.yaml\n"
    "cache and responds in the agent's native shape:\n"
    "\n"
    "- Rules with `enforcement: ask|block` + `command_pattern` are evaluated\n"
    "  against the tool command from stdin and rendered in the agent's native\n"
    "  enforcement shape. Codex receives advisory context for unsupported asks.\n"
    "- Otherwise, phase-relevant rules are injected as context (`--phase`).\n"
    "  Derived gates carry process rules only; SessionStart carries only its\n"
    "  explicitly scoped process rules plus the compact Korvid context summary.\n"
    "  Omitting `--phase` makes the invocation enforcement-only.\n"
    "\n"
    "Fail-open: any error prints nothing and exits 0, so it can never block or\n"
    "break the agent. `harness.enforcement: false` disables enforcement (injection\n"
    "continues). NOTE: a rename to `rules process` is planned (better semantics\n"
    "now that this evaluates, not just injects) but deferred to its own release\n"
    "to keep installed-hook migration risk out of this change.\n";

const std::vector<std::string> RULE_TYPE_CHOICES{"principle", "adr", "check", "constraint",
                                                 "process"};
// Only `ask` and `block` lead to a decision in enforcement_payload; `inject` is accepted here and
// yields none there.
const std::vector<std::string> ENFORCEMENT_CHOICES{"inject", "ask", "block"};

// A new command of the group. An option given more than once keeps its last value.
CLI::App* new_command(CLI::App& group, std::string_view name, std::string_view help) {
    CLI::App* command = group.add_subcommand(std::string(name), std::string(help));
    // Options copy these defaults when they are added, so this has to come before the caller's
    // first add_option. An option that should collect its values must override the policy itself.
    command->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return command;
}

void register_show(CLI::App& group) {
    CLI::App* command = new_command(group, "show", SHOW_HELP);
    // CLI11 keeps references to these fields and fills them while parsing, long after this
    // function has returned. The callback's copy of the shared pointer keeps them alive until
    // then; a local struct would leave the references dangling. The `add` and `context`
    // registrations rely on the same arrangement.
    auto options = std::make_shared<ShowOptions>();
    command->add_option("RULE_ID", options->rule_id);
    command->add_option("--category,-c", options->category,
                        "Filter to a specific category (principle, adr, check, constraint)");
    scope_options::add_scope_options(*command, options->scope, options->team_id,
                                     options->system_id);
    command->add_flag("--local", options->local, "Alias for --scope personal.");
    command->add_option("--status", options->status);
    command->add_flag("--json", options->as_json);
    command->callback([options] { show(*options); });
}

void register_add(CLI::App& group) {
    CLI::App* command = new_command(group, "add", ADD_HELP);
    auto options = std::make_shared<AddOptions>();
    // A value outside the list is refused while parsing, so `add` does not run with an unknown
    // type. The default "check" comes from AddOptions when the option is not given.
    command->add_option("--type,-t", options->rule_type, "Rule type (default: check)")
        ->check(CLI::IsMember(RULE_TYPE_CHOICES));
    command->add_option("--name,-n", options->name, "Rule name")->required();
    command->add_option("--description,-d", options->description, "Rule description")->required();
    command->add_option("--rationale", options->rationale, "Why this rule exists");
    command->add_option("--status", options->status, "Rule status (default: active)");
    command->add_option("--command-pattern", options->command_pattern,
                        "Process-rule command regex.");
    command->add_option("--enforcement", options->enforcement)
        ->check(CLI::IsMember(ENFORCEMENT_CHOICES));
    // Undoes the group's keep-the-last policy, so `--applies-at pre_commit --applies-at
    // session_start` keeps both phases. Turning extra arguments off makes each use take one value;
    // a list option would otherwise also swallow the plain words after it.
    command
        ->add_option("--applies-at", options->applies_at, "Lifecycle phase where the rule applies.")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_flag("--force", options->force,
                      "Overwrite an existing personal rule with the same slug.");
    command->add_flag("--local", options->local,
                      "Force a write to your personal (local) context, even if signed in.");
    scope_options::add_scope_options(*command, options->scope, options->team_id,
                                     options->system_id);
    command->add_flag("--json", options->as_json);
    command->callback([options] { add(*options); });
}

void register_check(CLI::App& group) {
    CLI::App* command = new_command(group, "check", CHECK_HELP);
    // Takes no options, so the callback needs no shared state.
    command->callback([] { check(); });
}

// The agents whose hooks take a payload back, as the --agent help lists them.
std::string payload_agents() {
    std::vector<std::string> keys;
    // Built from the agent table, so an agent that gains a context payload appears in the help
    // without a change here.
    for (const agent_kinds::AgentFacts& row : agent_kinds::AGENTS)
        if (row.context != agent_kinds::ContextPayload::None)
            keys.emplace_back(row.key);
    return text::join(keys, ", ");
}

void register_context(CLI::App& group) {
    CLI::App* command = new_command(group, "context", CONTEXT_HELP);
    auto options = std::make_shared<ContextOptions>();
    // Left as an absent optional when not given, which is what makes context_line judge the
    // command instead of injecting rules.
    command->add_option("--phase", options->phase,
                        "SDLC phase to inject rules for (e.g. session_start, pre_commit). Omit "
                        "for enforcement-only evaluation.");
    command->add_option("--event", options->event, "Agent hook event name for the payload.");
    command->add_option("--agent", options->agent,
                        "Agent whose native payload shape to emit (" + payload_agents() + ").");
    // Matters only at session start: context_line then stays silent if the repository has its own
    // row for the same agent, so the introduction is not injected twice.
    command->add_flag("--user", options->user_level,
                      "Installed at user level: emit nothing when the repo carries its own "
                      "korvid session-start row.");
    command->callback([options] { context(*options); });
}

// ---- Rule records

// What a record keeps of its serialisation when it becomes a display entry.
const std::set<std::string, std::less<>> NOT_DISPLAYED{"id",          "owningScope", "scopeId",
                                                       "metadata",    "ruleType",    "name",
                                                       "description", "status",      "rationale"};

// Maps a record's singular type to its section key, such as "adr" to "adrs", while "process" stays
// as it is. An unknown or empty type falls into "checks", so no record is lost. The returned view
// refers to a string literal and outlives the temporary table.
std::string_view display_section_for(std::string_view rule_type) {
    for (const auto& [type, section] : std::array<std::pair<std::string_view, std::string_view>, 5>{
             {{"principle", "principles"},
              {"process", "process"},
              {"adr", "adrs"},
              {"check", "checks"},
              {"constraint", "constraints"}}})
        if (type == rule_type)
            return section;
    return "checks";
}

} // namespace

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("rules", std::string(GROUP_HELP));
    // Exactly one subcommand is required, so a bare `korvid rules` is a usage error rather than a
    // silent success.
    group->require_subcommand(1);
    register_show(*group);
    register_add(*group);
    register_check(*group);
    register_context(*group);
}

namespace detail {

// Null is sorted out first, so "no scope" comes back as an absent id and id_from sees only real
// values.
std::optional<api::Id> wire_id(const Json& value) {
    if (value.is_null())
        return std::nullopt;
    return api::id_from(value);
}

// Turns service records into the section and slug layout that a rules cache has. A record with
// ruleType "adr" and metadata slug "use-sqlite" ends up at sections["adrs"]["use-sqlite"]. A
// section exists only if at least one record falls into it.
Json rules_sections(const std::vector<Model>& items) {
    Json sections = Json::object();
    for (const Model& item : items) {
        const Json& written = item.dump();
        // Looking up a key in a const value does not add it when missing, so this function counts
        // on each dump holding ruleType, name, description, status, rationale and metadata, and an
        // id where there is no slug.
        const Json& type = written["ruleType"];
        // A type that is not text is passed on as an empty one and so lands in "checks".
        const std::string section(
            display_section_for(type.is_string() ? type.get_ref<const std::string&>() : ""));
        Json entry = Json::object();
        entry["title"] = written["name"];
        entry["description"] = written["description"];
        entry["status"] = written["status"];
        entry["rationale"] = written["rationale"];
        // Carries over whatever else the record holds under its own key. The excluded names are
        // either already set above, `name` having become `title`, or say where the record belongs,
        // so copying them would repeat data or clutter the view.
        for (const auto& [key, value] : written.items())
            if (!NOT_DISPLAYED.contains(key))
                entry[key] = value;
        const Json* slug = json::present(written["metadata"], "slug");
        // The id stands in when the metadata has no slug, and it must then be text, or the
        // conversion throws.
        const std::string key = slug ? json::text_form(*slug) : written["id"].get<std::string>();
        // Two records with the same section and key do not both survive; the later one replaces
        // the earlier.
        sections[section][key] = std::move(entry);
    }
    return sections;
}

// Produces the records that phase injection works on: context_line filters them by rule_type and
// applies_at, and render_phase_context prints their type, name and description. Enforcement fields
// are not carried over, so command rules have to be read from the cache itself. Anything but a
// mapping gives an empty list.
Json flatten_cached_rules(const Json& data) {
    Json rules = Json::array();
    if (!data.is_object())
        return rules;
    // Keyed by type and slug together, so the same slug under two different types gives two rules,
    // while a repeat within one type keeps the first one met.
    std::set<std::pair<std::string, std::string>> seen;
    // The order of this table decides which entry wins when several sections feed the same type,
    // so reordering it can change the rules an agent sees.
    for (const auto& [section, rule_type] : rules_text::RULE_SECTION_ORDER) {
        const auto found = data.find(section);
        if (found == data.end() || !found->is_object())
            continue;
        for (const auto& [slug, entry] : found->items()) {
            // Marked before the status test: a retired entry still hides a same-slug entry
            // of a later section of its type.
            if (!seen.emplace(std::string(rule_type), slug).second)
                continue;
            static const Json NO_FIELDS = Json::object();
            const Json& fields = entry.is_object() ? entry : NO_FIELDS;
            if (fields.contains("status") && rules_text::is_inactive_status(fields["status"]))
                continue;
            const Json* title = json::present(fields, "title");
            const Json* description = json::present(fields, "description");
            const Json* applies_at = json::present(fields, "applies_at");
            Json rule = Json::object();
            // The slug doubles as the name when there is no title, so each rule has something to
            // be listed under.
            rule["name"] = title ? *title : Json(slug);
            rule["rule_type"] = std::string(rule_type);
            rule["description"] = description ? *description : Json("");
            // Stored as given, whatever its kind, so readers such as names_session_start have to
            // check that it is a list. A missing value becomes an empty list.
            rule["applies_at"] = applies_at ? *applies_at : Json::array();
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

// Keeps "no file" apart from "a file with an odd value": the first is an absent result, the second
// a present one that may be null or a list. Callers therefore have to check the kind as well, as
// context_line does with is_object.
std::optional<Json> load_rules_file(const stdfs::path& file) {
    if (!fs::present(file))
        return std::nullopt;
    // A failed read throws at value() instead of passing for a missing file.
    const std::string bytes = fs::read_file(file).value();
    // Checked before parsing, so bad bytes are reported as an encoding error and do not reach the
    // YAML parser.
    if (!text::is_valid_utf8(bytes))
        throw ValueError("the rules file is not UTF-8 text");
    return yaml::load(bytes);
}

// The JSON branch bypasses the console, which would interpret the mark-up, so the tags are
// stripped first; otherwise they would show up literally on standard error.
void Voice::error(std::string_view markup) const {
    if (json)
        std::cerr << console::strip_markup(markup) << '\n' << std::flush;
    else
        output::error(markup);
}

// In JSON mode the line looks just like an error or info line, as no level is written; wording
// that has to be recognised as a warning must say so itself.
void Voice::warning(std::string_view markup) const {
    if (json)
        std::cerr << console::strip_markup(markup) << '\n' << std::flush;
    else
        output::warning(markup);
}

// Even plain progress lines move to standard error in JSON mode, since one of them on standard
// output would break a reader that parses it as a single document.
void Voice::info(std::string_view markup) const {
    if (json)
        std::cerr << console::strip_markup(markup) << '\n' << std::flush;
    else
        output::info(markup);
}

} // namespace detail

} // namespace korvid::rules
