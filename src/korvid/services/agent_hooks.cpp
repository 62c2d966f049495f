// korvid's rows in the agents' own hook files.

#include "korvid/services/agent_hooks.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/originals.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"
#include "korvid/support/json/strict.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::agent_hooks {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.agenthooks");
}

using json::Json;

bool is_flat(std::string_view hook_type) {
    return hook_type == agent_kinds::facts(agent_kinds::Agent::Cursor).hooks.type;
}

bool is_session_phase(std::string_view phase) {
    return phase == "session_start" || phase == "session_sync";
}

// Whether an installed entry is korvid's row for `phase`.
bool ours(const Json& entry, std::string_view phase) {
    if (!entry.is_object())
        return false;
    return hook_rows::row_matches(entry.value(hook_rows::KORVID_PHASE_KEY, Json()),
                                  entry.value("command", Json()), phase);
}

// Takes korvid's entries for any of `phases` out of every event of the file's "hooks"; groups
// (nested schema) left without entries go too, other entries and groups stay as they are.
void drop_rows(Json& doc, bool flat, const std::vector<std::string>& phases) {
    if (!doc.contains("hooks") || !doc["hooks"].is_object())
        return;
    auto matches_any = [&](const Json& entry) {
        for (const auto& phase : phases)
            if (ours(entry, phase))
                return true;
        return false;
    };
    for (auto& [event, list] : doc["hooks"].items()) {
        if (!list.is_array())
            continue;
        Json kept = Json::array();
        for (auto& item : list) {
            if (flat) {
                if (!matches_any(item))
                    kept.push_back(item);
                continue;
            }
            if (!item.is_object() || !item.contains("hooks") || !item["hooks"].is_array()) {
                kept.push_back(item);
                continue;
            }
            Json inner = Json::array();
            bool dropped = false;
            for (auto& entry : item["hooks"])
                if (matches_any(entry))
                    dropped = true;
                else
                    inner.push_back(entry);
            if (dropped && inner.empty())
                continue;
            item["hooks"] = inner;
            kept.push_back(item);
        }
        list = kept;
    }
}

void add_row(Json& doc, const adapter::HookRow& row) {
    if (!doc.contains("hooks") || !doc["hooks"].is_object())
        doc["hooks"] = Json::object();
    auto& list = doc["hooks"][row.event];
    if (!list.is_array())
        list = Json::array();
    Json entry = Json::object();
    if (is_flat(row.type)) {
        entry["command"] = row.command;
        entry[std::string(hook_rows::KORVID_PHASE_KEY)] = row.phase;
        list.push_back(entry);
        return;
    }
    entry["type"] = "command";
    entry["command"] = row.command;
    entry[std::string(hook_rows::KORVID_PHASE_KEY)] = row.phase;
    Json group = Json::object();
    group["matcher"] = row.matcher.value_or("");
    group["hooks"] = Json::array({entry});
    list.push_back(group);
}

// What became of one hook file: as wanted (written or already so), left alone because it is
// not a JSON object, or left alone because the change it needs may not be written there.
enum class Rewrite { Done, Invalid, Refused };

// Rewrites one hook file: korvid's rows of `phases` replaced by `rows`. A file that is not a
// JSON object is left as it is. A file that may not be written (`writable` false) is only
// read, so that one already as wanted is no refusal. A repository's file (`noted`) has what it
// held noted first, for the removal to give back.
Rewrite rewrite_file(const stdfs::path& file, std::string_view hook_type,
                     const std::vector<adapter::HookRow>& rows,
                     const std::vector<std::string>& phases, bool writable, bool noted) {
    Json doc = Json::object();
    std::optional<std::string> before;
    if (stdfs::exists(stdfs::symlink_status(file))) {
        auto read = fs::read_file(file);
        // An empty or blank file is no document: rows go nowhere into it, and none of
        // korvid's is there to take out.
        if (read && text::strip(*read).empty() && rows.empty())
            return Rewrite::Done;
        // A key twice is refused as broken JSON is: rewritten, the file would lose one of
        // the two, and the agent may read the other.
        auto parsed = read ? json::parse_refusing_repeats(*read) : std::nullopt;
        if (!parsed || !parsed->is_object()) {
            return Rewrite::Invalid;
        }
        doc = std::move(*parsed);
        before = *read;
    }
    if (!before && is_flat(hook_type))
        doc["version"] = 1; // Cursor reads only a versioned hooks file
    Json original = doc;
    drop_rows(doc, is_flat(hook_type), phases);
    for (const auto& row : rows)
        add_row(doc, row);
    if (before && doc == original)
        return Rewrite::Done;
    if (!before && rows.empty())
        return Rewrite::Done;
    if (!writable)
        return Rewrite::Refused;
    if (noted)
        originals::note(file);
    fs::rewrite_keeping_mode(file, json::dumps(doc, {.ensure_ascii = false, .indent = 2}) + "\n");
    return Rewrite::Done;
}

