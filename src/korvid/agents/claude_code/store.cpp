// Mapping a repository onto Claude Code's transcript store, and proving ownership.

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/agents/claude_code/claude_code.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace korvid::claude_code::detail {
namespace {

// Finds the transcripts that belong to a repository in two stages: a cheap match on directory
// names folded by project_key, then a check of the working directory each transcript recorded.
// Both owned_session_files and resolve_session_file gather files with candidate_project_dirs and
// collect_transcripts, sort them newest first, and pass them one by one to session_belongs. A
// session id given by the caller takes a separate route through session_file_by_id, with no
// ownership check. Filesystem errors caught along the way are reported through fail_soft and end
// in an empty or negative result.
bool is_ascii_alnum(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// The modification time of a regular file, following links; absent for anything else (a FIFO
// named like a transcript would hang its reader and hide the real session) and on an
// operating-system error.
std::optional<double> mtime_of(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // A double near 1.7e9 seconds resolves about 0.24 microseconds, so files written closer
    // together than that can compare as equal.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Strictly below, compared as text, so both paths must already be resolved. The slash test keeps
// "/w/app2" from counting as below "/w/app"; the size test keeps the index in range and asks for
// at least one character after the slash.
bool below(std::string_view path, std::string_view root) {
    return path.size() > root.size() + 1 && text::starts_with(path, root) &&
           path[root.size()] == '/';
}

// The non-empty string member `cwd` of a line that is one JSON object; absent otherwise.
std::optional<std::string> cwd_of_line(std::string_view line, jsonl::LineParser& parser) {
    // On-demand parsing checks only what it visits, so without this full check a line broken after
    // its `cwd` could still yield a value.
    if (!parser.validate(line))
        return std::nullopt;
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (parser.parse(line).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    const auto cwd = jsonl::string_member(object, "cwd");
    if (!cwd || cwd->empty())
        return std::nullopt;
    return std::string(*cwd);
}

} // namespace

bool is_session_uuid(std::string_view text) {
    static const regex::Regex uuid(UUID_PATTERN, regex::IgnoreCase);
    // 8+4+4+4+12 digits and 4 hyphens make 36, so other lengths are refused before the regex runs.
    return text.size() == 36 && uuid.fullmatch(text);
}

bool is_subagent_transcript(const stdfs::path& path) {
    const std::string name = path.filename().string();
    return name.size() >= 12 && name.starts_with("agent-") && name.ends_with(".jsonl");
}

stdfs::path projects_dir() {
    return fs::home_dir() / ".claude" / "projects";
}

stdfs::path real_path(const stdfs::path& path) {
    // weakly_canonical can leave a relative path relative when no leading part of it exists, hence
    // absolute first.
    return stdfs::weakly_canonical(stdfs::absolute(path));
}

std::vector<stdfs::path> candidate_project_dirs(const stdfs::path& repo_root) {
    const stdfs::path store = projects_dir();
    std::error_code ec;
    // A store that does not exist is an ordinary case and gives an empty result without a
    // fail_soft report.
    if (!stdfs::is_directory(store, ec))
        return {};
    std::string real_repo;
    std::string real_store;
    try {
        real_repo = real_path(repo_root).string();
        real_store = real_path(store).string();
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "candidate_project_dirs fell back");
        return {};
    }
    const std::string root_key = project_key(real_repo);
    // The added "-" stands where a folded "/" would be. For "/w/app" the key is "-w-app":
    // "-w-app-src" matches and "-w-apple" does not. The sibling "/w/app-old" also matches, and
    // only session_belongs tells it apart.
    const std::string extended = root_key + "-";
    std::vector<stdfs::path> kept;
    try {
        for (const auto& entry : stdfs::directory_iterator(store)) {
            if (!stdfs::is_directory(entry.path()))
                continue;
            const std::string key = project_key(entry.path().filename().string());
            if (key != root_key && !text::starts_with(key, extended))
                continue;
            // Drops an entry that links out of the store. The resolved path serves this test only;
            // the listed path is what gets returned.
            if (!below(real_path(entry.path()).string(), real_store))
                continue;
            kept.push_back(entry.path());
        }
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "candidate_project_dirs fell back");
        // An error partway through discards the directories already kept, so callers never work on
        // a partial list.
        return {};
    }
    return kept;
}

// `session_id` becomes part of a path, so it must have passed is_session_uuid, as
// resolve_session_file ensures.
std::optional<stdfs::path> session_file_by_id(const stdfs::path& repo_root,
                                              std::string_view session_id) {
    const std::string name = std::string(session_id) + ".jsonl";
    std::set<stdfs::path> searched;
    for (const auto& dir : candidate_project_dirs(repo_root)) {
        // Both listings start from projects_dir(), so the same directory has the same spelling and
        // the set lookup below can skip it.
        searched.insert(dir);
        if (stdfs::is_regular_file(dir / name))
            return dir / name;
    }
    std::vector<stdfs::path> others;
    try {
        for (const auto& entry : stdfs::directory_iterator(projects_dir())) {
            if (stdfs::is_directory(entry.path()) && !searched.count(entry.path()))
                others.push_back(entry.path());
        }
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "session_file_by_id fell back");
        return std::nullopt;
    }
    for (const auto& dir : others) {
        if (stdfs::is_regular_file(dir / name))
            return dir / name;
    }
    return std::nullopt;
}

void collect_transcripts(const stdfs::path& dir, std::vector<Candidate>& out) {
    // Names are gathered before anything is appended, so a listing that fails midway leaves `out`
    // as it was.
    std::vector<stdfs::path> names;
    try {
        for (const auto& entry : stdfs::directory_iterator(dir)) {
            const stdfs::path& path = entry.path();
            if (path.extension() == ".jsonl" && is_session_uuid(path.stem().string()))
                names.push_back(path);
        }
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "collect_transcripts fell back");
        return;
    }
    for (auto& path : names) {
        if (const auto mtime = mtime_of(path))
            out.push_back({*mtime, std::move(path)});
    }
}

