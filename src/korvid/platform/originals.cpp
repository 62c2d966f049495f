// The notes of what a repository's agent files held before korvid changed them.

#include "korvid/platform/originals.hpp"

#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvid::originals {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.originals");
}

// The longest note name kept: the agent files korvid writes have short paths.
constexpr std::size_t NAME_MAX_KEPT = 200;
// The file korvid writes first in a work tree's folder of notes, naming the work tree.
constexpr const char* WORK_TREE_FILE = "work-tree.json";
// The largest work-tree file read: it holds one folder's path and an inode.
constexpr std::size_t WORK_TREE_FILE_MAX = 8192;
// How often a note waits for another korvid making the work tree's folder, 5 ms each time.
constexpr int LOCK_TRIES = 200;

// A folder as a descriptor, opened without following a link at its place.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The work tree as its folder's work-tree file names it.
struct WorkTree {
    std::string folder; // resolved
    std::string inode;  // the folder's device and inode
    std::string born;   // its birth time, where the file system keeps one: a reused inode differs
};

struct Slot {
    stdfs::path git_dir;
    WorkTree work_tree;
    std::string held;   // the name of the note of the bytes the file held
    std::string absent; // the name of the mark that nothing was there
};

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

json::Json work_tree_fields(const WorkTree& tree) {
    return json::Json{{"folder", tree.folder}, {"inode", tree.inode}, {"born", tree.born}};
}

std::string work_tree_text(const WorkTree& tree) {
    return json::dump_default(work_tree_fields(tree)) + "\n";
}

std::optional<Slot> slot_for(const stdfs::path& place) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(place, ec);
    if (ec)
        return std::nullopt;
    const auto root = repo::find_repo_root(real.parent_path());
    if (!root)
        return std::nullopt;
    const auto git_dir = repo::find_git_dir(*root);
    const stdfs::path real_root = stdfs::weakly_canonical(*root, ec);
    if (!git_dir || ec)
        return std::nullopt;
    const stdfs::path rel = real.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..")
        return std::nullopt;
    const std::string name = detail::note_name(rel.generic_string());
    auto work_tree = work_tree_of(real_root);
    if (name.size() > NAME_MAX_KEPT || !work_tree)
        return std::nullopt;
    return Slot{*git_dir, std::move(*work_tree), name + ".before", name + ".created"};
}

// The regular file `name` under `dir`, opened without following a link at its place and
// without waiting on a FIFO; invalid for anything else.
fd::UniqueFd open_regular(int dir, const char* name) {
    fd::UniqueFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        file.reset();
    return file;
}

bool is_regular(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_regular(int dir, const char* name,
                                        std::size_t max_bytes = SIZE_MAX) {
    const fd::UniqueFd file = open_regular(dir, name);
    std::string bytes;
    if (!file || fd::read_all(file.get(), bytes, max_bytes) != 0)
        return std::nullopt;
    return bytes;
}

// `name` made under `dir` with `content`, only where nothing stands yet; a file half written
// goes again.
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

// The folder `name` under `dir`, made private first when `make` says so.
fd::UniqueFd open_folder(int dir, const char* name, bool make) {
    if (make)
        (void)::mkdirat(dir, name, 0700);
    return fd::UniqueFd(::openat(dir, name, FOLDER_FLAGS));
}

// `name` under `dir` replaced whole by `content`, through a file of this process's own.
void replace_at(int dir, const char* name, std::string_view content) {
    const std::string temp = std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
    (void)::unlinkat(dir, temp.c_str(), 0);
    if (!create_at(dir, temp.c_str(), content) || ::renameat(dir, temp.c_str(), dir, name) != 0) {
        (void)::unlinkat(dir, temp.c_str(), 0);
        logger().debug("the notes' work-tree file was not rewritten for the work tree's new place");
    }
}

// Whether a work-tree file names the work tree `here` is: its folder's inode and birth time,
// whatever folder it names (a work tree moved since with `mv` is the same one). A file written
// before the birth time was kept names it by its folder and inode both.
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

bool names(const std::string& text, const WorkTree& here) {
    const auto doc = json::parse(text);
    return doc && names(*doc, here);
}

// The work tree at `root`, its folder resolved.
std::optional<WorkTree> resolved_work_tree(const stdfs::path& root) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(root, ec);
    return ec ? std::nullopt : work_tree_of(real);
}

// The folder of this work tree's notes among those under `originals`: the one whose
// work-tree file, a regular file, names it as it is now, else one that names its inode, for a
// work tree moved since: that file is rewritten to name it as it is now.
fd::UniqueFd marked_folder(int originals, const Slot& slot) {
    fd::UniqueFd listed(::dup(originals));
    if (!listed)
        return {};
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
    if (!listing)
        return {};
    (void)listed.release(); // the listing owns it now
    ::rewinddir(listing.get());
    const std::string exact = work_tree_text(slot.work_tree);
    fd::UniqueFd moved;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.ends_with(".before") || name.ends_with(".created"))
            continue;
        fd::UniqueFd folder(::openat(originals, entry->d_name, FOLDER_FLAGS));
        const auto text =
            folder ? read_regular(folder.get(), WORK_TREE_FILE, WORK_TREE_FILE_MAX) : std::nullopt;
        if (text == exact)
            return folder;
        if (text && !moved && names(*text, slot.work_tree))
            moved = std::move(folder);
    }
    if (moved)
        replace_at(moved.get(), WORK_TREE_FILE, exact);
    return moved;
}

