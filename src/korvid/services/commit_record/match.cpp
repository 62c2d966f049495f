#include "korvid/services/commit_record/match.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"

#include <exception>
#include <string>
#include <vector>

namespace korvid::commit_record::detail {

namespace {

// The newest `max_commits` commits of HEAD's history, newest first; empty when git fails
// (no repository, no commits, git missing). A user's log.showSignature would put the
// signature check's report among the ids.
std::vector<std::string> recent_commits(const stdfs::path& repo_root, int max_commits) {
    const auto result = git_runner::run(repo_root, {"log", "--no-show-signature", "--format=%H",
                                                    "-" + std::to_string(max_commits)});
    std::vector<std::string> ids;
    if (!result.ok())
        return ids;
    std::size_t start = 0;
    while (start < result.out.size()) {
        auto end = result.out.find('\n', start);
        if (end == std::string::npos)
            end = result.out.size();
        std::string line = result.out.substr(start, end - start);
        // Anything but a full id means the answer is not what was asked for: no window.
        if (!is_valid_commit_hash(line))
            return {};
        ids.push_back(std::move(line));
        start = end + 1;
    }
    return ids;
}

// Whether HEAD was made from what was staged on HEAD's previous place in its reflog, with the
// digest `diff_hash`: a commit made with --amend holds the change staged on the commit it
// replaced, not on its parent. A place that is HEAD itself (a checkout) names no change.
bool head_made_from_previous(const stdfs::path& repo_root, const std::string& head,
                             std::string_view diff_hash) {
    const std::string before = git_rev_parse({"-q", "--verify", "HEAD@{1}^{commit}"}, repo_root);
    if (!is_valid_commit_hash(before) || before == head)
        return false;
    return staged_hash::change_diff_hash(repo_root, before, head) == diff_hash;
}

} // namespace

std::optional<std::string> find_commit_by_diff_hash(const stdfs::path& repo_root,
                                                    std::string_view diff_hash, int max_commits) {
    if (diff_hash.empty() || max_commits <= 0)
        return std::nullopt;
    try {
        const auto ids = recent_commits(repo_root, max_commits);
        if (ids.empty())
            return std::nullopt;
        // Newest first, and no further than the first match, which is the newest commit whose
        // patch hashes alike (a later commit that reverts to the same patch loses to none).
        // HEAD is the match of nearly every record, so it is hashed alone; only when it is not
        // the match is the rest of the window hashed, in one diff run. Each run answers whole
        // or not at all, so no digest comes from a patch cut short.
        const auto head = staged_hash::commit_diff_hashes(repo_root, {ids.front()});
        if (!head) {
            logger().debug("matcher: HEAD's patch could not be hashed (best-effort)");
            return std::nullopt;
        }
        if (head->front() == diff_hash)
            return ids.front();
        const std::vector<std::string> rest(ids.begin() + 1, ids.end());
        const auto digests = staged_hash::commit_diff_hashes(repo_root, rest);
        if (!digests) {
            logger().debug("matcher: the window's patches could not be hashed (best-effort)");
            return std::nullopt;
        }
        std::optional<std::string> found;
        for (std::size_t i = 0; i < rest.size() && !found; ++i)
            if ((*digests)[i] == diff_hash)
                found = rest[i];
        if (head_made_from_previous(repo_root, ids.front(), diff_hash))
            return ids.front();
        return found;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "matcher failed (best-effort)");
    }
    return std::nullopt;
}

} // namespace korvid::commit_record::detail
