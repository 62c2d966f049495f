#pragma once
// Path confinement and safe text reading for files named by someone else: a remote agent,
// a search over a tree, a ledger milestone. Nothing here throws for an expected failure.

#include "korvid/support/confine.hpp"
#include "korvid/support/fd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace korvid::path_guard {

// The encoding tried first, and the one used when the bytes are not valid in it.
inline constexpr std::string_view DEFAULT_ENCODING = "utf-8";
inline constexpr std::string_view FALLBACK_ENCODING = "latin-1";

inline constexpr std::size_t DEFAULT_SAMPLE_SIZE = 8192;

// Either a resolved path (absolute, every existing link followed) or a refusal text that
// begins with "Error: ".
struct SafePath {
    std::filesystem::path path;
    std::string error;
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Confines `path` (absolute, or relative to the root) to `repo_root`. The root itself counts
// as inside; a sibling sharing a prefix of its name does not. The path need not exist.
// A path value is passed as its text (path.native()).
[[nodiscard]] SafePath resolve_safe_path(std::string_view path,
                                         const std::filesystem::path& repo_root);

// A tool's path confined to the root, then looked at (links followed).
struct Located {
    std::filesystem::path path;
    struct stat info {};
    std::string refusal;  // the confinement's refusal, without its "Error: " prefix
    int error_number = 0; // why the look failed, when it did
    [[nodiscard]] bool refused() const noexcept { return !refusal.empty(); }
    [[nodiscard]] bool missing() const noexcept;
};
[[nodiscard]] Located locate(std::string_view path, const std::filesystem::path& repo_root);

// True when a zero byte sits among the first `sample_size` bytes. False on any failure to
// open or read, and for anything that is not a regular file (a pipe is never opened).
[[nodiscard]] bool is_binary_file(const std::filesystem::path& path,
                                  std::size_t sample_size = DEFAULT_SAMPLE_SIZE) noexcept;

// The whole file as UTF-8 text (read as Latin-1 when it is not valid UTF-8), with CR LF and
// lone CR turned into LF; a byte-order mark stays. Absent when the file cannot be read or is
// not a regular file.
[[nodiscard]] std::optional<std::string>
read_file_with_fallback(const std::filesystem::path& file_path);

// The resolution confinement uses, and its containment test (support/confine).
using confine::is_within;
using confine::resolve;
using confine::resolve_from;
using confine::Resolved;

// Makes `dir` with its missing parents, refusing (std::system_error, EXDEV) when it resolves
// outside `root`, links followed, before or after it is made.
void make_dirs_inside(const std::filesystem::path& root, const std::filesystem::path& dir);

// An owned file descriptor, closed when it goes out of scope.
using FileDescriptor = fd::UniqueFd;

enum class OpenStatus {
    Opened,  // fd is open and the opened object lies inside the root
    Escaped, // the final component was a link, or the opened object lies outside the root
    Failed,  // the operating system refused; error_number says why
};

struct ConfinedFile {
    FileDescriptor fd;
    OpenStatus status = OpenStatus::Failed;
    int error_number = 0;
    struct stat info {}; // the opened object's status (fstat), when opened
};

// Opens a resolved path read-only without following a link in its final component and
// without blocking (a pipe opens at once), then checks through the descriptor that what was
// opened still lies under the resolved root, so a swap between a check and the open cannot
// lead outside. With `directory` the target must be a directory.
[[nodiscard]] ConfinedFile open_confined(const std::filesystem::path& target,
                                         const std::filesystem::path& resolved_root,
                                         bool directory = false);

// Reads from the descriptor's current offset to its end, at most max_bytes. Returns 0 or the
// errno of a failed read.
using fd::read_all;

// Text from bytes: UTF-8 when valid, else every byte read as Latin-1; CR LF and lone CR
// become LF.
[[nodiscard]] std::string decode_with_fallback(std::string_view bytes);

// CR LF and lone CR become LF.
[[nodiscard]] std::string normalize_newlines(std::string_view text);

} // namespace korvid::path_guard
