// Taking korvid's own data out of `.korvid/`, and nothing the team shares through git.

#include "korvid/services/guardrails/guardrails.hpp"

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/paths.hpp"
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

// Why git gave no answer, in one line: its own reason (the "fatal:" line, else the first it
// wrote), else how it ended.
std::string unanswered(const git_runner::GitResult& result) {
    if (!result.started)
        return result.reason;
    if (result.timed_out)
        return "git did not answer in time";
    if (result.truncated)
        return "git's answer was longer than korvid reads";
    std::string_view first;
    for (auto line : text::split(result.err, "\n")) {
        line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
        if (line.starts_with("fatal: ")) {
            first = line.substr(std::string_view("fatal: ").size());
            break;
        }
        if (first.empty())
            first = line;
    }
    if (first.empty())
        return result.exit_code >= 0 ? "git ended with status " + std::to_string(result.exit_code)
                                     : "git ended on signal " + std::to_string(result.signal);
    std::string why = text::decode_utf8_replace(first);
    for (char& c : why)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return why;
}

std::string shown(const stdfs::path& rel, bool dir) {
    // An empty path is `.korvid` itself (a mount on it, say).
    std::string name = rel.empty() ? ".korvid" : (stdfs::path(".korvid") / rel).generic_string();
    if (dir)
        name += '/';
    return name;
}

// What korvid keeps under the repository's git folder is korvid's alone: no checkout writes
// there and git tracks nothing there. While another work tree beside the same git folder still
// keeps its own there, only this work tree's goes (its folders and the set-up an earlier release
// kept for it); the last one takes the whole folder.
void remove_git_folder_data(const stdfs::path& repo_root, DataRemoval& report) {
    const auto top = git_folder::folder(repo_root);
    if (!top)
        return;
    const std::vector<stdfs::path> entries = git_folder::other_work_trees(repo_root).empty()
                                                 ? std::vector<stdfs::path>{*top}
                                                 : git_folder::own_entries(repo_root);
    const auto shown = [&](const stdfs::path& path) {
        return (stdfs::path(git_folder::NAME) / path.lexically_relative(*top))
                   .lexically_normal()
                   .generic_string() +
               " (in git's folder)";
    };
    for (const stdfs::path& entry : entries) {
        std::error_code ec;
        if (!stdfs::is_directory(stdfs::symlink_status(entry, ec))) {
            if (stdfs::remove(entry, ec); ec)
                report.failed.push_back({shown(entry), ec.message()});
            continue;
        }
        const fs::PruneReport pruned =
            fs::prune_tree(entry, [](const stdfs::path&, bool) -> std::optional<std::string> {
                return std::nullopt;
            });
        for (const auto& failed : pruned.failed)
            report.failed.push_back({shown(entry / failed.rel), failed.why});
    }
}

} // namespace

KorvidIndex korvid_index(const stdfs::path& repo_root) {
    // The repository's own index: a GIT_INDEX_FILE naming a missing file would answer that
    // nothing is tracked, and the files the team shares would go.
    const auto listed = git_runner::run(repo_root, {"ls-files", "-z", "--", ":(literal).korvid"},
                                        {.own_state = true});
    KorvidIndex index;
    if (!listed.ok()) {
        index.error = unanswered(listed);
        return index;
    }
    for (const auto path : text::split(listed.out, std::string_view("\0", 1)))
        if (!path.empty())
            index.paths.emplace(path);
    return index;
}

DataRemoval remove_korvid_data(const stdfs::path& repo_root, const KorvidIndex& index) {
    DataRemoval report;
    const stdfs::path dir = paths::repo_dir(repo_root);
    std::error_code ec;
    const auto status = stdfs::symlink_status(dir, ec);
    report.found = stdfs::exists(status);
    // Without git's answer nothing goes, the copies below git's folder included: the removal
    // is all or nothing for the data, so that running it again once git answers finishes it.
    if (index.error) {
        report.error =
            "git could not say what it tracks (" + *index.error + "); nothing was removed";
        return report;
    }
    const std::set<std::string>& tracked = index.paths;
    remove_git_folder_data(repo_root, report);
    if (!report.found)
        return report;
    // A linked `.korvid`, the oldest layout's file, or a submodule's folder the index holds as
    // `.korvid`, is one entry: it goes as it is, unless the repository holds it.
    if (tracked.contains(".korvid")) {
        report.tracked.push_back(stdfs::is_directory(status) ? ".korvid/" : ".korvid");
        return report;
    }
    if (!stdfs::is_directory(status)) {
        if (stdfs::remove(dir, ec); ec)
            report.failed.push_back({".korvid", ec.message()});
        return report;
    }
    const fs::PruneReport pruned =
        fs::prune_tree(dir, [&](const stdfs::path& rel, bool) -> std::optional<std::string> {
            const std::string top = rel.begin()->string();
            if (std::find(OWN_ENTRIES.begin(), OWN_ENTRIES.end(), top) == OWN_ENTRIES.end())
                return std::string(OTHERS);
            // A folder the index holds is a submodule (or a file of the index that a folder
            // replaced): it stays whole, its own uncommitted work with it.
            if (tracked.contains(shown(rel, false)))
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
