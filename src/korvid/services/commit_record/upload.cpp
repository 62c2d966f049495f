// The upload of pending attestation log lines: each line joined with its archived record and
// ledger segment, cut into bounded batches, sent with the running agent's session, and
// marked synced batch by batch once the service accepted it.

#include "korvid/services/commit_record/upload.hpp"

#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/protocol/api/history.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/commit_record/unsent.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

namespace korvid::commit_record {

namespace {

// The archived attestation of a commit: absent when there is no archive file; throws
// (YamlError, a read failure) when the file is there but cannot be used.
std::optional<Json> archived_attestation(const stdfs::path& file) {
    auto bytes = detail::read_archive_file(file);
    if (!bytes)
        return std::nullopt;
    if (!text::is_valid_utf8(*bytes))
        throw YamlError("the file is not valid UTF-8");
    yaml::LoadOptions options;
    options.timestamp = [](std::string_view stamp, yaml::TimestampKind kind) {
        return Json(detail::timestamp_text(stamp, kind));
    };
    auto documents = yaml::load_all(*bytes, options);
    if (documents.empty())
        return Json::object();
    return std::move(documents.front());
}

// The archived ledger segment as a list of its records; absent when there is none, or when
// it cannot be read whole (no partial list goes out).
std::optional<Json> archived_ledger(const stdfs::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = detail::read_archive_file(file);
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "archived_ledger fell back");
        return std::nullopt;
    }
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    Json records = Json::array();
    for (std::string_view line : detail::split_log_lines(*bytes)) {
        line = text::strip(line);
        if (line.empty())
            continue;
        auto value = json::parse(line);
        if (!value)
            return std::nullopt;
        records.push_back(std::move(*value));
    }
    return records;
}

// What goes up for a line: the line with its archived record and ledger segment, unless it
// carries them itself; absent when the archived record is corrupt (it is said so).
std::optional<Json> upload_record(const Json& line, const stdfs::path& archive,
                                  const stdfs::path& ledger) {
    // The checkout's mark is this machine's proof of its own line, nothing the service keeps.
    Json record = detail::without_mark(line);
    if (!line.contains("attestation") && !line.contains("raw_attestation")) {
        try {
            if (auto attestation = archived_attestation(archive))
                record["attestation"] = std::move(*attestation);
        } catch (const std::exception& e) {
            logger().warning("Corrupt attestation file {}: {}", archive.string(), e.what());
            return std::nullopt;
        }
    }
    if (!line.contains("ledger")) {
        if (auto segment = archived_ledger(ledger))
            record["ledger"] = std::move(*segment);
    }
    return record;
}

// The session the upload speaks for: the running agent's (through the one resolver of which
// session a process runs in), else AGENT_SESSION_ID.
std::optional<std::string> session_for_header(const stdfs::path& repo_root) {
    // The id goes into an HTTP header: only a plain id counts, never a line break; an agent's
    // id that is not one leaves the choice to the variable, as an absent id does.
    std::optional<std::string> session;
    try {
        if (const auto* agent = registry::detect_active_agent())
            session = current_session::resolve_session(agent, repo_root).session_id;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Agent detection for session header failed");
        session.reset();
    }
    if (session && is_valid_session_id(*session))
        return session;
    if (const char* env = std::getenv("AGENT_SESSION_ID"); env && is_valid_session_id(env))
        return std::string(env);
    return std::nullopt;
}

std::int64_t accepted_count(const Json& response, std::size_t sent) {
    if (response.is_object()) {
        // A count no 64-bit integer holds says nothing: the records sent stand for it.
        auto inserted = response.find("inserted");
        if (inserted != response.end())
            if (const auto count = json::whole_number(*inserted))
                return *count;
    }
    return static_cast<std::int64_t>(sent);
}

UploadResult synced_result(std::int64_t skipped = 0) {
    UploadResult result;
    result.already_synced = true;
    result.skipped_invalid = skipped;
    return result;
}

// Why nothing went out when git could not say what it tracks.
constexpr std::string_view TRACKED_UNKNOWN_ERROR =
    "git could not tell which commit records came with the repository";

// The relative form of a path inside the repository, or the empty text.
std::string inside(const stdfs::path& repo_root, const stdfs::path& path) {
    auto rel = path.lexically_relative(repo_root).generic_string();
    return rel.empty() || rel == "." || rel.starts_with("..") ? std::string() : rel;
}

