// Codex's rollout store: where it lies, which rollouts a repository owns, which rollout a
// session id names, and the per-line test of the commit scan.
//
// Attribution is deterministic or nothing: an explicit session id wins outright, otherwise
// only the newest rollout whose header records the repository root itself counts, never the
// newest rollout of the machine.

#include "korvid/agents/codex_cli/codex_cli.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace korvid::codex_cli::detail {
namespace {

// The whole text must match, so a UUID with extra characters around it is refused.
// find_session_file_by_id relies on this before it builds a file name pattern from the id.
bool is_session_uuid(std::string_view text) {
    static const regex::Regex re(UUID_PATTERN, regex::IgnoreCase);
    return re.fullmatch(text).status == regex::Status::Matched;
}

// The text form of an id that is not text: an integer's digits, anything else as JSON.
std::string id_text(const Json& id) {
    if (id.is_string())
        return id.get<std::string>();
    return json::text_form(id);
}

} // namespace

// Gives nullopt for a blank line, a JSON value that is not an object, or text that does not parse.
// The header readers below skip such a line and read on, so one cut-off line does not end their
// search.
std::optional<Json> rollout_object(std::string_view raw) {
    const std::string_view line = text::strip(raw);
    if (line.empty() || line.front() != '{')
        return std::nullopt;
    // Invalid bytes are replaced before the parse, so one broken character does not cost the whole
    // record. A line that is already valid UTF-8 is parsed as it stands.
    std::optional<Json> value = text::is_valid_utf8(line)
                                    ? json::parse(line)
                                    : json::parse(text::decode_utf8_replace(line));
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

stdfs::path sessions_dir() {
    return paths::codex_home() / "sessions";
}

// Searches the tree recursively and matches the pattern against the file name alone, not the
// directories above it. The result follows the directory walk, whose order is unspecified, so a
// caller that needs the newest must sort. A missing sessions directory gives an empty list.
std::vector<stdfs::path> iter_rollouts(std::string_view pattern) {
    std::vector<stdfs::path> found;
    const stdfs::path dir = sessions_dir();
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec))
        return found;
    const stdfs::path real_dir = stdfs::canonical(dir);
    // The trailing slash keeps siblings out: `/h/sessions/` is no prefix of
    // `/h/sessions-old/a.jsonl`, while `/h/sessions` would be.
    const std::string prefix = real_dir.string() + "/";
    const std::string pat(pattern);
    stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied);
    for (const stdfs::recursive_directory_iterator end; it != end; ++it) {
        const stdfs::path& path = it->path();
        if (::fnmatch(pat.c_str(), path.filename().c_str(), 0) != 0)
            continue;
        if (!stdfs::is_regular_file(path, ec)) // follows a link; a broken one is no file
            continue;
        // Links are resolved before the prefix test, so a link inside the tree that leads out of
        // it is dropped. Both sides must be canonical, or a linked sessions directory would match
        // none of its own files.
        const stdfs::path real = stdfs::canonical(path, ec);
        if (ec || !real.string().starts_with(prefix))
            continue;
        found.push_back(path);
    }
    return found;
}

std::vector<stdfs::path> rollouts_newest_first() {
    std::vector<std::pair<double, stdfs::path>> timed;
    for (auto& path : iter_rollouts("rollout-*.jsonl")) {
        struct stat st {};
        // A file that vanished since the walk is left out instead of failing the whole listing.
        if (::stat(path.c_str(), &st) != 0)
            continue;
        const double mtime =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        timed.emplace_back(mtime, std::move(path));
    }
    // The times were read once beforehand, so the order stays consistent even if a rollout is
    // written to during the sort. Files with equal times keep their walk order.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<stdfs::path> out;
    out.reserve(timed.size());
    for (auto& [mtime, path] : timed)
        out.push_back(std::move(path));
    return out;
}

// The first line that holds an object decides: unless it is a session_meta record with a text
// `cwd`, the answer is nullopt and the rest of the file is not read.
std::optional<std::string> rollout_cwd(const stdfs::path& path) {
    try {
        jsonl::LineReader reader(path);
        std::string_view line;
        while (reader.next(line)) {
            const auto record = rollout_object(line);
            if (!record)
                continue;
            const Json* type = json::find_member(*record, "type");
            if (!type || *type != "session_meta")
                return std::nullopt;
            const Json* payload = json::find_member(*record, "payload");
            const Json* cwd = payload ? json::find_member(*payload, "cwd") : nullptr;
            if (!cwd || !cwd->is_string())
                return std::nullopt;
            return cwd->get<std::string>();
        }
    } catch (const std::system_error&) {
        // A failed read ends as "no directory known", so find_most_recent_session_file moves on to
        // the next rollout.
        fail_soft::fell_back(logger(), "Codex session JSONL read failed");
    }
    return std::nullopt;
}

// Unlike rollout_cwd, this reads past records of other types, and past headers without a usable
// id, until one gives an id or the file ends.
std::optional<std::string> extract_session_id_from_file(const stdfs::path& path) {
    try {
        jsonl::LineReader reader(path);
        std::string_view line;
        while (reader.next(line)) {
            if (line.find("session_meta") == std::string_view::npos &&
                line.find("\\u") == std::string_view::npos)
                continue; // cannot be a session header
            const auto record = rollout_object(line);
            if (!record)
                continue;
            const Json* type = json::find_member(*record, "type");
            if (!type || *type != "session_meta")
                continue;
            const Json* payload = json::find_member(*record, "payload");
            if (!payload || !payload->is_object())
                continue;
            const Json* id = json::find_member(*payload, "id");
            if (!id || json::is_falsy(*id))
                continue;
            return id_text(*id);
        }
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "Rollout not read for its session id");
    }
    return std::nullopt;
}

std::optional<stdfs::path> find_most_recent_session_file(std::string_view cwd) {
    const auto rollouts = rollouts_newest_first();
    // Bounds how many headers are opened. A matching rollout older than the newest MAX_SCAN_FILES
    // is therefore not found.
    const std::size_t n = std::min(rollouts.size(), MAX_SCAN_FILES);
    for (std::size_t i = 0; i < n; ++i) {
        const auto recorded = rollout_cwd(rollouts[i]);
        // The comparison is exact text: with `/work/app` as root, a session recorded in
        // `/work/app/src` does not count. As the list runs newest first, the first match is the
        // newest.
        if (recorded && *recorded == cwd)
            return rollouts[i];
    }
    return std::nullopt;
}

std::optional<stdfs::path> find_session_file_by_id(std::string_view session_id) {
    if (!is_session_uuid(session_id)) {
        // The rejected id is cut to 50 bytes and written as a JSON string, which keeps line breaks
        // in it from splitting the log entry.
        logger().debug("Rejecting non-UUID codex session_id: {}",
                       json::dump_compact(Json(std::string(session_id.substr(0, 50)))));
        return std::nullopt;
    }
    auto found = iter_rollouts("rollout-*-" + std::string(session_id) + ".jsonl");
    if (found.empty())
        return std::nullopt;
    // If several files carry the id, the first one of the directory walk is taken; their times are
    // not compared.
    return found.front();
}

// A given id that is malformed or matches no file yields nullopt. It does not fall back to the
// newest rollout, which could belong to another session.
std::optional<stdfs::path> resolve_session_file(const stdfs::path& repo_root,
                                                const SessionId& session_id) {
    // An empty id is no id: the repository's own newest rollout is read.
    if (session_id && !session_id->empty())
        return find_session_file_by_id(*session_id);
    return find_most_recent_session_file(repo_root.string());
}

} // namespace korvid::codex_cli::detail
