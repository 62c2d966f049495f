// `memory add` (also `memory save`): one memory saved to the personal tree or a hosted scope,
// its provenance stamped by the system, then reported on the terminal or as one document.

#include "korvid/commands/memory/memory.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/scope_options.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/memory_store/memory_store.hpp"
#include "korvid/support/errors.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <system_error>

namespace korvid::memory {
namespace {

constexpr std::string_view ADD_HELP =
    "Add a single durable, non-obvious fact to shared memory.\n"
    "\n"
    "\b\n"
    "CONTENT is the fact itself. Save: conventions, gotchas, decisions and why,\n"
    "cross-repo/cross-team rules. Skip: the current task/TODOs, anything obvious\n"
    "from the code, secrets or customer data.\n"
    "\n"
    "Provenance (which tool, which agent) is recorded automatically.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    korvid memory add \"Auth tokens refresh at the edge, not the server\" -n \"Token "
    "refresh\"\n";

// The one entry point of this command: provenance names it, never what was typed.
constexpr std::string_view SOURCE_TOOL = "cli";

// What both save paths hand back, so that add() can report a save without knowing which path made
// it.
struct Saved {
    // The key the memory ended up under, which add() repeats in its recall hint; it need not be
    // the text given with --key.
    std::string key;
    std::string operation;
    std::optional<std::filesystem::path> path; // personal saves only
    Json record;                               // what the JSON document's item is built from
};

// Sends the memory to the service and reduces its answer to a Saved. Each handler ends in
// detail::fail, which throws, so the code after the try runs only with an answer in `result`.
Saved save_hosted(const AddOptions& options, const context_target::ContextTarget& target) {
    Json result;
    try {
        result = memory_store::save_memory({.project_id = api::id_of(target.scope_id()),
                                            .api_key = target.api_key().value_or(""),
                                            .api_url = target.api_url(),
                                            .name = options.name,
                                            .content = options.content,
                                            .source_tool = std::string(SOURCE_TOOL),
                                            .category = options.category,
                                            .description = options.description,
                                            .tags = options.tags,
                                            .key = options.key,
                                            .repo_root = target.repo_root(),
                                            .scope = target.kind(),
                                            .scope_id = api::id_of(target.scope_id()),
                                            .force = options.force});
    } catch (const ValueError& error) {
        // A ValueError is reported in its own words, while the two handlers below put "Failed to
        // save memory: " in front.
        detail::fail(options.as_json, error.what());
    } catch (const Error& error) {
        detail::fail(options.as_json, "Failed to save memory: " + std::string(error.what()));
    } catch (const std::system_error& error) {
        detail::fail(options.as_json, "Failed to save memory: " + std::string(error.what()));
    }
    // The shape of the answer is not relied on: anything but an object under "memory" becomes an
    // empty object, and the fallbacks below then fill in the key and the operation.
    Json memory = result.is_object() && result.contains("memory") && result["memory"].is_object()
                      ? result["memory"]
                      : Json::object();
    // An answer that does not say under which key it saved the memory: the key that was sent.
    std::string key = memory_store::memory_key(memory);
    // An empty --key counts as not given, the same rule save_personal uses for its candidate, so
    // both paths fall back to the slug of the name.
    if (key.empty())
        key = options.key && !options.key->empty() ? *options.key
                                                   : memory_store::slugify_memory_key(options.name);
    // A missing operation reads as null here, and the is_string test below keeps
    // get<std::string>() from throwing on null or another kind; such an answer is reported as
    // "updated".
    const Json operation = result.is_object() ? result.value("operation", Json()) : Json();
    return {key, operation.is_string() ? operation.get<std::string>() : "updated", std::nullopt,
            std::move(memory)};
}

// Saves to the personal tree in a fixed order: look for the key, refuse or go on, write, then
// build by hand the record that the JSON document is made from.
Saved save_personal(const AddOptions& options, const context_target::ContextTarget& target) {
    // Used for the duplicate check and its message only; what gets reported is the key that
    // save_personal_memory returns.
    const std::string candidate = options.key && !options.key->empty()
                                      ? *options.key
                                      : memory_store::slugify_memory_key(options.name);
    // Has to be settled before the write: afterwards the new memory could be found under its own
    // key, and a first save would be reported as "updated".
    bool existed = false;
    for (const Json& memory : personal_tree::load_personal_memories()) {
        if (memory_store::memory_key(memory) == candidate) {
            existed = true;
            break;
        }
    }
    // The save call below is not given `force`, so the flag takes effect here. With --force the
    // code goes on and `existed` stays true, which makes the final operation "updated" instead of
    // "created".
    if (existed && !options.force)
        detail::fail(options.as_json,
                     "a memory '" + candidate + "' already exists — use --force to overwrite");
    // Detected once, so that the saved memory and the reported record name the same agent.
    const std::optional<std::string> source_agent = registry::detect_source_agent_name();
    std::string key;
    try {
        key = personal_tree::save_personal_memory({.name = options.name,
                                                   .content = options.content,
                                                   .source_tool = std::string(SOURCE_TOOL),
                                                   .source_agent = source_agent,
                                                   .category = options.category,
                                                   .description = options.description,
                                                   .tags = options.tags,
                                                   .key = options.key});
    } catch (const personal_tree::PersonalContextError& error) {
        detail::fail(options.as_json, error.what());
    }
    // Comes after the write, so the note that the memory was saved locally is not shown for a save
    // that failed. In JSON mode it goes through diag to standard error and stays out of the
    // document.
    if (target.fell_back_to_local()) {
        const std::string note = "No API key found — saved to your personal (local) context only. "
                                 "Sign in to save it to the project.";
        if (options.as_json)
            detail::diag(note);
        else
            output::warning(note);
    }
    // Rebuilt from the options, since the save returns just a key. An absent description or agent
    // is written as an explicit null, so the set of fields is the same for each personal save.
    Json metadata = Json::object();
    metadata["name"] = options.name;
    metadata["category"] = options.category;
    metadata["description"] = options.description ? Json(*options.description) : Json(nullptr);
    metadata["tags"] = options.tags;
    metadata["source_agent"] = source_agent ? Json(*source_agent) : Json(nullptr);
    metadata["source_tool"] = SOURCE_TOOL;
    Json record = Json::object();
    record["key"] = key;
    record["scope"] = "personal";
    record["status"] = "active";
    record["content"] = options.content;
    record["metadata"] = std::move(metadata);
    // The path is put together from the returned key: `token-refresh` gives `token-refresh.md`
    // under memory_dir().
    return {key, existed ? "updated" : "created", personal_tree::memory_dir() / (key + ".md"),
            std::move(record)};
}

} // namespace

// Resolves the target, saves through exactly one of the two paths, then reports. A failed save
// leaves by exception, so reaching the report means the memory was saved.
void add(const AddOptions& options) {
    const context_target::ContextTarget target = preconditions::context_target_of(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    // Taken from the resolved target, because options.scope may still hold the default "auto".
    const std::string scope = target.scope();
    // Only the personal kind stays local; every other kind goes to the service.
    const Saved saved = target.kind() == context_target::Scope::personal
                            ? save_personal(options, target)
                            : save_hosted(options, target);

    // JSON mode emits the document and returns, which keeps the terminal lines below out of it.
    if (options.as_json) {
        const cockpit::Model item = detail::contract_memory(saved.record, scope, target.scope_id());
        cockpit::emit(cockpit::ContextMutationData(
            {{"primitive", "memory"}, {"operation", saved.operation}, {"item", item.dump()}}));
        return;
    }
    // Name, key and scope are escaped because they join a mark-up string: a name holding "[dim]"
    // would otherwise be read as a tag.
    output::success("Memory saved: " + console::escape(options.name) + " [dim](" +
                    console::escape(saved.key) + ", " + console::escape(scope) + ")[/dim]");
    auto& out = output::console();
    if (saved.path)
        out.println("  [dim]saved to your personal (local) context — " +
                    console::escape(saved.path->string()) + "[/dim]");
    // Uses the saved key, so the suggested command also fits when the key was derived from the
    // name.
    out.println("  [dim]recall with: korvid memory show " + console::escape(saved.key) + "[/dim]");
}

namespace detail {

// Called once per command name. Each call makes its own AddOptions, so "add" and "save" share no
// parsed values.
void register_add(CLI::App& group, std::string_view name) {
    CLI::App* command = group.add_subcommand(std::string(name), std::string(ADD_HELP));
    // CLI11 keeps references to these fields and fills them during parsing, after this function
    // has returned. The copy of the shared_ptr held by the callback keeps them alive until then; a
    // local struct would leave the references dangling.
    auto options = std::make_shared<AddOptions>();
    command->add_option("CONTENT", options->content)->required();
    command->add_option("--name,-n", options->name, "Short name for the memory")->required();
    // An unknown category is rejected while parsing, before add() runs. Without the option, the
    // "project" set in AddOptions stands.
    command->add_option("--category,-c", options->category, "Memory category (default: project)")
        ->check(
            CLI::IsMember(std::vector<std::string>(memory_store::VALID_MEMORY_CATEGORIES.begin(),
                                                   memory_store::VALID_MEMORY_CATEGORIES.end())));
    command->add_option("--description", options->description,
                        "Optional one-line summary shown in the memory index");
    // A vector option in CLI11 takes as many values as follow it. Limited to one value per flag,
    // `-t auth "the fact"` leaves "the fact" for CONTENT, and several tags are given as `-t auth
    // -t edge`.
    command->add_option("--tag,-t", options->tags, "Freeform tag (repeatable)")
        ->allow_extra_args(false);
    command->add_option("--key", options->key, "Stable key (derived from name if omitted)");
    command->add_flag("--local", options->local,
                      "Force a write to your personal (local) context, even if signed in.");
    scope_options::add_scope_options(
        *command, options->scope, options->team_id, options->system_id,
        {"Ownership scope. auto uses project when connected, personal otherwise.",
         "Team ID when --scope team.", "System ID when --scope system."});
    // Acts in both paths: save_personal tests it itself, save_hosted passes it on with the
    // request.
    command->add_flag("--force", options->force,
                      "Update an existing owned memory with the same key.");
    command->add_flag("--json", options->as_json,
                      "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", "
                      "\"operation\": \"...\", \"item\": {...}}}.");
    command->callback([options] { add(*options); });
}

} // namespace detail
} // namespace korvid::memory