// Where git keeps a folder of the repository: a link on its way (a `.korvid` that leads to
// another folder of the repository) is followed, since git tracks the files where the link
// leads. The empty text when it leads out.
std::string tracked_place(const stdfs::path& repo_root, const stdfs::path& dir) {
    std::error_code ec;
    const stdfs::path real_root = stdfs::weakly_canonical(repo_root, ec);
    if (ec)
        return inside(repo_root, dir);
    const stdfs::path real_dir = stdfs::weakly_canonical(dir, ec);
    return ec ? inside(repo_root, dir) : inside(real_root, real_dir);
}

// The one line saying what git put in place of this checkout's records: a tracked file that
// arrived at the log's or an archive file's path at a checkout or merge.
void warn_replaced(const stdfs::path& repo_root, const stdfs::path& log_path,
                   const stdfs::path& attestations_dir,
                   const std::vector<detail::Replaced>& replaced) {
    bool log = false;
    bool archive = false;
    for (const auto& one : replaced) {
        log = log || one.log_replaced;
        archive = archive || one.archive_replaced;
    }
    const std::string log_rel = inside(repo_root, log_path);
    const std::string archive_rel = "files in " + inside(repo_root, attestations_dir);
    const std::string what = log && archive ? log_rel + " and " + archive_rel
                             : log          ? log_rel
                                            : archive_rel;
    logger().warning("git replaced {} at a checkout or merge: sending {} commit record(s) this "
                     "checkout wrote from korvid's own copy",
                     what, replaced.size());
}

UploadResult failed_result(std::string error) {
    UploadResult result;
    result.ok = false;
    result.error = std::move(error);
    return result;
}

// The upload's own lock, a sidecar beside the log's (`upload.lock`), held from the reading of
// the pending lines to the marking of the last batch sent: two uploads at once (a person's sync
// beside an agent's, the detached syncs of two commits made together) would otherwise read the
// same pending lines and both send them. The second reads the log as the first left it and sends
// only what the first did not take. A killed upload's hold goes with its process, and the lines
// it did not mark go with the next.
constexpr std::string_view UPLOAD_LOCK_NAME = "upload";

// Takes the upload's turn into `turn`; the refusal when another upload kept it past the wait.
// Where the lock cannot be had at all (no folder for the log, one that leads out of the
// repository, a sidecar that cannot be made), the upload runs without it, as before.
std::optional<std::string> take_turn(const stdfs::path& log_path, double turn_wait,
                                     std::optional<sidecar_lock::Guard>& turn) {
    const stdfs::path dir = log_path.parent_path();
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(dir, ec)))
        return std::nullopt;
    try {
        detail::confine_log_dir(log_path);
    } catch (const ValueError&) {
        fail_soft::fell_back(logger(), "upload without its lock: the log's folder leads out");
        return std::nullopt;
    }
    // A hook's budget bounds the wait as it bounds the network time.
    const double wait = std::min(turn_wait, api::remaining_budget().value_or(turn_wait));
    const stdfs::path lock = dir / std::string(UPLOAD_LOCK_NAME);
    turn.emplace(lock, wait);
    if (turn->acquired() || !turn->held_by_another())
        return std::nullopt;
    return "another upload is sending this repository's commit records (it holds " +
           sidecar_lock::lock_path(lock).filename().string() +
           "); what it does not send goes with the next sync";
}

} // namespace

