/*
 * Asks git what differs from the last commit and turns its raw output into names, a status map or
 * patch text. The working-tree queries go through diff_against_head, which copes with a repository
 * that has no commit; the file listings then add the untracked files, which a diff does not show.
 * The staged queries run `git diff --staged` directly. Path normalization stands apart from this:
 * it works on text alone and starts no process.
 */
#include "korvid/cmdsupport/worktree_files.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <set>

namespace korvid::worktree_files {

namespace {

git_runner::GitOptions no_time_limit() {
    git_runner::GitOptions options;
    options.timeout_seconds = 0;
    return options;
}

// `git diff <options> HEAD --`: "--" after the revision, so that a file named HEAD cannot be
// taken for it. A repository without a commit compares against its empty tree instead.
git_runner::GitResult diff_against_head(const stdfs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), "diff");
    args.emplace_back("HEAD");
    args.emplace_back("--");
    auto result = git_runner::run(root, args, no_time_limit());
    // A git that did not start or ran out of time says nothing about HEAD, so only an ordinary
    // failure leads to the check for an unborn branch.
    if (!result.started || result.timed_out || result.exit_code == 0)
        return result;
    // With a commit present the failure has another cause, and the first result is handed back
    // unchanged.
    if (!git_runner::head_unborn(root, no_time_limit()))
        return result;
    const auto tree = git_runner::empty_tree(root, no_time_limit());
    if (!tree)
        return result;
    // The last two arguments are "HEAD" and "--", so size() - 2 is the revision: with six
    // arguments, index 4. Appending anything after them above would break this.
    args[args.size() - 2] = *tree;
    return git_runner::run(root, args, no_time_limit());
}

std::vector<std::string> untracked_files(const stdfs::path& root) {
    const auto result = git_runner::run(root, {"ls-files", "--others", "--exclude-standard", "-z"},
                                        no_time_limit());
    return result.started ? detail::split_names(result.out) : std::vector<std::string>{};
}

std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::optional<std::string> diff_text(const git_runner::GitResult& result) {
    if (!result.started)
        return std::nullopt;
    const std::string decoded =
        text::replace_all(text::decode_utf8_replace(result.out), "\r\n", "\n");
    const std::string_view trimmed = text::strip(decoded);
    // An empty diff becomes "no text", so callers need not tell it from a git that could not run.
    // The trimmed view points into the local string, hence the copy on return.
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

StatusMap with_status(const stdfs::path& root, bool staged) {
    StatusMap statuses;
    if (staged) {
        // git compares the index with the empty tree by itself before the first commit.
        const auto result = git_runner::run(
            root, {"diff", "--name-status", "-z", "--no-color", "--staged", "--"}, no_time_limit());
        if (result.started)
            detail::add_name_status(statuses, result.out);
        return statuses;
    }
    const auto result = diff_against_head(root, {"--name-status", "-z", "--no-color"});
    if (result.started)
        detail::add_name_status(statuses, result.out);
    // Untracked files come last and win over a status already entered. After `git rm --cached f`
    // the diff reports f as deleted while the file is still there untracked, so it ends up as "A".
    for (const auto& path : untracked_files(root))
        statuses.insert_or_assign(forward_slashes(path), "A");
    return statuses;
}

} // namespace