void sort_newest_first(std::vector<Candidate>& candidates) {
    // The comparison must stay strict: ">=" would break the ordering std::stable_sort requires.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
}

std::optional<std::string> session_cwd(const stdfs::path& path) {
    try {
        jsonl::LineReader reader(path);
        jsonl::LineParser parser;
        std::string_view line;
        // Blank and unusable lines count towards the limit too. The count is tested before the
        // read, so no line beyond the limit is fetched.
        for (std::size_t number = 0; number < CWD_SCAN_LINES && reader.next(line); ++number) {
            if (jsonl::is_blank(line))
                continue;
            if (auto cwd = cwd_of_line(line, parser))
                return cwd;
        }
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "session_cwd fell back");
        return std::nullopt;
    }
    return std::nullopt;
}

bool session_belongs(const stdfs::path& jsonl, std::string_view real_repo, bool exact_dir) {
    const auto cwd = session_cwd(jsonl);
    // Without a recorded directory the folded name is the only evidence, and a merely extended key
    // could be a sibling's.
    if (!cwd)
        return exact_dir;
    std::string real_cwd;
    try {
        real_cwd = real_path(*cwd).string();
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "session_belongs fell back");
        return false;
    }
    // Equality is settled before the directory test below, so a repository path that no longer
    // exists can still match.
    if (real_cwd == real_repo)
        return true;
    if (!below(real_cwd, real_repo))
        return false;
    std::error_code ec;
    // real_path keeps a missing tail, so a deleted subdirectory gets this far; it can no longer be
    // searched for a nested checkout and is refused.
    if (!stdfs::is_directory(real_cwd, ec))
        return false;
    return !crosses_nested_checkout(real_cwd, real_repo);
}