namespace detail {

std::optional<FromRepository> from_repository(const stdfs::path& repo_root,
                                              const stdfs::path& log_path,
                                              const stdfs::path& attestations_dir,
                                              const std::vector<Json>& pending) {
    FromRepository found;
    // Without a repository around it nothing is tracked, and git need not be asked.
    if (pending.empty() || !repo::find_repo_root(repo_root))
        return found;
    std::error_code ec;
    if (stdfs::is_symlink(log_path, ec)) {
        // Appends never go through a link, so no line a linked log shows is this checkout's.
        for (const Json& line : pending)
            found.commits.insert(line["commit"].get<std::string>());
        found.lines = static_cast<std::int64_t>(pending.size());
        found.linked = true;
        return found;
    }
    const std::string log_dir = tracked_place(repo_root, log_path.parent_path());
    const std::string log_rel =
        log_dir.empty() ? std::string() : log_dir + "/" + log_path.filename().string();
    const std::string archive_rel = tracked_place(repo_root, attestations_dir);
    std::vector<std::string> rels;
    if (!log_rel.empty())
        rels.push_back(log_rel);
    if (!archive_rel.empty()) {
        for (const Json& line : pending) {
            const auto& commit = line["commit"].get_ref<const std::string&>();
            rels.push_back(archive_rel + "/" + commit + ".yaml");
            rels.push_back(archive_rel + "/" + commit + ".ledger.jsonl");
        }
    }
    if (rels.empty())
        return found;
    const auto tracked = detail::tracked_contents(repo_root, rels);
    if (!tracked)
        return std::nullopt;

    auto next = tracked->begin();
    std::unordered_set<std::string> logged;
    if (!log_rel.empty()) {
        if (const auto& committed = *next++) {
            for (const std::string_view text : detail::split_log_lines(*committed)) {
                const auto value = json::parse(text::strip(text));
                if (!value || !value->is_object())
                    continue;
                const auto commit = value->find("commit");
                if (commit != value->end() && commit->is_string())
                    logged.insert(commit->get<std::string>());
            }
        }
    }
    bool in_log = false;
    bool in_archive = false;
    for (const Json& line : pending) {
        const auto& commit = line["commit"].get_ref<const std::string&>();
        bool archived = false;
        if (!archive_rel.empty()) {
            archived = next[0].has_value() || next[1].has_value();
            next += 2;
        }
        const bool was_logged = logged.contains(commit);
        if (!was_logged && !archived)
            continue;
        in_log = in_log || was_logged;
        in_archive = in_archive || archived;
        found.commits.insert(commit);
        ++found.lines;
    }
    found.where = in_log && in_archive ? log_rel + " and files in " + archive_rel
                  : in_log             ? log_rel
                                       : "files in " + archive_rel;
    return found;
}

std::vector<std::size_t> batch_sizes(const std::vector<Json>& entries,
                                     const ChunkOptions& options) {
    std::vector<std::size_t> sizes;
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const Json& entry : entries) {
        const std::size_t entry_bytes = json::dump_default(entry, /*ensure_ascii=*/true).size();
        if (count > 0 && (count >= options.max_count || bytes + entry_bytes > options.max_bytes)) {
            sizes.push_back(count);
            count = 0;
            bytes = 0;
        }
        ++count;
        bytes += entry_bytes;
    }
    if (count > 0)
        sizes.push_back(count);
    return sizes;
}

std::vector<std::vector<Json>> chunk_attestations(const std::vector<Json>& entries,
                                                  const ChunkOptions& options) {
    std::vector<std::vector<Json>> batches;
    auto next = entries.begin();
    for (std::size_t size : batch_sizes(entries, options)) {
        batches.emplace_back(next, next + static_cast<std::ptrdiff_t>(size));
        next += static_cast<std::ptrdiff_t>(size);
    }
    return batches;
}

} // namespace detail

