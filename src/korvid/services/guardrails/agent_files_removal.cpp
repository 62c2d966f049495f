// Taking korvid's marks back out of the agents' own files: the managed blocks, and the files
// korvid made that hold nothing else.

#include "korvid/services/guardrails/guardrails.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace korvid::guardrails {

namespace {

constexpr const char* UNANSWERED = "git could not say whether it tracks it";

struct Found {
    std::string rel;   // from the root, as korvid writes it
    stdfs::path place; // where it really lies, inside the repository
    bool instructions; // an instruction file (else a hook file)
    std::string rest;  // an instruction file's text without korvid's blocks
    bool only_korvids; // nothing else is left in it
    std::string known; // the path git knows it by
};

// The files korvid writes its marks into, once each, from the root.
std::vector<std::pair<std::string, bool>> candidates() {
    std::vector<std::pair<std::string, bool>> files;
    for (const auto& entry : briefing::AGENT_FILE_MAP) {
        std::pair<std::string, bool> file{std::string(entry.file), true};
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(std::move(file));
    }
    for (const auto& entry : hook_rows::HOOK_TYPE_FILES)
        files.emplace_back((stdfs::path(entry.directory) / entry.file).generic_string(), false);
    return files;
}

// The folders from `dir` up that a removal left empty go too, up to the root; a link stops it.
void remove_empty_parents(const stdfs::path& root, stdfs::path dir) {
    std::error_code ec;
    while (dir != root && dir.lexically_relative(root).begin()->string() != ".." &&
           stdfs::is_directory(stdfs::symlink_status(dir, ec)) && stdfs::is_empty(dir, ec) &&
           stdfs::remove(dir, ec))
        dir = dir.parent_path();
}

void write_keeping_mode(const stdfs::path& file, std::string_view text) {
    fs::WriteOptions options;
    options.make_parents = false;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        options.mode = st.st_mode & 07777;
        options.exact_mode = true;
    }
    fs::atomic_write(file, text, options);
}

} // namespace

AgentFilesRemoval remove_agent_files(const stdfs::path& repo_root) {
    AgentFilesRemoval report;
    std::vector<Found> found;
    for (const auto& [rel, instructions] : candidates()) {
        const stdfs::path path = repo_root / rel;
        std::error_code ec;
        if (!stdfs::exists(stdfs::symlink_status(path, ec)))
            continue;
        confine::WriteTarget target = confine::write_target(repo_root, path);
        const auto bytes = fs::read_file(target.ok() ? target.path : path);
        if (!bytes)
            continue;
        Found file{rel, target.path, instructions, {}, true, {}};
        if (instructions) {
            auto rest = briefing::without_blocks(*bytes);
            if (!rest)
                continue;
            file.only_korvids = briefing::holds_only_korvids(rel, *rest);
            file.rest = std::move(*rest);
        } else if (!agent_hooks::holds_only_emptied_rows(*bytes)) {
            continue;
        }
        // What korvid wrote is there; a file whose links lead out is the user's own elsewhere.
        if (!target.ok()) {
            report.failed.push_back({rel, target.refusal});
            continue;
        }
        auto known = detail::index_path(repo_root, rel, true);
        if (!known) {
            report.failed.push_back({rel, UNANSWERED});
            continue;
        }
        file.known = std::move(*known);
        found.push_back(std::move(file));
    }
    if (found.empty())
        return report;
    std::vector<std::string> asked;
    for (const auto& file : found)
        asked.push_back(file.known);
    const auto index = detail::index_contents(repo_root, asked);
    if (!index) {
        for (const auto& file : found)
            report.failed.push_back({file.rel, UNANSWERED});
        return report;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Found& file = found[i];
        const std::optional<std::string>& held = (*index)[i];
        // A block the team committed is theirs to take out in a commit.
        if (held && file.instructions && briefing::without_blocks(*held)) {
            report.tracked.push_back(file.rel + " (korvid's block)");
            continue;
        }
        if (held && !file.instructions) {
            report.tracked.push_back(file.rel);
            continue;
        }
        // The merge's separator reads the same after a file that ended in a line break and
        // after one that did not (or was empty); the index can tell them apart. What is left is
        // the staged text with one line break more: the staged text is what the file held.
        const bool staged_text = held && file.rest == *held + "\n";
        try {
            if (!held && file.only_korvids) {
                stdfs::remove(file.place);
                // The folders as written, not where a link led: a linked folder is the user's.
                remove_empty_parents(repo_root, (repo_root / file.rel).parent_path());
            } else {
                write_keeping_mode(file.place, staged_text ? *held : file.rest);
            }
        } catch (const std::exception& error) {
            report.failed.push_back({file.rel, error.what()});
        }
    }
    return report;
}

} // namespace korvid::guardrails