bool crosses_nested_checkout(std::string_view real_cwd, std::string_view real_repo) {
    const stdfs::path stop(real_repo);
    stdfs::path current(real_cwd);
    // For "/w/app/a/b" in "/w/app" this looks in "/w/app/a/b" and "/w/app/a", then stops. The
    // second condition ends the climb at the filesystem root, which is its own parent.
    while (current != stop && current != current.parent_path()) {
        std::error_code ec;
        const bool exists = stdfs::exists(current / ".git", ec);
        // An error counts as a crossing, so doubt leads to refusal; a plainly missing ".git" sets
        // no error.
        if (ec || exists)
            return true;
        current = current.parent_path();
    }
    return false;
}

std::vector<stdfs::path> owned_session_files(const stdfs::path& repo_root,
                                             std::optional<double> since, std::size_t limit) {
    const auto dirs = candidate_project_dirs(repo_root);
    if (dirs.empty())
        return {};
    std::string real_repo;
    try {
        real_repo = real_path(repo_root).string();
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "owned_session_files fell back");
        return {};
    }
    const std::string root_key = project_key(real_repo);
    std::vector<Candidate> candidates;
    for (const auto& dir : dirs)
        collect_transcripts(dir, candidates);
    sort_newest_first(candidates);
    std::vector<stdfs::path> owned;
    for (const auto& candidate : candidates) {
        // The limit counts owned transcripts, not examined ones, and a limit of 0 opens none.
        if (owned.size() >= limit)
            break;
        // Tested before ownership, so a transcript that is too old is never opened.
        if (since && candidate.mtime < *since)
            continue;
        const bool exact =
            project_key(candidate.path.parent_path().filename().string()) == root_key;
        if (session_belongs(candidate.path, real_repo, exact))
            owned.push_back(candidate.path);
    }
    return owned;
}

std::optional<stdfs::path> resolve_session_file(const stdfs::path& repo_root,
                                                const std::optional<std::string>& session_id) {
    // A given id decides alone: if it is malformed or not found, there is no fallback to the
    // newest session.
    if (session_id) {
        if (is_session_uuid(*session_id))
            return session_file_by_id(repo_root, *session_id);
        logger().debug("Rejecting non-UUID session_id: {}",
                       text::quoted(text::prefix(*session_id, 50)));
        return std::nullopt;
    }
    const auto dirs = candidate_project_dirs(repo_root);
    if (dirs.empty())
        return std::nullopt;
    std::string real_repo;
    try {
        real_repo = real_path(repo_root).string();
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "resolve_session_file fell back");
        return std::nullopt;
    }
    const std::string root_key = project_key(real_repo);
    std::vector<Candidate> candidates;
    for (const auto& dir : dirs)
        collect_transcripts(dir, candidates);
    sort_newest_first(candidates);
    // Each ownership test may open a file, so the work is capped: of 40 candidates 25 are tested,
    // of 3 all 3. An owned transcript in 26th place is not found.
    const std::size_t checked = std::min(candidates.size(), MAX_SESSIONS_VERIFIED);
    for (std::size_t i = 0; i < checked; ++i) {
        const auto& path = candidates[i].path;
        const bool exact = project_key(path.parent_path().filename().string()) == root_key;
        if (session_belongs(path, real_repo, exact))
            return path;
    }
    if (candidates.size() > MAX_SESSIONS_VERIFIED)
        logger().debug("No session verified in the {} newest of {} candidates for {}",
                       MAX_SESSIONS_VERIFIED, candidates.size(), repo_root.string());
    return std::nullopt;
}

} // namespace korvid::claude_code::detail

namespace korvid::claude_code {

// Folds by code point, not byte, and does not collapse runs: "/w/.my_app" gives "-w--my-app", and
// a two-byte "é" gives one "-".
std::string project_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(text, pos);
        // Guarantees progress, so the loop ends even if the decoder leaves `pos` where it was.
        if (pos == start)
            ++pos;
        key += detail::is_ascii_alnum(cp) ? static_cast<char>(cp) : '-';
    }
    return key;
}

bool older_than(const stdfs::path& path, std::optional<double> since) {
    if (!since)
        return false;
    const auto mtime = detail::mtime_of(path);
    // A time equal to `since` is not older, the same boundary owned_session_files uses.
    return !mtime || *mtime < *since;
}

} // namespace korvid::claude_code