UploadResult upload_attestations(std::string_view api_key, std::string_view api_url,
                                 const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                                 std::string_view project_id, double turn_wait) {
    std::error_code ec;
    if (!local_config::local_config_exists(repo_root) &&
        !stdfs::is_regular_file(paths::legacy_dir(repo_root), ec))
        return synced_result();
    if (local_config::load_repo_config(repo_root).empty())
        return synced_result();
    if (project_id.empty() || project_id == "0")
        return failed_result("no project id to address the upload to");
    const stdfs::path log_path = paths::log_jsonl(repo_root);
    std::optional<sidecar_lock::Guard> turn;
    if (auto refusal = take_turn(log_path, turn_wait, turn))
        return failed_result(std::move(*refusal));
    // Which lines this checkout wrote: its copies tell. Outside a repository there is no clone
    // and no copy, and every line is this machine's.
    const bool in_repository = repo::find_repo_root(repo_root).has_value();
    const auto own =
        in_repository ? detail::unsent_dir(repo_root, fs::present(log_path)) : std::nullopt;
    // The records git replaced since this checkout wrote them go up from its own copy, the
    // log as git left it: a checkout can take the log away altogether.
    const std::vector<detail::Replaced> replaced =
        detail::replaced_records(repo_root, log_path, attestations_dir);
    if (!fs::present(log_path) && replaced.empty())
        return synced_result();
    if (api_key.empty())
        return failed_result("No API key configured");

    const AttestationLog log = read_attestation_log(log_path);
    std::int64_t skipped = log.unaddressable();
    // A commit whose record goes up from the copy is not the log's to send or to hold back.
    std::unordered_set<std::string> from_copy;
    for (const auto& one : replaced)
        from_copy.insert(one.line["commit"].get<std::string>());
    std::vector<Json> pending;
    for (const Json& line : log.pending())
        if (!from_copy.contains(line["commit"].get<std::string>()))
            pending.push_back(line);
    const auto not_ours = detail::from_repository(repo_root, log_path, attestations_dir, pending);
    if (!not_ours)
        return failed_result(std::string(TRACKED_UNKNOWN_ERROR));
    if (not_ours->linked)
        logger().warning("Not uploading {} commit record(s) of {}: it is a link, and korvid "
                         "writes no line through one",
                         not_ours->lines, inside(repo_root, log_path));
    else if (not_ours->lines > 0)
        logger().warning("Not uploading {} commit record(s) that came with the repository: git "
                         "tracks {}",
                         not_ours->lines, not_ours->where);
    if (in_repository && !not_ours->linked) {
        // A line korvid keeps no copy of was not written here: a clone's log that git no
        // longer tracks, or a log copied from another work tree.
        // A line whose copy could not be written carries this checkout's mark instead.
        std::optional<std::vector<std::string>> keys;
        std::vector<Json> held;
        std::vector<Json> by_mark; // this checkout's by its mark alone, with no copy of it kept
        std::erase_if(pending, [&](const Json& line) {
            if (not_ours->commits.contains(line["commit"].get<std::string>()) ||
                (own && detail::kept_as_written(*own, line)))
                return false;
            if (detail::carries_mark(line)) {
                if (!keys)
                    keys = detail::mark_keys(repo_root);
                if (detail::marked_with(line, *keys)) {
                    by_mark.push_back(line);
                    return false;
                }
            }
            held.push_back(line);
            return true;
        });
        // Another upload running meanwhile removes the copies of the lines it delivered: those
        // the log now holds delivered were this checkout's, and were sent already.
        held.insert(held.end(), by_mark.begin(), by_mark.end());
        const auto sent_meanwhile = held.empty() ? std::unordered_set<std::string>()
                                                 : detail::delivered_since(log_path, held);
        std::erase_if(pending, [&](const Json& line) {
            return sent_meanwhile.contains(line["commit"].get<std::string>());
        });
        std::size_t strangers = held.size() - by_mark.size();
        for (std::size_t n = 0; n + by_mark.size() < held.size(); ++n)
            strangers -= sent_meanwhile.contains(held[n]["commit"].get<std::string>()) ? 1 : 0;
        if (strangers)
            logger().warning("Not uploading {} commit record(s) of {} that this checkout did not "
                             "write",
                             strangers, inside(repo_root, log_path));
    }
    if (!replaced.empty())
        warn_replaced(repo_root, log_path, attestations_dir, replaced);
    // Each record goes out beside the line as it was read: only a log line still equal to
    // it is marked synced afterwards.
    std::vector<Json> records;
    std::vector<Json> lines;
    for (const Json& line : pending) {
        const std::string commit = line["commit"].get<std::string>();
        if (not_ours->commits.contains(commit))
            continue;
        auto record = upload_record(line, attestations_dir / (commit + ".yaml"),
                                    attestations_dir / (commit + ".ledger.jsonl"));
        if (!record) {
            ++skipped;
            continue;
        }
        records.push_back(std::move(*record));
        lines.push_back(line);
    }
    for (const auto& one : replaced) {
        auto record = upload_record(one.line, one.archive, one.ledger);
        if (!record) {
            ++skipped;
            continue;
        }
        records.push_back(std::move(*record));
        lines.push_back(one.line);
    }
    if (records.empty())
        return synced_result(skipped);

    std::optional<http::Headers> headers;
    if (auto session = session_for_header(repo_root))
        headers = http::Headers{{"X-Agent-Session-Id", *session}};

    UploadResult result;
    result.skipped_invalid = skipped;
    std::size_t first = 0;
    bool accepted = false; // the batch in hand reached the service
    try {
        for (std::size_t size : detail::batch_sizes(records)) {
            accepted = false;
            const auto begin = static_cast<std::ptrdiff_t>(first);
            const auto end = static_cast<std::ptrdiff_t>(first + size);
            Json batch = Json::array();
            for (auto it = records.begin() + begin; it != records.begin() + end; ++it)
                batch.push_back(*it);
            const Json response =
                api::upload_attestations(api_key, api_url, project_id, batch, headers);
            accepted = true;
            result.uploaded = checked::add(result.uploaded, accepted_count(response, size));
            const std::vector<Json> sent(lines.begin() + begin, lines.begin() + end);
            if (fs::present(log_path))
                detail::mark_synced(log_path, sent);
            detail::drop_unsent(repo_root, sent);
            first += size;
        }
    } catch (const std::system_error&) {
        // A file-system failure of the marking is not a refused batch: the caller sees it,
        // and the accepted lines go out again with a later upload.
        throw;
    } catch (const Error& e) {
        result.ok = false;
        result.error = e.what();
        result.reached_service = accepted;
    }
    return result;
}

} // namespace korvid::commit_record
