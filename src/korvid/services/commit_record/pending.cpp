#include "korvid/services/commit_record/pending.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/git_author.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/match.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/services/rules_cache.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <future>
#include <system_error>

namespace korvid::commit_record {

namespace {

constexpr std::int64_t CLOCK_SLACK_SECONDS = 60;

// The staged-diff hash the attestation carries, in its text form; empty when it has none.
std::string staged_hash_of(const Json& record) {
    for (const char* key : {"staged_diff_hash", "diff_hash"}) {
        const auto found = record.find(key);
        if (found != record.end() && !json::is_falsy(*found))
            return json::text_form(*found);
    }
    return {};
}

// The change whose ledger gives the process section: the first change-spec slug, else the
// attestation's own process slug. A slug that is not a whole change slug names none.
std::optional<std::string> process_slug(const Json& record) {
    const auto slugs = attest_fields::extract_change_spec_slugs(record);
    if (!slugs.empty())
        return slugs.front();
    const auto process = record.find("process");
    if (process == record.end() || !process->is_object())
        return std::nullopt;
    const auto slug = process->find("slug");
    if (slug == process->end() || !slug->is_string())
        return std::nullopt;
    // A text that is no change slug still names a change, one without ledger records (the
    // ledger reads no path for it): its self-reported entry goes like any other.
    auto text = slug->get<std::string>();
    if (text.empty())
        return std::nullopt;
    return text;
}

// Replaces the record's process section by the one its change's ledger gives. Without
// ledger records the entry goes, unless the commit's segment was archived already (the
// ledger then lives there, and the entry the attestation carries is all there is).
void derive_process(Json& record, const stdfs::path& repo_root, const std::string& commit) {
    try {
        const auto slug = process_slug(record);
        if (!slug)
            return;
        if (auto section = process_ledger::derive_process_section(repo_root, *slug)) {
            record["process"] = std::move(*section);
            return;
        }
        if (!fs::present(paths::archived_ledger(repo_root, commit)))
            record.erase("process");
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Process section derivation skipped (best-effort)");
    }
}

AttestationResult failed(std::string error, std::vector<std::string> slugs = {}) {
    AttestationResult result;
    result.found = true;
    result.error = std::move(error);
    result.change_spec_slugs = std::move(slugs);
    return result;
}

// The commit the record is filed under, chosen before the log's lock is taken: the one whose
// patch the staged-diff hash names, else the one the caller names. Neither: the attestation
// describes a change not committed (yet), and it stays pending.
struct Target {
    std::optional<std::string> matched; // the hash's commit, else the caller's
    std::string error;                  // why the caller's commit cannot be filed under
};

Target choose_commit(const stdfs::path& repo_root, const Json& record,
                     const std::optional<std::string>& commit_override,
                     std::optional<std::int64_t> written_at,
                     const std::optional<std::string>& likely_head) {
    Target target;
    target.matched = detail::find_commit_for_attestation(repo_root, staged_hash_of(record),
                                                         written_at, likely_head);
    if (!target.matched && text::non_empty(commit_override))
        target.matched = commit_override;
    if (target.matched && !detail::is_valid_commit_hash(*target.matched))
        target.error = "No commit to file the pending attestation under: '" + *target.matched +
                       "' is not a full commit id";
    return target;
}

// rules.available: the cached rule count, or null when the cache cannot be trusted (never
// synced, damaged, or its last fetch refused), so that zero never reads as "no rules".
void enrich_rules(Json& parsed, const stdfs::path& repo_root) {
    try {
        const auto state = rules_cache::read_rules_cache_state(paths::platform_dir(repo_root));
        auto rules = parsed.find("rules");
        if (rules == parsed.end() || !rules->is_object())
            parsed["rules"] = Json::object();
        auto& target = parsed["rules"];
        if (state.trustworthy() && state.count)
            target["available"] = *state.count;
        else
            target["available"] = nullptr;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "rules.available enrichment skipped");
    }
}

std::optional<Json> local_developer(const stdfs::path& repo_root) {
    try {
        return git_author::detect_git_author(repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Developer identity detection failed");
        return std::nullopt;
    }
}

void enrich_developer(Json& parsed, const stdfs::path& repo_root, const AmbientFacts* ambient) {
    if (json::present(parsed, "developer"))
        return;
    auto developer = ambient != nullptr ? ambient->developer : local_developer(repo_root);
    if (developer && !json::is_falsy(*developer))
        parsed["developer"] = std::move(*developer);
}

// The agent the record names, in its canonical spelling; else the running agent, with its
// provider when the record names none.
void enrich_agent_identity(Json& parsed, const adapter::AgentAdapter& agent) {
    if (json::present(parsed, "agent")) {
        try {
            const auto& written = parsed["agent"];
            parsed["agent"] = registry::normalize_agent_name(json::text_form(written));
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "Agent name normalization failed");
        }
        return;
    }
    if (agent.name().empty())
        return;
    parsed["agent"] = std::string(agent.name());
    if (!agent.provider().empty() && !json::present(parsed, "agent_provider"))
        parsed["agent_provider"] = std::string(agent.provider());
}

// The agent, session and telemetry of a commit whose own record did not complete, as the
// catch-up gives them: the session the adapters' scans claim for it among the sessions of the
// agent its note names, else that agent without a session. What the attestation wrote stays;
// a session claimed for another agent than the one it names is not given to it.
void enrich_noted(Json& record, const stdfs::path& repo_root, const detail::Noted& noted) {
    detail::NotedClaim claim{.agent = noted.agent};
    try {
        claim = detail::noted_claim(repo_root, noted);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The sessions that made a noted commit were not scanned");
    }
    const adapter::AgentAdapter* agent =
        claim.agent ? registry::get_adapter_by_name(*claim.agent) : nullptr;
    if (agent == nullptr)
        return;
    enrich_agent_identity(record, *agent);
    const auto named = record.find("agent");
    if (named == record.end() || json::text_form(*named) != agent->name())
        return;
    std::optional<std::string> session = claim.session_id;
    if (const auto written = record.find("agent_session_id");
        written != record.end() && !json::is_falsy(*written))
        session = json::text_form(*written);
    if (!text::non_empty(session) || !is_valid_session_id(*session))
        return;
    if (!json::present(record, "agent_session_id"))
        record["agent_session_id"] = *session;
    if (json::present(record, "telemetry"))
        return;
    if (auto telemetry = detail::adapter_telemetry(*agent, repo_root, session, "adapter_direct");
        telemetry && !json::is_falsy(*telemetry))
        record["telemetry"] = std::move(*telemetry);
}

// A record names the agent that made its commit, or "unknown": an attestation filed by a
// process no agent runs, that names none itself, is nobody's.
void name_the_agent(Json& record) {
    const auto agent = record.find("agent");
    if (agent == record.end() || json::is_falsy(*agent) ||
        (agent->is_string() && text::strip(agent->get_ref<const std::string&>()).empty()))
        record["agent"] = std::string(UNKNOWN_AGENT);
}

// A pending attestation git tracks as it stands: left where it is, as if there were none.
AttestationResult left_alone() {
    logger().debug("Pending attestation left alone: git tracks it unchanged");
    return {};
}

} // namespace

