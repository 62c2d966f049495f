// The context-target decision and its command-line shell.

#include "korvid/services/context_target.hpp"

#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/support/errors.hpp"

#include <algorithm>

namespace korvid::context_target {
namespace {

// Shared by the decision and the command-line shell, so both refuse an unknown scope in the same
// words.
std::string unknown_scope(std::string_view scope) {
    return "unknown context scope: " + std::string(scope);
}

// An absent id becomes JSON null, which is how ContextTarget::scope_id reports that there is none.
Json id_or_null(const std::optional<std::int64_t>& id) {
    return id ? Json(*id) : Json();
}

} // namespace

// The enum value is the index into SCOPES: Scope::team is 2 and SCOPES[2] is "team". Reordering
// one without the other would silently rename scopes.
std::string_view scope_text(Scope scope) noexcept {
    return SCOPES[static_cast<std::size_t>(scope)];
}

// Matches exactly, case included. The position found is cast back to the enum, so "project" at
// index 3 gives Scope::project.
std::optional<Scope> scope_from_text(std::string_view text) noexcept {
    const auto found = std::find(SCOPES.begin(), SCOPES.end(), text);
    if (found == SCOPES.end())
        return std::nullopt;
    return static_cast<Scope>(found - SCOPES.begin());
}

std::optional<Scope> scope_from_json(const Json& value) noexcept {
    if (!value.is_string())
        return std::nullopt;
    return scope_from_text(value.get_ref<const std::string&>());
}

// An explicit "personal" never counts as a fallback, nor does "auto" where the repository names no
// project.
bool ContextTarget::fell_back_to_local() const noexcept {
    return scope_ == Scope::personal && requested_ == Scope::automatic && !project_id_.is_null();
}

ContextTarget decide_context_target(std::string_view scope, const TargetFacts& facts) {
    const std::optional<Scope> requested = scope_from_text(scope);
    if (!requested)
        throw ValueError(unknown_scope(scope));
    Scope effective = *requested;
    // Past this point `effective` is never automatic: "auto" takes the project when its id is
    // known and the personal tree otherwise.
    if (effective == Scope::automatic)
        effective = facts.connected_project_id.is_null() ? Scope::personal : Scope::project;

    Json scope_id;
    switch (effective) {
    case Scope::project:
        // Only an explicit "project" can fail here, since "auto" picks the project only when this
        // id is not null.
        if (facts.connected_project_id.is_null())
            throw ValueError("scope 'project' requires a connected project");
        scope_id = facts.connected_project_id;
        break;
    case Scope::team:
        // Unlike a system, a team may go without an id: the target then carries a null scope id.
        scope_id = id_or_null(facts.team_id);
        break;
    case Scope::system:
        if (!facts.system_id)
            throw ValueError("scope 'system' requires a system id");
        scope_id = *facts.system_id;
        break;
    case Scope::automatic:
    case Scope::personal:
        break;
    }

    std::optional<std::string> key;
    // A personal target carries no key, even when the facts hold one.
    if (effective != Scope::personal) {
        if (!facts.api_key || facts.api_key->empty())
            throw ValueError("scope '" + std::string(scope_text(effective)) +
                             "' requires a signed-in, user-scoped credential");
        key = facts.api_key;
    }

    ContextTarget target;
    target.requested_ = *requested;
    target.scope_ = effective;
    target.scope_id_ = std::move(scope_id);
    target.root_ = facts.repo_root;
    target.api_key_ = std::move(key);
    target.api_url_ = facts.api_url;
    target.project_id_ = facts.linked_project_id;
    return target;
}

ContextTarget resolve_context_target(std::string_view scope, const TargetOptions& options) {
    const std::optional<Scope> given = scope_from_text(scope);
    if (!given)
        throw TargetRefused(unknown_scope(scope));
    if (options.local && *given != Scope::automatic && *given != Scope::personal)
        throw TargetRefused("--local cannot be combined with a hosted --scope");
    // With --local, "auto" is recorded as a personal request, so fell_back_to_local stays false
    // for it.
    const Scope requested = options.local ? Scope::personal : *given;

    session_context::ContextMode mode =
        session_context::resolve_context_mode(requested == Scope::personal);
    TargetFacts facts;
    facts.repo_root = std::move(mode.repo_root);
    facts.connected_project_id = std::move(mode.project_id);
    facts.api_key = std::move(mode.api_key);
    facts.api_url = std::move(mode.api_url);
    // "auto" looks for a key here too, as it may still settle on the project. Key and URL are
    // replaced together, so that a key is not paired with the address of another source.
    if (requested != Scope::personal && (!facts.api_key || facts.api_key->empty())) {
        auto api = api_context::resolve_api_context(facts.repo_root);
        facts.api_key =
            api.api_key.empty() ? std::nullopt : std::optional<std::string>(std::move(api.api_key));
        facts.api_url = std::move(api.api_url);
    }
    // Read from the configuration, apart from the connected project: a linked id with no connected
    // one is what fell_back_to_local detects.
    if (facts.repo_root)
        facts.linked_project_id = local_config::load_repo_config(*facts.repo_root).project_id();
    facts.team_id = options.team_id;
    facts.system_id = options.system_id;
    // Only the decision is wrapped; a ValueError raised while gathering the facts passes through
    // unchanged.
    try {
        return decide_context_target(scope_text(requested), facts);
    } catch (const ValueError& error) {
        throw TargetRefused(error.what());
    }
}

} // namespace korvid::context_target
