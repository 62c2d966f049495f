// korvid's folder under the git folder, and what of it is one work tree's.

#include "korvid/platform/git_folder.hpp"

#include "korvid/platform/bound_folder.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace korvid::git_folder {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.git_folder");
}

// The largest file of `korvid/` read for the work tree it names: a set-up with many refs.
constexpr std::size_t BOUND_FILE_MAX = std::size_t{16} << 20;
// The most entries of one folder looked at.
constexpr std::size_t ENTRIES_MAX = 10000;

// A folder walked down to: open, not there (and not made), or refused.
struct Walked {
    std::optional<stdfs::path> git_dir;
    fd::UniqueFd folder;
    bool missing = false;
};

// The one check of every folder korvid keeps under the git folder: each opened below the one
// before it without following a link, made first when `make` says so.
Walked walk(const stdfs::path& repo_root, std::string_view rel, bool make) {
    Walked walked;
    walked.git_dir = repo::find_git_dir(repo_root);
    if (!walked.git_dir)
        return walked;
    fd::UniqueFd at(::open(walked.git_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        return walked;
    std::vector<std::string> names{std::string(NAME)};
    for (const std::string_view part : text::split(rel, "/"))
        if (!part.empty())
            names.emplace_back(part);
    for (const std::string& name : names) {
        fd::UniqueFd next = bound_folder::open_folder(at.get(), name.c_str(), make);
        if (!next) {
            walked.missing = errno == ENOENT;
            if (!walked.missing)
                logger().debug("Nothing kept under {}: {} is no folder",
                               (*walked.git_dir / NAME / std::string(rel)).string(), name);
            return walked;
        }
        at = std::move(next);
    }
    walked.folder = std::move(at);
    return walked;
}

// The names in the folder `dir`, but `.` and `..`, at most ENTRIES_MAX.
std::vector<std::string> entries(int dir) {
    std::vector<std::string> names;
    fd::UniqueFd listed(::dup(dir));
    if (!listed)
        return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), ::closedir);
    if (!listing)
        return names;
    (void)listed.release(); // the listing owns it now
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        if (names.size() >= ENTRIES_MAX)
            break;
    }
    return names;
}

// The work tree at `root`, its folder resolved.
std::optional<bound_folder::WorkTree> work_tree_at(const stdfs::path& root) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(root, ec);
    return ec ? std::nullopt : bound_folder::work_tree_of(real);
}

using Visit = std::function<void(const stdfs::path& entry, const json::Json& doc)>;

// Each entry of `korvid/` that names a work tree, with what names it: a folder one level below
// one of its folders, by its work-tree file, and a JSON file of `korvid/` itself.
void each_bound(const stdfs::path& repo_root, const Visit& visit) {
    const Walked top = walk(repo_root, {}, false);
    if (!top.folder)
        return;
    const stdfs::path base = *top.git_dir / NAME;
    for (const std::string& name : entries(top.folder.get())) {
        if (const fd::UniqueFd kind =
                bound_folder::open_folder(top.folder.get(), name.c_str(), false)) {
            for (const std::string& inner : entries(kind.get())) {
                const fd::UniqueFd one =
                    bound_folder::open_folder(kind.get(), inner.c_str(), false);
                if (const auto doc = one ? bound_folder::work_tree_file(one.get()) : std::nullopt)
                    visit(base / name / inner, *doc);
            }
            continue;
        }
        if (!name.ends_with(".json"))
            continue;
        const auto text =
            bound_folder::read_regular(top.folder.get(), name.c_str(), BOUND_FILE_MAX);
        const auto doc = text ? json::parse(*text) : std::nullopt;
        if (doc && doc->is_object())
            visit(base / name, *doc);
    }
}

// Whether `a` and `b` name one folder once resolved.
bool same_folder(const std::optional<stdfs::path>& a, const std::optional<stdfs::path>& b) {
    if (!a || !b)
        return false;
    std::error_code ec;
    return stdfs::equivalent(*a, *b, ec) && !ec;
}

