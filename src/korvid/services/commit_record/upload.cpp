// The upload of pending attestation log lines: each line joined with its archived record and
// ledger segment, cut into bounded batches, sent with the running agent's session, and
// marked synced batch by batch once the service accepted it.

#include "korvid/services/commit_record/upload.hpp"

#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/localconfig.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api_history.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/failsoft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text.hpp"
#include "korvid/support/yaml.hpp"

#include <cstdlib>
#include <system_error>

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
        failsoft::fell_back(logger(), "archived_ledger fell back");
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
        failsoft::fell_back(logger(), "Agent detection for session header failed");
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
        auto inserted = response.find("inserted");
        if (inserted != response.end() && inserted->is_number_integer())
            return inserted->get<std::int64_t>();
        if (inserted != response.end() && inserted->is_number_float())
            return static_cast<std::int64_t>(inserted->get<double>());
    }
    return static_cast<std::int64_t>(sent);
}

UploadResult synced_result(std::int64_t skipped = 0) {
    UploadResult result;
    result.already_synced = true;
    result.skipped_invalid = skipped;
    return result;
}

UploadResult failed_result(std::string error) {
    UploadResult result;
    result.ok = false;
    result.error = std::move(error);
    return result;
}

} // namespace

namespace detail {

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
                                 std::string_view project_id) {
    std::error_code ec;
    if (!localconfig::local_config_exists(repo_root) &&
        !stdfs::is_regular_file(paths::legacy_dir(repo_root), ec))
        return synced_result();
    const Json config = localconfig::load_local_config(repo_root);
    if (config.is_null() || config.empty())
        return synced_result();
    if (project_id.empty() || project_id == "0")
        return failed_result("no project id to address the upload to");
    const stdfs::path log_path = paths::log_jsonl(repo_root);
    if (!stdfs::exists(log_path, ec))
        return synced_result();
    if (api_key.empty())
        return failed_result("No API key configured");

    const AttestationLog log = read_attestation_log(log_path);
    std::int64_t skipped = log.unaddressable();
    // Each record goes out beside the line as it was read: only a log line still equal to
    // it is marked synced afterwards.
    std::vector<Json> records;
    std::vector<Json> lines;
    for (const Json& line : log.pending()) {
        const std::string commit = line["commit"].get<std::string>();
        Json record = line;
        if (!line.contains("attestation") && !line.contains("raw_attestation")) {
            const stdfs::path file = attestations_dir / (commit + ".yaml");
            try {
                if (auto attestation = archived_attestation(file))
                    record["attestation"] = std::move(*attestation);
            } catch (const std::exception& e) {
                logger().warning("Corrupt attestation file {}: {}", file.string(), e.what());
                ++skipped;
                continue;
            }
        }
        if (!line.contains("ledger")) {
            if (auto ledger = archived_ledger(attestations_dir / (commit + ".ledger.jsonl")))
                record["ledger"] = std::move(*ledger);
        }
        records.push_back(std::move(record));
        lines.push_back(line);
    }
    if (records.empty())
        return synced_result(skipped);

    std::optional<http::Headers> headers;
    if (auto session = session_for_header(repo_root))
        headers = http::Headers{{"X-Agent-Session-Id", *session}};

    UploadResult result;
    result.skipped_invalid = skipped;
    std::size_t first = 0;
    try {
        for (std::size_t size : detail::batch_sizes(records)) {
            const auto begin = static_cast<std::ptrdiff_t>(first);
            const auto end = static_cast<std::ptrdiff_t>(first + size);
            Json batch = Json::array();
            for (auto it = records.begin() + begin; it != records.begin() + end; ++it)
                batch.push_back(*it);
            const Json response =
                api::upload_attestations(api_key, api_url, project_id, batch, headers);
            result.uploaded += accepted_count(response, size);
            detail::mark_synced(log_path,
                                std::vector<Json>(lines.begin() + begin, lines.begin() + end));
            first += size;
        }
    } catch (const std::system_error&) {
        // A file-system failure of the marking is not a refused batch: the caller sees it,
        // and the accepted lines go out again with a later upload.
        throw;
    } catch (const std::runtime_error& e) {
        result.ok = false;
        result.error = e.what();
    }
    return result;
}

} // namespace korvid::commit_record
