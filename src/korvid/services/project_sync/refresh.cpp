// The frame of the context refresh: the early exit, the stored entity tags, the context
// fetch, the six concurrent fetches, the order of the later steps and the failure path.

#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/services/project_sync/project_sync.hpp"

#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api/context.hpp"
#include "korvid/protocol/api/queries.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/services/project_sync/debug_log.hpp"
#include "korvid/services/rules_cache.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

#include <future>
#include <system_error>
#include <utility>

namespace korvid::project_sync {

using json::Json;

namespace {

// Runs a fetch that the refresh can do without: its failure becomes absent and one debug
// line starting with the fetch's label. An interrupt or exit request is no std::exception
// and passes through.
template <typename Fn>
auto non_fatal(std::string_view label, Fn&& fn) -> std::optional<decltype(fn())> {
    try {
        return fn();
    } catch (const std::exception&) {
        // Only the label reaches the log line, so the exception's message, which can hold a path
        // or a URL, stays out of it.
        fail_soft::fell_back(logger(), "{} fetch failed (non-fatal)", label);
        return std::nullopt;
    }
}

// Everything the fetch phase collects for the later steps.
struct Fetched {
    // The context, system context and declarative state are required: an exception from one of
    // those fetches ends the refresh. The fields after them come from fetches wrapped in non_fatal
    // and stay absent when these fail.
    Json context;
    std::optional<Json> system_context;
    api::DeclarativeStateResult declarative;
    std::optional<Json> specs_response;
    std::optional<std::string> specs_etag;
    // Once fetch_all returns, this field and the two below hold either a body other than JSON null
    // or nothing, so later steps have one "no answer" case to handle.
    std::optional<Json> guardrails;
    std::optional<Json> skills;
    std::optional<Json> custom_docs;
};

// One refresh as an object: run() fetches everything before it writes any cache, so a required
// fetch that fails leaves the caches as they were. stage_ and refused_ gather what a failure
// report needs along the way.
class Refresh {
  public:
    // Apart from the options, the arguments are kept as views and references, so the object must
    // not outlive them.
    Refresh(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
            const api::Id& project_id, const RefreshOptions& options)
        : key_(api_key), url_(api_url), root_(repo_root), project_(project_id), options_(options) {}

    // Turns every std::exception from the phases into a result through failed(); anything else
    // passes on to the caller.
    RefreshResult run() {
        try {
            stage_ = STAGE_READ_ETAGS;
            const api::ArtifactTags stored = detail::stored_etags(root_);
            Fetched fetched = fetch_all(stored);
            write_caches(fetched);
            return RefreshResult{.ok = true, .refused = std::move(refused_)};
        } catch (const std::exception&) {
            return failed(std::current_exception());
        }
    }

  private:
    // The context comes first and alone because its "systems" value is an input of the system
    // context fetch. A missing or falsy value is passed on as absent.
    Fetched fetch_all(const api::ArtifactTags& stored) {
        stage_ = STAGE_FETCH_CONTEXT;
        Fetched out;
        out.context = api::fetch_context(project_, key_, url_);
        std::optional<Json> systems;
        if (out.context.is_object() && out.context.contains("systems") &&
            !json::is_falsy(out.context["systems"]))
            systems = out.context["systems"];

        std::optional<std::string> specs_tag;
        if (const auto it = stored.find(std::string(SPECS_ETAG_KEY)); it != stored.end())
            specs_tag = it->second;

        // Six threads, all started before any is waited for. A future of std::async blocks
        // in its destructor, so a failure to start a later one still joins those running.
        const auto async = [](auto fn) { return std::async(std::launch::async, std::move(fn)); };
        // The lambdas capture locals and members by reference. That holds because the futures are
        // declared after the locals they use and join their threads before those are destroyed.
        // The threads only read this shared data; stage_ is written by the calling thread alone.
        auto system_context =
            async([&] { return api::fetch_system_context(project_, key_, url_, systems); });
        auto declarative = async([&] {
            return api::fetch_declarative_state_detailed(project_, key_, url_, {.etags = stored});
        });
        // The catch has to sit inside the thread's function: without it the exception would be
        // stored in the future and rethrown by get(), ending the refresh.
        auto specs = async([&] {
            return non_fatal("Specs",
                             [&] { return api::fetch_all_specs(key_, url_, project_, specs_tag); });
        });
        auto guardrails = async([&] {
            return non_fatal("Guardrails",
                             [&] { return api::fetch_guardrails(project_, key_, url_); });
        });
        auto skills = async([&] {
            return non_fatal("Skills", [&] { return api::fetch_skills(project_, key_, url_); });
        });
        auto custom_docs = async([&] {
            return non_fatal("Custom docs",
                             [&] { return api::fetch_custom_docs(project_, key_, url_); });
        });
        system_context.wait();
        declarative.wait();
        specs.wait();
        guardrails.wait();
        skills.wait();
        custom_docs.wait();

        // Read in a fixed order: when both fatal fetches failed, the first one names the stage.
        stage_ = STAGE_FETCH_SYSTEM_CONTEXT;
        // get() rethrows what the fetch threw, so stage_ must be set before it. If the system
        // context succeeded and the declarative state failed, this line returns and the next
        // assignment names the stage.
        out.system_context = system_context.get();
        stage_ = STAGE_FETCH_DECLARATIVE_STATE;
        out.declarative = declarative.get();
        // An absent pair leaves both the response and its tag absent, so a tag is not kept without
        // the response it came with.
        if (auto pair = specs.get()) {
            out.specs_response = std::move(pair->first);
            out.specs_etag = std::move(pair->second);
        }
        out.guardrails = guardrails.get();
        out.skills = skills.get();
        out.custom_docs = custom_docs.get();
        // A body of JSON null carries nothing: it counts as a fetch that brought no answer.
        for (auto* value : {&out.guardrails, &out.skills, &out.custom_docs})
            if (*value && (*value)->is_null())
                value->reset();
        return out;
    }

