// The `skills` group, its registration, and `skills add`.

#include "korvid/commands/skills/skills.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/scope_options.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

namespace korvid::skills {

namespace {

constexpr std::string_view GROUP_HELP =
    "View and manage project skills.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid skills show                     # List all skills\n"
    "    korvid skills show -c context          # Filter by category\n"
    "    korvid skills show -p feature-developer # Filter by persona\n"
    "    korvid skills show spec                # Show detail for a single skill\n";

constexpr std::string_view SHOW_HELP = "Display project skills. Optionally filter by category or "
                                       "persona, or show a single skill by slug.";

constexpr std::string_view ADD_HELP =
    "Add a skill from a file (or - for stdin).\n"
    "\n"
    "Signed into a project → the skill is created on the platform. Otherwise (or\n"
    "with --local) it's written to your personal (local) context and picked up by\n"
    "every agent in any workspace.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    korvid skills add ./debug-flow.md -n \"Debug flow\"\n"
    "    cat SKILL.md | korvid skills add - -n \"Release checklist\"\n";

constexpr std::string_view FALLBACK_NOTE = "No API key found — saved to your personal (local) "
                                           "context only. Sign in to save it to the project.";

// One failure line: through the console in text mode, plain on standard error with --json
// (standard output then stays empty for the cockpit).
[[noreturn]] void fail(const AddOptions& options, std::string_view message) {
    if (options.as_json)
        output::make_console(console::Stream::Stderr).println_plain(message);
    else
        output::error(console::escape(message));
    throw Exit{1};
}

void note(const AddOptions& options, std::string_view message) {
    if (options.as_json)
        output::make_console(console::Stream::Stderr).println_plain(message);
    else
        output::warning(console::escape(message));
}

std::string read_source(const AddOptions& options) {
    const bool from_stdin = options.source == "-";
    std::string content;
    if (from_stdin) {
        if (const int error = fd::read_all(STDIN_FILENO, content); error != 0)
            fail(options,
                 "Could not read standard input: " + std::generic_category().message(error));
    } else {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(options.source, ec))
            fail(options, "File not found: " + options.source);
        auto read = fs::read_file(options.source);
        if (!read)
            fail(options, "Could not read " + options.source + ": " +
                              std::generic_category().message(read.error().code));
        content = std::move(*read);
    }
    if (!text::is_valid_utf8(content))
        fail(options,
             (from_stdin ? std::string("Standard input") : options.source) + " is not UTF-8 text.");
    return content;
}

const char* operation_of(const Json& result) {
    const auto it = result.find("operation");
    if (it == result.end() || !it->is_string())
        return nullptr;
    return it->get_ref<const std::string&>().c_str();
}

void emit_mutation(std::string_view operation, const cockpit::Model& item) {
    cockpit::emit(cockpit::ContextMutationData(
        {{"primitive", "skill"}, {"operation", std::string(operation)}, {"item", item.dump()}}));
}

void add_personal(const AddOptions& options, const context_target::ContextTarget& target,
                  const std::string& content) {
    bool was_there = false;
    if (options.as_json) {
        const std::string candidate = text::non_empty(options.slug)
                                          ? *options.slug
                                          : personal_tree::slugify_skill_name(options.name);
        was_there = detail::existed(personal_tree::load_personal_skills(), candidate);
    }
    std::string saved;
    try {
        saved = personal_tree::save_personal_skill(
            {options.name, content, options.slug, options.description, options.force});
    } catch (const personal_tree::PersonalContextError& e) {
        fail(options, e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        fail(options, "Could not save the skill: " + e.code().message());
    }
    if (target.fell_back_to_local())
        note(options, FALLBACK_NOTE);

    if (options.as_json) {
        Json metadata = Json::object();
        metadata["name"] = options.name;
        metadata["description"] = options.description.value_or("");
        Json record = Json::object();
        record["contextType"] = "skill:" + saved;
        record["content"] = content;
        record["metadata"] = std::move(metadata);
        emit_mutation(was_there ? "updated" : "created",
                      detail::public_skill(record, "personal", nullptr));
        return;
    }
    output::success("Skill saved: " + console::escape(options.name) + " [dim](" +
                    console::escape(saved) + ")[/dim]");
    output::console().println(
        "  [dim]saved to your personal (local) context — " +
        console::escape((personal_tree::skills_dir() / saved / "SKILL.md").string()) + "[/dim]");
}

void add_hosted(const AddOptions& options, const context_target::ContextTarget& target,
                const std::string& content) {
    Json skill_data = Json::object();
    skill_data["name"] = options.name;
    skill_data["content"] = content;
    if (text::non_empty(options.slug))
        skill_data["slug"] = *options.slug;
    if (text::non_empty(options.description))
        skill_data["description"] = *options.description;
    if (options.force)
        skill_data["force"] = true;

    if (!options.as_json)
        output::info("Creating skill: " + console::escape(options.name));
    const Json& scope_id = target.scope_id();
    std::optional<api::Id> id;
    if (!scope_id.is_null())
        id = api::id_from(scope_id);
    try {
        const Json result = api::write_scoped_skill(
            target.scope(), id, target.api_key().value_or(""), target.api_url(), skill_data);
        if (!result.is_object())
            throw NoSkillRecordError("the service answered with no skill record");
        if (options.as_json) {
            const char* operation = operation_of(result);
            emit_mutation(operation ? operation : "created",
                          detail::public_skill(result, target.scope(), scope_id));
            return;
        }
    } catch (const std::exception& e) {
        fail(options, std::string("Failed to create skill: ") + e.what());
    }
    output::success("Skill created: " + console::escape(options.name));
    output::console().println("  [dim]korvid sync to update your local cache[/dim]");
}

} // namespace

void add(const AddOptions& options) {
    const std::string content = read_source(options);
    if (text::strip(content).empty())
        fail(options, "Skill content is empty.");
    const context_target::ContextTarget target = preconditions::context_target_of(
        options.scope, {options.local, options.team_id, options.system_id});
    if (target.kind() == context_target::Scope::personal)
        add_personal(options, target, content);
    else
        add_hosted(options, target, content);
}

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("skills", std::string(GROUP_HELP));
    group->require_subcommand(1);

