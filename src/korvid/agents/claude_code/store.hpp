#pragma once
// Claude Code's transcript store: where a repository's transcripts live, which of them a
// repository owns, and the few questions asked of single transcript files.
//
// Claude Code keeps one JSON-lines transcript per session under
// ~/.claude/projects/<project-dir>/<session-id>.jsonl, one project directory per launch
// directory. The directory names are Claude Code's own encoding of the launch path, which we
// never rebuild: both sides are folded by one lossy rule (project_key) and then compared.
// Because that folding is lossy, a key match alone never attributes a transcript: ownership
// is proved by the working directory the transcript recorded.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::claude_code {

namespace stdfs = std::filesystem;

// The only accepted form of a session id and of a transcript's file stem.
inline constexpr std::string_view UUID_PATTERN =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// How many of the newest candidate transcripts are tested for ownership in one resolution.
inline constexpr std::size_t MAX_SESSIONS_VERIFIED = 25;
// How many transcripts one commit scan reads at most.
inline constexpr std::size_t MAX_SESSIONS_SCANNED = 500;
// How many leading lines of a transcript are searched for the recorded working directory.
inline constexpr std::size_t CWD_SCAN_LINES = 50;

// True when the file was last modified before `since` (or its time cannot be read).
[[nodiscard]] bool older_than(const stdfs::path& path, std::optional<double> since);

// `text` with every code point other than an ASCII letter or digit replaced by one "-".
[[nodiscard]] std::string project_key(std::string_view text);

namespace detail {

// True when `text` is a session id in the UUID form (either letter case).
[[nodiscard]] bool is_session_uuid(std::string_view text);

// Whether the file is named as a subagent's transcript ("agent-<id>.jsonl").
[[nodiscard]] bool is_subagent_transcript(const stdfs::path& path);

// ~/.claude/projects (not checked for existence).
[[nodiscard]] stdfs::path projects_dir();

// Absolute, symbolic links resolved, "." and ".." removed; a missing tail is kept as
// normalised text. Throws std::filesystem::filesystem_error on an operating-system error.
[[nodiscard]] stdfs::path real_path(const stdfs::path& path);

// The project directories that may hold transcripts of sessions launched in the repository or
// below it, as listed (not resolved), in listing order; empty when there is none or the store
// cannot be read.
[[nodiscard]] std::vector<stdfs::path> candidate_project_dirs(const stdfs::path& repo_root);

// The transcript named by `session_id`, looked for in the repository's candidate directories
// first, then in every project directory of the store. No ownership test: an id given
// explicitly is trusted wherever its transcript lives.
[[nodiscard]] std::optional<stdfs::path> session_file_by_id(const stdfs::path& repo_root,
                                                            std::string_view session_id);

// One transcript found in a listing: its modification time and its path as listed.
struct Candidate {
    double mtime = 0;
    stdfs::path path;
};

// The UUID-named transcripts directly in `dir` (skipped silently when the directory cannot be
// listed; a file whose time cannot be read is skipped), appended in listing order.
void collect_transcripts(const stdfs::path& dir, std::vector<Candidate>& out);

// Newest first, a stable sort on the time alone.
void sort_newest_first(std::vector<Candidate>& candidates);

// The working directory the transcript recorded in its first lines; absent when none.
[[nodiscard]] std::optional<std::string> session_cwd(const stdfs::path& path);

// Whether the transcript belongs to the repository whose real path is `real_repo`: a recorded
// working directory decides; without one, only a transcript of the repository's exact project
// directory (`exact_dir`) counts.
[[nodiscard]] bool session_belongs(const stdfs::path& jsonl, std::string_view real_repo,
                                   bool exact_dir);

// True when a separate checkout (a ".git" entry) lies between `real_cwd` and `real_repo`,
// `real_cwd` itself included and the repository's own ".git" excluded.
[[nodiscard]] bool crosses_nested_checkout(std::string_view real_cwd, std::string_view real_repo);

// The repository's transcripts newest first: from its candidate project directories, modified
// at or after `since`, owned by the repository, at most `limit` of them.
[[nodiscard]] std::vector<stdfs::path>
owned_session_files(const stdfs::path& repo_root, std::optional<double> since, std::size_t limit);

// The transcript of the repository's session: by id when one is given (which must be a UUID),
// else the newest of the 25 newest candidates that the repository owns.
[[nodiscard]] std::optional<stdfs::path>
resolve_session_file(const stdfs::path& repo_root, const std::optional<std::string>& session_id);

} // namespace detail

} // namespace korvid::claude_code
