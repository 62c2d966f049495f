// Taking korvid's marks back out of the agents' own files: the managed blocks, the files korvid
// made that hold nothing else, and the bytes of the user's files that nothing else changed in.

#include "korvid/services/guardrails/guardrails.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/originals.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"
#include "korvid/support/json/strict.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace korvid::guardrails {

namespace {

using json::Json;

constexpr const char* UNANSWERED = "git could not say whether it tracks it";

// The three kinds of agent file korvid writes its marks into.
enum class Kind {
    Instructions, // a marked block
    Hooks,        // phase-marked rows (and, in Gemini CLI's settings, the tool-server entry)
    ToolServer,   // the tool-server entry alone
};

struct Found {
    std::string rel;   // from the root, as korvid writes it
    stdfs::path place; // where it really lies, inside the repository
    Kind kind;
    std::optional<std::string> text; // what it is to hold; absent: it goes
    bool given_back;                 // `text` is what the file held before korvid wrote
    std::string known;               // the path git knows it by
};

// The files korvid writes its marks into, once each, from the root.
std::vector<std::pair<std::string, Kind>> candidates() {
    std::vector<std::pair<std::string, Kind>> files;
    const auto add = [&](std::string rel, Kind kind) {
        if (std::none_of(files.begin(), files.end(),
                         [&](const auto& file) { return file.first == rel; }))
            files.emplace_back(std::move(rel), kind);
    };
    for (const auto& entry : briefing::AGENT_FILE_MAP)
        add(std::string(entry.file), Kind::Instructions);
    for (const auto& entry : hook_rows::HOOK_TYPE_FILES)
        add((stdfs::path(entry.directory) / entry.file).generic_string(), Kind::Hooks);
    for (const agent_kinds::AgentFacts& row : agent_kinds::AGENTS)
        if (agent_kinds::has_workspace_tool_server(row))
            add(std::string(row.tool_server_file), Kind::ToolServer);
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
    fs::rewrite_keeping_mode(file, text, {.make_parents = false});
}

// What is left of an agent's JSON file once korvid's marks are out, as a document: the event
// lists left empty, an empty "hooks" or "mcpServers" mapping, and Cursor's "version": 1 of a
// file holding nothing else, are korvid's leftovers, not the user's.
Json without_leftovers(Json doc) {
    if (!doc.is_object())
        return doc;
    if (const auto hooks = doc.find("hooks"); hooks != doc.end() && hooks->is_object()) {
        for (auto event = hooks->begin(); event != hooks->end();)
            event = event->is_array() && event->empty() ? hooks->erase(event) : std::next(event);
        if (hooks->empty())
            doc.erase(hooks);
    }
    if (const auto servers = doc.find("mcpServers");
        servers != doc.end() && servers->is_object() && servers->empty())
        doc.erase(servers);
    // Agent::Cursor's hook file: korvid writes its "version": 1 beside the rows.
    if (doc.size() == 1 && doc.contains("version") && doc["version"] == 1)
        doc.erase("version");
    return doc;
}

// A JSON file as the agents' files are read: an empty one is an empty object.
std::optional<Json> read_document(std::string_view text) {
    if (text::strip(text).empty())
        return Json::object();
    auto doc = json::parse_refusing_repeats(text);
    if (!doc || !doc->is_object())
        return std::nullopt;
    return doc;
}

// What becomes of an instruction file that holds korvid's block: the bytes it held before korvid
// wrote, when nothing else in it changed since; otherwise the rest of it (none when only
// what korvid wrote is left of a file korvid made).
std::optional<Found> instructions_outcome(Found file, std::string_view now,
                                          const originals::Original& original,
                                          std::string& rest_out) {
    auto rest = briefing::without_blocks(now);
    if (!rest)
        return std::nullopt;
    rest_out = *rest;
    const bool only_korvids = briefing::holds_only_korvids(file.rel, *rest);
    using K = originals::Original::Kind;
    if (original.kind == K::Held) {
        // The user's file is never deleted.
        file.given_back = briefing::only_the_block_changed(original.bytes, *rest);
        file.text = file.given_back ? original.bytes : *rest;
        return file;
    }
    if (!only_korvids)
        file.text = std::move(*rest);
    return file;
}

// Whether a note of an instruction file holds korvid's block or one of its markers, or a note
// of a JSON file korvid's own rows or tool-server entry: taken when an older korvid had written
// there, it is no original.
bool block_in(std::string_view bytes) {
    return briefing::without_blocks(bytes) || briefing::lost_marker(bytes);
}
bool rows_or_entry_in(std::string_view bytes) {
    return agent_hooks::holds_rows(bytes) || mcp_registration::holds_korvid_entry(bytes);
}

// The same for a hook or tool-server file, once the removal's earlier steps took korvid's rows
// and entry out: absent when nothing is to change.
std::optional<Found> json_outcome(Found file, std::string_view now,
                                  const originals::Original& original) {
    const auto doc = read_document(now);
    if (!doc)
        return std::nullopt; // named by the step that could not take korvid's marks out
    const Json left = without_leftovers(*doc);
    using K = originals::Original::Kind;
    if (original.kind == K::Held) {
        // The user's file is never deleted; it comes back as it was when nothing else changed.
        const auto before = read_document(original.bytes);
        if (!before || without_leftovers(*before) != left || original.bytes == now)
            return std::nullopt;
        file.text = original.bytes;
        file.given_back = true;
        return file;
    }
    const bool emptied = original.kind == K::Absent ? left.empty()
                                                    : file.kind == Kind::Hooks &&
                                                          agent_hooks::holds_only_emptied_rows(now);
    if (!emptied)
        return std::nullopt;
    return file; // korvid made it, and nothing else is in it: it goes
}

} // namespace

