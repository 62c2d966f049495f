#include "korvid/personal/legacy_home/legacy_home.hpp"

#include "korvid/platform/settings/settings.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/time.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

namespace korvid::legacy_home {

const log::Logger& logger() {
    return log::get("korvid_gatekit.config.legacyhome");
}

namespace detail {

namespace {

std::function<void(Step)>& step_hook() {
    static std::function<void(Step)> hook;
    return hook;
}

[[noreturn]] void throw_errno(const char* what, const stdfs::path& path, int err) {
    throw stdfs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Every entry below root, relative to it, sorted component by component by code point; does
// not descend into links to directories and skips folders it may not list.
std::vector<stdfs::path> walk(const stdfs::path& root) {
    std::vector<stdfs::path> entries;
    if (!is_dir(root))
        return entries;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied,
                                           ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
        entries.push_back(it->path().lexically_relative(root));
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool is_file_now(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

std::size_t component_count(const stdfs::path& rel) {
    return static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
}

bool top_level_residue(const stdfs::path& rel) {
    return component_count(rel) == 1 && is_residue(rel.filename().string());
}

stdfs::path replace_first(const stdfs::path& rel, std::string_view from, std::string_view to) {
    stdfs::path out;
    bool first = true;
    for (const auto& part : rel) {
        out /= (first && part == from) ? stdfs::path(std::string(to)) : part;
        first = false;
    }
    return out;
}

void copy_file_keeping_stat(const stdfs::path& src, const stdfs::path& dst) {
    stdfs::create_directories(dst.parent_path());
    stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing);
    // The content is the backup; its mode and times are kept where the system allows, and a
    // refusal is noted rather than failing the backup.
    const auto noted = [&](const char* what) {
        logger().debug("backup copy {}: cannot {}: {}", dst.string(), what,
                       std::generic_category().message(errno));
    };
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        return noted("read the original's mode and times");
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0)
        noted("keep the mode");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
        noted("keep the times");
}

// Copies a tree, following links, keeping permission bits and times. A link to a folder is
// copied as that folder's content; `seen` stops a link that leads back into the tree.
void copy_tree(const stdfs::path& from, const stdfs::path& to,
               std::set<std::pair<dev_t, ino_t>>& seen) {
    struct stat root {};
    if (::stat(from.c_str(), &root) != 0 || !seen.emplace(root.st_dev, root.st_ino).second)
        return;
    stdfs::create_directories(to);
    for (const auto& rel : walk(from)) {
        auto src = from / rel;
        auto dst = to / rel;
        std::error_code ec;
        if (is_dir(src) && stdfs::is_symlink(src, ec))
            copy_tree(src, dst, seen);
        else if (is_dir(src))
            stdfs::create_directories(dst);
        else if (is_file_now(src))
            copy_file_keeping_stat(src, dst);
    }
}

// The files below root in walk order with their digests.
std::vector<std::pair<stdfs::path, std::string>> hashed_files(const stdfs::path& root,
                                                              bool exclude_residue) {
    std::vector<std::pair<stdfs::path, std::string>> files;
    for (const auto& rel : walk(root)) {
        if (!is_file_now(root / rel))
            continue;
        if (exclude_residue && top_level_residue(rel))
            continue;
        files.emplace_back(rel, sha256_file(root / rel));
    }
    return files;
}

} // namespace

bool is_dir(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

bool exists_any(const stdfs::path& p) {
    return fs::present(p, fs::Links::refuse);
}

bool is_residue(std::string_view name) {
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    auto rest = name.substr(digits);
    return rest == "_tree.txt" || rest == ".json";
}

stdfs::path remap_first_segment(const stdfs::path& rel) {
    return replace_first(rel, "memories", "memory");
}

stdfs::path reverse_remap_first_segment(const stdfs::path& rel) {
    return replace_first(rel, "memory", "memories");
}

std::string sha256_file(const stdfs::path& path) {
    auto digest = hash::sha256_file(path);
    if (!digest)
        throw_errno("cannot read file", path, digest.error().code);
    return std::move(*digest);
}

Manifest manifest(const stdfs::path& root, bool remap, bool exclude_residue) {
    Manifest out;
    for (auto& [rel, digest] : hashed_files(root, exclude_residue))
        out[(remap ? remap_first_segment(rel) : rel).generic_string()] = digest;
    return out;
}

std::vector<Moveable> iter_moveable(const stdfs::path& legacy) {
    std::vector<Moveable> out;
    for (const auto& rel : walk(legacy)) {
        auto path = legacy / rel;
        if (is_file_now(path))
            out.push_back({path, rel, top_level_residue(rel)});
    }
    return out;
}

std::string timestamp() {
    return time::format_utc(time::now(), "%Y%m%d-%H%M%S");
}
std::string date_str() {
    return time::format_utc(time::now(), "%Y%m%d");
}

std::optional<stdfs::path> backup(const stdfs::path& legacy) {
    if (!is_dir(legacy))
        return std::nullopt;
    auto backup_root = settings::get_config_dir() / ".backup";
    stdfs::create_directories(backup_root);
    auto dest = backup_root / ("context-" + timestamp());
    for (int n = 1; exists_any(dest); ++n)
        dest = backup_root / ("context-" + timestamp() + "-" + std::to_string(n));
    std::set<std::pair<dev_t, ino_t>> seen;
    copy_tree(legacy, dest, seen);
    return dest;
}

bool move_no_replace(const stdfs::path& from, const stdfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int err = errno;
    if (err == EEXIST)
        return false;
    if (err != EINVAL && err != ENOSYS)
        throw_errno("cannot move", from, err);
    return move_no_replace_fallback(from, to);
}

bool move_no_replace_fallback(const stdfs::path& from, const stdfs::path& to) {
    // A hard link refuses an existing target. The move is done only once the old name is
    // gone: a file left under both names has not moved, so the new name is taken back.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0)
            return true;
        const int err = errno;
        if (::unlink(to.c_str()) != 0)
            logger().debug("cannot take back {} after a failed move: {}", to.string(),
                           std::generic_category().message(errno));
        throw_errno("cannot move", from, err);
    }
    int err = errno;
    if (err == EEXIST)
        return false;
    std::error_code ec;
    if (err == EPERM && stdfs::is_directory(stdfs::symlink_status(from, ec))) {
        // A folder cannot be linked. A plain rename refuses a folder that is not empty and
        // anything else that is not a folder; only an empty folder created after this test
        // could be replaced, and that holds nothing.
        if (exists_any(to))
            return false;
        if (::rename(from.c_str(), to.c_str()) == 0)
            return true;
        err = errno;
        if (err == ENOTEMPTY || err == EEXIST || err == ENOTDIR || err == EISDIR)
            return false;
    }
    throw_errno("cannot move", from, err);
}

void trash_residue(const stdfs::path& path, const stdfs::path& rel) {
    auto trash_dir = settings::get_config_dir() / ".trash" / date_str();
    stdfs::create_directories(trash_dir);
    auto name = rel.filename();
    if (move_no_replace(path, trash_dir / name))
        return;
    auto stem = name.stem().string();
    auto suffix = name.extension().string();
    std::string pid = std::to_string(::getpid());
    if (move_no_replace(path, trash_dir / (stem + "." + pid + suffix)))
        return;
    // Both names taken: a counter keeps the file rather than losing it.
    for (int n = 1;; ++n)
        if (move_no_replace(path,
                            trash_dir / (stem + "." + pid + "-" + std::to_string(n) + suffix)))
            return;
}

void salvage_staging(const stdfs::path& staging, const stdfs::path& legacy) {
    for (const auto& rel : walk(staging)) {
        auto path = staging / rel;
        if (!is_file_now(path))
            continue;
        auto target = legacy / reverse_remap_first_segment(rel);
        if (exists_any(target))
            continue; // the legacy copy is the newer one
        stdfs::create_directories(target.parent_path());
        move_no_replace(path, target);
    }
}

void remove_empty_dirs(const stdfs::path& root) {
    if (!is_dir(root))
        return;
    std::vector<stdfs::path> dirs;
    for (const auto& rel : walk(root)) {
        std::error_code ec;
        if (stdfs::is_directory(stdfs::symlink_status(root / rel, ec)))
            dirs.push_back(root / rel);
    }
    // Deepest first: a folder is visited after everything below it.
    std::sort(dirs.begin(), dirs.end(), [](const stdfs::path& a, const stdfs::path& b) {
        return component_count(a) > component_count(b);
    });
    dirs.push_back(root);
    for (const auto& d : dirs)
        ::rmdir(d.c_str()); // refuses a folder that is not empty: that is the test
}

void drain_legacy(const stdfs::path& legacy, const stdfs::path& user) {
    if (!is_dir(legacy))
        return;
    for (const auto& [path, rel, residue] : iter_moveable(legacy)) {
        reached(Step::DrainEntry);
        // Another process's drain may have taken the file since the walk.
        if (!exists_any(path))
            continue;
        if (residue) {
            trash_residue(path, rel);
            continue;
        }
        auto target = user / remap_first_segment(rel);
        bool moved = false;
        if (!exists_any(target)) {
            stdfs::create_directories(target.parent_path());
            moved = move_no_replace(path, target);
        }
        if (!moved)
            warnings::warn("korvid: legacy file '" + path.string() + "' collides with '" +
                           target.string() +
                           "' \u2014 keeping the legacy copy in place (drain skipped for this "
                           "file).");
    }
    remove_empty_dirs(legacy);
}

stdfs::path legacy_dir() {
    return settings::get_config_dir() / std::string(LEGACY_DIRNAME);
}
stdfs::path user_dir_path() {
    return settings::get_config_dir() / std::string(USER_DIRNAME);
}

void set_step_hook(std::function<void(Step)> hook) {
    step_hook() = std::move(hook);
}

void reached(Step step) {
    if (step_hook())
        step_hook()(step);
}

} // namespace detail

} // namespace korvid::legacy_home
