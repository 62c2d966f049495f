// The pruning walk: every folder opened by descriptor below the one before it, so that a link
// swapped in while the walk runs is never followed, and every entry's mount compared with the
// pruned folder's before it is entered or removed.

#include "korvid/support/fs/prune.hpp"

#include "korvid/support/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace korvid::fs {

namespace {

// The kernel names the mount only when asked for it; an older kernel leaves the bit clear.
constexpr unsigned MOUNT_ID_MASK = STATX_MNT_ID;

std::optional<detail::MountIdentity> identity_at(int dirfd, const char* name) {
    struct statx st {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | MOUNT_ID_MASK,
                &st) != 0)
        return std::nullopt;
    detail::MountIdentity id{makedev(st.stx_dev_major, st.stx_dev_minor), std::nullopt};
    if (st.stx_mask & MOUNT_ID_MASK)
        id.mount_id = st.stx_mnt_id;
    return id;
}

std::string reason(int error) {
    return std::generic_category().message(error);
}

struct Walk {
    const PruneRule& rule;
    detail::MountIdentity top;
    PruneReport& report;
};

// Prunes the open folder `dir` (at `rel`); true when it was left empty.
bool prune_open(Walk& walk, fd::UniqueFd dir, const stdfs::path& rel) {
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) {
        walk.report.failed.push_back({rel, reason(errno), true});
        return false;
    }
    const int fd = dir.release(); // the stream owns it now
    PruneReport here;
    bool empty = true;
    for (;;) {
        // readdir answers nullptr both at the end and on a failure, told apart by errno.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) {
                here.failed.push_back({rel, reason(errno), true});
                empty = false;
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const stdfs::path child = rel / name;
        const auto id = identity_at(fd, entry->d_name);
        struct stat st {};
        if (!id || ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            here.failed.push_back({child, reason(errno), false});
            empty = false;
            continue;
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        if (!detail::same_mount(*id, walk.top)) {
            here.kept.push_back({child, std::string(MOUNTED_HERE), is_dir});
            empty = false;
            continue;
        }
        if (auto why = walk.rule(child, is_dir)) {
            here.kept.push_back({child, std::move(*why), is_dir});
            empty = false;
            continue;
        }
        if (!is_dir) {
            if (::unlinkat(fd, entry->d_name, 0) == 0) {
                ++here.removed;
            } else {
                here.failed.push_back({child, reason(errno), false});
                empty = false;
            }
            continue;
        }
        fd::UniqueFd sub(
            ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!sub || ::fstat(sub.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
            opened.st_dev != st.st_dev) {
            here.failed.push_back(
                {child, sub ? "it changed while being removed" : reason(errno), true});
            empty = false;
            continue;
        }
        Walk inner{walk.rule, walk.top, here};
        if (!prune_open(inner, std::move(sub), child)) {
            empty = false;
            continue;
        }
        if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) {
            ++here.removed;
        } else {
            here.failed.push_back({child, reason(errno), true});
            empty = false;
        }
    }
    ::closedir(stream);

    // A folder nothing was taken from whose kept entries share one reason is named alone.
    bool one_reason =
        !here.kept.empty() && here.failed.empty() && here.removed == 0 && !rel.empty();
    for (const auto& kept : here.kept)
        one_reason = one_reason && kept.why == here.kept.front().why;
    if (one_reason) {
        walk.report.kept.push_back({rel, here.kept.front().why, true});
    } else {
        for (auto& kept : here.kept)
            walk.report.kept.push_back(std::move(kept));
    }
    for (auto& failed : here.failed)
        walk.report.failed.push_back(std::move(failed));
    walk.report.removed += here.removed;
    return empty;
}

} // namespace

PruneReport prune_tree(const stdfs::path& folder, const PruneRule& rule) {
    PruneReport report;
    const stdfs::path parent = folder.parent_path().empty() ? "." : folder.parent_path();
    // Only a handle on the parent: removing an entry needs no right to list its folder.
    fd::UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!above)
        return report;
    const std::string name = folder.filename().string();
    fd::UniqueFd dir(
        ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return report;
    // The walk stays on the mount the folder's parent lies on: a folder that is itself a mount
    // point is not emptied either.
    const auto top = identity_at(above.get(), ".");
    const auto own = identity_at(above.get(), name.c_str());
    if (!top || !own) {
        report.failed.push_back({{}, reason(errno), true});
        return report;
    }
    if (!detail::same_mount(*top, *own)) {
        report.kept.push_back({{}, std::string(MOUNTED_HERE), true});
        return report;
    }
    Walk walk{rule, *top, report};
    if (prune_open(walk, std::move(dir), {}) &&
        ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR) == 0)
        report.folder_removed = true;
    return report;
}

namespace detail {

std::optional<MountIdentity> mount_identity(const stdfs::path& path) {
    return identity_at(AT_FDCWD, path.c_str());
}

bool same_mount(const MountIdentity& a, const MountIdentity& b) noexcept {
    if (a.dev != b.dev)
        return false;
    return !a.mount_id || !b.mount_id || *a.mount_id == *b.mount_id;
}

} // namespace detail

} // namespace korvid::fs
