// `korvid session show`: the caller's own session gathered into one record (facts, the
// change it bound, the commits it shipped, the staged impact) and printed as the terminal
// view or one contract line.

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/commands/session/session.hpp"
#include "korvid/display/live_pane.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/services/state_index/state_index.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

namespace korvid::session {

namespace {

constexpr std::string_view SHOW_HELP =
    "Show this session: context, tools, files written, commits, impact, process.\n"
    "\n"
    "Takes no arguments: the agent is detected and the session resolved by the one "
    "precedence chain (the spawning harness's id, else the agent's own, else this "
    "workspace's transcripts).\n"
    "\n"
    "The human and agent read of the same facts that `korvid session context` serves to the "
    "desktop app as never-failing JSON.";

// The change this exact session bound; no repository-wide fallback, so that another
// session's process is never shown as this one's.
Json process_summary(const stdfs::path& workspace, const std::string& agent,
                     const std::optional<std::string>& session_id) {
    // Null means that no change is bound or that the lookup failed. A bound change without a
    // process section is told apart from that by its slug with an empty milestones list.
    try {
        const auto slug =
            process_ledger::resolve_session_slug(workspace, std::nullopt, session_id, agent);
        if (!slug || slug->empty())
            return Json();
        auto section = process_ledger::derive_process_section(workspace, *slug);
        if (!section || section->empty())
            return Json{{"slug", *slug}, {"milestones", Json::array()}};
        return *section;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Ledger summary unavailable for the session view");
        return Json();
    }
}

// Nothing staged and a failed derivation both give null. The failure is logged, so the session
// view is still shown without this part.
Json staged_impact(const stdfs::path& workspace) {
    try {
        const auto impact = state_index::derive_staged_impact(workspace);
        if (impact.staged_files.empty())
            return Json();
        return state_index::to_json(impact);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Staged impact unavailable for the session view");
        return Json();
    }
}

// Returns one of three records: no agent, an agent without readable facts, or the full one.
// "available" tells them apart, and the short ones carry a reason. The helpers for process,
// commits and impact catch their own exceptions, so one of them failing leaves the rest of the
// record intact.
Json gather(const adapter::AgentAdapter* found, const stdfs::path& workspace,
            const current_session::ResolvedSession& resolved) {
    const Json resolved_id = resolved.session_id ? Json(*resolved.session_id) : Json();
    if (!found)
        return {{"available", false}, {"session_source", resolved.source}, {"reason", "no-agent"}};
    const std::string agent(found->name());
    auto result = found->get_session_facts_result(workspace, resolved.session_id);
    // An absent or an empty reason both become "session-missing", so an unavailable record never
    // has a blank explanation.
    if (!result.facts)
        return {{"available", false},
                {"agent", agent},
                {"session_id", resolved_id},
                {"session_source", resolved.source},
                {"reason",
                 result.reason && !result.reason->empty() ? *result.reason : "session-missing"}};
    // The id found in the facts takes precedence over the resolved one. The process and the
    // commits are looked up with it, so they belong to the same session as the facts shown beside
    // them.
    std::optional<std::string> session_id = resolved.session_id;
    if (result.facts->session_id && !result.facts->session_id->empty())
        session_id = result.facts->session_id;
    Json record = {{"available", true},
                   {"agent", agent},
                   {"session_id", session_id ? Json(*session_id) : Json()},
                   {"session_source", resolved.source}};
    record["facts"] = result.facts->to_dict();
    record["process"] = process_summary(workspace, agent, session_id);
    record["shipped"] = detail::shipped_commits(workspace, session_id);
    record["impact"] = staged_impact(workspace);
    return record;
}

// The id as the archive writer may have written it: plain, or quoted when it would read as
// another type (all digits, say).
std::vector<std::string> needles(const std::string& session_id) {
    // For the id 12345 the lines looked for end in 12345, '12345' and "12345". Inside single
    // quotes YAML doubles a quote, so a'b is looked for as 'a''b'.
    const std::string key = "agent_session_id: ";
    return {key + session_id, key + "'" + text::replace_all(session_id, "'", "''") + "'",
            key + "\"" + session_id + "\""};
}

// Walks the text line by line without parsing it. Whole lines are compared, not substrings, so the
// id "ab1" does not match a file written for "ab12".
bool names_session(std::string_view text, const std::vector<std::string>& wanted) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline ends at the end of the text. The position then moves past
        // the size and the loop stops.
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text::strip(text.substr(pos, end - pos));
        // The cheap test first: every needle starts with the key.
        if (text::starts_with(line, "agent_session_id:"))
            for (const auto& needle : wanted)
                if (line == needle)
                    return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

namespace detail {

// Works in two passes, a text test on all candidate files and a YAML parse of those that passed,
// because parsing the whole archive would cost far more. The result is always an array, empty when
// nothing is found or the lookup fails.
Json shipped_commits(const stdfs::path& workspace, const std::optional<std::string>& session_id) {
    Json commits = Json::array();
    // An empty id has to stop here: its quoted forms would match files that record an empty
    // session id.
    if (!session_id || session_id->empty())
        return commits;
    try {
        const stdfs::path archive = paths::attestations_dir(workspace);
        std::error_code ec;
        // A workspace without an archive is an ordinary case. The error_code form answers false
        // instead of throwing.
        if (!stdfs::is_directory(archive, ec))
            return commits;
        const auto wanted = needles(*session_id);
        std::vector<std::pair<stdfs::path, std::string>> matching;
        for (const auto& entry : stdfs::directory_iterator(archive, ec)) {
            const std::string name = entry.path().filename().string();
            // Files with ".loop." in their name share the extension but are not listed as commits.
            if (!text::ends_with(name, ".yaml") || name.find(".loop.") != std::string::npos)
                continue;
            auto bytes = fs::read_file(entry.path());
            // A file that cannot be read is passed over, and the others are still considered.
            if (bytes && names_session(*bytes, wanted))
                matching.emplace_back(entry.path(), std::move(*bytes));
        }
        // Keeps the sort keys beside the commit: the parsed instant, empty when the timestamp does
        // not parse, and the raw text used as fallback and tie-break.
        struct Dated {
            Json commit;
            std::optional<time::TimePoint> at;
            std::string text;
        };
        std::vector<Dated> dated;
        for (const auto& [path, bytes] : matching) {
            Json doc;
            // This inner try confines a malformed file to itself. Left to the outer catch, one bad
            // file would empty the whole list.
            try {
                doc = yaml::load(bytes);
            } catch (const std::exception&) {
                fail_soft::fell_back(logger(), "shipped_commits fell back");
                continue;
            }
            if (json::is_falsy(doc))
                doc = Json::object();
            if (!doc.is_object())
                continue;
            // Gives text whatever the YAML type was, so a summary written as a bare number is
            // still shown. An absent, null or empty member becomes an empty string.
            auto field = [&](std::string_view key) {
                auto it = doc.find(key);
                return it == doc.end() || json::is_falsy(*it) ? std::string()
                                                              : json::text_form(*it);
            };
            const std::string name = path.filename().string();
            const Json slug = doc.contains("slug") ? doc["slug"] : Json();
            // The commit's sha is the file name without ".yaml", which is five characters:
            // "abc123.yaml" has 11, so the first 6 remain. The extension test above guarantees
            // that the name is long enough.
            Json commit = {{"sha", name.substr(0, name.size() - 5)},
                           {"slug", slug},
                           {"summary", field("summary")},
                           {"timestamp", field("timestamp")}};
            // Copied out before the commit is moved into the row, since the two sort keys are read
            // after that move.
            const std::string ts = commit["timestamp"];
            dated.push_back({std::move(commit), time::parse_iso(ts), ts});
        }
        // Newest first by the instant (offsets honoured); a time that does not parse falls
        // back to its text, after every time that does.
        std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
            if (a.at.has_value() != b.at.has_value())
                return a.at.has_value();
            // Instants are compared, not texts: 10:00+02:00 is 08:00 in UTC and so sorts after
            // 09:00Z, although its text is greater. Equal instants go on to the text comparison.
            if (a.at && *a.at != *b.at)
                return *a.at > *b.at;
            return a.text > b.text;
        });
        for (auto& d : dated)
            commits.push_back(std::move(d.commit));
        return commits;
    } catch (const std::exception&) {
        // Returns a fresh empty array, never a partly filled one.
        fail_soft::fell_back(logger(), "Shipped-commit lookup failed for the session view");
        return Json::array();
    }
}

} // namespace detail

// Finds the agent, then the workspace, then the session, in that order because resolving the
// session needs the other two. Outside a repository the current directory is the workspace. No
// detected agent is no error here: gather turns the null adapter into a "no-agent" record.
void show(bool as_json) {
    const adapter::AgentAdapter* found = registry::detect_active_agent();
    const auto root = repo::find_repo_root();
    const stdfs::path workspace = root ? *root : stdfs::current_path();
    const auto resolved = current_session::resolve_session(found, workspace);
    // Both outputs are made from this one record, so the terminal view and the JSON cannot
    // disagree about the session.
    const auto record = cockpit::SessionShowData(gather(found, workspace, resolved));
    if (as_json)
        cockpit::emit(record);
    else
        live_pane::render_livepane(record.dump());
}

// Registers the explicit form with its --json flag. The bare `korvid session` does not pass
// through here but calls show(false) from the group's callback.
void add_show_command(CLI::App& group) {
    auto as_json = std::make_shared<bool>(false);
    CLI::App* cmd = group.add_subcommand("show", std::string(SHOW_HELP));
    cmd->add_flag("--json", *as_json, "Machine-readable JSON for the desktop app / piping.");
    cmd->callback([as_json] { show(*as_json); });
}

} // namespace korvid::session
