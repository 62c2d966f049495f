#include "korvid/services/commit_record/match.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <exception>
#include <future>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvid::commit_record::detail {

namespace {

// One commit of the window: its id, its committer time and its first parent.
struct Listed {
    std::string id;
    std::int64_t time = 0;
    std::string parent{};
};

// The newest `max_commits` commits of HEAD's history, newest first; empty when git fails
// (no repository, no commits, git missing). A user's log.showSignature would put the
// signature check's report among the ids.
std::vector<Listed> recent_commits(const stdfs::path& repo_root, int max_commits) {
    const auto result =
        git_runner::run(repo_root, {"log", "--no-show-signature", "--format=%H %ct %P",
                                    "-" + std::to_string(max_commits)});
    std::vector<Listed> listed;
    if (!result.ok())
        return listed;
    for (const std::string_view line : text::splitlines(result.out)) {
        const auto words = text::split_whitespace(line);
        Listed one;
        // Anything but a full id and a time means the answer is not what was asked for: no
        // window.
        if (words.size() < 2 || !is_valid_commit_hash(words[0]))
            return {};
        one.id = std::string(words[0]);
        const auto [end, error] =
            std::from_chars(words[1].data(), words[1].data() + words[1].size(), one.time);
        if (error != std::errc() || end != words[1].data() + words[1].size())
            return {};
        if (words.size() > 2)
            one.parent = std::string(words[2]);
        listed.push_back(std::move(one));
    }
    return listed;
}

// Whether HEAD was made from what was staged on HEAD's previous place in its reflog, with the
// digest `diff_hash`: a commit made with --amend holds the change staged on the commit it
// replaced, not on its parent. A place that is HEAD itself (a checkout) names no change, and
// one that is HEAD's parent names HEAD's own patch, which the window looked at.
bool head_made_from_previous(const stdfs::path& repo_root, const Listed& head,
                             const std::string& before, std::string_view diff_hash) {
    if (!is_valid_commit_hash(before) || before == head.id || before == head.parent)
        return false;
    return staged_hash::change_diff_hash(repo_root, before, head.id) == diff_hash;
}

// Which commits of the window may hold the change, and the digests already made.
struct Scope {
    std::optional<std::int64_t> written_at;
    std::unordered_set<std::string> noted;
    std::unordered_map<std::string, std::string> known;
};

struct Found {
    std::optional<std::string> commit;
    std::vector<Listed> window;
    std::unordered_map<std::string, std::string> made; // the digests made here
};

Found find_in_scope(const stdfs::path& repo_root, std::string_view diff_hash, const Scope& scope,
                    int max_commits) {
    Found out;
    if (diff_hash.empty() || max_commits <= 0)
        return out;
    out.window = recent_commits(repo_root, max_commits);
    if (out.window.empty())
        return out;
    const auto may_hold = [&scope](const Listed& one) {
        return !scope.written_at || one.time >= *scope.written_at || scope.noted.count(one.id) > 0;
    };
    // The digests of `commits`, those known taken as they are and the rest made in one diff
    // run, which answers whole or not at all, so no digest comes from a patch cut short. A kept
    // digest only ever passes a commit over: the file lies under the git folder, where a
    // template of `git init` may have put one, so a kept digest that is the attestation's is
    // made again before the commit is taken for the attestation's.
    const auto digests_of =
        [&](const std::vector<std::string>& commits) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> to_make;
        for (const auto& id : commits)
            if (const auto known = scope.known.find(id);
                known == scope.known.end() || known->second == diff_hash)
                to_make.push_back(id);
        const auto made = staged_hash::commit_diff_hashes(repo_root, to_make);
        if (!made)
            return std::nullopt;
        for (std::size_t i = 0; i < to_make.size(); ++i)
            out.made.emplace(to_make[i], (*made)[i]);
        std::vector<std::string> digests;
        for (const auto& id : commits) {
            const auto made_here = out.made.find(id);
            digests.push_back(made_here != out.made.end() ? made_here->second : scope.known.at(id));
        }
        return digests;
    };
    // Newest first, and no further than the first match, which is the newest commit whose
    // patch hashes alike (a later commit that reverts to the same patch loses to none).
    // HEAD is the match of nearly every record, so it is hashed alone; only when it is not
    // the match is the rest of the window hashed.
    const Listed& head = out.window.front();
    const bool head_may_hold = may_hold(head);
    if (head_may_hold) {
        const auto digest = digests_of({head.id});
        if (!digest) {
            logger().debug("matcher: HEAD's patch could not be hashed (best-effort)");
            return out;
        }
        if (digest->front() == diff_hash) {
            out.commit = head.id;
            return out;
        }
    }
    // HEAD's previous place is looked up while the window's patches are made, so the amend's
    // check waits for no process of its own. (A future of std::async waits for its thread
    // however this scope is left.)
    std::future<std::string> previous;
    if (head_may_hold)
        previous = std::async(std::launch::async, [&repo_root] {
            return git_rev_parse({"-q", "--verify", "HEAD@{1}^{commit}"}, repo_root);
        });
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < out.window.size(); ++i)
        if (may_hold(out.window[i]))
            rest.push_back(out.window[i].id);
    const auto digests = digests_of(rest);
    if (!digests) {
        logger().debug("matcher: the window's patches could not be hashed (best-effort)");
        return out;
    }
    for (std::size_t i = 0; i < rest.size() && !out.commit; ++i)
        if ((*digests)[i] == diff_hash)
            out.commit = rest[i];
    if (head_may_hold && head_made_from_previous(repo_root, head, previous.get(), diff_hash))
        out.commit = head.id;
    return out;
}

