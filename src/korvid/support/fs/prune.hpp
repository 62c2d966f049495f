#pragma once
// Removing a folder's contents except what a rule keeps, on the one file system the folder lies
// on: links are removed as links, never followed, and nothing mounted inside the folder (another
// file system, or a bind mount of the same one) is entered or emptied.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvid::fs {

namespace stdfs = std::filesystem;

// Why an entry stays, or absent when it goes, by its path relative to the pruned folder. A
// folder that goes has each of its entries asked about in turn, and goes itself once empty; a
// folder that stays is not entered.
using PruneRule = std::function<std::optional<std::string>(const stdfs::path& rel, bool is_dir)>;

// Why prune_tree keeps what is mounted inside the folder.
inline constexpr std::string_view MOUNTED_HERE = "another file system is mounted there";

struct PruneReport {
    struct Entry {
        stdfs::path rel; // relative to the pruned folder
        std::string why;
        bool dir = false;
    };
    // What stayed: a folder in which nothing was removed and all of whose kept entries stay
    // for one reason is named once, in their place.
    std::vector<Entry> kept;
    std::vector<Entry> failed; // what could not be removed, with the system's reason
    std::size_t removed = 0;
    bool folder_removed = false; // the folder itself went, left empty
};

// Removes what `rule` does not keep inside `folder`, and the folder too once it is empty. A
// folder that is a link, or no folder, is not touched (the report is empty). Never throws for
// an entry: one it could not read or remove is reported.
[[nodiscard]] PruneReport prune_tree(const stdfs::path& folder, const PruneRule& rule);

namespace detail {
// Which mounted file system an entry lies on: its device, and the mount's id where the kernel
// tells it (a bind mount of the same file system keeps the device and gets its own id).
struct MountIdentity {
    dev_t dev = 0;
    std::optional<std::uint64_t> mount_id;
};
// The identity of the entry at `path`, a last link not followed; absent when it cannot be read.
[[nodiscard]] std::optional<MountIdentity> mount_identity(const stdfs::path& path);
// Whether two entries lie on the same mount: the same device, and the same mount id when both
// are known.
[[nodiscard]] bool same_mount(const MountIdentity& a, const MountIdentity& b) noexcept;
} // namespace detail

} // namespace korvid::fs
