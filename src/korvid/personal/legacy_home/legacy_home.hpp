#pragma once
// Where the personal tree lives, and the lazy, crash-safe move of the legacy tree
// (~/.korvid/context/) into the current one (~/.korvid/user/).

#include "korvid/support/log.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::legacy_home {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

namespace stdfs = std::filesystem;

inline constexpr std::string_view LEGACY_DIRNAME = "context";
inline constexpr std::string_view USER_DIRNAME = "user";
inline constexpr std::string_view STAGING_DIRNAME = "user.migrating";
inline constexpr std::string_view LOCK_DIRNAME = "user.migrating.lock";

// A migration lock whose owner is gone from this host is taken over; one whose owner is on
// another host, or not recorded, is taken over once it is older than this.
inline constexpr double STALE_LOCK_SECONDS = 600.0;

// The directory to use as the personal tree for this call (never created here). Migrates or
// drains the legacy tree first when it exists; every problem becomes a warning and a usable
// answer.
[[nodiscard]] stdfs::path resolve_user_dir();

namespace detail {

// Manifest: relative path (current layout when remapped) -> SHA-256 of the file's bytes.
using Manifest = std::map<std::string, std::string>;

struct Moveable {
    stdfs::path path;
    stdfs::path rel;
    bool is_residue = false;
};

[[nodiscard]] bool is_residue(std::string_view name);
[[nodiscard]] stdfs::path remap_first_segment(const stdfs::path& rel);
[[nodiscard]] stdfs::path reverse_remap_first_segment(const stdfs::path& rel);
[[nodiscard]] std::string sha256_file(const stdfs::path& path);
[[nodiscard]] Manifest manifest(const stdfs::path& root, bool remap, bool exclude_residue);
[[nodiscard]] std::vector<Moveable> iter_moveable(const stdfs::path& legacy);
[[nodiscard]] std::optional<stdfs::path> backup(const stdfs::path& legacy);
void trash_residue(const stdfs::path& path, const stdfs::path& rel);
void salvage_staging(const stdfs::path& staging, const stdfs::path& legacy);
void remove_empty_dirs(const stdfs::path& root);
void drain_legacy(const stdfs::path& legacy, const stdfs::path& user);
[[nodiscard]] std::string timestamp();
[[nodiscard]] std::string date_str();

[[nodiscard]] stdfs::path resolve_user_dir_unguarded();
[[nodiscard]] stdfs::path migrate(const stdfs::path& legacy, const stdfs::path& user);
[[nodiscard]] stdfs::path migrate_locked(const stdfs::path& legacy, const stdfs::path& user);
[[nodiscard]] stdfs::path legacy_dir();
[[nodiscard]] stdfs::path user_dir_path();

// Whether a directory stands at p (links followed), and whether anything does (links not).
[[nodiscard]] bool is_dir(const stdfs::path& p);
[[nodiscard]] bool exists_any(const stdfs::path& p);

// Moves a file or directory, refusing to replace anything at `to`. False when `to` exists;
// throws std::filesystem::filesystem_error on other failures.
bool move_no_replace(const stdfs::path& from, const stdfs::path& to);
// The same for file systems that lack the kernel's no-replace rename.
bool move_no_replace_fallback(const stdfs::path& from, const stdfs::path& to);

// The points a migration passes, for crash tests to stop at, in the order it passes them
// (FileStaged once per moved file, DrainEntry once per drained file).
enum class Step {
    StaleLockJudged, // a taken lock was judged stale
    LockPrepared,    // a lock folder holds its owner, not yet in place
    Started,         // the lock is held; nothing is copied or moved yet
    BackedUp,        // the legacy tree is copied to its backup
    StagingMade,     // the empty staging folder exists
    Listed,          // the legacy files and their digests are listed
    FileStaged,      // one more file moved into the staging folder
    Staged,          // every movable file is in the staging folder
    StagedListed,    // the staged files and their digests are listed
    Verified,        // the two lists agree; the staging folder is about to become the tree
    Swapped,         // the staging folder is the current tree
    LockSetAside,    // a lock folder was moved aside to be removed
    DrainEntry,      // the drain reaches a legacy file
};

void set_step_hook(std::function<void(Step step)> hook);
void reached(Step step);

} // namespace detail

} // namespace korvid::legacy_home