// Holds the lock of `originals` while this work tree's folder is looked for and made, so
// that two set-ups at once make one folder; false when it cannot be had in about a second.
bool lock_folder(int originals) {
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        if (::flock(originals, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// `<git dir>/korvid/originals`, made when `make` says so; invalid when a link or anything but
// a folder stands on its way from the git folder.
fd::UniqueFd originals_folder(const Slot& slot, bool make) {
    const fd::UniqueFd git_dir(::open(slot.git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!git_dir)
        return {};
    const fd::UniqueFd korvid = open_folder(git_dir.get(), "korvid", make);
    return korvid ? open_folder(korvid.get(), "originals", make) : fd::UniqueFd();
}

// This work tree's folder of notes under `originals`, made (with its work-tree file) when
// `make` says so and none is there; invalid when there is none, or something but a folder
// stands at its place.
fd::UniqueFd notes_folder(int originals, const Slot& slot, bool make) {
    if (fd::UniqueFd found = marked_folder(originals, slot); found || !make)
        return found;
    if (!lock_folder(originals))
        return {};
    // Made by another set-up while this one waited.
    if (fd::UniqueFd found = marked_folder(originals, slot))
        return found;
    // The first name free: a folder this call made holds nothing korvid did not write.
    for (int number = 1; number < 1000; ++number) {
        const std::string name = "tree-" + std::to_string(number);
        if (::mkdirat(originals, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        fd::UniqueFd made(::openat(originals, name.c_str(), FOLDER_FLAGS));
        if (made && create_at(made.get(), WORK_TREE_FILE, work_tree_text(slot.work_tree)))
            return made;
        return {};
    }
    return {};
}

} // namespace

std::optional<json::Json> work_tree_binding(const stdfs::path& root) noexcept {
    try {
        if (const auto tree = resolved_work_tree(root))
            return work_tree_fields(*tree);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "the work tree's folder could not be named");
    }
    return std::nullopt;
}

bool binds(const json::Json& doc, const stdfs::path& root) noexcept {
    try {
        const auto tree = resolved_work_tree(root);
        return tree && names(doc, *tree);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "the work tree's folder could not be named");
        return false;
    }
}

namespace detail {

std::string note_name(const std::string& rel) {
    std::string name;
    for (const char c : rel) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return name;
}

} // namespace detail

void note(const stdfs::path& place) noexcept {
    fail_soft::fail_soft("note of the file's bytes before korvid changes it",
                         [&] {
                             const auto slot = slot_for(place);
                             if (!slot)
                                 return;
                             const fd::UniqueFd originals = originals_folder(*slot, /*make=*/true);
                             const fd::UniqueFd folder =
                                 originals ? notes_folder(originals.get(), *slot, /*make=*/true)
                                           : fd::UniqueFd();
                             if (!folder)
                                 return;
                             const bool held = is_regular(folder.get(), slot->held);
                             const bool absent = is_regular(folder.get(), slot->absent);
                             if (!fs::present(place, fs::Links::refuse)) {
                                 if (absent)
                                     return;
                                 if (held)
                                     (void)::unlinkat(folder.get(), slot->held.c_str(), 0);
                                 (void)create_at(folder.get(), slot->absent.c_str(), "");
                                 return;
                             }
                             if (held || absent)
                                 return;
                             const auto bytes = fs::read_file(place);
                             if (!bytes)
                                 return;
                             // Exclusive: of two set-ups at once, the first one's note is what the
                             // file held; anything else standing at the note's place stops it.
                             (void)create_at(folder.get(), slot->held.c_str(), *bytes);
                         },
                         {.audible = false});
}

Original find(const stdfs::path& place, HoldsKorvids holds_korvids) noexcept {
    return fail_soft::fail_open(
        logger(), "note of the file's bytes not read", Original{}, [&]() -> Original {
            const auto slot = slot_for(place);
            if (!slot)
                return {};
            const fd::UniqueFd originals = originals_folder(*slot, /*make=*/false);
            if (!originals)
                return {};
            const fd::UniqueFd folder = notes_folder(originals.get(), *slot, /*make=*/false);
            if (folder && is_regular(folder.get(), slot->absent))
                return {Original::Kind::Absent, {}};
            // This work tree's note, then the one the previous release kept loose; never its
            // mark that korvid made the file, which a template can plant as well.
            for (const int dir : {folder.get(), originals.get()}) {
                auto bytes = dir >= 0 ? read_regular(dir, slot->held.c_str()) : std::nullopt;
                if (bytes && !holds_korvids(*bytes))
                    return {Original::Kind::Held, std::move(*bytes)};
            }
            return {};
        });
}

} // namespace korvid::originals