// The rows an agent installs (all, or only its session-start rows), grouped by hook type.
std::vector<adapter::HookRow> rows_of(std::string_view agent, bool session_only, bool user) {
    std::vector<adapter::HookRow> out;
    const auto* adapter = registry::get_adapter_by_name(agent);
    if (!adapter)
        return out;
    auto rows = adapter->get_hook_configs();
    if (auto extra = adapter->get_session_start_config())
        rows.push_back(*extra);
    for (auto& row : rows) {
        if (session_only && !is_session_phase(row.phase))
            continue;
        if (row.user_level.value_or(false) != user)
            continue;
        if (std::find(out.begin(), out.end(), row) == out.end())
            out.push_back(row);
    }
    return out;
}

std::vector<std::string> all_phases() {
    std::vector<std::string> phases;
    for (const auto& e : hook_rows::PHASES)
        phases.emplace_back(e.phase);
    for (const auto& e : hook_rows::RETIRED_PHASES)
        phases.emplace_back(e.phase);
    return phases;
}

std::vector<std::string> retired_phases() {
    std::vector<std::string> phases;
    for (const auto& e : hook_rows::RETIRED_PHASES)
        phases.emplace_back(e.phase);
    return phases;
}

} // namespace

RowsReport install_agent_rows(const stdfs::path& base, const std::vector<std::string>& agents,
                              bool session_only, bool user) {
    RowsReport report;
    for (const auto& agent : agents) {
        auto rows = rows_of(agent, session_only, user);
        std::vector<std::string> types;
        for (const auto& row : rows)
            if (std::find(types.begin(), types.end(), row.type) == types.end())
                types.push_back(row.type);
        for (const auto& type : types) {
            auto file = hook_rows::hook_file_for(base, type);
            if (!file)
                continue;
            std::vector<adapter::HookRow> mine;
            std::vector<std::string> phases = retired_phases();
            for (const auto& row : rows)
                if (row.type == type) {
                    mine.push_back(row);
                    phases.push_back(row.phase);
                }
            stdfs::path place = *file;
            if (!user) {
                confine::WriteTarget target = confine::write_target(base, *file);
                // A repository's hook file is written only where it stays inside the
                // repository; the refusal is the user's one line about it, and the other
                // files are still written.
                if (!target.ok()) {
                    warnings::warn(target.refusal);
                    continue;
                }
                place = std::move(target.path);
            }
            (rewrite_file(place, type, mine, phases, true, !user) == Rewrite::Done ? report.written
                                                                                   : report.invalid)
                .push_back(*file);
        }
    }
    return report;
}

RowsReport install_session_start_hooks(const stdfs::path& repo_root,
                                       const std::vector<std::string>& agents) {
    return install_agent_rows(repo_root, agents, true, false);
}

RowsReport install_user_session_start_hooks(const std::vector<std::string>& agents) {
    return install_agent_rows(fs::home_dir(), agents, true, true);
}

namespace {

// remove_agent_rows, with the refusal line of each repository file left alone because its
// links lead out of the repository and it holds rows to take out.
RowsReport remove_rows(const stdfs::path& base, const std::vector<std::string>& phases,
                       const std::vector<std::string>& agents, bool user_level,
                       std::vector<std::string>& refusals) {
    // The hook types the listed agents write, repository and user-level rows alike.
    std::vector<std::string> types;
    for (const auto& agent : agents)
        for (bool user : {false, true})
            for (const auto& row : rows_of(agent, false, user))
                if (std::find(types.begin(), types.end(), row.type) == types.end())
                    types.push_back(row.type);
    RowsReport report;
    for (const auto& entry : hook_rows::HOOK_TYPE_FILES) {
        if (!agents.empty() &&
            std::find(types.begin(), types.end(), entry.hook_type) == types.end())
            continue;
        auto file = hook_rows::hook_file_for(base, Json(std::string(entry.hook_type)));
        if (!file || !stdfs::exists(*file))
            continue;
        // A repository's file is read where its links lead but rewritten only inside the
        // repository; a linked-out one is refused only when it holds rows to take out, so that
        // a sync finding none says nothing.
        confine::WriteTarget target{*file, {}};
        if (!user_level)
            target = confine::write_target(base, *file);
        // Nothing is noted here: a note taken after korvid wrote is no original.
        switch (rewrite_file(target.ok() ? target.path : *file, entry.hook_type, {}, phases,
                             target.ok(), false)) {
        case Rewrite::Done:
            report.written.push_back(*file);
            break;
        case Rewrite::Invalid:
            report.invalid.push_back(*file);
            break;
        case Rewrite::Refused:
            refusals.push_back(std::move(target.refusal));
            break;
        }
    }
    return report;
}

} // namespace

RowsReport remove_agent_rows(const stdfs::path& base, const std::vector<std::string>& phases,
                             const std::vector<std::string>& agents, bool user_level) {
    std::vector<std::string> refusals;
    RowsReport report = remove_rows(base, phases, agents, user_level, refusals);
    for (const auto& line : refusals)
        warnings::warn(line);
    return report;
}

