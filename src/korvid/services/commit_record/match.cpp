#include "korvid/services/commit_record/match.hpp"

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <exception>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// The last line of HEAD's reflog is read from its tail: a line of a commit's summary is far
// shorter.
constexpr std::size_t REFLOG_TAIL_BYTES = 8192;

// HEAD's previous place, from the last line of the reflog of HEAD, "<old> <new> <who> <time>
// <zone>\t<message>", when that line moved HEAD to `head`: it is the commit an amend replaced,
// read without a process of its own. Absent when the file does not say (no reflog, a reflog
// kept in a reftable, a line longer than the tail read, a last line of another move), for git
// to answer.
std::optional<std::string> previous_from_reflog(const stdfs::path& repo_root,
                                                const std::string& head) {
    const auto git_dir = repo::find_git_dir(repo_root);
    if (!git_dir)
        return std::nullopt;
    const stdfs::path reflog = *git_dir / "logs" / "HEAD";
    const fd::UniqueFd file(::open(reflog.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t length = std::min(size, REFLOG_TAIL_BYTES);
    std::string tail(length, '\0');
    const auto read = ::pread(file.get(), tail.data(), length, static_cast<off_t>(size - length));
    if (read != static_cast<ssize_t>(length) || tail.back() != '\n')
        return std::nullopt;
    tail.pop_back();
    const auto start = tail.rfind('\n');
    // The whole line is in the tail only when a line end stands before it, or the tail is
    // the whole file.
    if (start == std::string::npos && length < size)
        return std::nullopt;
    const std::string_view line =
        std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1);
    const auto words = text::split_whitespace(line.substr(0, line.find('\t')));
    if (words.size() < 2 || words[1] != head || !is_valid_commit_hash(words[0]))
        return std::nullopt;
    // The line of HEAD's first commit moved it from nothing: there is no previous place.
    if (words[0].find_first_not_of('0') == std::string_view::npos)
        return std::string();
    return std::string(words[0]);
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
    std::optional<std::string> likely_head{}; // HEAD's id as the caller just read it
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
    const auto passed_over = [&](const std::string& id) {
        const auto known = scope.known.find(id);
        return known != scope.known.end() && known->second != diff_hash;
    };
    // The commit the caller just saw at HEAD was made a moment ago, after the attestation in
    // all but the rarest case: its digest is made while the window is listed. It counts as
    // any digest made here: only for that commit, and only where the window shows it and it
    // may hold the change. (A future of std::async waits for its thread however this scope is
    // left.)
    std::future<std::optional<std::vector<std::string>>> early;
    if (scope.likely_head && is_valid_commit_hash(*scope.likely_head) &&
        !passed_over(*scope.likely_head))
        early = std::async(std::launch::async, [&repo_root, &scope] {
            return staged_hash::commit_diff_hashes(repo_root, {*scope.likely_head});
        });
    out.window = recent_commits(repo_root, max_commits);
    if (out.window.empty())
        return out;
    const auto may_hold = [&scope](const Listed& one) {
        return !scope.written_at || one.time >= *scope.written_at || scope.noted.count(one.id) > 0;
    };
    if (early.valid())
        if (const auto made = early.get(); made && made->size() == 1)
            out.made.emplace(*scope.likely_head, made->front());
    // The digests of `commits`, those known taken as they are and the rest made in one diff
    // run, which answers whole or not at all, so no digest comes from a patch cut short. A kept
    // digest only ever passes a commit over: the file lies under the git folder, where a
    // template of `git init` may have put one, so a kept digest that is the attestation's is
    // made again before the commit is taken for the attestation's.
    const auto digests_of =
        [&](const std::vector<std::string>& commits) -> std::optional<std::vector<std::string>> {
        std::vector<std::string> to_make;
        for (const auto& id : commits)
            if (out.made.count(id) == 0 && !passed_over(id))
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
    // HEAD's previous place is read from its reflog; when only git can tell, git is asked
    // while the window's patches are made, so the amend's check waits for no process of its
    // own.
    std::optional<std::string> previous_read;
    std::future<std::string> previous;
    if (head_may_hold) {
        previous_read = previous_from_reflog(repo_root, head.id);
        if (!previous_read)
            previous = std::async(std::launch::async, [&repo_root] {
                return git_rev_parse({"-q", "--verify", "HEAD@{1}^{commit}"}, repo_root);
            });
    }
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
    if (head_may_hold &&
        head_made_from_previous(repo_root, head, previous_read ? *previous_read : previous.get(),
                                diff_hash))
        out.commit = head.id;
    return out;
}

// The kept digests' file, in the folder korvid keeps under the git folder; the pre-commit gate
// reads and writes it too, in the same form.
constexpr std::string_view DIGESTS_FILE =
    hook_scripts::PATCH_DIGESTS_FILE.substr(hook_scripts::PATCH_DIGESTS_FILE.rfind('/') + 1);

// The digests kept by earlier matches and refusals of the gate: "<commit> <digest>" lines;
// what reads otherwise is passed over.
std::unordered_map<std::string, std::string> kept_digests(const stdfs::path& repo_root) {
    std::unordered_map<std::string, std::string> kept;
    const auto file = git_folder::file(repo_root, DIGESTS_FILE);
    if (!file || !fs::present(*file, fs::Links::refuse) || stdfs::is_symlink(*file))
        return kept;
    const auto text = fs::read_file(*file, hook_scripts::PATCH_DIGESTS_MAX_BYTES);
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
    const auto file = git_folder::file(repo_root, DIGESTS_FILE);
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
                                                       std::optional<std::int64_t> written_at,
                                                       const std::optional<std::string>& head) {
    try {
        Scope scope;
        scope.written_at = written_at;
        scope.likely_head = head;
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
