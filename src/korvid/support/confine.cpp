#include "korvid/support/confine.hpp"

#include <cstring>
#include <deque>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvid::confine {

namespace stdfs = std::filesystem;

namespace {

// The kernel's own bound on links followed while resolving one path.
constexpr int MAX_LINK_FOLLOWS = 40;

void push_components(std::deque<std::string>& pending, std::string_view text, bool front) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos)
            slash = text.size();
        if (slash > start)
            parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    if (front)
        pending.insert(pending.begin(), parts.begin(), parts.end());
    else
        pending.insert(pending.end(), parts.begin(), parts.end());
}

std::string join_parts(const std::vector<std::string>& parts) {
    if (parts.empty())
        return "/";
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Walks the pending components onto `parts` (already resolved, not looked at again): "."
// dropped, ".." removing the last part, every existing link replaced by its target.
Resolved walk(std::vector<std::string> parts, std::deque<std::string> pending) {
    int follows = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(name));
        std::string candidate = join_parts(parts);
        struct stat st {};
        // A failed lstat (missing, no permission, too long) leaves the segment as written.
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (++follows > MAX_LINK_FOLLOWS)
            return Resolved{{}, std::strerror(ELOOP)};
        auto target = read_link(candidate);
        if (!target)
            continue;
        parts.pop_back();
        if (!target->empty() && target->front() == '/')
            parts.clear();
        push_components(pending, *target, true);
    }
    return Resolved{stdfs::path(join_parts(parts)), {}};
}

} // namespace

Resolved resolve(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return Resolved{{}, "embedded null byte"};
    std::deque<std::string> pending;
    if (path.empty() || path.front() != '/') {
        std::error_code ec;
        stdfs::path cwd = stdfs::current_path(ec);
        if (ec)
            return Resolved{{}, ec.message()};
        push_components(pending, cwd.native(), false);
    }
    push_components(pending, path, false);
    return walk({}, std::move(pending));
}

Resolved resolve_from(const stdfs::path& resolved_base, std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return Resolved{{}, "embedded null byte"};
    if (!path.empty() && path.front() == '/')
        return resolve(path);
    std::deque<std::string> base;
    push_components(base, resolved_base.native(), false);
    std::deque<std::string> pending;
    push_components(pending, path, false);
    return walk(std::vector<std::string>(base.begin(), base.end()), std::move(pending));
}

bool is_within(const stdfs::path& path, const stdfs::path& root) noexcept {
    const std::string& p = path.native();
    const std::string& r = root.native();
    if (r == "/")
        return !p.empty() && p.front() == '/';
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0)
        return false;
    return p.size() == r.size() || p[r.size()] == '/';
}

namespace {

// The path as a refusal names it: seen from the root when it lies below it as written.
std::string shown_from(const stdfs::path& root, const stdfs::path& path) {
    const stdfs::path relative = path.lexically_relative(root);
    return relative.empty() || *relative.begin() == ".." ? path.string()
                                                         : relative.generic_string();
}

WriteTarget judge(const stdfs::path& root, const stdfs::path& path, const Resolved& real_root,
                  Resolved real) {
    if (!real_root.ok() || !real.ok())
        return {{},
                shown_from(root, path) + " cannot be resolved (" +
                    (real_root.ok() ? real.error : real_root.error) +
                    "); korvid writes nothing there"};
    // Git's folder is no part of the workspace: a committed link into it would have korvid
    // write into git's own files (its configuration, its hooks) and into what korvid keeps there.
    if (!is_within(real.path, real_root.path) || is_within(real.path, real_root.path / ".git"))
        return {{},
                shown_from(root, path) + " leads outside the workspace (" + real.path.string() +
                    "); korvid writes nothing there"};
    return {std::move(real.path), {}};
}

} // namespace

WriteTarget write_target(const stdfs::path& root, const stdfs::path& path) {
    return judge(root, path, resolve(root.native()), resolve(path.native()));
}