constexpr std::string_view DIGESTS_FILE = "patch-digests";
constexpr std::size_t MAX_DIGESTS_BYTES = std::size_t{64} * 1024;

// The digests kept by earlier matches: "<commit> <digest>" lines; what reads otherwise is
// passed over.
std::unordered_map<std::string, std::string> kept_digests(const stdfs::path& repo_root) {
    std::unordered_map<std::string, std::string> kept;
    const auto file = korvid_git_file(repo_root, DIGESTS_FILE);
    if (!file || !fs::present(*file, fs::Links::refuse) || stdfs::is_symlink(*file))
        return kept;
    const auto text = fs::read_file(*file, MAX_DIGESTS_BYTES);
    if (!text)
        return kept;
    for (const std::string_view line : text::splitlines(*text)) {
        const auto words = text::split_whitespace(line);
        if (words.size() == 2 && is_valid_commit_hash(words[0]) && words[1].size() == 64 &&
            words[1].find_first_not_of("0123456789abcdef") == std::string_view::npos)
            kept.emplace(std::string(words[0]), std::string(words[1]));
    }
    return kept;
}

// Keeps the digests of the window's commits, those known and those just made.
void keep_digests(const stdfs::path& repo_root, const Found& found, const Scope& scope) {
    const auto file = korvid_git_file(repo_root, DIGESTS_FILE);
    if (!file)
        return;
    std::string text;
    for (const Listed& one : found.window) {
        const std::string* digest = nullptr;
        if (const auto made = found.made.find(one.id); made != found.made.end())
            digest = &made->second;
        else if (const auto known = scope.known.find(one.id); known != scope.known.end())
            digest = &known->second;
        if (digest != nullptr)
            text += one.id + " " + *digest + "\n";
    }
    fs::private_atomic_write(*file, text);
}

} // namespace

std::optional<std::string> find_commit_by_diff_hash(const stdfs::path& repo_root,
                                                    std::string_view diff_hash, int max_commits) {
    try {
        return find_in_scope(repo_root, diff_hash, {}, max_commits).commit;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "matcher failed (best-effort)");
    }
    return std::nullopt;
}

std::optional<std::string> find_commit_for_attestation(const stdfs::path& repo_root,
                                                       std::string_view diff_hash,
                                                       std::optional<std::int64_t> written_at) {
    try {
        Scope scope;
        scope.written_at = written_at;
        // A noted commit is only looked at, its patch hashed like any other's: the notes are
        // taken as they stand, without asking git whether each was written at its commit.
        for (const Noted& noted : unrecorded_commits(repo_root, /*checked=*/false))
            scope.noted.insert(noted.commit);
        scope.known = kept_digests(repo_root);
        const Found found = find_in_scope(repo_root, diff_hash, scope, MATCH_MAX_COMMITS);
        if (!found.made.empty()) {
            try {
                keep_digests(repo_root, found, scope);
            } catch (const std::exception&) {
                fail_soft::fell_back(logger(), "The patch digests made were not kept");
            }
        }
        return found.commit;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "matcher failed (best-effort)");
    }
    return std::nullopt;
}

} // namespace korvid::commit_record::detail