AmbientFacts ask_ambient_facts(const stdfs::path& repo_root) {
    return {.developer = local_developer(repo_root),
            .branch = detail::git_rev_parse({"--abbrev-ref", "HEAD"}, repo_root)};
}

bool is_valid_session_id(std::string_view session_id) noexcept {
    if (session_id.empty() || !text::is_valid_utf8(session_id))
        return false;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < session_id.size()) {
        const char32_t cp = text::next_code_point(session_id, pos);
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == U'/' || cp == U'\\')
            return false;
        if (++count > MAX_SESSION_ID_LENGTH)
            return false;
    }
    return true;
}

AttestationResult process_pending_attestation(const stdfs::path& repo_root,
                                              const std::optional<std::string>& commit_override,
                                              const PendingOptions& options) {
    const auto pending = paths::commit_attestation(repo_root);
    std::error_code ec;
    if (!fs::present(pending))
        return {};
    // One that git tracks as it stands came with the repository: filing it would give this
    // checkout's commit someone else's attestation, and consuming it would delete a tracked
    // file. It is left where it is, as if there were none. git is asked while the file is
    // read and its commit looked for, which writes nothing but the digests kept under the
    // git folder. (A future of std::async waits for its thread however this scope is left.)
    auto tracked = std::async(std::launch::async, [&repo_root, &pending] {
        return detail::tracked_unchanged(repo_root,
                                         pending.lexically_relative(repo_root).generic_string());
    });
    // A link there is followed only once git has said it did not come with the repository:
    // it may lead to a device whose read never ends.
    if (stdfs::is_symlink(pending, ec) && tracked.get())
        return left_alone();
    const auto content = fs::read_file(pending);
    Json record;
    Target target;
    if (content) {
        record = detail::parse_attestation_yaml(*content);
        if (record.is_object() && !record.empty()) {
            // When the file was written: a commit made before cannot hold the change it
            // attests. A minute is allowed for a committer's clock and a file system's coarse
            // times.
            std::optional<std::int64_t> written_at;
            if (struct stat info{}; ::stat(pending.c_str(), &info) == 0)
                written_at = static_cast<std::int64_t>(info.st_mtim.tv_sec) - CLOCK_SLACK_SECONDS;
            target =
                choose_commit(repo_root, record, commit_override, written_at, options.likely_head);
        }
    }
    if (tracked.valid() && tracked.get())
        return left_alone();
    const auto log_path = paths::log_jsonl(repo_root);
    const auto attestations_dir = paths::attestations_dir(repo_root);

    detail::fold_legacy_log(repo_root, log_path);

    // Another trigger consumed the file between the test above and this read: it was filed
    // there, so there is nothing left to process here.
    if (!content && content.error().code == ENOENT)
        return {};
    if (!content) {
        const auto message = content.error().message();
        logger().warning("Could not read attestation file: {}", message);
        return failed(message);
    }
    // Nothing to file: filing an empty record would delete the agent's attestation and count
    // the commit as attested. The file waits to be fixed and attached.
    if (!record.is_object() || record.empty())
        return failed(detail::invalid_pending_error(repo_root));
    if (!target.error.empty())
        return failed(target.error);
    if (!target.matched) {
        // Written for a change no recent commit holds (more was staged after it, or the
        // commit was made around the gate): filing it with some other commit would give that
        // commit its author and summary. It waits for its own commit, and the gate goes on
        // refusing any other change.
        logger().debug("Pending attestation kept: its staged change matches no recent commit");
        AttestationResult kept;
        kept.found = true;
        kept.kept = true;
        return kept;
    }
    const std::string& sha = *target.matched;
    if (auto refusal = record_path_refusal(repo_root))
        return failed(std::move(*refusal));
    // git answers before the hold is taken, so the hold lasts only as long as the writes.
    const AmbientFacts ambient =
        options.ambient.valid() ? options.ambient.get() : ask_ambient_facts(repo_root);
    // A commit whose own record did not complete is given what the catch-up would give it,
    // whichever agent's process files its attestation now: that process made a later commit.
    // Only a noted commit has the stores scanned. The commit this trigger records is noted by
    // its own record until its line is written, and is this process's.
    const bool own_commit = options.likely_head && *options.likely_head == sha;
    const auto noted = own_commit ? std::nullopt : detail::noted_commit(repo_root, sha);
    detail::enrich_attestation(record, repo_root, &ambient, !noted);
    if (noted)
        enrich_noted(record, repo_root, *noted);
    name_the_agent(record);
    derive_process(record, repo_root, sha);
    auto slugs = attest_fields::extract_change_spec_slugs(record);
    const std::string& current_branch = ambient.branch;

    try {
        // Confined before the hold: taking it creates the lock file beside the log.
        path_guard::make_dirs_inside(repo_root, log_path.parent_path());
        // The test for an existing line and the write share one hold, so a sha keeps one
        // line however many triggers file it at once; the writers re-enter the hold.
        sidecar_lock::Guard hold(log_path);
        // A commit that has a line is upgraded in place and keeps the branch it was made on.
        const auto existing = detail::logged_entry(log_path, sha);
        std::string branch = current_branch;
        if (existing) {
            const auto old = existing->find("branch");
            if (old != existing->end() && old->is_string() && !old->get<std::string>().empty())
                branch = old->get<std::string>();
        }
        detail::log_attestation(log_path, attestations_dir, record,
                                {.commit_override = sha,
                                 .repo_root = repo_root,
                                 .replace_existing = options.replace_existing || existing,
                                 .branch = branch});
    } catch (const std::system_error& e) {
        logger().warning("Could not archive attestation: {}", e.what());
        return failed(e.what(), std::move(slugs));
    } catch (const Error& e) {
        // A refused write (the log's lock not had for a rewrite, a path leading out of the
        // repository): nothing was filed, and the pending file waits for the next trigger.
        logger().warning("Could not archive attestation: {}", e.what());
        return failed(e.what(), std::move(slugs));
    }

    if (!stdfs::remove(pending, ec) && ec && ec != std::errc::no_such_file_or_directory)
        throw std::system_error(ec, "cannot delete " + pending.string());

    AttestationResult result;
    result.found = true;
    result.matched_commit = target.matched;
    result.change_spec_slugs = std::move(slugs);
    return result;
}

