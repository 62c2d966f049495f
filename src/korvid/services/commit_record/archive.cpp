#include "korvid/services/commit_record/archive.hpp"

#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/unsent.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace korvid::commit_record::detail {

namespace {

// The slug whose ledger moves with the commit: the record's own process slug when it names
// one, else the first change-spec slug of its provenance. A slug becomes a file name, so
// one that is not a whole change slug moves nothing.
std::optional<std::string> segment_slug(const Json& parsed) {
    if (parsed.is_object()) {
        const auto process = parsed.find("process");
        if (process != parsed.end() && process->is_object()) {
            const auto slug = process->find("slug");
            if (slug != process->end() && !json::is_falsy(*slug)) {
                if (slug->is_string() &&
                    attest_fields::is_change_spec_slug(slug->get<std::string>()))
                    return slug->get<std::string>();
                return std::nullopt;
            }
        }
    }
    const auto slugs = attest_fields::extract_change_spec_slugs(parsed);
    if (slugs.empty())
        return std::nullopt;
    return slugs.front();
}

void seal_quietly(const stdfs::path& repo_root, const std::string& slug, std::string_view commit) {
    try {
        if (process_ledger::is_sealed(repo_root, slug))
            return;
        process_ledger::MarkOptions options;
        options.evidence = Json{{"commit", std::string(commit)}};
        (void)process_ledger::mark_milestone(repo_root, slug, "sealed", options);
    } catch (...) {
        fail_soft::fell_back(logger(), "seal_quietly fell back");
        // A change that cannot be sealed still moves; the segment then ends without the seal.
    }
}

// The first document of an archive file when it is a mapping, else an empty mapping; absent
// when there is no regular file to read (a link is never followed). An unquoted time stamp
// reads as the log line writes one; a stamp that names no real date or time stays as written
// rather than costing the line the rest of the record.
std::optional<Json> read_archived_record(const stdfs::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = read_archive_file(file);
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "read_archived_record fell back");
        return std::nullopt;
    }
    if (!bytes)
        return std::nullopt;
    yaml::LoadOptions options;
    options.timestamp = [](std::string_view stamp, yaml::TimestampKind kind) {
        try {
            return Json(timestamp_text(stamp, kind));
        } catch (const YamlError&) {
            // A stamp that names no real date or time stays the text it was.
            return Json(std::string(stamp));
        }
    };
    try {
        auto documents = yaml::load_all(*bytes, options);
        if (!documents.empty() && documents.front().is_object())
            return std::move(documents.front());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Archived record not read as YAML");
    }
    return Json::object();
}

} // namespace