AgentFilesRemoval remove_agent_files(const stdfs::path& repo_root) {
    AgentFilesRemoval report;
    std::vector<Found> found;
    std::vector<std::string> rests; // the instruction files' text without korvid's blocks
    for (const auto& [rel, kind] : candidates()) {
        const stdfs::path path = repo_root / rel;
        if (!fs::present(path, fs::Links::refuse))
            continue;
        confine::WriteTarget target = confine::write_target(repo_root, path);
        const auto bytes = fs::read_file(target.ok() ? target.path : path);
        if (!bytes)
            continue;
        // Without both markers korvid cannot tell its text from the user's: all stays.
        if (kind == Kind::Instructions)
            if (const auto lost = briefing::lost_marker(*bytes)) {
                report.failed.push_back({rel, "holds " + *lost + "; it was left as it is"});
                continue;
            }
        const originals::Original original =
            target.ok() ? originals::find(target.path,
                                          kind == Kind::Instructions ? block_in : rows_or_entry_in)
                        : originals::Original{};
        Found file{rel, target.path, kind, std::nullopt, false, {}};
        std::string rest;
        const std::optional<Found> outcome =
            kind == Kind::Instructions ? instructions_outcome(file, *bytes, original, rest)
                                       : json_outcome(file, *bytes, original);
        if (!outcome)
            continue;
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
        found.push_back(*outcome);
        found.back().known = std::move(*known);
        rests.push_back(std::move(rest));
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
        Found& file = found[i];
        const std::optional<std::string>& held = (*index)[i];
        const bool instructions = file.kind == Kind::Instructions;
        // A block the team committed is theirs to take out in a commit.
        if (held && instructions && briefing::without_blocks(*held)) {
            report.tracked.push_back(file.rel + " (korvid's block)");
            continue;
        }
        // A file git tracks is not deleted: it is named for the user to take out.
        if (held && !file.text && !instructions) {
            report.tracked.push_back(file.rel);
            continue;
        }
        // Without a note, the merge's separator reads the same after a file that ended in a line
        // break and after one that did not (or was empty); the index can tell them apart. What
        // is left is what merging into the staged text and taking the block out leaves (one
        // line break more, in the file's own line ends): the staged text is what the file held.
        if (instructions && !file.given_back && held &&
            briefing::only_the_block_changed(*held, rests[i]))
            file.text = *held;
        if (instructions && !file.text && held)
            file.text = rests[i];
        try {
            if (!file.text) {
                stdfs::remove(file.place);
                // The folders as written, not where a link led: a linked folder is the user's.
                remove_empty_parents(repo_root, (repo_root / file.rel).parent_path());
            } else {
                write_keeping_mode(file.place, *file.text);
            }
        } catch (const std::exception& error) {
            report.failed.push_back({file.rel, error.what()});
        }
    }
    return report;
}

} // namespace korvid::guardrails