namespace detail {

Json parse_attestation_yaml(std::string_view content) {
    const auto stripped = attest_fields::strip_yaml_delimiters(content);
    // An unquoted time stamp is a point in time, not the text the agent typed: it reaches
    // the log line and the archive in the one text form every reader of them expects. A
    // stamp that names no real date or time makes the text no attestation.
    yaml::LoadOptions options;
    options.timestamp = [](std::string_view stamp, yaml::TimestampKind kind) {
        return Json(timestamp_text(stamp, kind));
    };
    Json loaded;
    try {
        loaded = yaml::load(stripped, options);
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "the pending attestation reads as empty");
        return Json::object();
    }
    if (json::is_falsy(loaded))
        return Json::object();
    return loaded;
}

std::string invalid_pending_error(const stdfs::path& repo_root) {
    return "Pending attestation " + paths::commit_attestation(repo_root).string() +
           " holds no attestation mapping; it was kept";
}

void fold_legacy_log(const stdfs::path& repo_root, const stdfs::path& korvidlog_path) {
    const auto legacy = repo_root / ".korvidlog";
    std::error_code ec;
    const auto status = stdfs::symlink_status(legacy, ec);
    if (!stdfs::is_regular_file(status))
        return;
    // Only a file this machine wrote: one that git tracks came with the history, and its
    // lines would be uploaded as this user's records. When git cannot tell, it stays.
    const auto tracked =
        git_runner::run(repo_root, {"ls-files", "-z", "--", ":(literal).korvidlog"});
    if (!tracked.ok() || !tracked.out.empty())
        return;
    const auto bytes = fs::read_file(legacy);
    if (!bytes)
        bytes.error().raise();
    std::string text = *bytes;
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    path_guard::make_dirs_inside(repo_root, korvidlog_path.parent_path());
    {
        sidecar_lock::Guard hold(korvidlog_path);
        if (!text.empty())
            fs::append(korvidlog_path, text, 0600);
    }
    stdfs::remove(legacy);
}