std::optional<std::string> read_archive_file(const stdfs::path& file) {
    if (!fs::present(file, fs::Links::refuse))
        return std::nullopt;
    const fd::UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    int error = 0;
    if (!owned || ::fstat(owned.get(), &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    std::string bytes;
    if (error == 0)
        error = fd::read_all(owned.get(), bytes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
    return bytes;
}

Json build_log_entry(const Json& parsed, std::string_view commit, std::string_view branch,
                     const std::optional<std::string>& event) {
    Json entry = Json::object();
    entry["commit"] = std::string(commit);
    entry["branch"] = std::string(branch);
    entry["timestamp"] = json::member_or(parsed, "timestamp", "");
    // The empty text is no agent: a record that names none is nobody's.
    entry["agent"] =
        json::member_or(parsed, "agent", std::string(UNKNOWN_AGENT), json::Falsy::Missing);
    entry["summary"] = json::member_or(parsed, "summary", "");
    entry["synced"] = false;
    if (text::non_empty(event))
        entry["event"] = *event;
    static constexpr std::array<const char*, 5> copied{
        "agent_provider", "agent_id", "agent_session_id", "developer", "telemetry"};
    if (parsed.is_object()) {
        for (const char* key : copied) {
            const auto found = parsed.find(key);
            if (found != parsed.end() && !json::is_falsy(*found))
                entry[key] = *found;
        }
    }
    return entry;
}

void archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                            const Json& parsed, std::string_view commit) noexcept {
    try {
        const auto slug = segment_slug(parsed);
        if (!slug)
            return;
        const auto live = paths::ledger_jsonl(repo_root, *slug);
        // A committed link on the ledger's way (`ledgers`, `.platform`) must not bring a file
        // from outside the clone into the record, which is uploaded, nor remove one there.
        if (const auto way = confine::write_target(repo_root, live); !way.ok()) {
            logger().warning("Ledger segment not archived: {}", way.refusal);
            return;
        }
        const auto target = paths::archived_ledger(repo_root, commit);
        path_guard::make_dirs_inside(repo_root, attestations_dir);
        path_guard::make_dirs_inside(repo_root, target.parent_path());
        std::error_code ec;
        const auto status = stdfs::symlink_status(live, ec);
        if (stdfs::exists(status)) {
            // The segment is uploaded with the record, so only the ledger itself may move:
            // a link (or anything else) in its place could carry another file's content.
            if (!stdfs::is_regular_file(status))
                throw std::system_error(EINVAL, std::generic_category(),
                                        "the ledger is not a regular file: " + live.string());
            seal_quietly(repo_root, *slug, commit);
            stdfs::rename(live, target);
        }
        stdfs::remove(sidecar_lock::lock_path(live), ec);
        stdfs::remove(sidecar_lock::waiting_path(live), ec);
        process_ledger::clear_pointers_for_slug(repo_root, *slug);
    } catch (...) {
        fail_soft::fell_back(logger(), "Ledger segment archival skipped (best-effort)");
    }
}

namespace {

// The archives are written under the log's lock, like the log: a writer killed between an
// archive's temporary file and its rename leaves that file, and the next writer removes it
// (only the archives', and never one a living writer marks).
void remove_dead_archive_temps(const stdfs::path& attestations_dir) noexcept {
    constexpr std::string_view extension = ".yaml";
    const std::size_t removed =
        fs::remove_dead_temps_in(attestations_dir, [&](std::string_view name) {
            return name.ends_with(extension) &&
                   is_valid_commit_hash(name.substr(0, name.size() - extension.size()));
        });
    if (removed)
        logger().debug("Removed {} archive temporary file(s) a killed writer left", removed);
}

} // namespace

void log_attestation(const stdfs::path& korvidlog_path, const stdfs::path& attestations_dir,
                     const Json& parsed, const LogAttestationOptions& options) {
    // git runs before the lock is taken: the hold should last only as long as the writes.
    const auto& root = options.repo_root;
    const std::string commit = text::non_empty(options.commit_override)
                                   ? *options.commit_override
                                   : git_rev_parse({"HEAD"}, root);
    // A record needs a commit: one filed under "unknown" would be overwritten by every later
    // record that misses its commit too, and the sha names a file.
    if (!is_valid_commit_hash(commit))
        throw ValueError("no commit to file the record under: '" + commit +
                         "' is not a full commit id");
    const std::string branch = text::non_empty(options.branch)
                                   ? *options.branch
                                   : git_rev_parse({"--abbrev-ref", "HEAD"}, root);
    const std::string text = yaml::dump(parsed);
    const Json entry = build_log_entry(parsed, commit, branch, options.event);

    if (root) {
        path_guard::make_dirs_inside(*root, korvidlog_path.parent_path());
        path_guard::make_dirs_inside(*root, attestations_dir);
    } else if (auto made = fs::make_dirs(attestations_dir); !made) {
        made.error().raise();
    }
    const auto archive = attestations_dir / (commit + ".yaml");

    sidecar_lock::Guard hold(korvidlog_path);
    if (hold.acquired())
        remove_dead_archive_temps(attestations_dir);
    std::error_code ec;
    const bool had_archive = fs::present(archive, fs::Links::refuse);
    // An upgrade whose line is refused leaves the record the line still describes; only a
    // regular file is put back, as a link's target must not become the sha's record.
    std::optional<std::string> earlier;
    if (had_archive) {
        try {
            earlier = read_archive_file(archive);
        } catch (const std::system_error&) {
            fail_soft::fell_back(logger(), "Earlier record of {} not kept for a refused line",
                                 commit);
        }
    }
    fs::atomic_write(archive, text);
    std::optional<RecordCopy> copy;
    try {
        if (root && options.archive_ledger)
            archive_ledger_segment(*root, attestations_dir, parsed, commit);
        // A record that stood before may have been read back from an archive file git put
        // there.
        if (root)
            copy.emplace(*root, attestations_dir, entry,
                         !had_archive ||
                             !archive_came_with_repository(*root, attestations_dir, commit));
        const Json& line = copy ? copy->line() : entry;
        if (!options.replace_existing || !replace_log_entry(korvidlog_path, line))
            append_log_entry(korvidlog_path, line);
    } catch (...) {
        // The archive file alone would make the sha count as recorded for good, with no line
        // ever uploaded; the caller keeps what it filed (the pending file) for the next try.
        if (!had_archive) {
            stdfs::remove(archive, ec);
        } else if (earlier) {
            try {
                fs::atomic_write(archive, *earlier);
            } catch (const std::exception&) {
                // The failure of the line is the one the caller hears of.
            }
        }
        throw;
    }
    if (copy)
        copy->line_written();
}

bool restore_log_line(const stdfs::path& repo_root, std::string_view sha) noexcept {
    try {
        if (!is_valid_commit_hash(sha))
            return false;
        const auto log_path = paths::log_jsonl(repo_root);
        const auto archive = paths::attestations_dir(repo_root) / (std::string(sha) + ".yaml");
        if (!fs::present(archive, fs::Links::refuse))
            return false;
        if (commit_already_logged(log_path, sha))
            return true;
        // Whatever stands there but a regular file of the archive's writers is no record:
        // a link's target must not become a line sent to the service.
        const auto archived = read_archived_record(archive);
        if (!archived)
            return false;
        const Json& record = *archived;
        std::optional<std::string> event;
        const auto source = record.find("source");
        if (source != record.end() && !(source->is_string() && *source == "backfill"))
            event = std::string(EVENT_COMMIT_UNATTESTED);
        const Json entry =
            build_log_entry(record, sha, git_rev_parse({"--abbrev-ref", "HEAD"}, repo_root), event);

        path_guard::make_dirs_inside(repo_root, log_path.parent_path());
        sidecar_lock::Guard hold(log_path);
        if (commit_already_logged(log_path, sha))
            return true;
        if (!fs::present(archive, fs::Links::refuse))
            return false;
        const stdfs::path attestations_dir = paths::attestations_dir(repo_root);
        RecordCopy copy(repo_root, attestations_dir, entry,
                        !archive_came_with_repository(repo_root, attestations_dir, sha));
        append_log_entry(log_path, copy.line());
        copy.line_written();
        return true;
    } catch (...) {
        fail_soft::fell_back(logger(), "Restoring the log line of {} skipped (best-effort)", sha);
    }
    return false;
}

} // namespace korvid::commit_record::detail
