// Which of the repository's Codex sessions made or mention a batch of commits.
//
// Codex's store is organised by date, not by project, so only the rollouts whose header
// records the repository root are read: a session committing in another repository at the
// same moment must never become the producer of a commit made here.
//
// A commit call is a function call whose arguments hold "git commit", or, for a command run
// from inside a code-mode cell, the shell item Codex records for it. An item that reports
// the run of a function call already seen is that same call and is not counted twice. The
// call's output, in the item or in the function call's output record, names the commit it
// made.

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/agents/codex_cli/codex_cli.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <memory>
#include <unordered_set>

namespace korvid::codex_cli::detail {
namespace {

struct CallLine {
    std::optional<double> time;
    std::optional<std::string> call_id;
    std::optional<std::string> output; // a commit command item's output
};

// The line's record when its payload is an object of the given type, from a parse of the
// whole line (so that a key written with an escape reads as JSON means it).
std::optional<Json> record_with_payload(std::string_view line, std::string_view type) {
    auto record = json::parse_lenient(line);
    if (!record || !record->is_object())
        return std::nullopt;
    const auto payload = record->find("payload");
    if (payload == record->end() || !payload->is_object() || payload->value("type", Json()) != type)
        return std::nullopt;
    return record;
}

// A function call on the line: its commit time, when its arguments hold "git commit", and its
// call id.
CallLine function_call_line(std::string_view line) {
    CallLine out;
    const auto record = record_with_payload(line, "function_call");
    if (!record)
        return out;
    const Json& payload = record->at("payload");
    const auto id = payload.find("call_id");
    if (id != payload.end() && id->is_string())
        out.call_id = id->get<std::string>();
    const auto arguments = payload.find("arguments");
    if (arguments == payload.end() || !arguments->is_string() ||
        arguments->get_ref<const std::string&>().find("git commit") == std::string::npos)
        return out;
    const auto timestamp = record->find("timestamp");
    out.time = timestamp == record->end() ? std::nullopt : adapter::parse_iso_time(*timestamp);
    return out;
}

// A shell item on the line whose command holds "git commit": its time and id.
CallLine command_item_line(std::string_view line) {
    CallLine out;
    const auto record = record_with_payload(line, "item_completed");
    if (!record)
        return out;
    const Json& payload = record->at("payload");
    const auto item = payload.find("item");
    if (item == payload.end() || !item->is_object() ||
        item->value("type", Json()) != "CommandExecution")
        return out;
    const auto id = item->find("id");
    if (id != item->end() && id->is_string())
        out.call_id = id->get<std::string>();
    const auto command = item->find("command");
    if (command == item->end())
        return out;
    const std::string text = command->is_string()  ? command->get<std::string>()
                             : command->is_array() ? join_command(*command)
                                                   : std::string();
    if (text.find("git commit") == std::string::npos)
        return out;
    const auto timestamp = record->find("timestamp");
    out.time = timestamp == record->end() ? std::nullopt : adapter::parse_iso_time(*timestamp);
    const auto output = item->find("aggregated_output");
    if (output != item->end())
        out.output = output_text(*output);
    return out;
}

// The output a function call's output record on the line holds, under its call id.
std::optional<adapter::CallOutput> function_output_line(std::string_view line) {
    const auto record = record_with_payload(line, "function_call_output");
    if (!record)
        return std::nullopt;
    const Json& payload = record->at("payload");
    const auto id = payload.find("call_id");
    const auto output = payload.find("output");
    if (id == payload.end() || !id->is_string() || output == payload.end())
        return std::nullopt;
    const auto text = output_text(*output);
    if (!text)
        return std::nullopt;
    return adapter::CallOutput{id->get<std::string>(), adapter::commits_named(*text)};
}

// Whether the line is something the session said or did. The session's header records the
// commit checked out when the session began (`git.commit_hash`): a commit the session started
// from is not one it mentions.
bool said_in_session(std::string_view line) {
    if (line.find("\"session_meta\"") == std::string_view::npos)
        return true;
    const auto record = json::parse_lenient(line);
    return !record || !record->is_object() || record->value("type", Json()) != "session_meta";
}

} // namespace

std::optional<double> commit_call_time(std::string_view line) noexcept {
    if (line.find("\"function_call\"") == std::string_view::npos)
        return std::nullopt;
    try {
        return function_call_line(line).time;
    } catch (...) {
        fail_soft::fell_back(logger(), "commit_call_time fell back");
        return std::nullopt;
    }
}

adapter::LineCallsFn rollout_calls() {
    // The function calls of this rollout already seen, so that the items reporting their runs
    // are not counted as calls again; an item still carries its call's output.
    auto calls = std::make_shared<std::unordered_set<std::string>>();
    return [calls](std::string_view line, bool want_outputs) -> adapter::LineCalls {
        adapter::LineCalls found;
        try {
            if (line.find("\"function_call\"") != std::string_view::npos) {
                const CallLine call = function_call_line(line);
                if (call.call_id)
                    calls->insert(*call.call_id);
                found.commit_call = call.time;
                if (call.time && call.call_id)
                    found.call_id = *call.call_id;
                return found;
            }
            if (line.find("\"CommandExecution\"") != std::string_view::npos) {
                const CallLine item = command_item_line(line);
                if (!item.call_id) {
                    found.commit_call = item.time;
                    return found;
                }
                if (calls->count(*item.call_id) == 0 && item.time) {
                    found.commit_call = item.time;
                    found.call_id = *item.call_id;
                }
                if (item.output && (want_outputs || found.commit_call))
                    found.outputs.push_back({*item.call_id, adapter::commits_named(*item.output)});
                return found;
            }
            if (want_outputs && line.find("\"function_call_output\"") != std::string_view::npos &&
                adapter::may_name_commit(line)) {
                if (auto output = function_output_line(line))
                    found.outputs.push_back(std::move(*output));
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // One unreadable line costs its own call or output only.
            fail_soft::fell_back(logger(), "Call not read from a rollout line");
        }
        return found;
    };
}

adapter::CommitClaims scan_sessions(const stdfs::path& repo_root,
                                    const std::vector<std::string>& shas,
                                    std::optional<double> since,
                                    const std::optional<adapter::CommitTimes>& times) {
    const adapter::ShaMatcher matcher(shas);
    if (!matcher)
        return {};
    const std::string root = repo_root.string();
    adapter::CommitClaims claims;
    auto rollouts = rollouts_newest_first();
    if (rollouts.size() > MAX_SCAN_FILES)
        rollouts.resize(MAX_SCAN_FILES);
    for (const auto& path : rollouts) {
        if (claude_code::older_than(path, since))
            continue;
        if (rollout_cwd(path) != root)
            continue;
        const auto found =
            matcher.scan_transcript_calls(path, times, rollout_calls(), said_in_session);
        if (found.mentioned.empty() && found.produced.empty())
            continue;
        const auto session = extract_session_id_from_file(path);
        if (!session || session->empty())
            continue;
        for (const auto& sha : found.mentioned)
            adapter::add_session(claims.mentioned, sha, *session);
        for (const auto& sha : found.produced)
            adapter::add_session(claims.produced, sha, *session);
    }
    return claims;
}

} // namespace korvid::codex_cli::detail
