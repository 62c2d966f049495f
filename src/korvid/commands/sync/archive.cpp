// The archival of change specs the hosted service reports as merged: each such folder moves
// from `.korvid/changes/<slug>/` into `.korvid/changes/.archived/<slug>/`.
//
// `.korvid`, `.korvid/changes` and `.korvid/changes/.archived` are committed paths, so any of
// them can arrive as a symbolic link. Following one would make the removal of an older
// archived copy delete folders wherever it leads (the home directory, for one): archival
// refuses a destination, or the archive's lock, that leads outside the repository with
// write_target's line, and any of the three when it is a link (or the slug's place in the
// archive when it is a link out of the archive) with the line of a link korvid never writes
// through; an older copy is removed without following links.
//
// The post-commit sync and a person's sync can archive the same slug at once. The archive
// folder's lock is held from creating the archive folder to the move, and the source folder
// must still exist under it before the older copy goes: otherwise the second sync would
// delete the copy the first one has just moved there. A sync that cannot get the lock leaves
// the folder for the next one. The lock's sidecar lives in the platform directory, which git
// ignores: the change-spec folders are committed, and a lock file among them would show in
// every `git status`.

#include "korvid/commands/sync/sync.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/specs.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace korvid::sync::detail {

namespace {

using console::escape;

// Copies one tree across file systems: links re-created as links, then file contents,
// permissions and modification times.
void copy_tree(const stdfs::path& from, const stdfs::path& to) {
    const stdfs::file_status status = stdfs::symlink_status(from);
    if (stdfs::is_symlink(status)) {
        stdfs::copy_symlink(from, to);
        return;
    }
    if (stdfs::is_directory(status)) {
        stdfs::create_directory(to);
        for (const auto& entry : stdfs::directory_iterator(from))
            copy_tree(entry.path(), to / entry.path().filename());
    } else {
        stdfs::copy_file(from, to);
    }
    stdfs::permissions(to, status.permissions());
    stdfs::last_write_time(to, stdfs::last_write_time(from));
}

// Removes the older archived copy at `target` without following links: a link there goes,
// never what it points to. Anything but a folder or a link is not a copy and stays.
void remove_older_copy(const stdfs::path& target, std::error_code& ec) {
    const stdfs::file_type type = stdfs::symlink_status(target, ec).type();
    if (ec)
        return;
    if (type == stdfs::file_type::symlink)
        stdfs::remove(target, ec);
    else if (type == stdfs::file_type::directory)
        stdfs::remove_all(target, ec);
    else
        ec = std::make_error_code(std::errc::not_a_directory);
}

void warn_with(const std::string& message, const std::string& error) {
    output::warning(message + escape(error));
}

} // namespace

namespace {
// The name whose sidecar is the archive's lock; no file of that name is ever written.
stdfs::path archive_lock_name(const stdfs::path& repo_root) {
    return paths::platform_dir(repo_root) / "changes-archived";
}
} // namespace

stdfs::path archive_lock_path(const stdfs::path& repo_root) {
    return sidecar_lock::lock_path(archive_lock_name(repo_root));
}

void move_tree(const stdfs::path& from, const stdfs::path& to) {
    stdfs::path target = to;
    std::error_code ec;
    if (stdfs::is_directory(to, ec)) {
        target = to / from.filename();
        if (fs::present(target, fs::Links::refuse))
            throw stdfs::filesystem_error("Destination path already exists", target,
                                          std::make_error_code(std::errc::file_exists));
    }
    stdfs::rename(from, target, ec);
    if (!ec)
        return;
    if (ec.value() != EXDEV)
        throw stdfs::filesystem_error("cannot move", from, target, ec);
    copy_tree(from, target);
    stdfs::remove_all(from);
}

