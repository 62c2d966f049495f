/*
 * Answers an agent's tool calls: each is looked up by name in a fixed table, run against a shared
 * repository root and API context, and turned into a success or failure reply. The closure made by
 * toolbox() owns that context, and handlers keep nothing between calls except what they store in
 * the repository, the personal tree or the hosted service. Handlers may throw; call() is where
 * exceptions become replies. Reading and saving memories share one step that decides the owner, so
 * both follow the same scope rules.
 */
#include "korvid/commands/mcp_tools.hpp"

#include "korvid/agents/context_prefix/context_prefix.hpp"
#include "korvid/cmdsupport/rules_text.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_catalog.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/protocol/api/account.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/memory_store/memory_store.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/services/project_sync/resolve.hpp"
#include "korvid/services/state_index/state_index.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/time.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace korvid::mcp_tools {

namespace {

const log::Logger& logger() {
    return log::get("korvid.mcp_server");
}

using json::Json;
using mcp_server::ToolReply;

// The tool server's own entry point, stamped on what it saves.
constexpr std::string_view SOURCE_TOOL = "mcp";

constexpr std::string_view NO_REPOSITORY =
    "Not in a git repository: start the tool server inside the repository.";
constexpr std::string_view NO_KEY =
    "No API key is configured: sign in with `korvid auth login`, then restart the tool server.";

// Fixed when the toolbox is built, so a key configured later is not seen until a restart. The
// project link, in contrast, is looked up on each use.
struct Context {
    std::optional<stdfs::path> root;
    api_context::ApiContext api;

