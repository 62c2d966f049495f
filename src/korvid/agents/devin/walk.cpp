// Devin: the one walk over a session's rows, tool attribution, and the two views built from
// it (the uploaded telemetry and the local-only session facts).

#include "korvid/agents/devin/devin.hpp"

#include "korvid/support/checked.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <simdjson.h>

#include <unordered_map>
#include <unordered_set>

namespace korvid::devin {

namespace {

// Reads one session's rows from the SQLite store and turns them into either telemetry or session
// facts. walk_session first passes each row text through MessageFold, then fold_message parses the
// survivors in order and fills one DevinSessionWalk with metrics, tool counts, trace, written
// files and milestones. Folding has to finish before parsing starts, because a later row can
// replace an earlier one. extract_telemetry and build_session_facts both begin with resolved_walk
// and derive their results from that filled state, while the adapter methods turn exceptions into
// an absent result.
std::optional<std::string_view> text_of(const Json* value) {
    if (value && value->is_string())
        return std::string_view(value->get_ref<const std::string&>());
    return std::nullopt;
}

// Missing, non-string and empty values all become nullopt, so one test is enough before using the
// text as a key. The view points into the Json, which must outlive it.
std::optional<std::string_view> non_empty_text(const Json* value) {
    auto text = text_of(value);
    return text && !text->empty() ? text : std::nullopt;
}

// A repeated key gets the new value but keeps its first position: storing r1, r2, r1 leaves r1 in
// front and r2 at the back. last_request_prompt_total relies on this order.
void store(std::vector<std::pair<std::string, Json>>& map, std::string_view key, Json value) {
    for (auto& [k, v] : map) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    map.emplace_back(std::string(key), std::move(value));
}

// Keeps one row per message id, checked cheaply: each row is validated and its id and role
// read without building a tree; only the surviving text of each message is parsed later.
class MessageFold {
  public:
    // A row that fails a check is dropped whole, so it never displaces an earlier good row with
    // the same id.
    void offer(std::string_view raw) {
        simdjson::dom::element doc;
        const auto error = parser_.parse(raw.data(), raw.size()).get(doc);
        if (error == simdjson::NUMBER_ERROR) {
            // Valid JSON with a number wider than 64 bits: the full parser reads it.
            offer_parsed(raw);
            return;
        }
        if (error)
            return; // not JSON
        simdjson::dom::object object;
        if (doc.get_object().get(object))
            return;
        std::string_view id;
        // A missing member or a wrong type surfaces as an error from the final get, so the id is
        // examined only after it was really read.
        if (object["message_id"].get_string().get(id) || id.empty())
            return;
        std::string_view role;
        // Other roles stop here, which is why fold_message can treat whatever is not "tool" as an
        // assistant message.
        if (object["role"].get_string().get(role) || (role != "assistant" && role != "tool"))
            return;
        keep(id, raw);
    }
    [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

  private:
    // Applies the same id and role rules as the fast path; the two must change together, or
    // acceptance would depend on how large a number in the row is.
    void offer_parsed(std::string_view raw) {
        const auto parsed = json::parse(raw);
        if (!parsed || !parsed->is_object())
            return;
        const auto id = non_empty_text(json::find_member(*parsed, "message_id"));
        const auto role = text_of(json::find_member(*parsed, "role"));
        if (id && (role == "assistant" || role == "tool"))
            keep(*id, raw);
    }
    void keep(std::string_view id, std::string_view raw) {
        // The size is taken before the append, so it is the slot a new message will get. Rows a,
        // b, a give a slot 0 and b slot 1, and the third row overwrites slot 0 with the newer
        // text.
        auto [it, added] = index_.try_emplace(std::string(id), messages_.size());
        if (added)
            messages_.emplace_back(raw);
        else
            messages_[it->second].assign(raw);
    }

    // Reused across rows to keep its buffers. Each parse invalidates the elements and views of the
    // previous one, so keep copies the id and the text.
    simdjson::dom::parser parser_;
    // Holds positions, not pointers, so entries stay valid when messages_ grows and reallocates.
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> messages_; // raw text, in first-stored order
};

// The caller passes the same seen_calls for the whole session, since a call can be repeated in a
// different message from the one that first recorded it.
void fold_message(detail::DevinSessionWalk& walk, const Json& message,
                  std::unordered_set<std::string>& seen_calls) {
    const auto role = text_of(json::find_member(message, "role"));
    // A tool row carries the outcome of an earlier call, matched by call id. Messages must
    // therefore be folded in stored order, so that the command is observed before its result
    // arrives.
    if (role == "tool") {
        walk.milestones.resolve(text_of(json::find_member(message, "tool_call_id")),
                                text_of(json::find_member(message, "content")));
        return;
    }
    const Json* metadata = json::find_member(message, "metadata");
    if (metadata && metadata->is_object()) {
        const auto request_id = non_empty_text(json::find_member(*metadata, "request_id"));
        const Json* metrics = json::find_member(*metadata, "metrics");
        // Keyed by request, so two messages that share a request id and each report 100 input
        // tokens count as 100, not 200; the later metrics win.
        if (request_id && metrics && metrics->is_object())
            store(walk.request_metrics, *request_id, *metrics);
    }
    const Json* calls = json::find_member(message, "tool_calls");
    if (!calls || !calls->is_array())
        return;
    for (const Json& call : *calls) {
        if (!call.is_object())
            continue;
        // A call without an id cannot be recognised as a repeat, so it is counted each time it
        // appears.
        if (const auto id = non_empty_text(json::find_member(call, "id"))) {
            if (!seen_calls.insert(std::string(*id)).second)
                continue; // the same call re-recorded in a later message
        }
        detail::observe_tool_call(walk, call);
    }
}

std::int64_t metric(const Json& metrics, const char* key) {
    return adapter::safe_count(json::find_member(metrics, key));
}

} // namespace

// The vocabulary, the histogram and the milestone branch all take their shell tools from this
// list, so a tool added here is treated as a shell in all three.
const std::vector<std::string>& DEVIN_SHELL_TOOLS() {
    static const std::vector<std::string> tools{"exec", "shell_command"};
    return tools;
}

const session_trace::ToolVocabulary& DEVIN_VOCAB() {
    static const session_trace::ToolVocabulary vocab = [] {
        session_trace::ToolVocabulary v;
        v.name = "devin";
        v.read_tools = {"read", "grep", "find_file_by_name", "notebook_read"};
        v.write_tools = {"write", "edit", "notebook_edit"};
        v.agent_tools = {"run_subagent"};
        v.web_tools = {"webfetch", "web_search"};
        v.shell_tools = DEVIN_SHELL_TOOLS();
        v.read_path_keys = {"file_path", "path", "notebook_path"};
        v.read_label_keys = {"pattern"};
        // observe_tool_call looks up these same two keys by hand, in this order, when it records
        // written files; keep both places in step.
        v.write_path_keys = {"file_path", "notebook_path"};
        v.agent_label_keys = {"title", "task"};
        v.web_label_keys = {"query", "url"};
        v.command_keys = {"command"};
        return v;
    }();
    return vocab;
}

namespace detail {

// Returns nullopt rather than zeros when no request carried metrics, which extract_telemetry
// reports as "partial". With 100 uncached, 900 cache read and 50 cache creation tokens, "input" is
// 1050 and "input_uncached" stays 100.
std::optional<Json> DevinSessionWalk::token_summary() const {
    if (request_metrics.empty())
        return std::nullopt;
    std::int64_t uncached = 0, cache_read = 0, cache_creation = 0, output = 0;
    for (const auto& [id, metrics] : request_metrics) {
        uncached = checked::add(uncached, metric(metrics, "input_tokens"));
        cache_read = checked::add(cache_read, metric(metrics, "cache_read_tokens"));
        cache_creation = checked::add(cache_creation, metric(metrics, "cache_creation_tokens"));
        output = checked::add(output, metric(metrics, "output_tokens"));
    }
    // Devin's input_tokens leaves out the cache: all billable input is the three-way sum.
    return Json{{"input", checked::add(checked::add(uncached, cache_read), cache_creation)},
                {"output", output},
                {"cache_read", cache_read},
                {"cache_creation", cache_creation},
                {"input_uncached", uncached}};
}

// Measures the prompt of a single request, not the session's total, and leaves output out: 10
// uncached, 2000 read and 300 created give 2310. Session facts show it as the used part of the
// context window.
std::optional<std::int64_t> DevinSessionWalk::last_request_prompt_total() const {
    if (request_metrics.empty())
        return std::nullopt;
    const Json& last = request_metrics.back().second;
    return checked::add(
        checked::add(metric(last, "input_tokens"), metric(last, "cache_read_tokens")),
        metric(last, "cache_creation_tokens"));
}

// A call without a name changes nothing. MCP and skill calls return from their own branches, so
// only the remaining tools can record a written file or a shell command.
void observe_tool_call(DevinSessionWalk& state, const Json& call) {
    const auto name_text = non_empty_text(json::find_member(call, "name"));
    if (!name_text)
        return;
    const std::string name(*name_text);
    const Json* raw_args = json::find_member(call, "arguments");
    // Arguments that are absent or not an object become an empty object: the call still counts,
    // and the lookups below simply find nothing.
    const Json args = raw_args && raw_args->is_object() ? *raw_args : Json::object();
    state.saw_tool_event = true;
    const auto command = text_of(json::find_member(args, "command"));

    if (name == "mcp_call_tool") {
        const auto server = non_empty_text(json::find_member(args, "server_name"));
        const auto tool = non_empty_text(json::find_member(args, "tool_name"));
        // Without both parts no qualified name can be built, so the call is counted under the
        // wrapper's own name.
        if (!server || !tool) {
            state.histogram.observe("mcp_call_tool");
            state.trace_agg.add("Other", "mcp_call_tool");
            return;
        }
        const std::string formed = "mcp__" + std::string(*server) + "__" + std::string(*tool);
        std::optional<std::string_view> memory_key;
        const Json* inner = json::find_member(args, "arguments");
        // The called tool's own arguments sit one level deeper. Its "key" is handed on only for
        // korvid memory tools; for other MCP tools it is not read.
        if (usage_count::is_korvid_memory_tool(formed) && inner && inner->is_object())
            memory_key = text_of(json::find_member(*inner, "key"));
        state.histogram.observe(formed, std::nullopt, std::nullopt, memory_key);
        const auto bare = usage_count::korvid_mcp_tool(formed);
        if (bare && !bare->empty())
            state.trace_agg.add("korvid", *bare);
        else
            state.trace_agg.add("Other", formed);
        return;
    }
    if (name == "skill") {
        // A missing or non-text command counts as "invoke", but an empty string does not and falls
        // to the plain "skill" count.
        const std::string_view operation =
            text_of(json::find_member(args, "command")).value_or("invoke");
        const auto skill = text_of(json::find_member(args, "skill"));
        if (operation == "invoke" && skill && !skill->empty())
            state.histogram.observe("Skill", std::nullopt, skill);
        else
            state.histogram.observe("skill");
        state.trace_agg.add("Other", "skill");
        return;
    }

    state.histogram.observe(name, command, std::nullopt, std::nullopt, DEVIN_SHELL_TOOLS());
    session_trace::classify_tool(name, args, state.trace_agg, DEVIN_VOCAB());
    if (session_trace::contains(DEVIN_VOCAB().write_tools, name)) {
        auto path = non_empty_text(json::find_member(args, "file_path"));
        if (!path)
            path = non_empty_text(json::find_member(args, "notebook_path"));
        if (!path)
            return;
        // Devin's whole-file write is the operation the classifier knows as "Write".
        const std::string_view change =
            session_trace::classify_write(name == "write" ? "Write" : name, *path, DEVIN_VOCAB());
        // The limit applies to new paths only: once the list is full, another edit of a listed
        // file still updates its entry, while an unlisted file is left out.
        const bool known = std::any_of(state.written.begin(), state.written.end(),
                                       [&](const auto& entry) { return entry.first == *path; });
        if (known || state.written.size() < session_trace::MAX_WRITTEN_FILES)
            store(state.written, *path, Json{{"path", *path}, {"change", std::string(change)}});
    } else if (session_trace::contains(DEVIN_SHELL_TOOLS(), name) && command && !command->empty()) {
        // The call id goes along so that a later tool row with the same id can settle this
        // command's outcome.
        state.milestones.observe_command(text::strip(*command),
                                         text_of(json::find_member(call, "id")));
    }
}

std::optional<DevinSessionWalk> walk_session(const std::string& session_id,
                                             std::optional<usage_count::KeySet> memory_keys) {
    const auto db_path = session_db_path();
    if (!db_path)
        return std::nullopt;
    auto conn = connect(*db_path);
    if (!conn)
        return std::nullopt;
    DevinSessionWalk walk;
    walk.histogram = usage_count::ToolHistogram(std::move(memory_keys));
    MessageFold fold;
    try {
        // Doubles as the existence check: no row means an unknown session, whereas a row with an
        // empty model only leaves the model unset.
        auto model = conn->prepare("SELECT model FROM sessions WHERE id = ?");
        model.bind({session_id});
        if (!model.step())
            return std::nullopt; // rows that carry an unknown session's id count for nothing
        if (auto text = model.text_view(0); text && !text->empty())
            walk.model = std::string(*text);
        // MessageFold lets the last row offered win, so this order is what makes the surviving
        // text the one with the highest row_id.
        auto rows = conn->prepare(
            "SELECT chat_message FROM message_nodes WHERE session_id = ? ORDER BY row_id");
        rows.bind({session_id});
        // Stepped, never fetched whole: the store is held only while its rows are read.
        while (rows.step()) {
            if (auto raw = rows.text_view(0))
                fold.offer(*raw);
        }
    } catch (const sqlite::SqliteError&) {
        // Rows already folded are discarded, so a failed read gives no result instead of counts
        // that are too low.
        fail_soft::fell_back(logger(), "Devin session walk query failed");
        return std::nullopt;
    }
    // Parsing needs only the copied texts, so the store is released before that slower work
    // begins.
    conn->close();

    std::unordered_set<std::string> seen_calls;
    for (const std::string& raw : fold.messages()) {
        if (const auto message = json::parse(raw))
            fold_message(walk, *message, seen_calls);
    }
    return walk;
}

namespace {

// The session to read and its walk, with the repository's memory allowlist.
std::optional<std::pair<std::string, DevinSessionWalk>> resolved_walk(const stdfs::path& repo_root,
                                                                      const SessionId& session_id) {
    const auto resolved = resolve_session(repo_root, session_id);
    if (!resolved)
        return std::nullopt;
    auto walk = walk_session(*resolved, usage_count::governed_memory_keys(repo_root));
    if (!walk)
        return std::nullopt;
    return std::pair{*resolved, std::move(*walk)};
}

} // namespace

std::optional<adapter::AgentTelemetry> extract_telemetry(const stdfs::path& repo_root,
                                                         const SessionId& session_id) {
    const bool explicit_id = session_id.has_value();
    auto resolved = resolved_walk(repo_root, session_id);
    if (!resolved)
        return std::nullopt;
    auto& walk = resolved->second;
    auto [breakdown, usage] = walk.histogram.result();
    auto tokens = walk.token_summary();
    // Either tokens or tool counts are enough for a report; only a session with neither yields
    // nothing.
    if (!tokens && breakdown.is_null())
        return std::nullopt;
    auto or_none = [](Json value) {
        return value.is_null() ? std::nullopt : std::optional<Json>(std::move(value));
    };
    adapter::AgentTelemetry telemetry;
    telemetry.tokens.set(tokens);
    telemetry.model.set(walk.model);
    // One entry per distinct request id, so this counts requests, not messages. Zero is reported
    // as absent.
    const auto calls = static_cast<std::int64_t>(walk.request_metrics.size());
    telemetry.api_call_count.set(calls > 0 ? std::optional<std::int64_t>(calls) : std::nullopt);
    telemetry.completeness = std::string(tokens ? "complete" : "partial");
    telemetry.session_id_match = std::string(explicit_id ? "explicit" : "heuristic");
    telemetry.tool_breakdown.set(or_none(std::move(breakdown)));
    telemetry.korvid_tool_usage.set(or_none(std::move(usage)));
    telemetry.skill_calls = walk.histogram.skill_calls();
    telemetry.memory_reads = walk.histogram.memory_reads();
    return telemetry;
}

std::optional<session_trace::SessionFacts> build_session_facts(const stdfs::path& repo_root,
                                                               const SessionId& session_id) {
    auto resolved = resolved_walk(repo_root, session_id);
    if (!resolved)
        return std::nullopt;
    auto& walk = resolved->second;
    session_trace::SessionFacts facts;
    facts.session_id = resolved->first;
    const auto used = walk.last_request_prompt_total();
    const auto window = session_trace::claude_window_for(walk.model);
    // Each half is null on its own when unknown, so a known use of 2310 with an unrecognised model
    // gives a null window beside it.
    facts.context_window =
        Json{{"used", used ? Json(*used) : Json()}, {"window", window ? Json(*window) : Json()}};
    facts.trace = walk.trace_agg.finalize();
    facts.trace_supported = walk.saw_tool_event;
    // Moves the entries out of the walk, so walk.written must not be read after this loop.
    for (auto& [path, entry] : walk.written)
        facts.written_files.push_back(std::move(entry));
    facts.writes_in_trace = true;
    // Works from the trace and written files stored in facts above, so both must be filled before
    // this call.
    facts.steps = session_trace::derive_activity_steps(facts.trace, facts.written_files, {},
                                                       walk.milestones.summary(), DEVIN_VOCAB());
    facts.tokens = walk.token_summary();
    auto usage = walk.histogram.result().second;
    if (!usage.is_null())
        facts.korvid_usage = std::move(usage);
    return facts;
}

} // namespace detail

std::optional<adapter::AgentTelemetry>
DevinAdapter::read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const {
    try {
        return detail::extract_telemetry(repo_root, session_id);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Devin telemetry extraction failed");
        return std::nullopt;
    }
}

std::optional<session_trace::SessionFacts>
DevinAdapter::read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const {
    try {
        return detail::build_session_facts(repo_root, session_id);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Devin session facts extraction failed");
        return std::nullopt;
    }
}

// Repeats the lookup steps in order to find the first that fails; "parse-error" is what remains
// when both the store and the session are found.
std::string DevinAdapter::session_facts_failure_reason(const stdfs::path& repo_root,
                                                       const SessionId& session_id) const {
    const auto db_path = detail::session_db_path();
    if (!db_path || !stdfs::is_regular_file(*db_path))
        return "store-missing";
    if (!detail::resolve_session(repo_root, session_id))
        return "session-missing";
    return "parse-error";
}

} // namespace korvid::devin
