#include "korvid/services/commit_record/set_up.hpp"

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/originals.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <sys/stat.h>

namespace korvid::commit_record {

namespace {

constexpr std::string_view SET_UP_FILE = "set-up.json";
// The largest file read: a stamp and one sha per ref (a repository with many tags has many).
constexpr std::size_t SET_UP_FILE_MAX = std::size_t{16} << 20;
// A configuration's stamp this much older than now was written by an earlier set-up, not by
// this one moments before it keeps its own.
constexpr double EARLIER_SET_UP_SECONDS = 10 * 60;

// The commits HEAD and every ref point at (a tag's commit for a tag), from one git run; absent
// when git cannot tell.
std::optional<std::vector<std::string>> ref_tips(const stdfs::path& repo_root) {
    const auto result = git_runner::run(repo_root, {"rev-list", "--no-walk", "--all"});
    if (!result.ok())
        return std::nullopt;
    std::vector<std::string> tips;
    for (std::string_view line : text::splitlines(result.out)) {
        std::string sha(text::strip(line));
        if (detail::is_valid_commit_hash(sha))
            tips.push_back(std::move(sha));
    }
    return tips;
}

// The bytes of the set-up file at `file`, a regular file (a link is not followed).
std::optional<std::string> set_up_bytes(const std::optional<stdfs::path>& file) {
    struct stat info {};
    if (!file || ::lstat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return fs::read_file(*file, SET_UP_FILE_MAX);
}

// The set-up `file` keeps, when it names this work tree and reads as korvid writes it.
std::optional<detail::SetUp> read_set_up(const std::optional<stdfs::path>& file,
                                         const stdfs::path& repo_root) {
    const auto bytes = set_up_bytes(file);
    if (!bytes)
        return std::nullopt;
    const auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object() || !originals::binds(*doc, repo_root))
        return std::nullopt;
    const auto stamp = doc->find("installed_at");
    const auto at = stamp != doc->end() && stamp->is_string()
                        ? detail::parse_anchor_stamp(stamp->get<std::string>())
                        : std::nullopt;
    if (!at)
        return std::nullopt;
    detail::SetUp kept{*at, std::nullopt};
    if (const auto tips = doc->find("tips"); tips != doc->end() && tips->is_array()) {
        kept.tips.emplace();
        for (const auto& tip : *tips)
            if (tip.is_string() && detail::is_valid_commit_hash(tip.get<std::string>()))
                kept.tips->push_back(tip.get<std::string>());
    }
    return kept;
}

} // namespace

namespace detail {

std::optional<SetUp> kept_set_up(const stdfs::path& repo_root) {
    if (auto own = read_set_up(git_folder::own_file(repo_root, SET_UP_FILE, false), repo_root))
        return own;
    // An earlier release kept it in korvid's folder itself, for the work tree it names.
    return read_set_up(git_folder::file(repo_root, SET_UP_FILE), repo_root);
}

} // namespace detail

void keep_set_up(const stdfs::path& repo_root) noexcept {
    fail_soft::fail_soft("the set-up kept under the git folder", [&] {
        const auto own = git_folder::own_file(repo_root, SET_UP_FILE, /*make=*/true);
        const auto loose = git_folder::file(repo_root, SET_UP_FILE);
        if (read_set_up(own, repo_root))
            return;
        // The one an earlier release kept for this work tree moves into its own folder as it
        // is, so that another work tree of the git folder cannot replace it; where that folder
        // cannot be had, it stays where it lies.
        if (read_set_up(loose, repo_root)) {
            const auto bytes = set_up_bytes(loose);
            if (!own || !bytes)
                return;
            fs::atomic_write(*own, *bytes, {.mode = 0600, .make_parents = false});
            (void)fs::remove_file(*loose);
            return;
        }
        // Where this work tree's own folder cannot be had, the set-up lies loose, unless
        // another work tree's is kept there.
        const std::optional<stdfs::path> file = own ? own : loose;
        if (!file || (!own && fs::present(*file, fs::Links::refuse)))
            return;
        auto doc = originals::work_tree_binding(repo_root);
        if (!doc)
            return;
        // Set up by a release that kept the time in the configuration alone (a stamp git does
        // not track, older than this set-up's own writing of it): the commits since then are
        // this checkout's to walk, whether or not any was recorded (when none was, the walk is
        // all that records them), and the refs' commits now may be among them.
        std::optional<double> configured = detail::configured_stamp(repo_root);
        const double now = time::to_epoch_seconds(time::now());
        if (configured && *configured > now - EARLIER_SET_UP_SECONDS)
            configured.reset();
        if (configured) {
            (*doc)["installed_at"] = time::format_utc_z(time::from_epoch_seconds(*configured));
        } else {
            (*doc)["installed_at"] = time::utc_now_z();
            const auto tips = ref_tips(repo_root);
            if (tips)
                (*doc)["tips"] = *tips;
        }
        fs::atomic_write(*file, json::dump_default(*doc) + "\n",
                         {.mode = 0600, .make_parents = !own, .parent_mode = 0700});
    });
}

} // namespace korvid::commit_record
