// Taking korvid's own data out of `.korvid/`, and nothing the team shares through git.

#include "korvid/services/guardrails/guardrails.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/support/fs/prune.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

namespace korvid::guardrails {

namespace {

constexpr std::string_view TRACKED = "git tracks it";
constexpr std::string_view OTHERS = "not korvid's own data";

// The entries of `.korvid/` that are korvid's own data: what its `.gitignore` lines cover,
// and the configuration of the older layouts. Everything else there (the change specs) is
// the team's.
constexpr std::array<std::string_view, 5> OWN_ENTRIES{
    ".platform", "state", ".commit-attestation.yaml", "config.yaml", "config.json"};

// The paths git's index holds under `.korvid` (the entry itself, for a tracked link or file),
// from the root; absent when git cannot answer.
std::optional<std::set<std::string>> tracked_paths(const stdfs::path& root) {
    const auto listed = git_runner::run(root, {"ls-files", "-z", "--", ":(literal).korvid"});
    if (!listed.ok())
        return std::nullopt;
    std::set<std::string> paths;
    for (const auto path : text::split(listed.out, std::string_view("\0", 1)))
        if (!path.empty())
            paths.emplace(path);
    return paths;
}

std::string shown(const stdfs::path& rel, bool dir) {
    // An empty path is `.korvid` itself (a mount on it, say).
    std::string name = rel.empty() ? ".korvid" : (stdfs::path(".korvid") / rel).generic_string();
    if (dir)
        name += '/';
    return name;
}

} // namespace

DataRemoval remove_korvid_data(const stdfs::path& repo_root) {
    DataRemoval report;
    // The copies of records not yet sent, kept under the repository's git folder, are korvid's
    // alone: no checkout writes there and git tracks nothing there.
    if (const auto git_dir = repo::find_git_dir(repo_root)) {
        const fs::PruneReport copies = fs::prune_tree(
            *git_dir / "korvid",
            [](const stdfs::path&, bool) -> std::optional<std::string> { return std::nullopt; });
        for (const auto& failed : copies.failed)
            report.failed.push_back(
                {(stdfs::path("korvid") / failed.rel).generic_string() + " (in git's folder)",
                 failed.why});
    }
    const stdfs::path dir = paths::repo_dir(repo_root);
    std::error_code ec;
    const auto status = stdfs::symlink_status(dir, ec);
    if (!stdfs::exists(status))
        return report;
    report.found = true;
    const auto tracked = tracked_paths(repo_root);
    if (!tracked) {
        report.error = "git could not say what it tracks; nothing was removed";
        return report;
    }
    // A linked `.korvid`, or the oldest layout's file, is one entry: it goes as it is, unless
    // the repository holds it.
    if (!stdfs::is_directory(status)) {
        if (tracked->contains(".korvid"))
            report.tracked.emplace_back(".korvid");
        else if (stdfs::remove(dir, ec); ec)
            report.failed.push_back({".korvid", ec.message()});
        return report;
    }
    const fs::PruneReport pruned =
        fs::prune_tree(dir, [&](const stdfs::path& rel, bool is_dir) -> std::optional<std::string> {
            const std::string top = rel.begin()->string();
            if (std::find(OWN_ENTRIES.begin(), OWN_ENTRIES.end(), top) == OWN_ENTRIES.end())
                return std::string(OTHERS);
            if (!is_dir && tracked->contains(shown(rel, false)))
                return std::string(TRACKED);
            return std::nullopt;
        });
    for (const auto& kept : pruned.kept) {
        const std::string name = shown(kept.rel, kept.dir);
        if (kept.why == TRACKED)
            report.tracked.push_back(name);
        else if (kept.why == OTHERS)
            report.others.push_back(name);
        else
            report.mounted.push_back(name);
    }
    for (const auto& failed : pruned.failed)
        report.failed.push_back({shown(failed.rel, failed.dir), failed.why});
    return report;
}

} // namespace korvid::guardrails