namespace detail {

std::vector<std::string> split_names(std::string_view output) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\0', start);
        // A last name without its closing NUL is still taken. With the NUL, start moves past the
        // end and the loop stops without an extra empty name.
        if (end == std::string_view::npos)
            end = output.size();
        if (end > start)
            names.push_back(text::decode_utf8_replace(output.substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

void add_name_status(StatusMap& statuses, std::string_view output) {
    // Records of "<status>\0<path>\0", with a second path for a rename or a copy.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Empty fields are kept here, unlike in split_names, because the records are told apart by
    // position and dropping one would shift those after it.
    while (start < output.size()) {
        std::size_t end = output.find('\0', start);
        if (end == std::string_view::npos)
            end = output.size();
        fields.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    std::size_t i = 0;
    while (i < fields.size()) {
        const std::string_view status = fields[i];
        if (status.empty()) {
            ++i;
            continue;
        }
        // Only the first letter is compared, since git adds a similarity score, as in "R100".
        const bool two_paths = status.front() == 'R' || status.front() == 'C';
        const std::size_t count = two_paths ? 2 : 1;
        // With the fields "R100", "old", "new" and i at 0, count is 2 and index 2 is the new path;
        // i then moves on by 3. Were "new" missing, 2 >= 2 would end the loop before a read past
        // the end.
        if (i + count >= fields.size())
            break; // a record cut short
        const std::string_view last = fields[i + count];
        // The whole status must match, so "T" or "R100" is entered as "M".
        const bool plain = status == "M" || status == "A" || status == "D";
        // The new path of a rename or copy counts as modified; the old path is not entered.
        const std::string key = forward_slashes(text::decode_utf8_replace(last));
        if (!key.empty())
            statuses.insert_or_assign(key, plain ? std::string(status) : std::string("M"));
        i += count + 1;
    }
}

} // namespace detail

std::vector<std::string> get_uncommitted_files(const stdfs::path& repo_root) {
    // The set sorts the names and drops those that both listings report.
    std::set<std::string> names;
    const auto result = diff_against_head(repo_root, {"--name-only", "-z", "--no-color"});
    if (result.started)
        for (auto& name : detail::split_names(result.out))
            names.insert(forward_slashes(std::move(name)));
    for (auto& name : untracked_files(repo_root))
        names.insert(forward_slashes(std::move(name)));
    return {names.begin(), names.end()};
}

StatusMap get_uncommitted_files_with_status(const stdfs::path& repo_root) {
    return with_status(repo_root, false);
}

StatusMap get_staged_files_with_status(const stdfs::path& repo_root) {
    return with_status(repo_root, true);
}

std::optional<std::string> get_uncommitted_diff(const stdfs::path& repo_root) {
    // The flags keep the user's git settings out of the text: no external diff program takes over
    // the output, and no colour codes get into it.
    return diff_text(diff_against_head(repo_root, {"--no-ext-diff", "--no-color"}));
}

std::optional<std::string> get_staged_diff(const stdfs::path& repo_root) {
    return diff_text(git_runner::run(
        repo_root, {"diff", "--no-ext-diff", "--no-color", "--staged", "--"}, no_time_limit()));
}

std::string normalize_filepath(std::string_view filepath, const stdfs::path& repo_root) {
    const bool absolute = !filepath.empty() && filepath.front() == '/';
    // These are views into the caller's text, so they must not outlive this call.
    std::vector<std::string_view> parts;
    for (const auto part : text::split(filepath, "/"))
        if (!part.empty() && part != ".")
            parts.push_back(part);

    if (absolute) {
        std::vector<std::string> root_parts;
        for (const auto& part : repo_root.lexically_normal())
            if (const std::string s = part.string(); !s.empty() && s != "/" && s != ".")
                root_parts.push_back(s);
        // Whole components are compared, so /w/repository is not taken to be below /w/repo. The
        // size test has to come first, because std::equal reads as many parts as the root has.
        const bool below = root_parts.size() <= parts.size() &&
                           std::equal(root_parts.begin(), root_parts.end(), parts.begin());
        if (below) {
            parts.erase(parts.begin(), parts.begin() + static_cast<long>(root_parts.size()));
            // The rest has no leading slash, so the second pass treats it as relative and does not
            // look at the root. With the root /w/repo, "/w/repo/src/../a.c" becomes "src/../a.c"
            // and then "a.c"; the root itself becomes an empty text and then ".".
            return normalize_filepath(text::join({parts.begin(), parts.end()}, "/"), {});
        }
    }

    std::vector<std::string_view> kept;
    // A ".." takes back the part before it; one with nothing to take back is kept by a relative
    // path, which climbs out, and dropped by an absolute one, which cannot climb above /.
    for (const auto part : parts) {
        // "a/../../b" drops a, keeps the second ".." and gives "../b", while "/a/../../b" gives
        // "/b". A ".." already kept is not taken back, so "../.." stays as it is.
        if (part == ".." && !kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (part != ".." || !absolute)
            kept.push_back(part);
    }
    std::string out;
    for (const auto part : kept) {
        if (absolute || !out.empty())
            out.push_back('/');
        out.append(part);
    }
    // Everything was folded away: "a/.." gives "." and "/.." gives "/".
    if (out.empty())
        out.assign(1, absolute ? '/' : '.');
    return forward_slashes(std::move(out));
}

} // namespace korvid::worktree_files
