// Commit capture: one record per commit sha, whichever trigger saw the commit first.
//
// Every path that writes a new record does its git and adapter work first and then, inside
// one hold of the log's lock (the archive and log writers re-enter it), tests once more
// whether the sha got a record meanwhile: two triggers racing for one commit leave one line.

#include "korvid/services/commit_record/capture.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/services/commit_record/upload.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <exception>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace korvid::commit_record {

namespace {

using adapter::AgentAdapter;

constexpr std::string_view REASON_NO_PENDING_FILE = "no pending attestation file";
constexpr std::string_view REASON_PENDING_FROM_REPOSITORY =
    "the pending attestation file came with the repository (git tracks it unchanged)";

// The telemetry's token counts make the record worth its name.
bool carries_tokens(const std::optional<Json>& telemetry) {
    return telemetry && json::present(*telemetry, "tokens");
}

std::string failure_reason(const std::exception& error) {
    return error_class_name(error) + ": " + error.what();
}

std::optional<std::string> task_type_of_word(std::string_view word) {
    // The patterns capture ASCII letters only.
    const std::string key = text::lower(word);
    for (const auto& [prefix, task_type] : detail::TASK_TYPE_PREFIXES)
        if (prefix == key)
            return std::string(task_type);
    return std::nullopt;
}

const regex::Regex& subject_prefix_re() {
    static const regex::Regex re(detail::SUBJECT_PREFIX_RE);
    return re;
}

const regex::Regex& branch_prefix_re() {
    static const regex::Regex re(detail::BRANCH_PREFIX_RE);
    return re;
}

// Who made a commit, as far as the trigger's context can tell.
struct Attribution {
    const AgentAdapter* adapter = nullptr;
    std::optional<std::string> session_id;
    std::optional<Json> telemetry;
};

// The session the trigger names: its adapter is the one whose store knows the session (the
// hinted adapter asked first), else the hinted adapter without telemetry.
Attribution attribute_named_session(const stdfs::path& repo_root, const std::string& session_id,
                                    const AgentAdapter* hint, std::string_view source) {
    std::vector<const AgentAdapter*> candidates;
    if (hint != nullptr)
        candidates.push_back(hint);
    for (const AgentAdapter* one : registry::iter_adapters())
        if (hint == nullptr || one->name() != hint->name())
            candidates.push_back(one);
    for (const AgentAdapter* candidate : candidates) {
        if (auto telemetry = detail::adapter_telemetry(*candidate, repo_root, session_id, source))
            return {candidate, session_id, std::move(telemetry)};
    }
    if (hint == nullptr)
        return {};
    return {hint, session_id, std::nullopt};
}

// The agent running this process, at the commit: its current session and that session's
// telemetry.
Attribution attribute_running_agent(const stdfs::path& repo_root, std::string_view source) {
    const AgentAdapter* running = nullptr;
    try {
        running = registry::detect_active_agent();
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Agent detection failed");
    }
    if (running == nullptr)
        return {};
    std::optional<std::string> session_id;
    try {
        session_id = current_session::resolve_session(running, repo_root).session_id;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Session lookup failed for {}", running->name());
    }
    if (session_id && session_id->empty())
        session_id.reset();
    auto telemetry = detail::adapter_telemetry(*running, repo_root, session_id, source);
    return {running, std::move(session_id), std::move(telemetry)};
}

Attribution attribute(const stdfs::path& repo_root, const CaptureOptions& options) {
    const AgentAdapter* hint =
        text::non_empty(options.agent) ? registry::get_adapter_by_name(*options.agent) : nullptr;
    if (options.session_id && is_valid_session_id(*options.session_id))
        return attribute_named_session(repo_root, *options.session_id, hint, options.source);
    if (options.attribute_ambient)
        return attribute_running_agent(repo_root, options.source);
    // The agent that made the commit, though no scan found its session: the commit is that
    // agent's, with no session to take telemetry from.
    if (options.agent_made_it && hint != nullptr)
        return {hint, std::nullopt, std::nullopt};
    return {};
}

// A pending attestation whose text is no record the pipeline can file: it stays for its
// author to mend, and the commit is recorded as if no file were there.
bool pending_file_is_invalid(const AttestationResult& result, const stdfs::path& repo_root) {
    return result.found && result.error &&
           *result.error == detail::invalid_pending_error(repo_root);
}

CaptureResult capture(const stdfs::path& repo_root, std::string_view sha,
                      const CaptureOptions& options) {
    // One git run names the commit and gives the fields its record takes.
    const auto facts = detail::read_commit(repo_root, sha);
    if (!facts)
        return {.commit = std::string(sha), .reason = std::string(REASON_NO_SUCH_COMMIT)};
    const std::string* full = &facts->sha;
    // Every test of this sha below (and in the writers under the lock) reads the log once, and
    // afterwards only what was appended since.
    const detail::LogIndexScope logged(paths::log_jsonl(repo_root), *full);
    if (detail::already_recorded(repo_root, *full))
        return {.commit = *full, .reason = std::string(REASON_ALREADY_RECORDED)};
    if (auto refusal = record_path_refusal(repo_root))
        return {.commit = *full, .reason = std::move(*refusal)};

    // Who commits here and on which branch go into the record whichever way it is written:
    // with an attestation pending they are asked while the attestation is processed.
    std::shared_future<AmbientFacts> ambient;
    if (options.consume_pending && fs::present(paths::commit_attestation(repo_root))) {
        // The attestation goes with the commit its staged change became, whichever commit
        // this trigger saw; one that matches none stays pending, and this commit is recorded
        // as any commit without one.
        PendingOptions pending_options;
        if (options.sha_is_head)
            pending_options.likely_head = *full;
        if (options.attribute_ambient) {
            ambient = std::async(std::launch::async, [&repo_root] {
                          return ask_ambient_facts(repo_root);
                      }).share();
            pending_options.ambient = ambient;
        }
        const AttestationResult pending =
            process_pending_attestation(repo_root, std::nullopt, pending_options);
        if (!pending_file_is_invalid(pending, repo_root)) {
            if (pending.error && !pending.error->empty())
                return {.commit = *full, .reason = *pending.error};
            if (detail::already_recorded(repo_root, *full))
                return {.commit = *full, .written = true, .attested = true};
        }
    }

    Attribution who = attribute(repo_root, options);
    std::optional<Json> developer;
    std::optional<std::string> branch;
    if (options.attribute_ambient) {
        AmbientFacts here = ambient.valid() ? ambient.get() : ask_ambient_facts(repo_root);
        developer = std::move(here.developer);
        branch = std::move(here.branch);
    }
    detail::CommitRecordOptions record{
        .source = options.source,
        .agent_name = who.adapter ? std::string(who.adapter->name()) : "unknown",
        .agent_provider =
            who.adapter ? std::optional<std::string>(who.adapter->provider()) : std::nullopt,
        .session_id = who.adapter ? who.session_id : std::nullopt,
        .telemetry = std::move(who.telemetry),
        .task_type = std::nullopt,
        .branch = std::move(branch),
        .developer = std::move(developer),
        .developer_from_commit = !options.attribute_ambient,
        .event = options.event,
        .archive_ledger = true,
    };
    return detail::write_commit_record(repo_root, *facts, std::move(record));
}

// Writes `record` for `commit` through the archive writer unless the sha got a record while
// this process was busy with git and the adapters; the lock hold covers the test and the
// write (the writers inside take the same lock again).
CaptureResult write_unless_recorded(const stdfs::path& repo_root, const std::string& commit,
                                    const Json& record,
                                    const detail::LogAttestationOptions& options) {
    const stdfs::path log_path = paths::log_jsonl(repo_root);
    // Taking the lock creates its file: the log's directory must be the repository's own
    // first, not a place a linked `.korvid` points to.
    path_guard::make_dirs_inside(repo_root, log_path.parent_path());
    return sidecar_lock::locked(log_path, [&](bool) -> CaptureResult {
        if (detail::already_recorded(repo_root, commit))
            return {.commit = commit, .reason = std::string(REASON_ALREADY_RECORDED)};
        detail::log_attestation(log_path, paths::attestations_dir(repo_root), record, options);
        return {.commit = commit, .written = true};
    });
}

std::optional<std::string> text_entry(const Json& mapping, std::string_view key) {
    const auto it = mapping.find(key);
    if (it == mapping.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool blank_agent_field(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return true;
    return it->is_string() && (it->get_ref<const std::string&>().empty() ||
                               it->get_ref<const std::string&>() == "unknown");
}

// Whether the commit has its line now, written by this call or before it.
bool completed(const CaptureResult& result) {
    return result.written || result.reason == REASON_ALREADY_RECORDED;
}

// The agent whose process runs this record, by its registry key; absent for a person's.
std::optional<std::string> running_agent_name() {
    try {
        if (const AgentAdapter* running = registry::detect_active_agent())
            return std::string(running->name());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Agent detection failed");
    }
    return std::nullopt;
}

} // namespace

CaptureResult capture_commit(const stdfs::path& repo_root, std::string_view sha,
                             const CaptureOptions& options) {
    try {
        CaptureResult result = capture(repo_root, sha, options);
        // A commit gone from the repository (amended away and pruned) can never be recorded.
        if (completed(result) || result.reason == REASON_NO_SUCH_COMMIT)
            detail::drop_unrecorded(repo_root, result.commit);
        return result;
    } catch (const std::exception& error) {
        fail_soft::fell_back(logger(), "capture_commit failed for {} (best-effort)", sha);
        return {.commit = std::string(sha), .reason = failure_reason(error)};
    }
}

CaptureResult record_head(const stdfs::path& repo_root, std::string_view event) {
    // The commit is noted before anything else is tried: a record refused, failed or killed
    // from here on leaves the note for the sync a later hook starts or the catch-up, with the agent
    // this process runs under, so that whichever record takes it later gives it to that agent. The
    // commit's facts, asked of git for the note, are capture's answer too.
    const auto facts = detail::read_commit(repo_root, "HEAD");
    if (!facts)
        return {.commit = "HEAD", .reason = std::string(REASON_NO_SUCH_COMMIT)};
    (void)detail::note_unrecorded(repo_root, facts->sha, event, running_agent_name());
    detail::PrefetchedGit prefetched;
    prefetched.add(repo_root, detail::commit_facts_query(facts->sha),
                   facts->sha + "\n" + facts->date + "\n" + facts->author_name + "\n" +
                       facts->author_email + "\n" + facts->subject);
    // The commits whose own record did not complete are left to the sync the hook starts (and
    // the next catch-up walk): each hook pays for its own commit, and the agents' stores are
    // scanned inside `git commit` only when the pending attestation is a noted commit's.
    return capture_commit(
        repo_root, facts->sha,
        {.source = "post_commit", .event = std::string(event), .sha_is_head = true});
}

std::optional<std::string> record_commit(const stdfs::path& repo_root, std::string_view event) {
    const CaptureResult result = record_head(repo_root, event);
    if (result.written || result.reason == REASON_ALREADY_RECORDED)
        return result.commit;
    return std::nullopt;
}

CaptureResult record_backfill(const stdfs::path& repo_root, std::string_view commit,
                              std::string_view session_id, std::string_view task_type) {
    const auto& adapters = registry::iter_adapters();
    const auto full = detail::resolve_full_sha(repo_root, commit);
    if (!full)
        return {.commit = std::string(commit), .reason = std::string(REASON_NO_SUCH_COMMIT)};
    // The id reaches the adapters' store lookups and the reason text: refuse what no agent
    // writes before asking any store.
    if (!is_valid_session_id(session_id))
        return {.commit = *full, .reason = std::string(REASON_INVALID_SESSION_ID)};
    const std::string session(session_id);

    std::optional<detail::EnrichableRecord> recorded;
    if (detail::already_recorded(repo_root, *full)) {
        recorded = detail::enrichable_record(repo_root, *full);
        if (!recorded)
            return {.commit = *full, .reason = std::string(REASON_ALREADY_RECORDED)};
    }

    const AgentAdapter* credited = nullptr;
    std::optional<Json> telemetry;
    for (const AgentAdapter* candidate : adapters) {
        telemetry = detail::adapter_telemetry(*candidate, repo_root, session, "backfill");
        if (telemetry && !json::is_falsy(*telemetry)) {
            credited = candidate;
            break;
        }
    }
    if (credited == nullptr)
        return {.commit = *full, .reason = "no agent transcript found for session " + session};
    if (!json::present(*telemetry, "model"))
        return {.commit = *full, .reason = "transcript for session " + session + " names no model"};

    std::optional<std::string> declared;
    if (!task_type.empty())
        declared = std::string(task_type);
    std::optional<std::string> provider(credited->provider());
    if (recorded) {
        return detail::attach_session_telemetry(repo_root, *full, recorded->record,
                                                recorded->logged,
                                                {.agent_name = std::string(credited->name()),
                                                 .agent_provider = std::move(provider),
                                                 .session_id = session,
                                                 .telemetry = std::move(*telemetry),
                                                 .task_type = std::move(declared)});
    }
    const auto facts = detail::read_commit(repo_root, *full);
    return detail::write_commit_record(repo_root, facts.value_or(detail::CommitFacts{.sha = *full}),
                                       {.source = "backfill",
                                        .agent_name = std::string(credited->name()),
                                        .agent_provider = std::move(provider),
                                        .session_id = session,
                                        .telemetry = std::move(telemetry),
                                        .task_type = std::move(declared),
                                        .archive_ledger = false});
}

CaptureResult attach_pending_attestation(const stdfs::path& repo_root, std::string_view commit) {
    const auto full = detail::resolve_full_sha(repo_root, commit);
    if (!full)
        return {.commit = std::string(commit), .reason = std::string(REASON_NO_SUCH_COMMIT)};
    if (!fs::present(paths::commit_attestation(repo_root)))
        return {.commit = *full, .reason = std::string(REASON_NO_PENDING_FILE)};
    const AttestationResult result =
        process_pending_attestation(repo_root, *full, {.replace_existing = true});
    // Found none though the file is still there: git tracks it as it came.
    if (!result.found && fs::present(paths::commit_attestation(repo_root)))
        return {.commit = *full, .reason = std::string(REASON_PENDING_FROM_REPOSITORY)};
    if (result.error && !result.error->empty())
        return {.commit = *full, .reason = *result.error};
    return {.commit = *full, .written = true, .attested = true};
}

std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch) {
    const std::string_view subject_text = subject ? std::string_view(*subject) : "";
    if (const auto found = subject_prefix_re().match(subject_text)) {
        if (auto task_type = task_type_of_word(found.match->group(1)))
            return task_type;
    }
    const std::string_view branch_text = branch ? std::string_view(*branch) : "";
    if (const auto found = branch_prefix_re().match(branch_text)) {
        if (auto task_type = task_type_of_word(found.match->group(1)))
            return task_type;
    }
    return std::nullopt;
}

namespace detail {

std::optional<std::string> resolve_full_sha(const stdfs::path& repo_root, std::string_view commit) {
    std::string answer = git_rev_parse({"--verify", std::string(commit) + "^{commit}"}, repo_root);
    if (!is_valid_commit_hash(answer))
        return std::nullopt;
    return answer;
}

bool already_recorded(const stdfs::path& repo_root, std::string_view full) {
    const std::string sha(full);
    std::error_code ec;
    // Only a regular file is a record: a link planted in its place must not make the commit
    // count as recorded, since no line could ever be restored from it.
    const bool archived =
        stdfs::symlink_status(paths::attestations_dir(repo_root) / (sha + ".yaml"), ec).type() ==
        stdfs::file_type::regular;
    if (commit_already_logged(paths::log_jsonl(repo_root), sha))
        return true;
    // An archive file without its line: a writer stopped between the two. The line comes
    // back from the archived record, so the commit is not left out of the upload for good;
    // the sha counts as recorded either way.
    if (archived)
        (void)restore_log_line(repo_root, sha);
    return archived;
}

std::optional<EnrichableRecord> enrichable_record(const stdfs::path& repo_root,
                                                  std::string_view commit) {
    const std::string sha(commit);
    std::optional<std::string> text;
    try {
        text = read_archive_file(paths::attestations_dir(repo_root) / (sha + ".yaml"));
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "enrichable_record fell back");
        return std::nullopt; // a link, a folder or an unreadable file is no record to enrich
    }
    if (!text)
        return std::nullopt;
    std::vector<Json> documents;
    try {
        documents = yaml::load_all(*text);
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "enrichable_record fell back");
        return std::nullopt;
    }
    if (documents.empty() || !documents.front().is_object() ||
        json::present(documents.front(), "telemetry"))
        return std::nullopt;
    auto logged = logged_entry(paths::log_jsonl(repo_root), sha);
    if (!logged)
        return std::nullopt;
    return EnrichableRecord{std::move(documents.front()), std::move(*logged)};
}

