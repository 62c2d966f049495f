/*
 * Renames each change folder's `specs` directory to `deltas`, after checking that the changes
 * directory lies inside the repository. A refused root or a missing directory ends the run before
 * any folder is listed or renamed. Otherwise the folders are handled one at a time, and a failed
 * rename is reported without stopping the run.
 */
#include "korvid/services/spec_migration.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace korvid::spec_migration {

MigrationStats migrate_change_specs(const stdfs::path& repo_root, const FolderSink& report) {
    MigrationStats stats;
    // `.korvid` or `.korvid/changes` may be committed as links: never rename outside the
    // repository.
    const confine::WriteTarget place =
        confine::write_target(repo_root, paths::changes_dir(repo_root));
    const stdfs::path& changes = place.path;
    if (!place.ok()) {
        stats.refused = place.refusal;
        return stats;
    }
    std::error_code ec;
    if (!stdfs::is_directory(changes, ec))
        return stats;

    std::vector<stdfs::path> entries;
    // The listing is complete before the first rename, and sorted afterwards because directory
    // iteration has no defined order.
    for (const auto& entry : stdfs::directory_iterator(changes))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());

    for (const stdfs::path& folder : entries) {
        const std::string name = folder.filename().string();
        // Only real folders: a linked one would have us rename inside its target.
        if (name.starts_with(".") ||
            stdfs::symlink_status(folder).type() != stdfs::file_type::directory)
            continue;
        const stdfs::path legacy = folder / "specs";
        const stdfs::path target = folder / "deltas";
        // A folder with neither directory is passed over without a count or a report; one with
        // only `deltas` is counted but not reported.
        if (!fs::present(legacy)) {
            if (fs::present(target))
                ++stats.skipped_already;
            continue;
        }
        // Must precede the rename: on POSIX, renaming a directory onto an empty one succeeds and
        // replaces it.
        if (fs::present(target)) {
            report({name, FolderOutcome::both_present, {}});
            ++stats.skipped_conflict;
            continue;
        }
        stdfs::rename(legacy, target, ec);
        if (ec) {
            report({name, FolderOutcome::rename_failed, ec.message()});
            ++stats.skipped_conflict;
            continue;
        }
        ++stats.upgraded;
        report({name, FolderOutcome::moved, {}});
    }
    return stats;
}

} // namespace korvid::spec_migration
