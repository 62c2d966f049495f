// The notes of what a repository's agent files held before korvid changed them.

#include "korvid/platform/originals.hpp"

#include "korvid/platform/bound_folder.hpp"
#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvid::originals {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.originals");
}

// The longest note name kept: the agent files korvid writes have short paths.
constexpr std::size_t NAME_MAX_KEPT = 200;

struct Slot {
    stdfs::path root; // the work tree's, resolved
    bound_folder::WorkTree work_tree;
    std::string held;   // the name of the note of the bytes the file held
    std::string absent; // the name of the mark that nothing was there
};

std::optional<Slot> slot_for(const stdfs::path& place) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(place, ec);
    if (ec)
        return std::nullopt;
    const auto root = repo::find_repo_root(real.parent_path());
    if (!root)
        return std::nullopt;
    const stdfs::path real_root = stdfs::weakly_canonical(*root, ec);
    if (ec)
        return std::nullopt;
    const stdfs::path rel = real.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..")
        return std::nullopt;
    const std::string name = detail::note_name(rel.generic_string());
    auto work_tree = bound_folder::work_tree_of(real_root);
    if (name.size() > NAME_MAX_KEPT || !work_tree)
        return std::nullopt;
    return Slot{real_root, std::move(*work_tree), name + ".before", name + ".created"};
}

bool is_regular(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// `<git dir>/korvid/originals`, made when `make` says so; invalid outside git, or when a link
// or anything but a folder stands on its way from the git folder.
fd::UniqueFd originals_folder(const Slot& slot, bool make) {
    return git_folder::open(slot.root, "originals", make);
}

// The work tree at `root`, its folder resolved.
std::optional<bound_folder::WorkTree> resolved_work_tree(const stdfs::path& root) {
    std::error_code ec;
    const stdfs::path real = stdfs::weakly_canonical(root, ec);
    return ec ? std::nullopt : bound_folder::work_tree_of(real);
}

} // namespace

std::optional<json::Json> work_tree_binding(const stdfs::path& root) noexcept {
    try {
        if (const auto tree = resolved_work_tree(root))
            return bound_folder::work_tree_fields(*tree);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "the work tree's folder could not be named");
    }
    return std::nullopt;
}

bool binds(const json::Json& doc, const stdfs::path& root) noexcept {
    try {
        const auto tree = resolved_work_tree(root);
        return tree && bound_folder::names(doc, *tree);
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
    fail_soft::fail_soft(
        "note of the file's bytes before korvid changes it",
        [&] {
            const auto slot = slot_for(place);
            if (!slot)
                return;
            const fd::UniqueFd originals = originals_folder(*slot, /*make=*/true);
            const fd::UniqueFd folder =
                originals
                    ? bound_folder::tree_folder(originals.get(), slot->work_tree, /*make=*/true)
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
                (void)bound_folder::create_at(folder.get(), slot->absent.c_str(), "");
                return;
            }
            if (held || absent)
                return;
            const auto bytes = fs::read_file(place);
            if (!bytes)
                return;
            // Exclusive: of two set-ups at once, the first one's note is what the
            // file held; anything else standing at the note's place stops it.
            (void)bound_folder::create_at(folder.get(), slot->held.c_str(), *bytes);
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
            const fd::UniqueFd folder =
                bound_folder::tree_folder(originals.get(), slot->work_tree, /*make=*/false);
            if (folder && is_regular(folder.get(), slot->absent))
                return {Original::Kind::Absent, {}};
            // This work tree's note, then the one the previous release kept loose; never its
            // mark that korvid made the file, which a template can plant as well.
            for (const int dir : {folder.get(), originals.get()}) {
                auto bytes =
                    dir >= 0 ? bound_folder::read_regular(dir, slot->held.c_str()) : std::nullopt;
                if (bytes && !holds_korvids(*bytes))
                    return {Original::Kind::Held, std::move(*bytes)};
            }
            return {};
        });
}

} // namespace korvid::originals
