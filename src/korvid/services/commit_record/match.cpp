#include "korvid/services/commit_record/match.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"

#include <exception>
#include <future>
#include <string>
#include <vector>

namespace korvid::commit_record::detail {

namespace {

// The newest commits of HEAD's history, newest first, and HEAD's first parent (empty for a
// root commit).
struct History {
    std::vector<std::string> ids;
    std::string head_parent;
};

// The newest `max_commits` commits of HEAD's history; no ids when git fails (no repository,
// no commits, git missing). A user's log.showSignature would put the signature check's report
// among the ids.
History recent_commits(const stdfs::path& repo_root, int max_commits) {
    const auto result = git_runner::run(repo_root, {"log", "--no-show-signature", "--format=%H %P",
                                                    "-" + std::to_string(max_commits)});
    History history;
    if (!result.ok())
        return history;
    const std::string_view out(result.out);
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string_view::npos)
            end = out.size();
        const std::string_view line = out.substr(start, end - start);
        const std::size_t blank = line.find(' ');
        const std::string_view id = line.substr(0, blank);
        const std::string_view parents =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        const std::string_view first_parent = parents.substr(0, parents.find(' '));
        // Anything but full ids means the answer is not what was asked for: no window.
        if (!is_valid_commit_hash(id) ||
            (!first_parent.empty() && !is_valid_commit_hash(first_parent)))
            return {};
        if (history.ids.empty())
            history.head_parent = std::string(first_parent);
        history.ids.emplace_back(id);
        start = end + 1;
    }
    return history;
}

// Whether HEAD was made from what was staged on `before`, HEAD's previous place in its reflog
// as `git rev-parse` names it, with the digest `diff_hash`: a commit made with --amend holds
// the change staged on the commit it replaced, not on its parent. A place that is HEAD itself
// (a checkout) names no change, and one that is HEAD's first parent (an ordinary commit) names
// HEAD's own patch, whose digest the caller has compared already.
bool head_made_from_previous(const stdfs::path& repo_root, const History& history,
                             const std::string& before, std::string_view diff_hash) {
    const std::string& head = history.ids.front();
    if (!is_valid_commit_hash(before) || before == head || before == history.head_parent)
        return false;
    return staged_hash::change_diff_hash(repo_root, before, head) == diff_hash;
}

} // namespace

std::optional<std::string> find_commit_by_diff_hash(const stdfs::path& repo_root,
                                                    std::string_view diff_hash, int max_commits) {
    if (diff_hash.empty() || max_commits <= 0)
        return std::nullopt;
    try {
        const History history = recent_commits(repo_root, max_commits);
        const auto& ids = history.ids;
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
        // HEAD's previous place is looked up while the window's patches are made, so the
        // amend's check waits for no process of its own. (A future of std::async waits for its
        // thread however this scope is left.)
        auto previous = std::async(std::launch::async, [&repo_root] {
            return git_rev_parse({"-q", "--verify", "HEAD@{1}^{commit}"}, repo_root);
        });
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
        if (head_made_from_previous(repo_root, history, previous.get(), diff_hash))
            return ids.front();
        return found;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "matcher failed (best-effort)");
    }
    return std::nullopt;
}

} // namespace korvid::commit_record::detail