// The work tree `doc` names, other than `here`, when it still stands where `doc` names it (the
// same folder, inode and birth time) beside the git folder `git_dir`.
std::optional<stdfs::path> standing_other(const json::Json& doc, const bound_folder::WorkTree& here,
                                          const stdfs::path& git_dir) {
    const auto named = doc.find("folder");
    if (bound_folder::names(doc, here) || named == doc.end() || !named->is_string())
        return std::nullopt;
    const stdfs::path there = named->get<std::string>();
    if (there.empty() || !there.is_absolute() || there == here.folder)
        return std::nullopt;
    const auto tree = bound_folder::work_tree_of(there);
    if (!tree || !bound_folder::names(doc, *tree) ||
        !same_folder(repo::find_git_dir(there), git_dir))
        return std::nullopt;
    return there;
}

} // namespace

std::optional<stdfs::path> folder(const stdfs::path& repo_root, std::string_view rel) noexcept {
    try {
        const Walked walked = walk(repo_root, rel, false);
        if (!walked.git_dir || (!walked.folder && !walked.missing))
            return std::nullopt;
        stdfs::path dir = *walked.git_dir / NAME;
        if (!rel.empty())
            dir /= stdfs::path(std::string(rel));
        return dir;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The folder under the git folder is unknown");
        return std::nullopt;
    }
}

std::optional<stdfs::path> file(const stdfs::path& repo_root, std::string_view name) noexcept {
    try {
        auto dir = folder(repo_root);
        if (!dir)
            return std::nullopt;
        return *dir / std::string(name);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The file under the git folder is unknown");
        return std::nullopt;
    }
}

fd::UniqueFd open(const stdfs::path& repo_root, std::string_view rel, bool make) {
    return walk(repo_root, rel, make).folder;
}

std::optional<stdfs::path> own_folder(const stdfs::path& repo_root, std::string_view rel,
                                      bool make) {
    const Walked parent = walk(repo_root, rel, make);
    const auto tree = parent.folder ? work_tree_at(repo_root) : std::nullopt;
    if (!tree)
        return std::nullopt;
    const bound_folder::Named own =
        bound_folder::named_tree_folder(parent.folder.get(), *tree, make);
    if (!own.folder)
        return std::nullopt;
    return *parent.git_dir / NAME / stdfs::path(std::string(rel)) / own.name;
}

std::optional<stdfs::path> own_file(const stdfs::path& repo_root, std::string_view name,
                                    bool make) {
    auto dir = own_folder(repo_root, WORK_TREES, make);
    if (!dir)
        return std::nullopt;
    return *dir / std::string(name);
}

std::vector<stdfs::path> own_entries(const stdfs::path& repo_root) noexcept {
    std::vector<stdfs::path> own;
    try {
        const auto here = work_tree_at(repo_root);
        if (!here)
            return own;
        each_bound(repo_root, [&](const stdfs::path& entry, const json::Json& doc) {
            if (bound_folder::names(doc, *here))
                own.push_back(entry);
        });
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "This work tree's folders under the git folder are unknown");
    }
    return own;
}

bool of_another_work_tree(const stdfs::path& repo_root, int dir) noexcept {
    try {
        const auto doc = bound_folder::work_tree_file(dir);
        const auto here = doc ? work_tree_at(repo_root) : std::nullopt;
        const auto git_dir = here ? repo::find_git_dir(repo_root) : std::nullopt;
        return git_dir && standing_other(*doc, *here, *git_dir);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The work tree of a folder under the git folder is unknown");
        return false;
    }
}

std::vector<stdfs::path> other_work_trees(const stdfs::path& repo_root) noexcept {
    std::vector<stdfs::path> others;
    try {
        const auto here = work_tree_at(repo_root);
        const auto git_dir = repo::find_git_dir(repo_root);
        if (!here || !git_dir)
            return others;
        each_bound(repo_root, [&](const stdfs::path&, const json::Json& doc) {
            const auto there = standing_other(doc, *here, *git_dir);
            if (there && std::find(others.begin(), others.end(), *there) == others.end())
                others.push_back(*there);
        });
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The other work trees of the git folder are unknown");
    }
    return others;
}

} // namespace korvid::git_folder