bool is_link(const stdfs::path& place) noexcept {
    struct stat st {};
    return ::lstat(place.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// The line of the first link among `names` below `base` (each looked at in turn, the path
// growing by one name): write_target's where it leads out, link_refusal's where it stays
// inside; empty when none is a link. The line names the link, which is what holds the folder.
std::string first_link(const stdfs::path& root, const stdfs::path& real_root, stdfs::path base,
                       const stdfs::path& names) {
    for (const auto& name : names) {
        if (name.empty() || name == ".")
            continue;
        base /= name;
        if (!is_link(base))
            continue;
        WriteTarget followed = judge(root, base, Resolved{real_root, {}}, resolve(base.native()));
        if (!followed.ok())
            return std::move(followed.refusal);
        return link_refusal(root, base, "nothing").value_or("");
    }
    return {};
}

} // namespace

Folder::Folder(const stdfs::path& root, const stdfs::path& folder) : root_(root), folder_(folder) {
    const Resolved real_root = resolve(root.native());
    real_root_ = real_root.path;
    target_ = judge(root, folder, real_root, resolve(folder.native()));
    // A link on the way below the root that stays inside holds the folder as much as one that
    // leads out does: what it leads to is no folder of korvid's.
    const stdfs::path below_root = folder.lexically_relative(root);
    if (real_root.ok() && !below_root.empty() && *below_root.begin() != "..")
        if (std::string line = first_link(root, real_root_, root, below_root); !line.empty())
            target_ = {{}, std::move(line)};
}

WriteTarget Folder::below(std::string_view relative) const {
    if (!target_.ok())
        return target_;
    const stdfs::path path = folder_ / relative;
    const std::size_t slash = relative.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // A name that is no plain name ("", ".", "..") is resolved whole, as write_target would.
    if (name.empty() || name == "." || name == "..")
        return judge(root_, path, Resolved{real_root_, {}}, resolve_from(target_.path, relative));
    // A folder below this one is korvid's own as much as this one is.
    if (slash != std::string_view::npos)
        if (std::string line = first_link(root_, real_root_, folder_, relative.substr(0, slash));
            !line.empty())
            return {{}, std::move(line)};
    // Both already resolved, and no link below: only the folders below this one are looked at,
    // and a flat name costs no lookup at all. The file's own name is kept as written.
    Resolved place = slash == std::string_view::npos
                         ? Resolved{target_.path, {}}
                         : resolve_from(target_.path, relative.substr(0, slash));
    if (place.ok())
        place.path /= name;
    return judge(root_, path, Resolved{real_root_, {}}, std::move(place));
}

WriteTarget file_place(const stdfs::path& root, const stdfs::path& path) {
    return Folder(root, path.parent_path()).below(path.filename().native());
}

namespace {

// What a line calls a thing of this type standing where a file belongs.
std::string_view kind_words(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "no regular file";
}

} // namespace

AtName at_name(const stdfs::path& root, const stdfs::path& place) {
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0)
        return {};
    if (S_ISREG(st.st_mode))
        return {AtName::Kind::file, {}};
    // The place comes resolved (a Folder's): it is named as seen from the resolved root, so a
    // root reached through a link still names it as the repository has it.
    const Resolved real_root = resolve(root.native());
    const stdfs::path& seen_from = real_root.ok() ? real_root.path : root;
    if (S_ISLNK(st.st_mode)) {
        WriteTarget followed = judge(seen_from, place, real_root, resolve(place.native()));
        return {AtName::Kind::link, followed.ok()
                                        ? link_refusal(seen_from, place, "nothing").value_or("")
                                        : std::move(followed.refusal)};
    }
    return {AtName::Kind::other, shown_from(seen_from, place) + " is " +
                                     std::string(kind_words(st.st_mode)) +
                                     ", not a file; korvid writes nothing there"};
}

WriteTarget Folder::to_read(std::string_view relative) const {
    WriteTarget place = below(relative);
    if (!place.ok())
        return place;
    AtName standing = at_name(root_, place.path);
    if (!standing.line.empty())
        return {{}, std::move(standing.line)};
    return place;
}

WriteTarget file_to_read(const stdfs::path& root, const stdfs::path& path) {
    return Folder(root, path.parent_path()).to_read(path.filename().native());
}

std::optional<std::string> link_refusal(const stdfs::path& root, const stdfs::path& place,
                                        std::string_view what) {
    std::error_code ec;
    if (stdfs::symlink_status(place, ec).type() != stdfs::file_type::symlink)
        return std::nullopt;
    const stdfs::path target = stdfs::read_symlink(place, ec);
    return place.lexically_relative(root).generic_string() + " is a link (to " +
           (ec ? std::string("?") : target.string()) + "); korvid writes " + std::string(what) +
           " through it";
}

namespace {

stdfs::path or_refuse(WriteTarget target) {
    if (!target.ok())
        throw OutsideWorkspaceError(target.refusal);
    return std::move(target.path);
}

} // namespace

stdfs::path inside_or_refuse(const stdfs::path& root, const stdfs::path& path) {
    return or_refuse(write_target(root, path));
}

} // namespace korvid::confine
