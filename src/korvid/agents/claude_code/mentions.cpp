// Which of the repository's Claude Code sessions made or mention a batch of commits.
//
// Only the repository's own transcripts are read: a session committing in another
// repository at the same moment must never become the producer of a commit made here.
//
// Claude Code puts context before the model by itself: `attachment` lines (among them the
// repository's status with its recent commits) and `api-request-blob` lines, the request
// payloads that repeat them. Neither is something the session said or did, so neither
// mentions a commit; the user's own words in a payload stand in the `user` line too.
//
// A commit call is a `tool_use` block whose command runs a git command that makes a commit, as
// the shell and git read the command line (`git_calls`); its `tool_result`, filed under the
// call's id in a later `user` line, names the commits it made, says (`is_error`) when the
// command failed, and may hold git's refusal to commit; the line's time is when the call
// returned, unless the command runs on in the background (`run_in_background` asked for it, or
// the result's record names the background task it became). A session mentions a commit only
// in what the model wrote itself: the text blocks of its `assistant` lines.

#include "korvid/agents/claude_code/claude_code.hpp"
#include "korvid/agents/git_calls/git_calls.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"

namespace korvid::claude_code {

namespace od = simdjson::ondemand;

namespace detail {

namespace {

// A raw line parsed for the on-demand readers; false when it is not one JSON object.
bool parse_object(jsonl::LineParser& parser, const simdjson::padded_string& padded,
                  od::document& doc, od::object& record) {
    const std::string_view text(padded.data(), padded.size());
    return parser.validate(text) && parser.parse(text).get(doc) == simdjson::SUCCESS &&
           doc.get_object().get(record) == simdjson::SUCCESS;
}

// The content blocks of the line's message; false when it has none.
bool message_content(od::object& record, od::array& content) {
    od::object message;
    return record.find_field_unordered("message").get_object().get(message) == simdjson::SUCCESS &&
           message.find_field_unordered("content").get_array().get(content) == simdjson::SUCCESS;
}

struct ToolCall {
    std::optional<double> time;
    std::string id;
    git_calls::CommitCall commit;
    bool detached = false; // run in the background: its result comes before it ends
};

// The first commit tool call a raw line records: its time, its id and what its command
// tells of its commits, read as the shell and git read it.
std::optional<ToolCall> commit_call(std::string_view line, const git_calls::Here& here) {
    thread_local jsonl::LineParser parser;
    const simdjson::padded_string padded = jsonl::padded(line);
    od::document doc;
    od::object record;
    if (!parse_object(parser, padded, doc, record))
        return std::nullopt;
    // The timestamp comes after the message in Claude Code's lines; it is read first, so
    // that the message need not be left and re-entered.
    std::optional<std::string> timestamp;
    if (auto t = jsonl::string_member(record, "timestamp"))
        timestamp = std::string(*t);
    // The call's working directory, where its commands start.
    git_calls::Here where = here;
    if (!here.root.empty()) {
        if (auto cwd = jsonl::string_member(record, "cwd"))
            where.cwd = std::string(*cwd);
    }
    od::array content;
    if (!message_content(record, content))
        return std::nullopt;
    for (auto element : content) {
        od::object block;
        if (element.get_object().get(block) != simdjson::SUCCESS)
            continue;
        if (jsonl::string_member(block, "type") != "tool_use")
            continue;
        const auto id = jsonl::string_member(block, "id");
        std::string call_id = id ? std::string(*id) : std::string();
        od::object input;
        if (block.find_field_unordered("input").get_object().get(input) != simdjson::SUCCESS)
            continue;
        const auto command = jsonl::string_member(input, "command");
        if (!command)
            continue;
        const git_calls::CommitCall commit =
            git_calls::commit_call(git_calls::git_runs(*command), where);
        bool background = false;
        if (commit.commits &&
            input.find_field_unordered("run_in_background").get_bool().get(background) !=
                simdjson::SUCCESS)
            background = false;
        if (commit.commits)
            return ToolCall{timestamp ? adapter::parse_iso_time(std::string_view(*timestamp))
                                      : std::nullopt,
                            std::move(call_id), commit, background};
    }
    return std::nullopt;
}

// Whether the line's result record says the command went on in the background (asked to, or
// sent there while it ran): then the line's time is not when it ended.
bool went_to_background(std::string_view line, od::object& record) {
    if (line.find("\"backgroundTaskId\"") == std::string_view::npos)
        return false;
    od::object result;
    if (record.find_field_unordered("toolUseResult").get_object().get(result) != simdjson::SUCCESS)
        return false;
    const auto task = jsonl::string_member(result, "backgroundTaskId");
    return task && !task->empty();
}

// The tool results a raw line holds, with the time the line says their calls returned and,
// when `read_text`, the commits each names: a result's content is a text or a list of text
// parts.
std::vector<adapter::CallOutput> tool_outputs(std::string_view line, bool read_text) {
    std::vector<adapter::CallOutput> outputs;
    thread_local jsonl::LineParser parser;
    const simdjson::padded_string padded = jsonl::padded(line);
    od::document doc;
    od::object record;
    if (!parse_object(parser, padded, doc, record))
        return outputs;
    // Read before the message, as the call's own time is.
    std::optional<double> returned;
    if (const auto timestamp = jsonl::string_member(record, "timestamp"))
        returned = adapter::parse_iso_time(*timestamp);
    od::array content;
    if (!message_content(record, content))
        return outputs;
    for (auto element : content) {
        od::object block;
        if (element.get_object().get(block) != simdjson::SUCCESS ||
            jsonl::string_member(block, "type") != "tool_result")
            continue;
        const auto id = jsonl::string_member(block, "tool_use_id");
        if (!id)
            continue;
        adapter::CallOutput output{std::string(*id), {}};
        output.returned = returned;
        bool failed = false;
        output.failed =
            block.find_field_unordered("is_error").get_bool().get(failed) == simdjson::SUCCESS &&
            failed;
        od::value result;
        if (!read_text) {
            outputs.push_back(std::move(output));
            continue;
        }
        // A result whose text cannot be read tells nothing of what the command printed.
        output.cut = true;
        if (block.find_field_unordered("content").get(result) != simdjson::SUCCESS) {
            outputs.push_back(std::move(output));
            continue;
        }
        od::array parts;
        if (const auto text = jsonl::string_of(result)) {
            adapter::read_output(output, *text);
        } else if (result.get_array().get(parts) == simdjson::SUCCESS) {
            // The parts read as one output, each on lines of its own.
            std::string joined;
            for (auto part : parts) {
                od::object piece;
                if (part.get_object().get(piece) != simdjson::SUCCESS)
                    continue;
                if (const auto piece_text = jsonl::string_member(piece, "text")) {
                    joined += *piece_text;
                    joined += '\n';
                }
            }
            adapter::read_output(output, joined);
        }
        outputs.push_back(std::move(output));
    }
    if (!outputs.empty() && went_to_background(line, record)) {
        for (adapter::CallOutput& output : outputs)
            output.returned.reset();
    }
    return outputs;
}

adapter::LineCalls calls_of(std::string_view line, bool want_outputs,
                            const git_calls::Here& here) noexcept {
    adapter::LineCalls found;
    try {
        if (line.find("\"tool_use\"") != std::string_view::npos) {
            if (auto call = commit_call(line, here)) {
                found.commit_call = call->time;
                found.commit = call->commit;
                found.detached = call->detached;
                if (call->time)
                    found.call_id = std::move(call->id);
            }
        }
        // Every result is read for the time its call returned; its text only when it may
        // tell of commits (name one, hold git's refusal, say git made one or only
        // fast-forwarded, or be cut short).
        if (want_outputs && line.find("\"tool_result\"") != std::string_view::npos)
            found.outputs = tool_outputs(line, adapter::may_tell_of_commits(line));
    } catch (...) {
        // One unreadable line costs its own call or output only.
        fail_soft::fell_back(logger(), "Call not read from a line");
        return {};
    }
    return found;
}

} // namespace

adapter::LineCalls line_calls(std::string_view line, bool want_outputs) noexcept {
    return calls_of(line, want_outputs, {});
}

adapter::LineCallsFn line_calls_in(git_calls::Here here) {
    return [here = std::move(here)](std::string_view line, bool want_outputs) {
        return calls_of(line, want_outputs, here);
    };
}

bool said_in_session(std::string_view line) noexcept {
    if (line.find("\"attachment\"") == std::string_view::npos &&
        line.find("\"api-request-blob\"") == std::string_view::npos)
        return true;
    try {
        thread_local jsonl::LineParser parser;
        const simdjson::padded_string padded = jsonl::padded(line);
        const std::string_view text(padded.data(), padded.size());
        od::document doc;
        od::object record;
        if (!parser.validate(text) || parser.parse(text).get(doc) != simdjson::SUCCESS ||
            doc.get_object().get(record) != simdjson::SUCCESS)
            return true;
        const auto type = jsonl::string_member(record, "type");
        return type != "attachment" && type != "api-request-blob";
    } catch (...) {
        fail_soft::fell_back(logger(), "Line kind not read");
    }
    return true;
}

std::string own_text(std::string_view line) noexcept {
    std::string text;
    if (line.find("\"assistant\"") == std::string_view::npos || !said_in_session(line))
        return text;
    try {
        thread_local jsonl::LineParser parser;
        const simdjson::padded_string padded = jsonl::padded(line);
        od::document doc;
        od::object record;
        if (!parse_object(parser, padded, doc, record) ||
            jsonl::string_member(record, "type") != "assistant")
            return text;
        od::array content;
        if (!message_content(record, content))
            return text;
        for (auto element : content) {
            od::object block;
            if (element.get_object().get(block) != simdjson::SUCCESS ||
                jsonl::string_member(block, "type") != "text")
                continue;
            if (const auto words = jsonl::string_member(block, "text")) {
                text += *words;
                text += '\n';
            }
        }
    } catch (...) {
        fail_soft::fell_back(logger(), "Message text not read from a line");
        text.clear();
    }
    return text;
}

} // namespace detail

adapter::CommitClaims
ClaudeCodeAdapter::commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                                 std::optional<double> since,
                                 const std::optional<adapter::CommitTimes>& commit_times) const {
    try {
        const adapter::ShaMatcher matcher(shas);
        if (!matcher)
            return {};
        adapter::CommitClaims claims;
        git_calls::Here here{.cwd = {}, .root = repo_root.string(), .pull_rebases = {}};
        if (commit_times && commit_times->lineage) {
            here.pull_rebases = commit_times->lineage->pull_rebases;
            here.branch = commit_times->lineage->branch;
        }
        const adapter::LineCallsFn calls = detail::line_calls_in(std::move(here));
        for (const auto& path :
             detail::owned_session_files(repo_root, since, MAX_SESSIONS_SCANNED)) {
            const std::string session = path.stem().string();
            const auto found =
                matcher.scan_transcript_calls(path, commit_times, calls, detail::own_text);
            for (const auto& sha : found.mentioned)
                adapter::add_session(claims.mentioned, sha, session);
            for (const auto& sha : found.produced)
                adapter::add_session(claims.produced, sha, session);
        }
        return claims;
    } catch (...) {
        fail_soft::fell_back(logger(), "Claude Code session scan failed");
    }
    return {};
}

} // namespace korvid::claude_code