RowsReport remove_session_start_hooks(const stdfs::path& repo_root,
                                      const std::vector<std::string>& agents) {
    auto phases = retired_phases();
    phases.insert(phases.end(), {"session_start", "session_sync"});
    return remove_agent_rows(repo_root, phases, agents);
}

RowsReport remove_repository_rows(const stdfs::path& repo_root) {
    // A committed link may make an agent's folder the user's own (`.claude` to `~/.claude`),
    // whose rows serve every repository on the machine: the other files are still cleaned,
    // then the call fails with the refusal of each file it left.
    std::vector<std::string> refusals;
    RowsReport report = remove_rows(repo_root, all_phases(), {}, false, refusals);
    // A file left alone because korvid cannot read it is named as a linked-out one is.
    std::vector<std::string> lines = refusals;
    for (const auto& file : report.invalid)
        lines.push_back(
            not_added_reason(file, file.lexically_relative(repo_root).generic_string()));
    if (!refusals.empty())
        throw confine::OutsideWorkspaceError(text::join(lines, ", "));
    if (!lines.empty())
        throw ValueError(text::join(lines, ", "));
    return report;
}

RowsReport remove_user_level_hooks(const std::vector<std::string>& agents) {
    return remove_agent_rows(fs::home_dir(), all_phases(), agents, true);
}

RowsReport sweep_retired_rows(const stdfs::path& base) {
    return remove_agent_rows(base, retired_phases());
}

bool repo_has_session_start_row(const stdfs::path& repo_root, std::string_view agent) {
    // The hook types the agent's session-start rows are written in, wherever they are
    // installed.
    std::vector<std::string> types;
    for (bool user : {false, true})
        for (const auto& row : rows_of(agent, true, user))
            if (std::find(types.begin(), types.end(), row.type) == types.end())
                types.push_back(row.type);
    for (const auto& type : types) {
        auto file = hook_rows::hook_file_for(repo_root, Json(type));
        if (!file)
            continue;
        auto read = fs::read_file(*file);
        auto doc = read ? json::parse(*read) : std::nullopt;
        if (!doc || !doc->is_object() || !doc->contains("hooks") || !(*doc)["hooks"].is_object())
            continue;
        for (auto& [event, list] : (*doc)["hooks"].items()) {
            if (!list.is_array())
                continue;
            for (const auto& item : list) {
                if (ours(item, "session_start"))
                    return true;
                if (item.is_object() && item.contains("hooks") && item["hooks"].is_array())
                    for (const auto& inner : item["hooks"])
                        if (ours(inner, "session_start"))
                            return true;
            }
        }
    }
    return false;
}

bool holds_only_emptied_rows(std::string_view text) {
    const auto doc = json::parse_refusing_repeats(text);
    if (!doc || !doc->is_object())
        return false;
    const auto hooks = doc->find("hooks");
    if (hooks == doc->end() || !hooks->is_object())
        return false;
    for (const auto& [key, value] : doc->items())
        if (key != "hooks" && !(key == "version" && value == 1))
            return false;
    for (const auto& [event, list] : hooks->items())
        if (!list.is_array() || !list.empty())
            return false;
    return true;
}

bool holds_rows(std::string_view text) {
    const auto doc = json::parse_refusing_repeats(text);
    if (!doc || !doc->is_object())
        return false;
    const std::vector<std::string> phases = all_phases();
    for (const bool flat : {false, true}) {
        Json without = *doc;
        drop_rows(without, flat, phases);
        if (without != *doc)
            return true;
    }
    return false;
}

std::string not_added_reason(const stdfs::path& file, std::string_view shown) {
    const auto read = fs::read_file(file);
    std::string why = " is not JSON";
    if (!read)
        why = " could not be read (" + read.error().error_code().message() + ")";
    else if (text::strip(*read).empty())
        why = " is empty";
    else if (const auto repeated = json::repeated_key(*read))
        why = " holds the key " + text::quoted(*repeated) + " twice";
    else if (json::parse(*read))
        why = " is not a JSON object";
    return std::string(shown) + why + "; it was left as it is";
}

hook_installer::HookInstallResult install_hooks(const stdfs::path& repo_root,
                                                std::string_view pre_commit_command,
                                                std::string_view post_commit_command,
                                                const std::vector<std::string>& agents,
                                                RowsReport* rows) {
    if (!agents.empty()) {
        try {
            RowsReport report = install_agent_rows(repo_root, agents, false, false);
            if (rows)
                *rows = std::move(report);
        } catch (const std::exception&) {
            // the agents' rows are best effort here; the git hooks stand on their own
            fail_soft::fell_back(logger(), "Agent hook rows not installed");
        }
    }
    return hook_installer::install_hooks(repo_root, pre_commit_command, post_commit_command);
}

} // namespace korvid::agent_hooks
