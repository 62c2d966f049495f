#pragma once
// File-system operations with the system's write discipline: atomic replaces through a
// temporary file in the same directory, private files created 0600 from the start.

#include "korvid/support/fd.hpp"
#include "korvid/support/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvid::fs {

namespace stdfs = std::filesystem;

// mkdir -p; directories it creates get `mode`, less the umask as mkdir(2) does (existing ones
// are left alone). Fails (with the errno and the directory) on error, or with ENOTDIR when a
// component exists and is not a directory.
Result<void> make_dirs(const stdfs::path& dir, mode_t mode = 0755) noexcept;

// Whole-file read; fails with the reason when the file cannot be read (a FIFO or socket is
// refused, EINVAL, rather than waited on). max_bytes caps the read: the first max_bytes bytes
// are returned.
[[nodiscard]] Result<std::string> read_file(const stdfs::path& path,
                                            std::size_t max_bytes = SIZE_MAX) noexcept;

// What a text read does with bytes that are not UTF-8.
enum class InvalidUtf8 {
    Refuse,  // the read fails with EILSEQ, saying which byte at which offset
    Replace, // each invalid sequence reads as U+FFFD
};

// A file's whole text, read as read_file reads it; bytes that are not UTF-8 handled as
// `invalid` says.
[[nodiscard]] Result<std::string> read_text(const stdfs::path& path, InvalidUtf8 invalid);

struct WriteOptions {
    mode_t mode = 0644; // mode of the new file (0600 for private files)
    bool make_parents = true;
    mode_t parent_mode = 0755;
    bool fsync = false; // flush file and directory before returning
    bool exact_mode =
        false; // `mode` as given, the umask not applied (an existing file's mode kept)
};

// Writes content to a temporary file with an unpredictable name in the same directory
// (created O_EXCL|O_NOFOLLOW with the final mode), then renames it over path. While the
// writer lives, it holds an exclusive flock on its temporary file: the mark that tells its
// file from one a killed writer left (see remove_dead_temps). Throws
// std::filesystem::filesystem_error on failure (its code is the errno, its text says what was
// being done and names the path); the temporary file never stays behind.
// When path is a symbolic link, the link itself is replaced, not the file it points to.
// Modes are subject to the umask, as with open(2); 0600 can only become stricter.
void atomic_write(const stdfs::path& path, std::string_view content,
                  const WriteOptions& options = {});

// atomic_write with mode 0600 and private (0700) parents.
void private_atomic_write(const stdfs::path& path, std::string_view content);

// Creates a new file that must not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW, mode as given).
// Fails with EEXIST when something is there (a link included), else with the reason it could
// not be created or written; a file it could not write whole is removed again.
Result<void> create_exclusive(const stdfs::path& path, std::string_view content,
                              mode_t mode = 0600) noexcept;

// Appends bytes with one write(2) on an O_APPEND descriptor, creating the file (mode) if
// needed. Callers that share the file take its sidecar lock first. Throws on failure, and
// when path is a symbolic link (never followed).
void append(const stdfs::path& path, std::string_view content, mode_t mode = 0644);

// Writes only when the file's content differs; true when it wrote.
bool write_if_changed(const stdfs::path& path, std::string_view content,
                      const WriteOptions& options = {});

// Whether a symbolic link on the way to a file may be followed.
enum class Links {
    follow,
    // No link in the path: for a relative path under a directory descriptor, none in any of
    // its components (the descriptor itself is trusted); for any other path, not the last one.
    refuse,
};

// Whether anything stands at `path`. With Links::refuse a link at the end is not followed: a
// dangling link counts as something there. Never throws: a path that cannot be looked at (no
// permission, a name too long) counts as nothing there, as a quiet check wants.
[[nodiscard]] bool present(const stdfs::path& path, Links links = Links::follow) noexcept;

// Removes a file or an empty directory; false when it did not exist or could not be removed.
bool remove_file(const stdfs::path& path) noexcept;

// Removes the temporary files that atomic writes of `target` left when their writer was
// killed: each one whose flock can be had at once (no living writer marks it) and that is a
// regular file; a live writer's, another file's and anything else stay. A target whose name
// is too long to stand whole in a temporary name is left alone, as its temporary names could
// be another file's. Returns how many were removed; never throws (what cannot be read or
// removed is left).
std::size_t remove_dead_temps(const stdfs::path& target) noexcept;

// The same in the folder `dir`, for every target name `owned` accepts: for a folder of files
// written under one lock.
std::size_t remove_dead_temps_in(const stdfs::path& dir,
                                 const std::function<bool(std::string_view)>& owned) noexcept;

// The home directory: $HOME, else the password database.
[[nodiscard]] stdfs::path home_dir();

// A new private temporary directory (mkdtemp) under `parent` (default: the system's).
[[nodiscard]] stdfs::path make_temp_dir(std::string_view prefix, const stdfs::path& parent = {});

namespace detail {

// The name atomic_write gives its temporary file for `target`: hidden, in the same
// directory, with a random part: "." + name + "." + 16 hex digits + ".tmp", the name cut to
// TEMP_NAME_KEEP bytes.
inline constexpr std::size_t TEMP_NAME_KEEP = 128;
[[nodiscard]] stdfs::path temp_path_for(const stdfs::path& target);

// The target name (as cut) a file name made by temp_path_for stands for; nullopt for any
// other name.
[[nodiscard]] std::optional<std::string_view> temp_target_name(std::string_view file_name);

// The temporary file of one atomic write: created exclusively and marked with the writer's
// flock, removed unless renamed over the target. Destroyed, it removes the file; a writer
// killed before that leaves it, unmarked, for remove_dead_temps.
class TempFile {
  public:
    TempFile(const stdfs::path& target, mode_t mode, bool exact_mode);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // Writes the content whole and closes the file (flushed first when `sync`).
    void write(std::string_view content, bool sync);
    void rename_over_target();
    [[nodiscard]] const stdfs::path& path() const noexcept { return path_; }

  private:
    // 0 when marked (or on a file system without flock), -1 when a sweeper took the file
    // first, else the errno of the failure.
    int mark() noexcept;

    stdfs::path target_;
    stdfs::path path_;
    fd::UniqueFd fd_;
    // A second descriptor of the same open file: it keeps the flock after fd_ is closed to
    // report write errors, until the rename is done.
    fd::UniqueFd mark_;
    bool committed_ = false;
};

// open(2) with O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC: a descriptor, or -1 with errno.
[[nodiscard]] int open_new_file(const stdfs::path& path, mode_t mode) noexcept;

} // namespace detail

} // namespace korvid::fs
