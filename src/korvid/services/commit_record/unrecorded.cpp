#include "korvid/services/commit_record/unrecorded.hpp"

#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace korvid::commit_record::detail {

namespace {

// An event a note may hold; anything else (an empty note among them) is the default.
std::string event_of(std::string_view text) {
    text = text::strip(text);
    for (const auto& [reason, event] : RECORD_REASON_EVENTS)
        if (text == event)
            return std::string(event);
    return std::string(EVENT_COMMIT_UNATTESTED);
}

// The note's folder, made (0700) when missing, unless something else stands on its way.
std::optional<stdfs::path> made_dir(const stdfs::path& repo_root) {
    const auto dir = unrecorded_dir(repo_root);
    if (!dir)
        return std::nullopt;
    if (const auto made = fs::make_dirs(*dir, 0700); !made) {
        logger().debug("No note of the commit: {}", made.error().message());
        return std::nullopt;
    }
    // A link may have come between the test and the making.
    return unrecorded_dir(repo_root);
}

} // namespace

std::optional<stdfs::path> unrecorded_dir(const stdfs::path& repo_root) noexcept {
    try {
        const auto git_dir = repo::find_git_dir(repo_root);
        if (!git_dir)
            return std::nullopt;
        // korvid makes these folders: a link or anything else at the place of one is not
        // followed.
        const stdfs::path dir = *git_dir / stdfs::path(hook_scripts::UNRECORDED_NOTES_DIR);
        for (const stdfs::path& made : {dir.parent_path(), dir}) {
            std::error_code ec;
            const auto kind = stdfs::symlink_status(made, ec).type();
            if (kind != stdfs::file_type::not_found && kind != stdfs::file_type::directory) {
                logger().debug("No notes of unrecorded commits: {} is no folder", made.string());
                return std::nullopt;
            }
        }
        return dir;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes' folder is unknown");
        return std::nullopt;
    }
}

std::optional<stdfs::path> korvid_git_file(const stdfs::path& repo_root,
                                           std::string_view name) noexcept {
    try {
        auto dir = unrecorded_dir(repo_root);
        if (!dir)
            return std::nullopt;
        return dir->parent_path() / std::string(name);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The git folder's files are unknown");
        return std::nullopt;
    }
}

bool note_unrecorded(const stdfs::path& repo_root, std::string_view commit,
                     std::string_view event) noexcept {
    try {
        if (!is_valid_commit_hash(commit))
            return false;
        const auto dir = made_dir(repo_root);
        if (!dir)
            return false;
        const stdfs::path note = *dir / std::string(commit);
        fd::UniqueFd file(
            ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            logger().debug("No note of the commit: {}",
                           std::error_code(errno, std::generic_category()).message());
            return false;
        }
        // The note stands now; its text is a detail a full disk may refuse.
        (void)fd::write_all(file.get(), event);
        (void)file.close();
        return true;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The commit was not noted (best-effort)");
        return false;
    }
}

void drop_unrecorded(const stdfs::path& repo_root, std::string_view commit) noexcept {
    try {
        if (!is_valid_commit_hash(commit))
            return;
        if (const auto dir = unrecorded_dir(repo_root))
            (void)fs::remove_file(*dir / std::string(commit));
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The note of a recorded commit stays (best-effort)");
    }
}

std::vector<Noted> unrecorded_commits(const stdfs::path& repo_root) noexcept {
    std::vector<Noted> noted;
    try {
        const auto dir = unrecorded_dir(repo_root);
        if (!dir)
            return noted;
        std::vector<std::pair<stdfs::file_time_type, Noted>> found;
        std::error_code ec;
        for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            std::error_code kind_ec;
            if (!is_valid_commit_hash(name) || !it->is_regular_file(kind_ec) ||
                it->is_symlink(kind_ec))
                continue;
            std::error_code time_ec;
            const auto when = it->last_write_time(time_ec);
            const auto text = fs::read_file(it->path(), 256);
            found.push_back({when, {std::move(name), event_of(text ? *text : std::string())}});
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second.commit < b.second.commit;
        });
        for (auto& [when, one] : found)
            noted.push_back(std::move(one));
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The notes of unrecorded commits were not read");
        noted.clear();
    }
    return noted;
}

} // namespace korvid::commit_record::detail
