#include "korvid/services/commit_record/set_up.hpp"

#include "korvid/platform/originals.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/time.hpp"

#include <sys/stat.h>

namespace korvid::commit_record {

namespace {

constexpr std::string_view SET_UP_FILE = "set-up.json";
// The largest file read: it holds one folder's path, an inode and a time.
constexpr std::size_t SET_UP_FILE_MAX = 8192;

} // namespace

namespace detail {

std::optional<SetUp> kept_set_up(const stdfs::path& repo_root) {
    const auto file = korvid_git_file(repo_root, SET_UP_FILE);
    struct stat info {};
    if (!file || ::lstat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const auto bytes = fs::read_file(*file, SET_UP_FILE_MAX);
    if (!bytes)
        return std::nullopt;
    const auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object() || !originals::binds(*doc, repo_root))
        return std::nullopt;
    const auto stamp = doc->find("installed_at");
    const auto at = stamp != doc->end() && stamp->is_string()
                        ? parse_anchor_stamp(stamp->get<std::string>())
                        : std::nullopt;
    if (!at)
        return std::nullopt;
    return SetUp{*at};
}

} // namespace detail

void keep_set_up(const stdfs::path& repo_root) noexcept {
    fail_soft::fail_soft("the set-up kept under the git folder", [&] {
        const auto file = detail::korvid_git_file(repo_root, SET_UP_FILE);
        if (!file || detail::kept_set_up(repo_root))
            return;
        auto doc = originals::work_tree_binding(repo_root);
        if (!doc)
            return;
        // Set up by a release that kept the time in the configuration alone, and recorded
        // since: the commits since then are this checkout's to walk.
        const std::optional<double> configured = detail::nothing_recorded_yet(repo_root)
                                                     ? std::nullopt
                                                     : detail::configured_stamp(repo_root);
        (*doc)["installed_at"] = configured
                                     ? time::format_utc_z(time::from_epoch_seconds(*configured))
                                     : time::utc_now_z();
        fs::atomic_write(*file, json::dump_default(*doc) + "\n",
                         {.mode = 0600, .make_parents = true, .parent_mode = 0700});
    });
}

} // namespace korvid::commit_record