void enrich_attestation(Json& parsed, const stdfs::path& repo_root, const AmbientFacts* ambient,
                        bool running_agent) {
    if (!parsed.is_object())
        return;
    enrich_rules(parsed, repo_root);
    enrich_developer(parsed, repo_root, ambient);
    if (!running_agent)
        return;

    const adapter::AgentAdapter* agent = nullptr;
    try {
        agent = registry::detect_active_agent();
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Agent detection failed");
        return;
    }
    if (agent == nullptr)
        return;

    enrich_agent_identity(parsed, *agent);
    if (json::present(parsed, "telemetry") && json::present(parsed, "agent_session_id"))
        return;

    if (!json::present(parsed, "agent_session_id")) {
        try {
            // The one answer to which session this process runs in: the bound id, then the
            // agent's own variables, then the store's guess.
            const auto session = current_session::resolve_session(agent, repo_root).session_id;
            if (session && is_valid_session_id(*session))
                parsed["agent_session_id"] = *session;
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "Per-adapter session id lookup failed");
        }
    }
    if (!json::present(parsed, "telemetry")) {
        std::optional<std::string> session;
        if (json::present(parsed, "agent_session_id")) {
            const auto& written = parsed["agent_session_id"];
            session = json::text_form(written);
        }
        if (auto telemetry = adapter_telemetry(*agent, repo_root, session, "adapter_direct");
            telemetry && !json::is_falsy(*telemetry))
            parsed["telemetry"] = std::move(*telemetry);
    }
    if (!json::present(parsed, "telemetry"))
        logger().warning("No telemetry source for {}", agent->name());
}