    [[nodiscard]] bool keyed() const { return !api.api_key.empty(); }
    // Null stands both for no repository and for one that is not linked.
    [[nodiscard]] Json project_id() const {
        if (!root)
            return nullptr;
        const local_config::RepoConfig config = local_config::load_repo_config(*root);
        return config.linked() ? config.project_id() : Json();
    }
};

// Missing, null and non-string values all give nullopt, so a number passed as the model counts as
// not given and raises no error.
std::optional<std::string> text_arg(const Json& args, const char* name) {
    auto found = args.find(name);
    if (found == args.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A whole-number argument. The schema also admits a whole-valued float (1e3), so one outside
// the 64-bit range is refused by name instead of being cast into some other id.
std::optional<std::int64_t> int_arg(const Json& args, const char* name) {
    auto found = args.find(name);
    if (found == args.end() || !found->is_number())
        return std::nullopt;
    // Must precede the integer test, which is also true for unsigned values: read as signed,
    // 9223372036854775808 would wrap to a negative id.
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw ValueError(std::string(name) + " is too large.");
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    // The range test is a negated conjunction so that NaN, for which both comparisons are false,
    // is refused too. 1e3 becomes 1000, while 2^63 itself is refused. Casting a double outside the
    // range would be undefined behaviour.
    const double value = found->get<double>();
    // 2^63 is exact as a double; every double below it and at or above -2^63 fits.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        throw ValueError(std::string(name) + " is too large.");
    return static_cast<std::int64_t>(value);
}

// The owner of a scoped read or write, decided as the command line decides it.
context_target::ContextTarget target_for(const Context& context, const Json& args) {
    context_target::TargetFacts facts;
    facts.repo_root = context.root;
    facts.linked_project_id = context.project_id();
    // Without a key a linked repository is still reported as linked, but not as connected.
    if (context.keyed()) {
        facts.api_key = context.api.api_key;
        facts.connected_project_id = facts.linked_project_id;
    }
    facts.api_url = context.api.api_url;
    facts.team_id = int_arg(args, "team_id");
    facts.system_id = int_arg(args, "system_id");
    // A scope left out means auto, the request for which memories_of merges in personal memories.
    return context_target::decide_context_target(text_arg(args, "scope").value_or("auto"), facts);
}

// Merges personal rules with the cached project rules. Without a repository or a cached rule set
// the second list is empty, and the personal rules are still returned.
ToolReply get_project_rules(const Context& context, const Json&) {
    Json cached = Json::array();
    if (context.root) {
        if (auto rules = context_cache::load_cache(*context.root).rules) {
            for (auto& model :
                 rules_text::flatten_rule_sections(*rules, "project", context.project_id()))
                cached.push_back(Json(model));
        }
    }
    const Json merged =
        personal_merge::merge_rules_list(personal_tree::personal_rules_as_list(), cached);
    return ToolReply::ok(Json{{"rules", merged}});
}

// Chooses the source by owner: a target that is not hosted reads the personal tree alone, an
// explicitly requested hosted scope reads hosted memories alone, and auto that lands on a hosted
// owner merges the two.
Json memories_of(const Context& context, const context_target::ContextTarget& target) {
    if (!target.hosted())
        return personal_tree::load_personal_memories();
    const auto scope_id = api::id_of(target.scope_id());
    // The repository root goes along for the project scope only; other scopes pass none.
    Json items = memory_store::load_memories(
        target.kind() == context_target::Scope::project ? context.root : std::nullopt, scope_id,
        target.api_key(), target.api_url())["items"];
    if (target.requested_kind() == context_target::Scope::automatic)
        items = personal_merge::merge_memories(personal_tree::load_personal_memories(), items);
    return items;
}

ToolReply get_memories(const Context& context, const Json& args) {
    const auto target = target_for(context, args);
    const Json items = memories_of(context, target);
    const memory_store::PublicMemoryDefaults defaults{target.scope(), target.scope_id()};
    auto publish = [&](const Json& rows) {
        Json out = Json::array();
        for (const auto& row : rows)
            out.push_back(memory_store::public_memory(row, defaults));
        return out;
    };
    // A key takes precedence: search and category are ignored when it is given.
    if (auto key = text_arg(args, "key")) {
        const auto found = memory_store::resolve_key(items, *key);
        if (found.kind == "none")
            return ToolReply::failure("No memory with the key \"" + *key + "\".");
        return ToolReply::ok(Json{{"match", found.kind}, {"memories", publish(found.matches)}});
    }
    memory_store::MemoryFilter filter;
    filter.search = text_arg(args, "search");
    filter.category = text_arg(args, "category");
    return ToolReply::ok(Json{{"memories", publish(memory_store::filter_memories(items, filter))}});
}

ToolReply discover_teams(const Context& context, const Json&) {
    if (!context.keyed())
        return ToolReply::failure(std::string(NO_KEY));
    const auto body = api::list_teams(context.api.api_key, context.api.api_url);
    // No body at all is a failure, while a body that is not an array is answered as an empty list.
    if (!body)
        return ToolReply::failure("The hosted service could not list the teams; try again.");
    return ToolReply::ok(Json{{"teams", body->is_array() ? *body : Json::array()}});
}

// Resolves the link, reads the project id, then refreshes the cache for that project. Each step
// returns on failure, so a success reply means that all of them went through.
ToolReply sync_project(const Context& context, const Json& args) {
    if (!context.root)
        return ToolReply::failure(std::string(NO_REPOSITORY));
    std::optional<long long> team_id;
    if (auto given = int_arg(args, "team_id"))
        team_id = *given;
    const auto [attestation, resolution] = project_sync::resolve_if_unlinked(
        *context.root, context.api.api_key, context.api.api_url, team_id);
    Json out{{"attestation_filed", attestation.found}};
    // An absent resolution is not a failure by itself; the project lookup below settles whether
    // there is a link.
    if (resolution && !resolution->ok()) {
        std::optional<std::string_view> code;
        if (resolution->code)
            code = *resolution->code;
        return ToolReply::failure("The repository is not linked to a project (" +
                                  resolution->reason.value_or("unresolved") + "). " +
                                  std::string(project_sync::remedy(code)));
    }
    // Read after the resolution, so that a link it has just made can be picked up.
    const Json project = context.project_id();
    if (project.is_null())
        return ToolReply::failure(std::string(NO_KEY));
    const auto refreshed = project_sync::refresh_context_cache_detailed(
        context.api.api_key, context.api.api_url, *context.root, api::id_of(project));
    if (!refreshed.ok)
        return ToolReply::failure("The context refresh failed at " +
                                  refreshed.stage.value_or("an unknown stage") +
                                  "; the cache was left as it was.");
    out["project_id"] = project;
    out["refreshed"] = true;
    return ToolReply::ok(out);
}

// Records an attestation for the staged change. The file is written last, after the checks on the
// hash and the fields, so a refused call does not reach the write.
ToolReply write_attestation(const Context& context, const Json& args) {
    if (!context.root)
        return ToolReply::failure(std::string(NO_REPOSITORY));
    const auto current = staged_hash::get_staged_diff_hash(*context.root);
    if (!current)
        return ToolReply::failure("Nothing could be hashed: stage the change first.");
    // The digest of an empty patch: an attestation of it would describe no commit at all.
    if (*current == hash::sha256_hex(""))
        return ToolReply::failure("Nothing is staged: stage the change first.");
    commit_record::PendingFields options;
    // The argument is a cross-check, not a source. If the computed hash is "def", passing "abc"
    // fails, and leaving it out records "def".
    options.staged_diff_hash = text_arg(args, "staged_diff_hash").value_or(*current);
    if (*options.staged_diff_hash != *current)
        return ToolReply::failure("Diff hash mismatch: the staged change differs from the one "
                                  "hashed; stage it again or leave staged_diff_hash out.");
    options.model = text_arg(args, "model");
    options.summary = text_arg(args, "summary");
    options.agent = text_arg(args, "agent");
    options.provider = text_arg(args, "provider");
    options.agent_id = text_arg(args, "agent_id");
    options.task_type = text_arg(args, "task_type");
    // A missing name gives nullopt, while an explicit null is passed on as a Json null, which
    // keeps the two apart for the record builder.
    auto json_arg = [&](const char* name) -> std::optional<Json> {
        auto found = args.find(name);
        return found == args.end() ? std::nullopt : std::optional<Json>(*found);
    };
    const Json record =
        commit_record::build_pending_record(options, json_arg("rules"), json_arg("arch_changes"),
                                            json_arg("provenance"), time::utc_now_z());
    // Errors end the call before the write and are joined as "first; second". Warnings do not
    // block it and go back in the reply.
    const auto check = attest_fields::validate_attestation_fields(record);
    if (!check.errors.empty())
        return ToolReply::failure(fmt::format("{}", fmt::join(check.errors, "; ")));
    commit_record::write_pending_file(*context.root, record);
    return ToolReply::ok(Json{{"path", ".korvid/.commit-attestation.yaml"},
                              {"staged_diff_hash", *options.staged_diff_hash},
                              {"warnings", check.warnings}});
}

// Saves to the personal tree or the hosted service, as the target decides. The replies differ: a
// personal save returns the key and scope, a hosted one the result of the save.
ToolReply save_memory(const Context& context, const Json& args) {
    const auto target = target_for(context, args);
    std::optional<std::vector<std::string>> tags;
    // Tags left out stay nullopt, distinct from an empty list. An element that is not a string
    // makes the conversion throw, which call() turns into a failure.
    if (args.contains("tags"))
        tags = args["tags"].get<std::vector<std::string>>();
    const std::string name = *text_arg(args, "name");
    const std::string content = *text_arg(args, "content");
    const std::string category = text_arg(args, "category").value_or("project");
    if (!target.hosted()) {
        // Filled by position, so the values must follow the order of MemoryInput's members; the
        // nullopt holds the place of one this tool does not set.
        personal_tree::MemoryInput memory{name,
                                          content,
                                          std::string(SOURCE_TOOL),
                                          std::nullopt,
                                          category,
                                          text_arg(args, "description"),
                                          tags,
                                          text_arg(args, "key")};
        const std::string key = personal_tree::save_personal_memory(memory);
        return ToolReply::ok(Json{{"key", key}, {"scope", "personal"}});
    }
    memory_store::SaveMemoryRequest request;
    request.project_id = api::id_of(target.project_id());
    request.api_key = target.api_key().value_or("");
    request.api_url = target.api_url();
    request.name = name;
    request.content = content;
    request.source_tool = std::string(SOURCE_TOOL);
    request.category = category;
    request.description = text_arg(args, "description");
    request.tags = tags;
    request.key = text_arg(args, "key");
    request.repo_root = target.repo_root();
    request.scope = target.kind();
    request.scope_id = api::id_of(target.scope_id());
    return ToolReply::ok(Json{{"memory", memory_store::save_memory(request)}});
}

// Needs a repository but no API key: only the root and the file list are passed on.
ToolReply get_change_impact(const Context& context, const Json& args) {
    if (!context.root)
        return ToolReply::failure(std::string(NO_REPOSITORY));
    const auto files = args["files"].get<std::vector<std::string>>();
    return ToolReply::ok(state_index::to_json(state_index::impact_for_files(*context.root, files)));
}

using Handler = ToolReply (*)(const Context&, const Json&);

// Built once, on first use; std::less<> lets find() take a string_view without building a string.
// A tool in the catalog needs an entry here too, or calls to it are answered with "is not served."
const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {std::string(mcp_catalog::GET_PROJECT_RULES), &get_project_rules},
        {std::string(mcp_catalog::GET_MEMORIES), &get_memories},
        {std::string(mcp_catalog::DISCOVER_TEAMS), &discover_teams},
        {std::string(mcp_catalog::SYNC_PROJECT), &sync_project},
        {std::string(mcp_catalog::WRITE_ATTESTATION), &write_attestation},
        {std::string(mcp_catalog::SAVE_MEMORY), &save_memory},
        {std::string(mcp_catalog::GET_CHANGE_IMPACT), &get_change_impact},
    };
    return table;
}

// A failure reaches the agent as a message written for it: the hosted service's curated
// text, the decision's, or a plain sentence naming the tool; never an exception's own text,
// which may carry paths or a server's body.
ToolReply call(const Context& context, std::string_view name, const Json& args) {
    auto handler = handlers().find(name);
    if (handler == handlers().end())
        return ToolReply::failure(std::string(name) + " is not served.");
    // Clauses are tried in order, so the specific types must stay above std::exception to keep
    // their own messages. An oversized team_id, for example, makes int_arg throw and reaches the
    // agent as "team_id is too large."
    try {
        return handler->second(context, args);
    } catch (const api::CrewgateError& error) {
        return ToolReply::failure(error.what());
    } catch (const ValueError& error) {
        return ToolReply::failure(error.what());
    } catch (const CommandError& error) {
        return ToolReply::failure(error.what());
    } catch (const std::exception& error) {
        fail_soft::fell_back(logger(), "mcp tool {} failed", name);
        return ToolReply::failure(std::string(name) + " failed (" + error_class_name(error) +
                                  "); see the debug log.");
    }
}

} // namespace

mcp_server::Toolbox toolbox(const std::optional<stdfs::path>& root,
                            const api_context::ApiContext& context) {
    // Copied into the closure, so the toolbox does not depend on how long the caller's arguments
    // live.
    Context shared{root, context};
    return mcp_server::Toolbox{
        mcp_catalog::tool_table(),
        [shared](std::string_view name, const Json& args) { return call(shared, name, args); }};
}

// Installs a callback, not a finished list, so the catalog is read when the schemas are asked for.
// It is the same catalog that toolbox() serves, which keeps the measured schemas in step with the
// served ones.
void publish_tool_schemas() {
    context_prefix::set_tool_lister([] {
        std::vector<context_prefix::ToolSchema> schemas;
        for (auto& tool : mcp_catalog::tool_table())
            schemas.push_back({tool.name, tool.description, tool.input_schema});
        return schemas;
    });
}

} // namespace korvid::mcp_tools