    CLI::App* add_cmd = group->add_subcommand("add", std::string(ADD_HELP));
    auto add_opts = std::make_shared<AddOptions>();
    auto add_slug = std::make_shared<std::string>();
    auto add_description = std::make_shared<std::string>();
    auto add_scope = std::make_shared<std::string>("auto");
    auto add_team = std::make_shared<std::optional<std::int64_t>>();
    auto add_system = std::make_shared<std::optional<std::int64_t>>();
    add_cmd->add_option("SOURCE", add_opts->source)->required();
    add_cmd->add_option("--name,-n", add_opts->name, "Short name for the skill")->required();
    CLI::Option* slug_opt =
        add_cmd->add_option("--slug", *add_slug, "Stable slug (derived from name if omitted)");
    CLI::Option* description_opt =
        add_cmd->add_option("--description,-d", *add_description, "One-line summary");
    add_cmd->add_flag("--force", add_opts->force,
                      "Overwrite an existing personal skill with the same slug.");
    add_cmd->add_flag("--local", add_opts->local,
                      "Force a write to your personal (local) context, even if signed in.");
    scope_options::add_scope_options(*add_cmd, *add_scope, *add_team, *add_system);
    add_cmd->add_flag("--json", add_opts->as_json);
    add_cmd->callback([=] {
        AddOptions options = *add_opts;
        if (slug_opt->count() > 0)
            options.slug = *add_slug;
        if (description_opt->count() > 0)
            options.description = *add_description;
        options.scope = *add_scope;
        options.team_id = *add_team;
        options.system_id = *add_system;
        add(options);
    });

    CLI::App* show_cmd = group->add_subcommand("show", std::string(SHOW_HELP));
    auto show_slug = std::make_shared<std::string>();
    auto category = std::make_shared<std::string>();
    auto persona = std::make_shared<std::string>();
    auto show_scope = std::make_shared<std::string>("auto");
    auto show_team = std::make_shared<std::optional<std::int64_t>>();
    auto show_system = std::make_shared<std::optional<std::int64_t>>();
    auto show_local = std::make_shared<bool>(false);
    auto show_json = std::make_shared<bool>(false);
    CLI::Option* slug_arg = show_cmd->add_option("SLUG", *show_slug);
    CLI::Option* category_opt =
        show_cmd->add_option("--category,-c", *category, "Filter by category");
    CLI::Option* persona_opt = show_cmd->add_option("--persona,-p", *persona, "Filter by persona");
    scope_options::add_scope_options(*show_cmd, *show_scope, *show_team, *show_system);
    show_cmd->add_flag("--local", *show_local, "Alias for --scope personal.");
    show_cmd->add_flag("--json", *show_json);
    show_cmd->callback([=] {
        ShowOptions options;
        if (slug_arg->count() > 0)
            options.slug = *show_slug;
        if (category_opt->count() > 0)
            options.category = *category;
        if (persona_opt->count() > 0)
            options.persona = *persona;
        options.scope = *show_scope;
        options.team_id = *show_team;
        options.system_id = *show_system;
        options.local = *show_local;
        options.as_json = *show_json;
        show(options);
    });
}

} // namespace korvid::skills
