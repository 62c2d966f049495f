// `memory show`: where the memories of a scope come from (the personal tree, the repository's
// memory cache or the hosted project, a hosted team, system or project read), the merge under
// "auto", facets before filters, the key lookup, and the JSON document.

#include "korvid/commands/memory.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/scope_options.hpp"
#include "korvid/config/personal_tree.hpp"
#include "korvid/platform/clihost.hpp"
#include "korvid/platform/localconfig.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api_errors.hpp"
#include "korvid/protocol/api_memories.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/memory_store.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/support/text.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <system_error>

namespace korvid::memory {
namespace {

// Turns one set of `show` options into a printed listing or a JSON document. `stand` settles the
// scope, repository, ids and credentials, and `show` refuses option pairs that do not fit that
// scope before it loads a memory. Control then splits: a hosted read comes back already filtered
// and with its facets, while the other cases merge personal and repository records and are
// faceted, filtered and matched by key in `show`. Both paths meet again for rendering.
// `register_show` binds the parser to a shared options object, which its callback hands to `show`.
constexpr std::string_view SHOW_HELP =
    "Show memories — a compact index, one memory by KEY, or a search.\n"
    "\n"
    "\b\n"
    "Pass a KEY to read a single memory in full (forgiving: exact key, else a\n"
    "prefix/substring match). Use -q to search by topic when you don't know the\n"
    "key. Reads are cache-first, so they work offline after a `korvid sync`.\n";

// Where one invocation stands once its scope is settled.
struct Standing {
    std::string scope;
    std::optional<std::filesystem::path> repo_root;
    Json project_id; // null: none
    // May be empty. `hosted_read` dereferences it unchecked, so its callers test it with
    // `text::non_empty` first.
    std::optional<std::string> api_key;
    std::string api_url;
    Json target_scope_id; // the owner id that goes with the scope
};

// Only "auto" without --local reads the session's context mode. Every other request, "auto" with
// --local included, goes through `context_target_of`, and the scope is then the one the target
// reports rather than the text in the options.
Standing stand(const ShowOptions& options) {
    if (options.scope == "auto" && !options.local) {
        session_context::ContextMode mode = session_context::resolve_context_mode();
        // `project_id` is copied twice while its neighbours are moved: moving it into the first
        // field would leave a moved-from value for the last one.
        return {"auto",
                std::move(mode.repo_root),
                mode.project_id,
                std::move(mode.api_key),
                std::move(mode.api_url),
                mode.project_id};
    }
    const context_target::ContextTarget target = preconditions::context_target_of(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    // One id fills both id fields, so `project_id` here holds the id of whatever owner the scope
    // names. `show` acts on it only under "auto" and "project".
    return {target.scope(),   target.repo_root(), target.scope_id(),
            target.api_key(), target.api_url(),   target.scope_id()};
}

// A hosted read: the service applies the filters, the key and the status. A refusal or a
// failed request ends the command with the curated message and nothing on standard output.
Json hosted_read(std::string_view scope, const std::optional<api::Id>& id, const Standing& at,
                 const ShowOptions& options, std::optional<bool> resolved) {
    try {
        // `resolved` is left unset for team and system reads and is false for a project's own
        // memories.
        return api::fetch_scoped_memories_with_facets(scope, id, *at.api_key, at.api_url,
                                                      {.category = options.category,
                                                       .source_agent = options.source_agent,
                                                       .tag = options.tag,
                                                       .key = options.key,
                                                       .search = options.search,
                                                       .resolved = resolved,
                                                       .status = options.status});
    } catch (const std::runtime_error& error) {
        if (options.as_json) {
            detail::diag(error.what());
            throw Exit{1};
        }
        throw CommandError(error.what());
    }
}

// Whether a repository has project memories to offer: it names a project, or a sync left a
// memory cache in it. Any other repository has none, and saying they are unavailable (or
// failing the JSON listing over it) would report a failure where nothing was asked for.
bool holds_project_memories(const std::filesystem::path& root) {
    // Passing an error code keeps a failed lookup from throwing.
    std::error_code ec;
    namespace stdfs = std::filesystem;
    // The link itself is examined, not its destination, so a dangling link counts as a cache. So
    // does a path that cannot be examined, since only `not_found` means there is none.
    if (stdfs::symlink_status(paths::memories_file(root), ec).type() != stdfs::file_type::not_found)
        return true;
    const Json config = localconfig::load_local_config(root);
    return !json::is_falsy(config.value("project_id", Json()));
}

// Tests presence, not value: an id of 0 is still passed on as an id, and only an absent one stays
// empty.
std::optional<api::Id> option_id(const std::optional<std::int64_t>& id) {
    return id ? std::optional<api::Id>(static_cast<long long>(*id)) : std::nullopt;
}

// Says how far the result strayed from the key; a kind other than these three prints nothing.
// "fuzzy" reads the first match, so it must come with at least one.
void report_key_match(const std::string& key, const memory_store::KeyResolution& found) {
    if (found.kind == "fuzzy")
        detail::diag("no exact key '" + key + "'; showing '" +
                     memory_store::memory_key(found.matches[0]) + "'");
    else if (found.kind == "candidates")
        detail::diag("no exact key '" + key + "'; " + std::to_string(found.matches.size()) +
                     " partial matches:");
    else if (found.kind == "none")
        detail::diag("no memory matching key '" + key + "'");
}

} // namespace

void show(const ShowOptions& options) {
    const Standing at = stand(options);
    const std::string& scope = at.scope;
    // These refusals test the settled scope, not `options.scope`, so --local is judged by the
    // scope it led to.
    if (scope == "auto" && options.status == "archived")
        throw UsageError("--status archived requires an explicit --scope");
    if (options.owned && scope != "auto" && scope != "project")
        throw UsageError("--owned is only valid for project scope");

    // The JSON listing of a linked repository's "auto" holds its project's memories only.
    const bool with_personal = (scope == "auto" || scope == "personal") &&
                               !(options.as_json && scope == "auto" && !at.project_id.is_null());
    // An empty array stands in where personal memories do not belong, so the merge and the
    // `empty()` tests below need no special case. With --json, "auto" and project id 42, for
    // instance, nothing personal is loaded.
    const Json personal = with_personal
                              ? personal_tree::load_personal_memories(options.status == "archived")
                              : Json::array();
    Json repo_records = Json::array();
    // Stays "personal" unless a later branch learns better, which is also what "auto" shows after
    // a failed project read.
    std::string source = "personal";
    // A copy, because a hosted read clears it while the options stay const.
    std::optional<std::string> key = options.key;
    bool hosted = false;
    Json memories;
    Json facets;

    if (scope == "team" || scope == "system") {
        // Must come before the read, which dereferences the key.
        if (!text::non_empty(at.api_key))
            throw UsageError("--scope " + scope + " requires a signed-in, user-scoped credential");
        const auto id = option_id(scope == "team" ? options.team_id : options.system_id);
        Json answer = hosted_read(scope, id, at, options, std::nullopt);
        memories = std::move(answer["memories"]);
        facets = std::move(answer["facets"]);
        source = scope;
        // The service has already applied the key. Kept, it would be looked up a second time in
        // the result and could report a mismatch there.
        key.reset();
        hosted = true;
    } else {
        // Either one is enough: a repository without a project id may still hold a cache, and a
        // project id needs no repository.
        if (scope == "project" && !at.repo_root && at.project_id.is_null())
            throw UsageError("--scope project requires a connected project");
        const auto project = api::id_of(at.project_id);
        // Archived or owned memories are asked of the service directly, so this branch never
        // consults the cache and needs both a key and a project id.
        if (scope == "project" && (options.status == "archived" || options.owned)) {
            if (!text::non_empty(at.api_key) || !project)
                throw UsageError(
                    "owned or archived project memory requires a signed-in credential");
            // The project's own memories, without what it inherits.
            Json answer = hosted_read("project", project, at, options, false);
            memories = std::move(answer["memories"]);
            facets = std::move(answer["facets"]);
            source = "project";
            key.reset();
            hosted = true;
        } else if ((scope == "auto" || scope == "project") &&
                   (project || (at.repo_root && holds_project_memories(*at.repo_root)))) {
            // The assignments follow the load, so if it throws, `repo_records` is still empty and
            // `source` still "personal", as the fallback needs.
            try {
                Json local =
                    memory_store::load_memories(at.repo_root, project, at.api_key, at.api_url);
                repo_records = std::move(local["items"]);
                source = local.value("source", "project");
            } catch (const std::runtime_error& error) {
                const std::string note =
                    "project memories unavailable (" + std::string(error.what()) + ")";
                // Only "auto" has a personal listing to fall back on.
                if (options.as_json || scope == "project") {
                    // JSON output ends here under "auto" too, so a reader gets a failure status
                    // instead of a document lacking the project's memories.
                    detail::diag(note);
                    throw Exit{1};
                }
                detail::diag(note + "; showing personal scope");
            }
        }
    }

    if (!hosted) {
        memories = personal_merge::merge_memories(personal, repo_records);
        // "merged" needs records from both sides. Under "project" the personal side is empty, so
        // the source named by the load stands, or "project" when no records came.
        if (!personal.empty() && !repo_records.empty())
            source = "merged";
        else if (scope == "project")
            source = repo_records.empty() ? "project" : source;
        // Computed before filtering, so the facets describe the whole set: with 10 memories of
        // which 2 carry the requested tag, the listing has 2 and the facets cover 10.
        facets = memory_store::compute_facets(memories);
        const memory_store::MemoryFilter filter{.search = options.search,
                                                .category = options.category,
                                                .source_agent = options.source_agent,
                                                .tag = options.tag};
        // The key is not part of the filter. It is resolved further down among the memories that
        // pass, so one filtered out here cannot be found by its key.
        if (filter.search || filter.category || filter.source_agent || filter.tag)
            memories = memory_store::filter_memories(memories, filter);
    }
    // Both paths pass through these two steps, so rendering can rely on an array of memories even
    // if a hosted answer held something else.
    facets = detail::facets_or_empty(facets);
    if (!memories.is_array())
        memories = Json::array();

    // An empty KEY counts as none given and keeps the full listing.
    if (key && !key->empty()) {
        memory_store::KeyResolution found = memory_store::resolve_key(memories, *key);
        // Has to run before the next line, which moves the matches out that the report reads.
        report_key_match(*key, found);
        memories = std::move(found.matches);
    }
    const std::string display = detail::display_scope(source);

    if (options.as_json) {
        Json data = Json::object();
        // Set before the loop, so that no memories gives an empty array rather than a missing
        // member.
        data["memories"] = Json::array();
        for (const Json& memory : memories)
            data["memories"].push_back(
                detail::contract_fields(memory, display, at.target_scope_id));
        data["facets"] = std::move(facets);
        cockpit::emit(cockpit::MemoriesData(data));
        return;
    }
    detail::print_listing(memories, facets, key, display);
}

namespace detail {

void register_show(CLI::App& group) {
    CLI::App* command = group.add_subcommand("show", std::string(SHOW_HELP));
    // The parser fills this object only after `register_show` has returned, so it lives on the
    // heap and the callback shares its ownership.
    auto options = std::make_shared<ShowOptions>();
    command->add_option("KEY", options->key);
    command->add_option("--search,-q", options->search,
                        "Substring search over name, description and content");
    std::vector<std::string> categories(memory_store::VALID_MEMORY_CATEGORIES.begin(),
                                        memory_store::VALID_MEMORY_CATEGORIES.end());
    command->add_option("--category,-c", options->category,
                        "Filter by category (" + text::join(categories, ", ") + ")");
    command->add_option("--source,-s", options->source_agent,
                        "Filter by the agent that recorded the memory");
    command->add_option("--tag,-t", options->tag, "Filter to memories carrying this tag");
    scope_options::add_scope_options(
        *command, options->scope, options->team_id, options->system_id,
        {"Ownership scope. auto merges personal + resolved project memory.",
         "Team ID when --scope team.", "System ID when --scope system."});
    command->add_flag("--local", options->local, "Alias for --scope personal.");
    // Other values are rejected while parsing, so `show` compares with "archived" only.
    // `default_str` merely sets the text shown in the help; without the option, `status` keeps the
    // value `ShowOptions` gives it.
    command->add_option("--status", options->status)
        ->check(CLI::IsMember({"active", "archived"}))
        ->default_str("active");
    command->add_flag("--owned", options->owned,
                      "Project scope: show only project-owned memories, without inheritance.");
    command->add_flag("--json", options->as_json,
                      "Versioned JSON: {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": "
                      "{...}}}.");
    // Captures the pointer by value; a reference would dangle once registration ends.
    command->callback([options] { show(*options); });
}

} // namespace detail
} // namespace korvid::memory