    // Takes the fetched data by reference and runs only after every fetch has ended.
    void write_caches(Fetched& fetched) {
        Json new_etags = Json::object();
        for (const auto& [name, tag] : fetched.declarative.new_etags)
            new_etags[name] = tag;
        Json statuses = Json::object();
        for (const auto& [name, status] : fetched.declarative.statuses)
            statuses[name] = status;
        // Must come before write_cache_files, which takes both the specs prepared here and the
        // new_etags object handed to this call.
        detail::SpecsCaches specs =
            detail::take_specs_batch(root_, fetched.specs_response, fetched.specs_etag, new_etags);

        // The stage stays the same to the end of the refresh, so a failure while updating the
        // workspace is reported under it too.
        stage_ = STAGE_WRITE_LOCAL_CACHES;
        context_cache::write_cache_files(root_, fetched.context,
                                         {.system_context = fetched.system_context,
                                          .declarative_state = fetched.declarative.content,
                                          .specs = specs.specs,
                                          .canonical_docs = specs.canonical_docs,
                                          .etags = new_etags,
                                          .fetch_statuses = statuses});
        stdfs::create_directories(paths::platform_dir(root_));
        try {
            // A refused guardrails folder is recorded and the remaining caches are still written.
            // Other exceptions leave this function and fail the refresh.
            detail::merge_guardrails(root_, fetched.guardrails);
        } catch (const confine::OutsideWorkspaceError& refused) {
            refused_.emplace_back(refused.what());
        }

        const detail::SkillsOutcome skills = detail::cache_skills(root_, fetched.skills);
        keep_refusal(skills.refused);
        keep_refusal(detail::cache_custom_docs(root_, fetched.custom_docs));
        const auto adapters = detail::distribution_adapters(root_);
        keep_refusal(detail::cache_memories(root_, project_, key_, url_));

        if (options_.mutate_workspace)
            detail::update_workspace(root_, project_, skills, adapters);
        // Comes last, so a refresh that throws earlier leaves the recorded attempts in place.
        context_cache::clear_all_hydrate_attempts(root_);
    }

    void keep_refusal(const std::optional<std::string>& refused) {
        if (refused)
            refused_.push_back(*refused);
    }

    // Called only from run()'s handler for std::exception, so the rethrow below always finds its
    // catch. Refusals gathered before the failure are copied into the result.
    RefreshResult failed(const std::exception_ptr& error) const {
        RefreshResult result{.ok = false, .stage = std::string(stage_), .refused = refused_};
        // The log gets the whole error chain, while the result carries the class name. With
        // debugging off, or when the log cannot be written, log_path stays absent.
        if (korvid_debug_enabled())
            result.log_path = detail::write_sync_debug_log(root_, stage_, error);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            result.error = error_class_name(e);
            // A cache folder the writer cannot place at all: its line says where it leads.
            if (const auto* refused = dynamic_cast<const confine::OutsideWorkspaceError*>(&e))
                result.refused.emplace_back(refused->what());
            if (std::string reason = os_error_reason(e); !reason.empty())
                result.reason = std::move(reason);
        }
        return result;
    }

    std::string_view key_;
    std::string_view url_;
    const stdfs::path& root_;
    const api::Id& project_;
    RefreshOptions options_;
    // The step under way, moved on just before each step that can fail; failed() reports its
    // value.
    std::string_view stage_ = STAGE_READ_ETAGS;
    std::vector<std::string> refused_;
};

} // namespace

// Any failure yields an empty map, so the refresh goes on without tags. Otherwise only non-empty
// text survives: {"a": "x1", "b": "", "c": 7} gives just a = x1.
api::ArtifactTags detail::stored_etags(const stdfs::path& repo_root) noexcept {
    api::ArtifactTags tags;
    try {
        const Json config = local_config::load_repo_config(repo_root).mapping();
        // A level that is missing or not an object becomes null here, so an odd configuration is
        // not searched further.
        const Json cache = config.is_object() ? config.value("cache", Json()) : Json();
        const Json stored = cache.is_object() ? cache.value("etags", Json()) : Json();
        const Json backed = rules_cache::etags_backed_by_cache(repo_root, stored);
        for (const auto& [key, value] : backed.items())
            if (value.is_string() && !value.get_ref<const std::string&>().empty())
                tags[key] = value.get<std::string>();
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Stored entity tags unreadable, none sent");
        // The loop may have stored some tags before the exception; dropping them keeps the outcome
        // all or nothing.
        tags.clear();
    }
    return tags;
}

RefreshResult refresh_context_cache_detailed(std::string_view api_key, std::string_view api_url,
                                             const stdfs::path& repo_root,
                                             const std::optional<api::Id>& project_id,
                                             const RefreshOptions& options) {
    // Answered before anything is read, fetched or written, and it guarantees that the dereference
    // below has a value.
    if (!project_id || !project_id->truthy())
        return RefreshResult{.ok = false, .stage = std::string(STAGE_MISSING_PROJECT_ID)};
    return Refresh(api_key, api_url, repo_root, *project_id, options).run();
}

bool refresh_context_cache(std::string_view api_key, std::string_view api_url,
                           const stdfs::path& repo_root, const std::optional<api::Id>& project_id,
                           const RefreshOptions& options) {
    // Keeps only the success flag; callers that need the stage, error, refusals or log path use
    // the detailed form.
    return refresh_context_cache_detailed(api_key, api_url, repo_root, project_id, options).ok;
}

} // namespace korvid::project_sync
