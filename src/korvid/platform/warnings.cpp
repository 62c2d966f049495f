/*
 * Prints each distinct warning text to stderr once per process, and turns the results of path
 * checks into a usable path or a warning with an absent value. The path helpers report through
 * warn, whose mutex-guarded set of shown texts is the state they share.
 */
#include "korvid/platform/warnings.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace korvid::warnings {

namespace {
std::mutex& guard() {
    static std::mutex m;
    return m;
}
std::set<std::string>& shown() {
    static std::set<std::string> s;
    return s;
}
} // namespace

void warn(std::string_view text) {
    // Held until the flush, so warnings from two threads cannot mix and a text is recorded and
    // printed as one step.
    std::lock_guard lock(guard());
    if (!shown().emplace(text).second)
        return;
    std::string line(text);
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

std::optional<std::filesystem::path> placed(confine::WriteTarget target) {
    if (!target.ok()) {
        warn(target.refusal);
        return std::nullopt;
    }
    // A member of a parameter is not moved implicitly on return; without the move the path would
    // be copied.
    return std::move(target.path);
}

std::optional<std::filesystem::path> write_place(const std::filesystem::path& root,
                                                 confine::WriteTarget target) {
    auto place = placed(std::move(target));
    if (!place)
        return std::nullopt;
    const confine::AtName standing = confine::at_name(root, *place);
    // Warned before the kind is tested: a link gets its line and still yields the place.
    if (!standing.line.empty())
        warn(standing.line);
    if (standing.kind == confine::AtName::Kind::other)
        return std::nullopt;
    return place;
}

void link_at(const confine::Folder& folder, std::string_view name) {
    const confine::WriteTarget place = folder.below(name);
    // A refused name is passed over here without its refusal line.
    if (!place.ok())
        return;
    if (const confine::AtName standing = confine::at_name(folder.root(), place.path);
        standing.kind == confine::AtName::Kind::link)
        warn(standing.line);
}

std::filesystem::path cache_file(const std::filesystem::path& cache_dir, std::string_view name) {
    // The platform folder lies two folders below the repository's root, and the check looks at
    // each folder from the root down.
    return placed(confine::file_to_read(cache_dir.parent_path().parent_path(), cache_dir / name))
        .value_or(std::filesystem::path());
}

namespace detail {
void reset() {
    std::lock_guard lock(guard());
    shown().clear();
}
} // namespace detail

} // namespace korvid::warnings