std::optional<Json> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                      const stdfs::path& repo_root,
                                      const std::optional<std::string>& session_id,
                                      std::string_view source) {
    adapter::SessionId session;
    if (text::non_empty(session_id)) {
        if (!is_valid_session_id(*session_id)) {
            logger().debug("Adapter telemetry refused for a session id that is not one");
            return std::nullopt;
        }
        session = session_id;
    }
    std::optional<adapter::AgentTelemetry> telemetry;
    try {
        telemetry = adapter.get_telemetry_for_session(repo_root, session);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Adapter telemetry failed for {}", session.value_or("None"));
        return std::nullopt;
    }
    if (!telemetry)
        return std::nullopt;
    Json mapping = telemetry->to_dict();
    mapping["source"] = std::string(source);
    mapping["agent_runtime"] = std::string(adapter.name());
    return mapping;
}

std::string pending_file_text(const Json& record) {
    return "---\n" + yaml::dump(record) + "---\n";
}

} // namespace detail

Json build_pending_record(const PendingFields& fields, const std::optional<Json>& rules,
                          const std::optional<Json>& arch_changes,
                          const std::optional<Json>& provenance, const std::string& timestamp) {
    Json record = Json::object();
    record["staged_diff_hash"] = fields.staged_diff_hash.value_or("");
    record["timestamp"] = timestamp;
    record["agent_model"] = fields.model.value_or("");
    if (fields.agent && !fields.agent->empty())
        record["agent"] = *fields.agent;
    if (fields.provider && !fields.provider->empty())
        record["agent_provider"] = *fields.provider;
    if (fields.agent_id && !fields.agent_id->empty())
        record["agent_id"] = *fields.agent_id;
    if (provenance)
        record["provenance"] = *provenance;
    if (fields.task_type)
        record["task_type"] = *fields.task_type;
    if (rules && !json::is_falsy(*rules))
        record["rules"] = *rules;
    if (arch_changes && !json::is_falsy(*arch_changes)) {
        Json changes = Json::object();
        if (arch_changes->is_object()) {
            for (const auto name : attest_fields::V2_PRIMITIVES) {
                const auto it = arch_changes->find(std::string(name));
                if (it != arch_changes->end())
                    changes[std::string(name)] = *it;
            }
        }
        record["changes"] = changes;
    }
    record["summary"] = fields.summary.value_or("");
    return record;
}

std::optional<std::string> unreadable_field(const Json& record) {
    const auto reads = [](const Json& value) {
        return !detail::parse_attestation_yaml(detail::pending_file_text(value)).empty();
    };
    if (reads(record))
        return std::nullopt;
    for (const auto& [key, value] : record.items()) {
        Json alone = Json::object();
        alone[key] = value;
        if (!reads(alone))
            return key;
    }
    return std::string();
}

void write_pending_file(const stdfs::path& repo_root, const Json& record) {
    // A file the capture refuses would leave the commit recorded unattested.
    if (const auto field = unreadable_field(record))
        throw CommandError("the attestation's " + (field->empty() ? "record" : *field) +
                           " is nested deeper than the pending file is read; nothing was written");
    // The data directory may be a link that came in with a commit: followed only while it
    // stays inside the repository.
    const stdfs::path place =
        confine::inside_or_refuse(repo_root, paths::commit_attestation(repo_root));
    // One that stays inside would put the pending attestation where `.gitignore` does not keep
    // it out of the next `git add -A`.
    if (auto refusal =
            confine::link_refusal(repo_root, paths::repo_dir(repo_root), "no pending attestation"))
        throw CommandError(*refusal);
    fs::atomic_write(place, detail::pending_file_text(record));
}

} // namespace korvid::commit_record