CaptureResult attach_session_telemetry(const stdfs::path& repo_root, std::string_view commit,
                                       Json& record, const Json& logged, AttachOptions options) {
    Json& telemetry = options.telemetry;
    if (!telemetry.is_object())
        telemetry = Json::object();
    if (!telemetry.contains("session_id"))
        telemetry["session_id"] = options.session_id;
    record["telemetry"] = telemetry;
    const Json model = telemetry.contains("model") ? telemetry["model"] : Json();

    const auto fill = [&record](std::string_view key, const Json& value) {
        if (!json::is_falsy(value) && blank_agent_field(record, key))
            record[std::string(key)] = value;
    };
    fill("agent", options.agent_name);
    fill("agent_provider", options.agent_provider ? Json(*options.agent_provider) : Json());
    fill("agent_model", model);
    fill("agent_session_id", options.session_id);

    if (text::non_empty(options.task_type)) {
        const auto it = record.find("task_type");
        if (it == record.end() || it->is_null() ||
            (it->is_string() && it->get_ref<const std::string&>().empty())) {
            record["task_type"] = *options.task_type;
            record["task_type_source"] = "declared";
        }
    }

    // The archive file is written before the line is rewritten, and a rewrite refuses without
    // the log's lock: an archive that took the telemetry alone would count as enriched while
    // its line, never rewritten, is not sent again. So nothing is written without the lock.
    const stdfs::path log_path = paths::log_jsonl(repo_root);
    {
        const sidecar_lock::Guard hold(log_path);
        if (!hold.acquired())
            throw LogLockError("could not lock " + log_path.string() +
                               " to enrich a recorded commit: " + hold.why_unlocked(log_path));
        log_attestation(log_path, paths::attestations_dir(repo_root), record,
                        {.commit_override = std::string(commit),
                         .repo_root = repo_root,
                         .archive_ledger = false,
                         .event = text_entry(logged, "event"),
                         .replace_existing = true,
                         .branch = text_entry(logged, "branch")});
    }
    return {.commit = std::string(commit),
            .written = true,
            .tokens = json::present(telemetry, "tokens") != nullptr,
            .enriched = true};
}

