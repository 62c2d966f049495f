// The session mode: one decision over gathered facts, and the shell that gathers them.

#include "korvid/services/session_context.hpp"

#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/services/repo_identity.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

namespace korvid::session_context {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.vantage");
}

} // namespace

bool SessionContext::linked() const noexcept {
    return local_config::names_project(project_);
}

SessionContext decide_session(const SessionFacts& facts) {
    SessionContext context;
    if (!facts.force_local && facts.api_key && !facts.api_key->empty())
        context.api_key_ = facts.api_key;
    const bool keyed = context.api_key_.has_value();
    if (keyed && local_config::names_project(facts.project_id))
        context.mode_ = MODE_CONNECTED;
    else if (keyed && facts.repo_key && !facts.repo_key->empty() && facts.repo_root)
        context.mode_ = MODE_RESOLVABLE;
    else
        context.mode_ = MODE_LOCAL;
    context.root_ = facts.repo_root;
    context.key_ = facts.repo_key;
    context.project_ = facts.project_id;
    context.api_url_ = facts.api_url;
    return context;
}

SessionContext resolve_session(bool force_local, const std::optional<stdfs::path>& repo_root) {
    SessionFacts facts;
    facts.force_local = force_local;
    facts.repo_root = repo_root ? repo_root : repo::find_repo_root();
    try {
        auto api = api_context::resolve_api_context(facts.repo_root);
        if (!api.api_key.empty())
            facts.api_key = std::move(api.api_key);
        facts.api_url = std::move(api.api_url);
    } catch (const CommandError&) {
        // Describing a workspace is a read: a refused base URL means no usable credential
        // here, and is refused where a credential is about to be sent.
        facts.api_url = settings::DEFAULT_API_URL;
    } catch (const UsageError&) {
        // As above: refused where a credential is about to be sent.
        facts.api_url = settings::DEFAULT_API_URL;
    }
    if (facts.repo_root) {
        facts.project_id = local_config::load_repo_config(*facts.repo_root).project_id();
        try {
            facts.repo_key = repo_identity::repo_key_for(*facts.repo_root);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "resolve_session fell back");
            facts.repo_key.reset();
        }
    }
    return decide_session(facts);
}

ContextMode resolve_context_mode(bool force_local) {
    const SessionContext session = resolve_session(force_local);
    return ContextMode{session.mode(), session.repo_root(),
                       session.connected() ? session.project_id() : Json(), session.api_key(),
                       session.api_url()};
}

} // namespace korvid::session_context
