// Taking the guardrail's files back out of a repository, except what git tracks.

#include "korvid/services/guardrails/guardrails.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/gitignore.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace korvid::guardrails {

namespace {

// Used both for a path that cannot be put to git and for a git call that fails.
constexpr const char* UNANSWERED = "git could not say whether it tracks it";

// The entries that a line of the text holds as written (white space at the line's end aside).
std::vector<std::string_view> entries_in(std::string_view text) {
    // The outer loop runs over korvid's entries, so each is found at most once and in their own
    // order, however often the text repeats it. For a blank line npos + 1 wraps to 0 and the line
    // compares as empty; white space at the start of a line prevents a match.
    std::vector<std::string_view> found;
    for (const auto entry : gitignore::KORVID_GITIGNORE_ENTRIES)
        for (auto line : text::split(text, "\n"))
            if (line.substr(0, line.find_last_not_of(" \t\r") + 1) == entry) {
                found.push_back(entry);
                break;
            }
    return found;
}

} // namespace

namespace detail {

// The answer runs parallel to `paths`, one element each in the same order, and callers match them
// by position. The two kinds of absence differ: an empty element means git does not hold that path
// and it may be deleted, while no vector at all means nothing is known and nothing may go.
std::optional<std::vector<std::optional<std::string>>>
index_contents(const stdfs::path& root, const std::vector<std::string>& paths) {
    std::string input;
    for (const auto& path : paths)
        input.append(":0:").append(path).push_back('\n');
    // The repository's own index and objects, whatever GIT_INDEX_FILE names: what it answers
    // decides what is deleted.
    const auto result =
        git_runner::run(root, {"cat-file", "--batch"}, {.input = input, .own_state = true});
    if (!result.ok())
        return std::nullopt;
    // Each answer is "<oid> <type> <size>\n<bytes>\n", or one line ending in " missing" (or
    // another word) for a path the index does not hold.
    std::vector<std::optional<std::string>> contents;
    // A view that shrinks from the front as each answer is read; the contents are copied into
    // strings because `result` ends with this function.
    std::string_view out = result.out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto eol = out.find('\n');
        if (eol == std::string_view::npos)
            return std::nullopt;
        const auto header = text::split(out.substr(0, eol), " ");
        out.remove_prefix(eol + 1);
        std::size_t size = 0;
        // "ab12 blob 5" has three words and a numeric size, so five bytes follow. ":0:a missing"
        // has two words, and ":0:a b missing" has three but no number at the end, so both count as
        // not held.
        if (header.size() != 3 ||
            std::from_chars(header[2].data(), header[2].data() + header[2].size(), size).ec !=
                std::errc{}) {
            contents.emplace_back();
            continue;
        }
        // The line break after the bytes is part of the answer: a size of 5 takes 6 off the view.
        // Going by size lets the contents hold line breaks of their own.
        if (out.size() < size + 1)
            return std::nullopt;
        contents.emplace_back(std::string(out.substr(0, size)));
        out.remove_prefix(size + 1);
    }
    return contents;
}

// Both sides are resolved before they are compared, so a root that is itself reached through a
// link still matches. If `scripts` links to `tools` inside the repository, `scripts/a.sh` is
// answered as `tools/a.sh`.
std::optional<std::string> index_path(const stdfs::path& root, const stdfs::path& rel,
                                      bool follow_last) {
    std::error_code ec;
    const auto real_root = stdfs::weakly_canonical(root, ec);
    if (ec)
        return std::nullopt;
    const stdfs::path path = root / rel;
    // Without `follow_last` only the parent is resolved and the last name is kept, so a link in
    // that place is asked about as the link git would track.
    const auto real = follow_last
                          ? stdfs::weakly_canonical(path, ec)
                          : stdfs::weakly_canonical(path.parent_path(), ec) / path.filename();
    if (ec)
        return std::nullopt;
    const auto inside = real.lexically_relative(real_root);
    // A name the line-per-path request of `cat-file` cannot carry has no answer either.
    std::string name = inside.generic_string();
    if (inside.empty() || *inside.begin() == ".." || name.find('\n') != std::string::npos)
        return std::nullopt;
    return name;
}

} // namespace detail

using detail::index_contents;
using detail::index_path;

bool untracked_hook_script(const stdfs::path& work_tree) {
    std::vector<std::string> asked;
    for (const auto script : HOOK_SCRIPTS)
        if (fs::present(work_tree / script, fs::Links::refuse))
            if (auto known = index_path(work_tree, script, false))
                asked.push_back(std::move(*known));
    // No git process is started when no script stands there or none can be named from the root.
    if (asked.empty())
        return false;
    const auto index = index_contents(work_tree, asked);
    return !index || std::any_of(index->begin(), index->end(),
                                 [](const std::optional<std::string>& bytes) { return !bytes; });
}