std::vector<std::string> commit_facts_query(std::string_view ref) {
    // The revision stands after --end-of-options and before "--": never an option, never a
    // path.
    return {"show",
            "-s",
            "--format=%H%n%aI%n%an%n%ae%n%s",
            "--end-of-options",
            std::string(ref) + "^{commit}",
            "--"};
}

std::optional<CommitFacts> read_commit(const stdfs::path& repo_root, std::string_view ref) {
    // No reference name holds "..": it makes a range, which git would show commit by commit.
    if (ref.find("..") != std::string_view::npos)
        return std::nullopt;
    const std::string out = git(commit_facts_query(ref), repo_root);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 4) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            break;
        parts.emplace_back(out.substr(start, end - start));
        start = end + 1;
    }
    parts.emplace_back(out.substr(start));
    // Anything but one commit's fields (a sha, then four lines) is no answer.
    if (parts.empty() || !is_valid_commit_hash(parts.front()) ||
        parts.back().find('\n') != std::string::npos)
        return std::nullopt;
    parts.resize(5);
    return CommitFacts{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                       std::move(parts[3]), std::move(parts[4])};
}

CaptureResult write_commit_record(const stdfs::path& repo_root, const CommitFacts& facts,
                                  CommitRecordOptions options) {
    const std::string& sha = facts.sha;

    std::optional<Json> developer = std::move(options.developer);
    if (options.developer_from_commit) {
        Json from_commit = Json::object();
        if (!facts.author_name.empty())
            from_commit["git_author_name"] = facts.author_name;
        if (!facts.author_email.empty())
            from_commit["git_author_email"] = facts.author_email;
        developer = std::move(from_commit);
    }
    std::optional<Json>& telemetry = options.telemetry;
    const bool with_telemetry = telemetry && !json::is_falsy(*telemetry);

    Json record = Json::object();
    record["source"] = options.source;
    record["timestamp"] = facts.date;
    record["agent"] = options.agent_name;
    if (text::non_empty(options.agent_provider))
        record["agent_provider"] = *options.agent_provider;
    if (with_telemetry && json::present(*telemetry, "model"))
        record["agent_model"] = (*telemetry)["model"];
    if (text::non_empty(options.session_id))
        record["agent_session_id"] = *options.session_id;
    if (developer && !json::is_falsy(*developer))
        record["developer"] = *developer;
    if (options.source == "backfill")
        record["provenance"] = Json{{"type", "ad-hoc"}, {"ref", "backfill"}};
    if (text::non_empty(options.task_type)) {
        record["task_type"] = *options.task_type;
        record["task_type_source"] = "declared";
    } else if (auto inferred = infer_task_type(facts.subject, options.branch)) {
        record["task_type"] = *inferred;
        record["task_type_source"] = "inferred";
    }
    record["summary"] = facts.subject;
    if (with_telemetry) {
        if (text::non_empty(options.session_id) && !telemetry->contains("session_id"))
            (*telemetry)["session_id"] = *options.session_id;
        record["telemetry"] = *telemetry;
    }

    CaptureResult result = write_unless_recorded(
        repo_root, sha, record,
        {.commit_override = sha,
         .repo_root = repo_root,
         .archive_ledger = options.archive_ledger,
         .event = text::non_empty(options.event) ? options.event : std::nullopt,
         .branch = options.branch});
    if (result.written)
        result.tokens = with_telemetry && carries_tokens(telemetry);
    return result;
}

} // namespace detail

} // namespace korvid::commit_record