void archive_locally(const stdfs::path& repo_root, const stdfs::path& feature_dir) {
    const std::string slug = feature_dir.filename().string();
    const std::string slug_quoted = escape(text::quoted(slug));
    if (!attest_fields::change_spec_slug_re().matches(slug)) {
        output::warning("Refusing to archive invalid slug: " + slug_quoted);
        return;
    }
    const stdfs::path changes = feature_dir.parent_path();
    const stdfs::path archived_root = changes / ".archived";

    const confine::WriteTarget destination = confine::write_target(repo_root, archived_root / slug);
    const confine::WriteTarget archive = confine::write_target(repo_root, archived_root);
    const confine::WriteTarget lock =
        confine::write_target(repo_root, archive_lock_path(repo_root));
    // Each refusal is the line every writer gives, once, on standard error.
    for (const confine::WriteTarget* place : {&destination, &archive, &lock})
        if (!place->ok()) {
            warnings::warn(place->refusal);
            return;
        }
    for (const stdfs::path& place : {paths::repo_dir(repo_root), changes, archived_root})
        if (const auto refusal = confine::link_refusal(repo_root, place, "no archive")) {
            warnings::warn(*refusal);
            return;
        }
    // A link at the slug's place that leads elsewhere in the repository: the archived copy
    // would land there.
    if (!confine::is_within(destination.path, archive.path) || destination.path == archive.path) {
        warnings::warn(confine::link_refusal(repo_root, archived_root / slug, "no archive")
                           .value_or(slug + " leads out of .archived/; korvid writes no archive "
                                            "there"));
        return;
    }
    // The entry named after the slug, its last component not followed: an older copy, or a
    // link inside the archive folder, is what gets removed.
    const stdfs::path target = archive.path / slug;

    std::error_code platform_ec;
    stdfs::create_directories(paths::platform_dir(repo_root), platform_ec); // for the sidecar
    // Under a hook the wait is bounded by what is left of its budget; a folder not archived
    // now is archived by a later sync.
    const double wait = std::min(sidecar_lock::DEFAULT_TIMEOUT,
                                 api::remaining_budget().value_or(sidecar_lock::DEFAULT_TIMEOUT));
    sidecar_lock::locked(archive_lock_name(repo_root), wait, [&](bool acquired) {
        // Unlocked, a slow copy of another sync could be removed under it as an older copy:
        // the folder stays where it is, and the next sync archives it.
        if (!acquired) {
            warn_with("Could not archive " + slug_quoted + " locally: ",
                      "another sync holds the archive lock");
            return;
        }
        std::error_code ec;
        stdfs::create_directories(archived_root, ec);
        if (ec) {
            warn_with("Could not create .archived/ directory: ", ec.message());
            return;
        }
        // Another sync moved it meanwhile: its archived copy is the fresh one and stays.
        if (!fs::present(feature_dir, fs::Links::refuse))
            return;
        if (fs::present(target, fs::Links::refuse)) {
            remove_older_copy(target, ec);
            if (ec) {
                warn_with("Could not remove pre-existing " + escape(target.string()) + ": ",
                          ec.message());
                return;
            }
        }
        try {
            move_tree(feature_dir, target);
        } catch (const std::exception& error) {
            warn_with("Could not archive " + slug_quoted + " locally: ", error.what());
            return;
        }
        output::success(escape(slug) + " — merged upstream, moved local copy to " +
                        escape(target.string()));
    });
}

void cleanup_archived_locals(std::string_view api_key, std::string_view api_url,
                             const stdfs::path& repo_root, const Json& project_id) {
    const std::optional<api::Id> id = project_id_of(project_id);
    if (!id)
        return;
    const stdfs::path changes = paths::changes_dir(repo_root);
    std::error_code ec;
    if (!stdfs::is_directory(changes, ec))
        return;

    std::vector<std::string> local_slugs;
    stdfs::directory_iterator it(changes, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!name.starts_with(".") && stdfs::is_directory(it->path(), type_ec))
            local_slugs.push_back(name);
    }
    if (local_slugs.empty())
        return;

    Json rows;
    try {
        rows = api::fetch_change_specs(api_key, api_url, *id, std::string("all"));
    } catch (const std::exception& error) {
        warn_with("Could not query change specs: ", error.what());
        return;
    }
    std::set<std::string> active;
    std::set<std::string> archived;
    for (const Json& row : rows.is_array() ? rows : Json::array()) {
        if (!row.is_object() || !row.contains("feature_slug") || !row["feature_slug"].is_string())
            continue;
        const std::string& slug = row["feature_slug"].get_ref<const std::string&>();
        const Json status = row.contains("status") ? row["status"] : Json();
        if (status == "active")
            active.insert(slug);
        else if (status == "archived")
            archived.insert(slug);
    }
    for (const std::string& slug : local_slugs)
        if (archived.contains(slug) && !active.contains(slug))
            archive_locally(repo_root, changes / slug);
}

} // namespace korvid::sync::detail
