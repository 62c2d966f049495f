// Folders made only where they stay inside a root.

#include "korvid/tools/path_guard/path_guard.hpp"

#include "korvid/support/fs/fs.hpp"

#include <cerrno>
#include <system_error>

namespace korvid::path_guard {
namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void refuse_outside(const stdfs::path& dir) {
    throw std::system_error(EXDEV, std::generic_category(),
                            "refusing to write outside the repository: " + dir.string());
}

bool resolves_inside(const stdfs::path& path, const Resolved& root) {
    const auto resolved = resolve(path.native());
    return resolved.ok() && is_within(resolved.path, root.path);
}

} // namespace

void make_dirs_inside(const stdfs::path& root, const stdfs::path& dir) {
    const auto resolved_root = resolve(root.native());
    if (!resolved_root.ok())
        throw std::system_error(EINVAL, std::generic_category(),
                                "cannot resolve the repository root " + root.string());
    if (!resolves_inside(dir, resolved_root))
        refuse_outside(dir);
    if (auto made = fs::make_dirs(dir); !made)
        made.error().raise();
    // Looked at again once it exists: a link put in place meanwhile must not carry the write
    // out of the root.
    if (!resolves_inside(dir, resolved_root))
        refuse_outside(dir);
}

} // namespace korvid::path_guard
