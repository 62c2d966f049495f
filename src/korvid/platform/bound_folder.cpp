// A folder of one work tree's own under the git folder.

#include "korvid/platform/bound_folder.hpp"

#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace korvid::bound_folder {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.bound_folder");
}

// The file korvid writes first in a work tree's folder, naming the work tree.
constexpr const char* WORK_TREE_FILE = "work-tree.json";
// The largest work-tree file read: it holds one folder's path and an inode.
constexpr std::size_t WORK_TREE_FILE_MAX = 8192;
// How often the folder's making waits for another korvid making it, 5 ms each time.
constexpr int LOCK_TRIES = 200;
// The most folders of work trees one parent holds.
constexpr int TREES_MAX = 1000;

// A folder as a descriptor, opened without following a link at its place.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string work_tree_text(const WorkTree& tree) {
    return json::dump_default(work_tree_fields(tree)) + "\n";
}

// `name` under `dir` replaced whole by `content`, through a file of this process's own.
void replace_at(int dir, const char* name, std::string_view content) {
    const std::string temp = std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
    (void)::unlinkat(dir, temp.c_str(), 0);
    if (!create_at(dir, temp.c_str(), content) || ::renameat(dir, temp.c_str(), dir, name) != 0) {
        (void)::unlinkat(dir, temp.c_str(), 0);
        logger().debug("the work-tree file was not rewritten for the work tree's new place");
    }
}

// Whether a work-tree file names the work tree `here` is: its folder's inode and birth time,
// whatever folder it names (a work tree moved since with `mv` is the same one). A file written
// before the birth time was kept names it by its folder and inode both.
bool names(const std::string& text, const WorkTree& here) {
    const auto doc = json::parse(text);
    return doc && bound_folder::names(*doc, here);
}

Named marked_folder(int parent, const WorkTree& tree) {
    fd::UniqueFd listed(::dup(parent));
    if (!listed)
        return {};
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
    if (!listing)
        return {};
    (void)listed.release(); // the listing owns it now
    ::rewinddir(listing.get());
    const std::string exact = work_tree_text(tree);
    Named moved;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || entry->d_type == DT_REG)
            continue;
        fd::UniqueFd folder(::openat(parent, entry->d_name, FOLDER_FLAGS));
        const auto text =
            folder ? read_regular(folder.get(), WORK_TREE_FILE, WORK_TREE_FILE_MAX) : std::nullopt;
        if (text == exact)
            return {std::move(folder), std::string(name)};
        if (text && !moved.folder && names(*text, tree))
            moved = {std::move(folder), std::string(name)};
    }
    if (moved.folder)
        replace_at(moved.folder.get(), WORK_TREE_FILE, exact);
    return moved;
}

// Holds the lock of `parent` while this work tree's folder is looked for and made, so that two
// korvids at once make one folder; false when it cannot be had in about a second.
bool lock_folder(int parent) {
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        if (::flock(parent, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

json::Json work_tree_fields(const WorkTree& tree) {
    return json::Json{{"folder", tree.folder}, {"inode", tree.inode}, {"born", tree.born}};
}

bool names(const json::Json& doc, const WorkTree& here) {
    if (!doc.is_object())
        return false;
    const auto holds = [&](const char* key, const std::string& value) {
        const auto found = doc.find(key);
        return found != doc.end() && *found == value;
    };
    return holds("inode", here.inode) &&
           (doc.contains("born") ? holds("born", here.born) : holds("folder", here.folder));
}

std::optional<WorkTree> work_tree_of(const stdfs::path& root) {
    struct statx st {};
    if (::statx(AT_FDCWD, root.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
        !S_ISDIR(st.stx_mode))
        return std::nullopt;
    const dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
    WorkTree tree{root.string(), std::to_string(device) + ":" + std::to_string(st.stx_ino), {}};
    if (st.stx_mask & STATX_BTIME)
        tree.born =
            std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    return tree;
}

fd::UniqueFd open_folder(int dir, const char* name, bool make) {
    if (make)
        (void)::mkdirat(dir, name, 0700);
    return fd::UniqueFd(::openat(dir, name, FOLDER_FLAGS));
}

fd::UniqueFd open_regular(int dir, const char* name) {
    fd::UniqueFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        file.reset();
    return file;
}

std::optional<std::string> read_regular(int dir, const char* name, std::size_t max_bytes) {
    const fd::UniqueFd file = open_regular(dir, name);
    std::string bytes;
    if (!file || fd::read_all(file.get(), bytes, max_bytes) != 0)
        return std::nullopt;
    return bytes;
}

bool create_at(int dir, const char* name, std::string_view content) {
    fd::UniqueFd file(
        ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return false;
    int error = fd::write_all(file.get(), content);
    if (!error)
        error = file.close();
    if (error)
        ::unlinkat(dir, name, 0);
    return !error;
}

fd::UniqueFd tree_folder(int parent, const WorkTree& tree, bool make) {
    return named_tree_folder(parent, tree, make).folder;
}

std::optional<json::Json> work_tree_file(int dir) {
    const auto text = read_regular(dir, WORK_TREE_FILE, WORK_TREE_FILE_MAX);
    auto doc = text ? json::parse(*text) : std::nullopt;
    if (!doc || !doc->is_object())
        return std::nullopt;
    return doc;
}

Named named_tree_folder(int parent, const WorkTree& tree, bool make) {
    if (Named found = marked_folder(parent, tree); found.folder || !make)
        return found;
    if (!lock_folder(parent))
        return {};
    // Made by another korvid while this one waited.
    if (Named found = marked_folder(parent, tree); found.folder)
        return found;
    // The first name free: a folder this call made holds nothing korvid did not write.
    for (int number = 1; number < TREES_MAX; ++number) {
        const std::string name = "tree-" + std::to_string(number);
        if (::mkdirat(parent, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        fd::UniqueFd made(::openat(parent, name.c_str(), FOLDER_FLAGS));
        if (made && create_at(made.get(), WORK_TREE_FILE, work_tree_text(tree)))
            return {std::move(made), name};
        return {};
    }
    return {};
}

} // namespace korvid::bound_folder