// Works in three stages: gather what stands in the work tree, ask git once about all of it, then
// delete. Nothing is touched before the answer is in, so a failed call leaves the repository as it
// was.
FilesRemoval remove_guardrail_files(const stdfs::path& repo_root) {
    FilesRemoval report;
    const stdfs::path scripts = repo_root / "scripts";
    // The scripts korvid would remove, each with the path git knows it by.
    std::vector<std::pair<std::string, std::string>> found;
    try {
        (void)confine::inside_or_refuse(repo_root, scripts);
        for (const auto script : HOOK_SCRIPTS)
            if (fs::present(repo_root / script, fs::Links::refuse)) {
                if (auto known = index_path(repo_root, script, false))
                    found.emplace_back(script, std::move(*known));
                else
                    report.failed.push_back({std::string(script), UNANSWERED});
            }
    } catch (const std::exception& error) {
        // A refused `scripts` throws before the loop above adds anything, so neither script is
        // deleted and each one present is reported with the refusal.
        for (const auto script : HOOK_SCRIPTS)
            if (fs::present(repo_root / script, fs::Links::refuse))
                report.failed.push_back({std::string(script), error.what()});
    }
    const bool has_gitignore = fs::present(repo_root / ".gitignore", fs::Links::refuse);
    // The last link is followed because the lines matter here: for a linked `.gitignore`, git's
    // entry for the link holds only its target path.
    const auto gitignore_known =
        has_gitignore ? index_path(repo_root, ".gitignore", true) : std::nullopt;
    if (has_gitignore && !gitignore_known) {
        // Run only to choose the reason: a link leading out gives the refusal's text, anything
        // else the general one.
        try {
            (void)confine::inside_or_refuse(repo_root, repo_root / ".gitignore");
            report.failed.push_back({".gitignore", UNANSWERED});
        } catch (const std::exception& error) {
            report.failed.push_back({".gitignore", error.what()});
        }
    }
    if (found.empty() && !gitignore_known)
        return report;

    // Order matters: scripts first, `.gitignore` last. With two scripts, elements 0 and 1 answer
    // for them and back() for the ignore file.
    std::vector<std::string> asked;
    for (const auto& [script, known] : found)
        asked.push_back(known);
    if (gitignore_known)
        asked.push_back(*gitignore_known);
    const auto index = index_contents(repo_root, asked);
    if (!index) {
        for (const auto& [script, known] : found)
            report.failed.push_back({script, UNANSWERED});
        if (gitignore_known)
            report.failed.push_back({".gitignore", UNANSWERED});
        return report;
    }

    bool removed_script = false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& script = found[i].first;
        // Tests whether the index has the file, not whether it has content, so a tracked empty
        // script is kept too.
        if ((*index)[i]) {
            report.tracked_scripts.push_back(script);
            continue;
        }
        std::error_code ec;
        if (stdfs::remove(repo_root / script, ec); ec)
            report.failed.push_back({script, ec.message()});
        else
            removed_script = true;
    }
    // A `scripts/` korvid's scripts leave empty goes with them; one holding anything stays.
    std::error_code ec;
    // An empty `scripts` from which nothing was removed is left alone, and so is a linked one,
    // since symlink_status does not follow it. Errors are dropped here: a leftover folder is not
    // reported.
    if (removed_script && stdfs::is_directory(stdfs::symlink_status(scripts, ec)) &&
        stdfs::is_empty(scripts, ec))
        stdfs::remove(scripts, ec);

    if (!gitignore_known)
        return report;
    std::vector<std::string_view> untracked(gitignore::KORVID_GITIGNORE_ENTRIES.begin(),
                                            gitignore::KORVID_GITIGNORE_ENTRIES.end());
    if (index->back()) {
        // The lines of korvid's that the index holds too stay, named when the working file
        // still has them.
        const auto kept = entries_in(*index->back());
        // The working file decides only what is named in the report. If it cannot be read nothing
        // is named, yet the entries the index holds are still spared below.
        const auto working = fs::read_file(repo_root / ".gitignore");
        for (const auto entry : working ? entries_in(*working) : std::vector<std::string_view>{})
            if (std::find(kept.begin(), kept.end(), entry) != kept.end())
                report.tracked_entries.emplace_back(entry);
        // If the index holds the second of three entries, the first and third remain to be taken
        // out.
        std::erase_if(untracked, [&](std::string_view entry) {
            return std::find(kept.begin(), kept.end(), entry) != kept.end();
        });
    }
    if (untracked.empty())
        return report;
    // The last argument is true only where the index holds no `.gitignore` at all.
    try {
        (void)gitignore::remove_gitignore_entries(repo_root, untracked, !index->back());
    } catch (const std::exception& error) {
        report.failed.push_back({".gitignore", error.what()});
    }
    return report;
}

} // namespace korvid::guardrails
