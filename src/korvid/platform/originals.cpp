// The notes of what a repository's agent files held before korvid changed them.

#include "korvid/platform/originals.hpp"

#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

#include <optional>
#include <system_error>

namespace korvid::originals {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.originals");
}

// The longest note name kept: the agent files korvid writes have short paths.
constexpr std::size_t NAME_MAX_KEPT = 200;

struct Slot {
    stdfs::path git_dir;
    stdfs::path held;   // the bytes the file held
    stdfs::path absent; // the mark that nothing was there
};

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
    if (name.size() > NAME_MAX_KEPT)
        return std::nullopt;
    const stdfs::path dir = *git_dir / "korvid" / "originals";
    return Slot{*git_dir, dir / (name + ".before"), dir / (name + ".created")};
}

// The notes' folder, made private; false when it cannot be had, or a link stands on its way
// inside the git folder.
bool make_folder(const Slot& slot) {
    const stdfs::path dir = slot.held.parent_path();
    const auto linked = [&] {
        std::error_code ec;
        for (const stdfs::path& folder : {dir.parent_path(), dir})
            if (stdfs::is_symlink(stdfs::symlink_status(folder, ec)))
                return true;
        return false;
    };
    // Looked at before the folders are made, so that none is made where a link leads.
    if (linked() || !fs::make_dirs(dir, 0700))
        return false;
    std::error_code ec;
    return !linked() && stdfs::is_directory(stdfs::symlink_status(dir, ec));
}

} // namespace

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
                             const bool held = fs::present(slot->held, fs::Links::refuse);
                             const bool absent = fs::present(slot->absent, fs::Links::refuse);
                             if (!fs::present(place, fs::Links::refuse)) {
                                 if (absent || !make_folder(*slot))
                                     return;
                                 if (held)
                                     (void)fs::remove_file(slot->held);
                                 (void)fs::create_exclusive(slot->absent, "", 0600);
                                 return;
                             }
                             if (held || absent)
                                 return;
                             const auto bytes = fs::read_file(place);
                             if (!bytes || !make_folder(*slot))
                                 return;
                             // Exclusive: of two set-ups at once, the first one's note is what the
                             // file held.
                             (void)fs::create_exclusive(slot->held, *bytes, 0600);
                         },
                         {.audible = false});
}

Original find(const stdfs::path& place) noexcept {
    return fail_soft::fail_open(logger(), "note of the file's bytes not read", Original{},
                                [&]() -> Original {
                                    const auto slot = slot_for(place);
                                    if (!slot)
                                        return {};
                                    if (fs::present(slot->absent, fs::Links::refuse))
                                        return {Original::Kind::Absent, {}};
                                    if (!fs::present(slot->held, fs::Links::refuse))
                                        return {};
                                    auto bytes = fs::read_file(slot->held);
                                    if (!bytes)
                                        return {};
                                    return {Original::Kind::Held, std::move(*bytes)};
                                });
}

} // namespace korvid::originals
