// Which of the repository's Codex sessions made or mention a batch of commits.
//
// Codex's store is organised by date, not by project, so only the rollouts whose header
// records the repository root are read: a session committing in another repository at the
// same moment must never become the producer of a commit made here.
//
// A commit call is a function call whose command runs a git command that makes a commit, as
// the shell and git read the command line (`git_calls`), or, for a command run from inside a
// code-mode cell, the shell item Codex records for it (which says when the command started,
// and is filed when it completed). An item that reports the run of a function call already
// seen is that same call and is not counted twice. The
// call's output, in the item, in the function call's output record or in the event that
// ends the command's run, names the commits it made, its exit status says whether the command
// failed, and it may hold git's refusal to commit; a record that states the exit status was
// filed once the command had returned (an exec_command output filed while the command runs on
// states the session it runs in instead). The older `shell` calls store their output as
// JSON text holding the output and its exit status; it is read as the newer forms are. A session
// mentions a commit only in what the model wrote itself: its assistant messages.

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/agents/codex_cli/codex_cli.hpp"
#include "korvid/agents/git_calls/git_calls.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <unordered_set>

namespace korvid::codex_cli::detail {
namespace {

struct CallLine {
    std::optional<double> time;
    std::optional<std::string> call_id;
    std::optional<std::string> output; // a commit command item's output
    bool failed = false;               // the item's exit status is not 0
    std::optional<double> returned;    // when the item says the command ended
    git_calls::CommitCall commit;
};

// The git commands a command given as text or as an argument list runs.
std::vector<git_calls::GitRun> runs_of(const Json& command) {
    if (command.is_string())
        return git_calls::git_runs(command.get_ref<const std::string&>());
    if (!command.is_array())
        return {};
    std::vector<std::string> argv;
    for (const Json& word : command) {
        if (!word.is_string())
            return {};
        argv.push_back(word.get<std::string>());
    }
    return git_calls::git_runs(argv);
}

// `here` for a call whose working directory a record gives (a path, or a file:// URL); the
// session's own, the repository's top folder, when it gives none.
git_calls::Here where(const git_calls::Here& here, const Json* cwd) {
    git_calls::Here at = here;
    at.cwd = here.root;
    if (cwd != nullptr && cwd->is_string()) {
        std::string_view path = cwd->get_ref<const std::string&>();
        if (path.rfind("file://", 0) == 0)
            path.remove_prefix(7);
        at.cwd = std::string(path);
    }
    return at;
}

// What a function call's arguments (JSON text) run: its `cmd` or its `command`, in its
// `workdir`.
git_calls::CommitCall arguments_call(const std::string& arguments, const git_calls::Here& here) {
    const auto parsed = json::parse_lenient(arguments);
    if (!parsed || !parsed->is_object())
        return {};
    for (const char* key : {"cmd", "command"}) {
        const Json* command = json::find_member(*parsed, key);
        if (command != nullptr)
            return git_calls::commit_call(runs_of(*command),
                                          where(here, json::find_member(*parsed, "workdir")));
    }
    return {};
}

// A non-zero exit status, given as a whole number.
bool failed_status(const Json& status) {
    return status.is_number_integer() && status.get<std::int64_t>() != 0;
}

// The exit status a shell output's header states ("Process exited with code 1" or
// "Exit code: 1", in the lines before "Output:"), when it states one.
std::optional<std::int64_t> header_status(std::string_view text) {
    constexpr std::string_view FORMS[] = {"Process exited with code ", "Exit code: "};
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line == "Output:")
            break;
        for (const std::string_view form : FORMS) {
            if (line.substr(0, form.size()) != form)
                continue;
            std::int64_t status = 0;
            const std::string_view digits = line.substr(form.size());
            const auto [stop, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), status);
            if (error == std::errc() && stop == digits.data() + digits.size())
                return status;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The time of a record that states the exit status of the command it reports, when it does:
// a command still running when its output was filed ("Process running with session ID") has
// not returned by then.
std::optional<double> ended_at(bool states_status, std::optional<double> time) {
    return states_status ? time : std::nullopt;
}

// A shell call's output, filed at `time`, as its commits and exit status: the older `shell`
// call's JSON text {"output": ..., "metadata": {"exit_code": ...}} unwrapped, else the text
// with its header.
adapter::CallOutput shell_output(std::string call_id, const std::string& text,
                                 std::optional<double> time) {
    adapter::CallOutput out{std::move(call_id), {}};
    if (!text.empty() && text.front() == '{') {
        const auto wrapped = json::parse_lenient(text);
        if (wrapped && wrapped->is_object()) {
            const auto inner = wrapped->find("output");
            const auto metadata = wrapped->find("metadata");
            if (inner != wrapped->end() && inner->is_string()) {
                adapter::read_output(out, inner->get_ref<const std::string&>());
                if (metadata != wrapped->end() && metadata->is_object()) {
                    const Json status = metadata->value("exit_code", Json());
                    out.failed = failed_status(status);
                    out.returned = ended_at(status.is_number_integer(), time);
                }
                return out;
            }
        }
    }
    const auto status = header_status(text);
    adapter::read_output(out, text);
    out.failed = status.value_or(0) != 0;
    out.returned = ended_at(status.has_value(), time);
    return out;
}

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

// A function call on the line: its commit time, when it is a commit call, and its call id.
CallLine function_call_line(std::string_view line, const git_calls::Here& here) {
    CallLine out;
    const auto record = record_with_payload(line, "function_call");
    if (!record)
        return out;
    const Json& payload = record->at("payload");
    const auto id = payload.find("call_id");
    if (id != payload.end() && id->is_string())
        out.call_id = id->get<std::string>();
    const auto arguments = payload.find("arguments");
    if (arguments == payload.end() || !arguments->is_string())
        return out;
    const std::string& text = arguments->get_ref<const std::string&>();
    out.commit = arguments_call(text, here);
    if (!out.commit.commits)
        return out;
    const auto timestamp = record->find("timestamp");
    out.time = timestamp == record->end() ? std::nullopt : adapter::parse_iso_time(*timestamp);
    return out;
}

// A shell item on the line whose command holds "git commit": its time and id.
CallLine command_item_line(std::string_view line, const git_calls::Here& here) {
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
    out.commit =
        git_calls::commit_call(runs_of(*command), where(here, json::find_member(*item, "cwd")));
    if (!out.commit.commits)
        return out;
    // The record is filed when the command completed; the item says when it started.
    const auto timestamp = record->find("timestamp");
    const auto completed =
        timestamp == record->end() ? std::nullopt : adapter::parse_iso_time(*timestamp);
    const Json started = payload.value("started_at_ms", Json());
    out.time = completed;
    if (started.is_number() && started.get<double>() > 0 &&
        (!completed || started.get<double>() / 1000 < *completed))
        out.time = started.get<double>() / 1000;
    const auto output = item->find("aggregated_output");
    if (output != item->end())
        out.output = output_text(*output);
    const Json status = item->value("exit_code", Json());
    out.failed = failed_status(status);
    out.returned = ended_at(status.is_number_integer(), completed);
    return out;
}

// The payload of a line's record that files an output, with the call id it files it under and
// the record's time.
struct FiledOutput {
    Json payload;
    std::string call_id;
    std::optional<double> time;
};

// The line's record of the given type that files an output.
std::optional<FiledOutput> output_payload(std::string_view line, std::string_view type) {
    auto record = record_with_payload(line, type);
    if (!record)
        return std::nullopt;
    FiledOutput filed{std::move(record->at("payload")), {}, std::nullopt};
    const auto id = filed.payload.find("call_id");
    if (id == filed.payload.end() || !id->is_string())
        return std::nullopt;
    filed.call_id = id->get<std::string>();
    const auto timestamp = record->find("timestamp");
    if (timestamp != record->end())
        filed.time = adapter::parse_iso_time(*timestamp);
    return filed;
}

// The output a function call's output record on the line holds, under its call id.
std::optional<adapter::CallOutput> function_output_line(std::string_view line) {
    auto found = output_payload(line, "function_call_output");
    if (!found)
        return std::nullopt;
    const auto output = found->payload.find("output");
    const auto text = output == found->payload.end() ? std::nullopt : output_text(*output);
    if (!text)
        return std::nullopt;
    return shell_output(std::move(found->call_id), *text, found->time);
}

// The output the event ending a command's run holds, under its call id.
std::optional<adapter::CallOutput> command_end_line(std::string_view line) {
    auto found = output_payload(line, "exec_command_end");
    if (!found)
        return std::nullopt;
    const Json& payload = found->payload;
    adapter::CallOutput out{std::move(found->call_id), {}};
    // An event without the output's text tells nothing of what the command printed.
    out.cut = true;
    for (const char* key : {"aggregated_output", "stdout"}) {
        const auto output = payload.find(key);
        if (output != payload.end() && output->is_string()) {
            adapter::read_output(out, output->get_ref<const std::string&>());
            break;
        }
    }
    const Json status = payload.value("exit_code", Json());
    out.failed = failed_status(status);
    out.returned = ended_at(status.is_number_integer(), found->time);
    return out;
}

// The text of the model's own message on the line: an assistant message's parts, or the
// item or event Codex records for it.
std::string message_text(std::string_view line) {
    std::string text;
    const auto record = json::parse_lenient(line);
    if (!record || !record->is_object())
        return text;
    const auto payload = record->find("payload");
    if (payload == record->end() || !payload->is_object())
        return text;
    const Json type = payload->value("type", Json());
    const Json* parts = nullptr;
    if (type == "message" && payload->value("role", Json()) == "assistant") {
        parts = json::find_member(*payload, "content");
    } else if (type == "item_completed") {
        const Json* item = json::find_member(*payload, "item");
        if (item && item->is_object() && item->value("type", Json()) == "AgentMessage")
            parts = json::find_member(*item, "content");
    } else if (type == "agent_message") {
        const Json* message = json::find_member(*payload, "message");
        if (message && message->is_string())
            text = message->get<std::string>();
        return text;
    }
    if (!parts || !parts->is_array())
        return text;
    for (const Json& part : *parts) {
        const Json* words = part.is_object() ? json::find_member(part, "text") : nullptr;
        if (words && words->is_string()) {
            text += words->get_ref<const std::string&>();
            text += '\n';
        }
    }
    return text;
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

std::string own_text(std::string_view line) noexcept {
    try {
        if (line.find("\"assistant\"") == std::string_view::npos &&
            line.find("AgentMessage") == std::string_view::npos &&
            line.find("\"agent_message\"") == std::string_view::npos)
            return {};
        if (!said_in_session(line))
            return {};
        return message_text(line);
    } catch (...) {
        fail_soft::fell_back(logger(), "Message text not read from a rollout line");
    }
    return {};
}

adapter::LineCallsFn rollout_calls(git_calls::Here here) {
    // The function calls of this rollout already seen, so that the items reporting their runs
    // are not counted as calls again; an item still carries its call's output.
    auto calls = std::make_shared<std::unordered_set<std::string>>();
    return [calls, here = std::move(here)](std::string_view line,
                                           bool want_outputs) -> adapter::LineCalls {
        adapter::LineCalls found;
        try {
            if (line.find("\"function_call\"") != std::string_view::npos) {
                const CallLine call = function_call_line(line, here);
                if (call.call_id)
                    calls->insert(*call.call_id);
                found.commit_call = call.time;
                found.commit = call.commit;
                if (call.time && call.call_id)
                    found.call_id = *call.call_id;
                return found;
            }
            if (line.find("\"CommandExecution\"") != std::string_view::npos) {
                const CallLine item = command_item_line(line, here);
                if (!item.call_id) {
                    found.commit_call = item.time;
                    found.commit = item.commit;
                    return found;
                }
                if (calls->count(*item.call_id) == 0 && item.time) {
                    found.commit_call = item.time;
                    found.commit = item.commit;
                    found.call_id = *item.call_id;
                }
                if ((item.output || item.failed || item.returned) &&
                    (want_outputs || found.commit_call)) {
                    adapter::CallOutput out{*item.call_id, {}};
                    out.failed = item.failed;
                    out.returned = item.returned;
                    out.cut = true;
                    if (item.output)
                        adapter::read_output(out, *item.output);
                    found.outputs.push_back(std::move(out));
                }
                return found;
            }
            if (!want_outputs)
                return found;
            // An output that names no commit is read too when it may state a failure.
            const bool may_matter = line.find("exit") != std::string_view::npos ||
                                    line.find("Exit") != std::string_view::npos ||
                                    adapter::may_tell_of_commits(line);
            if (!may_matter)
                return found;
            if (line.find("\"function_call_output\"") != std::string_view::npos) {
                if (auto output = function_output_line(line))
                    found.outputs.push_back(std::move(*output));
            } else if (line.find("\"exec_command_end\"") != std::string_view::npos) {
                if (auto output = command_end_line(line))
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
    git_calls::Here here{.cwd = {}, .root = root, .pull_rebases = {}};
    if (times && times->lineage) {
        here.pull_rebases = times->lineage->pull_rebases;
        here.branch = times->lineage->branch;
    }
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
            matcher.scan_transcript_calls(path, times, rollout_calls(here), own_text);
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
