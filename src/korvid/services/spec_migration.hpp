#pragma once
// The move of older change specs, whose delta files sit in `specs/` instead of `deltas/`:
// each change-spec folder renamed in place, one report a folder it moved or could not.

#include <filesystem>
#include <functional>
#include <string>

namespace korvid::spec_migration {

namespace stdfs = std::filesystem;

// How many change-spec folders a migration run changed or left alone.
struct MigrationStats {
    int upgraded = 0;         // `specs/` renamed to `deltas/` in this run
    int skipped_already = 0;  // `deltas/` only
    int skipped_conflict = 0; // both (left for a manual merge), or the rename failed
    std::string refused{};    // the refusal line of a change-spec root that leads out
    friend bool operator==(const MigrationStats&, const MigrationStats&) = default;
};

enum class FolderOutcome {
    moved,         // `specs/` renamed to `deltas/`
    both_present,  // both exist: left for a manual merge
    rename_failed, // the rename failed; `error` says why
};

// One change-spec folder the run moved or could not move.
struct FolderReport {
    std::string name; // the folder's name, as it stands on disk
    FolderOutcome outcome = FolderOutcome::moved;
    std::string error; // the rename's failure, for rename_failed
};

// Told of each folder as the run reaches it, so what a caller shows keeps the run's order
// even when a later folder throws.
using FolderSink = std::function<void(const FolderReport&)>;

// Renames `specs` to `deltas` in every change-spec folder that has the first and not the
// second, in name order, reporting each folder it renames or cannot; a folder with both is
// left alone and reported. Hidden entries (`.archived`) are not change specs. A change-spec
// folder that is a symbolic link, or a change-spec root that leads outside the repository,
// is never followed: committed links must not make the sync rename folders elsewhere on the
// machine. Such a root moves nothing, and its refusal line is returned for the caller to say.
MigrationStats migrate_change_specs(const stdfs::path& repo_root, const FolderSink& report);

} // namespace korvid::spec_migration
