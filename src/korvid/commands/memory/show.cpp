// `memory show`: where the memories of a scope come from (the personal tree, the repository's
// memory cache or the hosted project, a hosted team, system or project read), the merge under
// "auto", facets before filters, the key lookup, and the JSON document.

#include "korvid/commands/memory/memory.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/scope_options.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/services/memory_store/memory_store.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/support/text/text.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <system_error>

namespace korvid::memory {
namespace {

using context_target::Scope;

constexpr std::string_view SHOW_HELP =
    "Show memories — a compact index, one memory by KEY, or a search.\n"
    "\n"
    "\b\n"
    "Pass a KEY to read a single memory in full (forgiving: exact key, else a\n"
    "prefix/substring match). Use -q to search by topic when you don't know the\n"
    "key. Reads are cache-first, so they work offline after a `korvid sync`.\n";

// Where one invocation stands: the decided target, or under "auto" (without --local) the
// session's context mode, since "auto" reads the personal and the project memories at once
// and needs no key, so it decides no single target.
struct Standing {
    std::optional<context_target::ContextTarget> target;
    session_context::ContextMode mode; // under "auto" only

    [[nodiscard]] Scope scope() const { return target ? target->kind() : Scope::automatic; }
    [[nodiscard]] const std::optional<std::filesystem::path>& repo_root() const {
        return target ? target->repo_root() : mode.repo_root;
    }
    // The project a repository read goes to, and the owner id that goes with the scope.
    [[nodiscard]] const Json& scope_id() const {
        return target ? target->scope_id() : mode.project_id;
    }
    [[nodiscard]] const std::optional<std::string>& api_key() const {
        return target ? target->api_key() : mode.api_key;
    }
    [[nodiscard]] const std::string& api_url() const {
        return target ? target->api_url() : mode.api_url;
    }
};

Standing stand(const ShowOptions& options) {
    if (context_target::scope_from_text(options.scope) == Scope::automatic && !options.local)
        return {std::nullopt, session_context::resolve_context_mode()};
    return {preconditions::context_target_of(options.scope, {.local = options.local,
                                                             .team_id = options.team_id,
                                                             .system_id = options.system_id}),
            {}};
}

// Ends the command over a hosted read that failed: the message alone under --json, else as
// the command's error.
[[noreturn]] void end_failed_read(const ShowOptions& options, const std::exception& error) {
    if (options.as_json) {
        detail::diag(error.what());
        throw Exit{1};
    }
    throw CommandError(error.what());
}

// A hosted read: the service applies the filters, the key and the status. A refusal or a
// failed request ends the command with the curated message and nothing on standard output.
Json hosted_read(std::string_view scope, const std::optional<api::Id>& id, const Standing& at,
                 const ShowOptions& options, std::optional<bool> resolved) {
    try {
        return api::fetch_scoped_memories_with_facets(scope, id, *at.api_key(), at.api_url(),
                                                      {.category = options.category,
                                                       .source_agent = options.source_agent,
                                                       .tag = options.tag,
                                                       .key = options.key,
                                                       .search = options.search,
                                                       .resolved = resolved,
                                                       .status = options.status});
    } catch (const Error& error) {
        end_failed_read(options, error);
    } catch (const std::system_error& error) {
        end_failed_read(options, error);
    }
}

// Whether a repository has project memories to offer: it names a project, or a sync left a
// memory cache in it. Any other repository has none, and saying they are unavailable (or
// failing the JSON listing over it) would report a failure where nothing was asked for.
bool holds_project_memories(const std::filesystem::path& root) {
    std::error_code ec;
    namespace stdfs = std::filesystem;
    if (stdfs::symlink_status(paths::memories_file(root), ec).type() != stdfs::file_type::not_found)
        return true;
    return local_config::load_repo_config(root).linked();
}

std::optional<api::Id> option_id(const std::optional<std::int64_t>& id) {
    return id ? std::optional<api::Id>(static_cast<long long>(*id)) : std::nullopt;
}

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

// What one invocation shows once its memories are fetched.
struct Listing {
    Json memories;
    Json facets;
    std::string source = "personal";
    std::optional<std::string> key; // still to look up here; a hosted read applied it already
};

// Deciding: the refusals of the request itself, before anything is read.
void check_request(const ShowOptions& options, Scope scope) {
    if (scope == Scope::automatic && options.status == "archived")
        throw UsageError("--status archived requires an explicit --scope");
    if (options.owned && scope != Scope::automatic && scope != Scope::project)
        throw UsageError("--owned is only valid for project scope");
}

// Fetching: one hosted owner's memories, filtered by the service.
Listing hosted_listing(std::string_view scope, const std::optional<api::Id>& id, const Standing& at,
                       const ShowOptions& options, std::optional<bool> resolved) {
    Json answer = hosted_read(scope, id, at, options, resolved);
    Listing listing;
    listing.memories = std::move(answer["memories"]);
    listing.facets = std::move(answer["facets"]);
    listing.source = std::string(scope);
    return listing;
}

// Fetching: the repository's project memories (its cache, else the hosted project), none when
// it has none to offer. A failed read ends the command, except under "auto", which falls back
// to the personal listing; `source` is where the records came from.
Json repository_records(const ShowOptions& options, const Standing& at, std::string& source) {
    const Scope scope = at.scope();
    const auto project = api::id_of(at.scope_id());
    if (!project && !(at.repo_root() && holds_project_memories(*at.repo_root())))
        return Json::array();
    const auto unavailable = [&](const std::exception& error) {
        const std::string note = "project memories unavailable (" + std::string(error.what()) + ")";
        // Only "auto" has a personal listing to fall back on.
        if (options.as_json || scope == Scope::project) {
            detail::diag(note);
            throw Exit{1};
        }
        detail::diag(note + "; showing personal scope");
    };
    try {
        Json local =
            memory_store::load_memories(at.repo_root(), project, at.api_key(), at.api_url());
        source = local.value("source", "project");
        return std::move(local["items"]);
    } catch (const Error& error) {
        unavailable(error);
    } catch (const std::system_error& error) {
        unavailable(error);
    }
    return Json::array();
}

// The personal memories under the repository's, faceted before they are filtered.
Listing local_listing(const ShowOptions& options, Scope scope, const Json& personal,
                      const Json& repo_records, std::string source) {
    Listing listing;
    listing.memories = personal_merge::merge_memories(personal, repo_records);
    listing.source = std::move(source);
    if (!personal.empty() && !repo_records.empty())
        listing.source = "merged";
    else if (scope == Scope::project && repo_records.empty())
        listing.source = "project";
    listing.facets = memory_store::compute_facets(listing.memories);
    const memory_store::MemoryFilter filter{.search = options.search,
                                            .category = options.category,
                                            .source_agent = options.source_agent,
                                            .tag = options.tag};
    if (filter.search || filter.category || filter.source_agent || filter.tag)
        listing.memories = memory_store::filter_memories(listing.memories, filter);
    listing.key = options.key;
    return listing;
}

// Fetching: where the scope's memories come from.
Listing fetch(const ShowOptions& options, const Standing& at) {
    const Scope scope = at.scope();
    // The JSON listing of a linked repository's "auto" holds its project's memories only.
    const bool with_personal =
        (scope == Scope::automatic || scope == Scope::personal) &&
        !(options.as_json && scope == Scope::automatic && !at.scope_id().is_null());
    const Json personal = with_personal
                              ? personal_tree::load_personal_memories(options.status == "archived")
                              : Json::array();
    switch (scope) {
    case Scope::team:
    case Scope::system:
        if (!text::non_empty(at.api_key()))
            throw UsageError("--scope " + std::string(context_target::scope_text(scope)) +
                             " requires a signed-in, user-scoped credential");
        return hosted_listing(context_target::scope_text(scope),
                              option_id(scope == Scope::team ? options.team_id : options.system_id),
                              at, options, std::nullopt);
    case Scope::project:
        if (!at.repo_root() && at.scope_id().is_null())
            throw UsageError("--scope project requires a connected project");
        if (options.status == "archived" || options.owned) {
            const auto project = api::id_of(at.scope_id());
            if (!text::non_empty(at.api_key()) || !project)
                throw UsageError(
                    "owned or archived project memory requires a signed-in credential");
            // The project's own memories, without what it inherits.
            return hosted_listing("project", project, at, options, false);
        }
        [[fallthrough]];
    case Scope::automatic: {
        std::string source = "personal";
        const Json repo_records = repository_records(options, at, source);
        return local_listing(options, scope, personal, repo_records, std::move(source));
    }
    case Scope::personal:
        break;
    }
    return local_listing(options, scope, personal, Json::array(), "personal");
}

// Rendering: the key looked up, then the JSON document or the listing.
void render(const ShowOptions& options, const Standing& at, Listing listing) {
    Json facets = detail::facets_or_empty(listing.facets);
    Json memories = listing.memories.is_array() ? std::move(listing.memories) : Json::array();
    const std::optional<std::string>& key = listing.key;
    if (key && !key->empty()) {
        memory_store::KeyResolution found = memory_store::resolve_key(memories, *key);
        report_key_match(*key, found);
        memories = std::move(found.matches);
    }
    const std::string display = detail::display_scope(listing.source);

    if (options.as_json) {
        Json data = Json::object();
        data["memories"] = Json::array();
        for (const Json& memory : memories)
            data["memories"].push_back(detail::contract_fields(memory, display, at.scope_id()));
        data["facets"] = std::move(facets);
        cockpit::emit(cockpit::MemoriesData(data));
        return;
    }
    detail::print_listing(memories, facets, key, display);
}

} // namespace

void show(const ShowOptions& options) {
    const Standing at = stand(options);
    check_request(options, at.scope());
    render(options, at, fetch(options, at));
}

namespace detail {

void register_show(CLI::App& group) {
    CLI::App* command = group.add_subcommand("show", std::string(SHOW_HELP));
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
    command->add_option("--status", options->status)
        ->check(CLI::IsMember({"active", "archived"}))
        ->default_str("active");
    command->add_flag("--owned", options->owned,
                      "Project scope: show only project-owned memories, without inheritance.");
    command->add_flag("--json", options->as_json,
                      "Versioned JSON: {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": "
                      "{...}}}.");
    command->callback([options] { show(*options); });
}

} // namespace detail
} // namespace korvid::memory
