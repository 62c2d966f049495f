// The single pass over a Codex rollout, into the record both views read.
//
// Rollouts run to hundreds of megabytes, and most of their bytes (messages, reasoning,
// command outputs, settings, rate limits) cannot change the record. Each line is first read
// lazily, only its record type, its payload type and the few ids that decide whether the
// walk would act on it (simdjson on-demand indexes the line without copying its texts), as a
// whole parse reads them: keys unescaped, a repeated key taking its last value. That look
// needs nothing the walk holds, so it runs ahead on a second thread (codex_cli/glance). Only
// the lines the walk acts on are parsed whole. The record equals what a parse of every line
// gives: a line is passed over only when the walk, given what it holds so far, would leave
// it unchanged (an output whose call nothing waits for, an item whose call was already
// recorded), and a line the lazy reader cannot read (cut short, say) is parsed whole.
//
// A line the walk acts on is parsed whole by simdjson's validating parser, and only the
// members the walk reads are copied out of it (a token count's totals, a call's name, id and
// arguments), never the texts around them. That parse reads a line as the JSON reader does:
// a repeated key takes its last value in its first place, and a line it refuses (a number
// wider than 64 bits, the NaN and Infinity words, a lone surrogate escape, bytes that are not
// UTF-8, deep nesting) goes to the JSON reader itself, which then decides.
//
// Current Codex CLI reports a shell run or an applied patch as an item record
// ("item_completed", item type "CommandExecution" or "FileChange"), beside the function or
// custom tool call that asked for it, or alone when the call came from inside a code-mode
// cell. Each call counts once: an item whose id names a call already recorded adds only
// what that call lacks (the applied patch's outcome).

#include "korvid/agents/codex_cli/codex_cli.hpp"
#include "korvid/agents/codex_cli/glance.hpp"

#include "korvid/agents/context_prefix/context_prefix.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <simdjson.h>

#include <cstring>
#include <initializer_list>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace korvid::codex_cli {

SessionWalk::SessionWalk() : milestones(regex::Regex(EXIT_CODE_RE)) {}

bool SessionWalk::call_seen(std::string_view call_id) const {
    return call_ids_.find(call_id) != call_ids_.end();
}

void SessionWalk::remember_call(std::string_view call_id) {
    if (call_id.empty() || !call_ids_.insert(std::string(call_id)).second)
        return;
    call_order_.emplace_back(call_id);
    if (call_order_.size() > MAX_REMEMBERED_CALLS) {
        call_ids_.erase(call_order_.front());
        call_order_.pop_front();
    }
}

void SessionWalk::record_written(const Json& change) {
    const auto& path = change["path"].get_ref<const std::string&>();
    if (const auto found = written_at_.find(path); found != written_at_.end()) {
        written[found->second] = change;
        return;
    }
    if (written.size() >= session_trace::MAX_WRITTEN_FILES)
        return;
    written_at_.emplace(path, written.size());
    written.push_back(change);
}

namespace detail {
namespace {

std::optional<std::string_view> text_member(const Json& object, const char* key) {
    const Json* value = json::find_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

bool literally_true(const Json* value) {
    return value && value->is_boolean() && value->get<bool>();
}

// A JSON number, booleans included (they count as 1 and 0).
bool is_number(const Json* value) {
    return value && (value->is_number() || value->is_boolean());
}

std::int64_t code_points(std::string_view text) {
    std::int64_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// A shell wrapper (bash -lc "<script>") stands for its script.
std::string item_command(const Json& command) {
    if (command.is_string())
        return command.get<std::string>();
    if (!command.is_array())
        return {};
    if (command.size() == 3 && command[0].is_string() && command[1].is_string() &&
        command[2].is_string()) {
        const std::string program(
            session_trace::basename(command[0].get_ref<const std::string&>()));
        const auto& flag = command[1].get_ref<const std::string&>();
        if ((program == "bash" || program == "sh" || program == "zsh") && flag.size() >= 2 &&
            flag[0] == '-' && flag.find('c') != std::string::npos)
            return command[2].get<std::string>();
    }
    return join_command(command);
}

// ---- values of a line parsed whole ---------------------------------------------------------

namespace dom = simdjson::dom;

// Deeper lines go to the JSON reader, whose own limit is deeper still.
constexpr std::size_t WHOLE_MAX_DEPTH = 64;
// Objects with more members than this get a key index while they are copied.
constexpr std::size_t INDEX_FROM = 32;

Json to_json(dom::element value);

// A repeated key keeps its first place and takes the last value, as the JSON reader does.
Json object_to_json(dom::object object) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    std::unordered_map<std::string_view, std::size_t> index;
    for (const dom::key_value_pair field : object) {
        std::size_t found = members.size();
        if (members.size() <= INDEX_FROM) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == field.key) {
                    found = i;
                    break;
                }
            }
        } else {
            if (index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            }
            if (const auto it = index.find(field.key); it != index.end())
                found = it->second;
        }
        if (found < members.size()) {
            (members.begin() + static_cast<std::ptrdiff_t>(found))->second = to_json(field.value);
            continue;
        }
        if (!index.empty())
            index.emplace(field.key, members.size());
        members.emplace_back(std::string(field.key), to_json(field.value));
    }
    return out;
}

// The value as the JSON reader gives it: integers in 64 bits as signed, then unsigned, other
// numbers as doubles.
Json to_json(dom::element value) {
    switch (value.type()) {
    case dom::element_type::OBJECT:
        return object_to_json(dom::object(value));
    case dom::element_type::ARRAY: {
        Json out = Json::array();
        for (const dom::element item : dom::array(value))
            out.push_back(to_json(item));
        return out;
    }
    case dom::element_type::STRING:
        return Json(std::string(std::string_view(value)));
    case dom::element_type::INT64:
        return Json(std::int64_t(value));
    case dom::element_type::UINT64:
        return Json(std::uint64_t(value));
    case dom::element_type::DOUBLE:
        return Json(double(value));
    case dom::element_type::BOOL:
        return Json(bool(value));
    case dom::element_type::NULL_VALUE:
        break;
    }
    return Json();
}

// The last member named `key`.
std::optional<dom::element> last_member(dom::object object, std::string_view key) {
    std::optional<dom::element> found;
    for (const dom::key_value_pair field : object) {
        if (field.key == key)
            found = field.value;
    }
    return found;
}

// The members named in `keys`, each whole.
Json members_of(dom::object object, std::initializer_list<std::string_view> keys) {
    Json out = Json::object();
    for (const dom::key_value_pair field : object) {
        for (const std::string_view key : keys) {
            if (field.key == key) {
                out[std::string(key)] = to_json(field.value);
                break;
            }
        }
    }
    return out;
}

// The member `key` as the walk reads it: an object keeps only the members named in `keys`.
void put_member(Json& out, dom::object object, std::string_view key,
                std::initializer_list<std::string_view> keys) {
    const auto value = last_member(object, key);
    if (!value)
        return;
    dom::object inner;
    out[std::string(key)] = value->get_object().get(inner) == simdjson::SUCCESS
                                ? members_of(inner, keys)
                                : to_json(*value);
}

// Sets `target` to the value. Members of an object whose keys are the same, in the same
// order, are set in place (a token count's totals come in one shape line after line).
void assign(Json& target, dom::element value) {
    dom::object object;
    if (target.is_object() && value.get_object().get(object) == simdjson::SUCCESS) {
        auto& members = target.get_ref<Json::object_t&>();
        std::size_t i = 0;
        bool same = true;
        for (const dom::key_value_pair field : object) {
            if (i >= members.size() ||
                (members.begin() + static_cast<std::ptrdiff_t>(i))->first != field.key) {
                same = false;
                break;
            }
            ++i;
        }
        if (same && i == members.size()) {
            // Unique keys, one for one: no repeated key to resolve.
            i = 0;
            for (const dom::key_value_pair field : object)
                assign((members.begin() + static_cast<std::ptrdiff_t>(i++))->second, field.value);
            return;
        }
    }
    target = to_json(value);
}

void assign(std::optional<Json>& target, dom::element value) {
    if (target)
        assign(*target, value);
    else
        target = to_json(value);
}

// A JSON number, booleans included (they count as 1 and 0).
bool is_number(dom::element value) {
    const auto type = value.type();
    return type == dom::element_type::INT64 || type == dom::element_type::UINT64 ||
           type == dom::element_type::DOUBLE || type == dom::element_type::BOOL;
}

// Parses a JSON text held in a string member (a call's arguments) as the JSON reader does,
// with simdjson where it can.
class NestedParser {
  public:
    NestedParser() {
        usable_ = parser_.allocate(std::size_t{4} * 1024, WHOLE_MAX_DEPTH) == simdjson::SUCCESS;
    }

    // The members `cmd` and `command` of the object the text holds; absent when it holds
    // no object.
    std::optional<Json> command_members(std::string_view text) {
        if (usable_) {
            if (buffer_.size() < text.size() + simdjson::SIMDJSON_PADDING)
                buffer_.resize(text.size() + simdjson::SIMDJSON_PADDING);
            std::memcpy(buffer_.data(), text.data(), text.size());
            dom::element doc;
            if (parser_.parse(buffer_.data(), text.size(), false).get(doc) == simdjson::SUCCESS) {
                dom::object object;
                if (doc.get_object().get(object) != simdjson::SUCCESS)
                    return std::nullopt;
                return members_of(object, {"cmd", "command"});
            }
        }
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object())
            return std::nullopt;
        return parsed;
    }

  private:
    dom::parser parser_;
    std::vector<char> buffer_;
    bool usable_ = false;
};

class Walker {
  public:
    Walker(SessionWalk& walk, NestedParser& nested) : w_(walk), nested_(nested) {}

    void record(std::string_view type, const Json& payload) {
        if (!payload.is_object())
            return;
        if (type == "turn_context")
            turn_context(payload);
        else if (type == "world_state")
            world_state(payload);
        else if (type == "event_msg")
            event(payload);
        else if (type == "response_item")
            item(payload);
    }

  private:
    void turn_context(const Json& payload) {
        if (const auto model = text_member(payload, "model")) {
            const std::string_view trimmed = text::strip(*model);
            if (!trimmed.empty())
                w_.model = std::string(trimmed);
        }
    }

    void world_state(const Json& payload) {
        if (!literally_true(json::find_member(payload, "full")))
            return;
        std::optional<std::int64_t> instructions;
        std::optional<std::int64_t> skills;
        if (const Json* state = json::find_member(payload, "state"); state && state->is_object()) {
            if (const Json* agents_md = json::find_member(*state, "agents_md")) {
                const auto text = text_member(*agents_md, "text");
                if (text && !text->empty())
                    instructions = context_prefix::estimate_tokens_from_chars(code_points(*text));
            }
            if (const Json* host_skills = json::find_member(*state, "host_skills");
                host_skills &&
                literally_true(json::find_member(*host_skills, "includeInstructions"))) {
                const auto body = text_member(*host_skills, "body");
                if (body && !body->empty())
                    skills = context_prefix::estimate_tokens_from_chars(code_points(*body));
            }
        }
        w_.context_instruction_tokens = instructions;
        w_.context_skill_tokens = skills;
    }

    void event(const Json& payload) {
        const auto type = text_member(payload, "type");
        if (type == "token_count")
            token_count(payload);
        else if (type == "patch_apply_end")
            patch_apply_end(payload);
        else if (type == "item_completed")
            item_completed(payload);
    }

    void token_count(const Json& payload) {
        const Json* info = json::find_member(payload, "info");
        if (!info || !info->is_object())
            return;
        if (const Json* total = json::find_member(*info, "total_token_usage");
            total && total->is_object()) {
            w_.last_total_token_usage = *total;
            ++w_.token_count_entries;
        }
        if (const Json* last = json::find_member(*info, "last_token_usage");
            last && last->is_object() && is_number(json::find_member(*last, "input_tokens"))) {
            w_.last_turn_usage = *last;
            const Json* window = json::find_member(*info, "model_context_window");
            w_.last_context_window =
                is_number(window) ? std::optional<Json>(*window) : std::nullopt;
        }
    }

    // A structured patch outcome: records what applied and retires the raw proposal.
    void patch_outcome(const std::string& call_id, const Json& report) {
        w_.saw_tool_event = true;
        if (literally_true(json::find_member(report, "success")))
            record_written_changes(w_, structured_patch_changes(report));
        (void)w_.pending_patch_changes.take(call_id);
    }

    void patch_apply_end(const Json& payload) {
        const auto call_id = text_member(payload, "call_id");
        if (!call_id || call_id->empty())
            return;
        patch_outcome(std::string(*call_id), payload);
    }

    void item_completed(const Json& payload) {
        const Json* inner = json::find_member(payload, "item");
        if (!inner || !inner->is_object())
            return;
        const auto kind = text_member(*inner, "type");
        const auto id = text_member(*inner, "id");
        if (!id || id->empty())
            return;
        const std::string call_id(*id);
        if (kind == "FileChange")
            file_change(call_id, *inner);
        else if (kind == "CommandExecution" && !w_.call_seen(call_id))
            command_execution(call_id, *inner);
    }

    void file_change(const std::string& call_id, const Json& item) {
        // A patch made from inside a code-mode cell has no call of its own: the item is
        // the call, and counts in the histogram under the patch tool's name.
        if (!w_.call_seen(call_id))
            w_.histogram.observe("apply_patch");
        Json report = Json::object();
        report["success"] = text_member(item, "status") == "completed";
        if (const Json* changes = json::find_member(item, "changes"))
            report["changes"] = *changes;
        patch_outcome(call_id, report);
    }

    void command_execution(const std::string& call_id, const Json& item) {
        w_.saw_tool_event = true;
        const Json* command = json::find_member(item, "command");
        const std::string text = command ? item_command(*command) : std::string();
        w_.histogram.observe("Bash",
                             text.empty() ? std::nullopt : std::optional<std::string_view>(text));
        trace_command("exec_command", text, call_id);
        const Json* exit_code = json::find_member(item, "exit_code");
        const auto code = exit_code && exit_code->is_number_integer()
                              ? json::whole_number(*exit_code)
                              : std::nullopt;
        if (code)
            w_.milestones.resolve(call_id, "Process exited with code " + std::to_string(*code));
    }

    void item(const Json& payload) {
        const auto type = text_member(payload, "type");
        if (!type)
            return;
        if (*type == "custom_tool_call")
            custom_tool_call(payload);
        else if (*type == "custom_tool_call_output")
            custom_tool_call_output(payload);
        else if (*type == "function_call_output" || *type == "local_shell_call_output")
            call_output(payload);
        else if (*type == "function_call" || *type == "local_shell_call")
            call(payload, *type == "local_shell_call");
    }

    void custom_tool_call(const Json& payload) {
        w_.saw_tool_event = true;
        const auto name_view = text_member(payload, "name");
        const std::string name(name_view.value_or("custom_tool"));
        const auto call_id = text_member(payload, "call_id");
        if (call_id)
            w_.remember_call(*call_id);
        if (session_trace::contains(CODEX_CUSTOM_SHELL_TOOLS(), name)) {
            const auto command = custom_tool_command(payload);
            w_.histogram.observe(name,
                                 command ? std::optional<std::string_view>(*command) : std::nullopt,
                                 std::nullopt, std::nullopt, CODEX_CUSTOM_SHELL_TOOLS());
        } else {
            w_.histogram.observe(name);
        }
        if (name == "exec") {
            w_.trace_agg.add("Exec", "code-mode cell");
        } else if (name == "apply_patch") {
            if (call_id && !call_id->empty()) {
                const Json* input = json::find_member(payload, "input");
                remember_pending(w_.pending_patch_changes, std::string(*call_id),
                                 raw_patch_changes(input ? *input : Json()));
            }
        } else {
            w_.trace_agg.add("Other", name);
        }
    }

    void custom_tool_call_output(const Json& payload) {
        const auto call_id = text_member(payload, "call_id");
        if (!call_id)
            return;
        auto proposal = w_.pending_patch_changes.take(*call_id);
        if (!proposal)
            return;
        static const regex::Regex success(CUSTOM_TOOL_SUCCESS_RE);
        const Json* output = json::find_member(payload, "output");
        const auto text = output ? output_text(*output) : std::nullopt;
        if (text && success.match(*text))
            record_written_changes(w_, *proposal);
    }

    void call_output(const Json& payload) {
        const auto call_id = text_member(payload, "call_id");
        const Json* output = json::find_member(payload, "output");
        const auto text = output ? output_text(*output) : std::nullopt;
        w_.milestones.resolve(call_id,
                              text ? std::optional<std::string_view>(*text) : std::nullopt);
    }

    void call(const Json& payload, bool local_shell) {
        w_.saw_tool_event = true;
        const auto call_id = text_member(payload, "call_id");
        if (call_id)
            w_.remember_call(*call_id);
        const auto name_view = text_member(payload, "name");
        const std::string name(name_view.value_or(local_shell ? "shell" : "tool"));
        const Json* arguments = json::find_member(payload, "arguments");
        // Arguments come as a JSON text; it is parsed once for both readers.
        const std::optional<Json> parsed =
            arguments && arguments->is_string()
                ? nested_.command_members(arguments->get_ref<const std::string&>())
                : std::nullopt;
        if (!local_shell && !name.empty())
            observe_codex_tool_call(w_.histogram, name, parsed ? &*parsed : nullptr);
        std::string command;
        if (arguments && arguments->is_string()) {
            if (parsed) {
                const Json* cmd = json::find_member(*parsed, "cmd");
                const Json* cmd_list = json::find_member(*parsed, "command");
                if (cmd && cmd->is_string())
                    command = cmd->get<std::string>();
                else if (cmd_list && cmd_list->is_string())
                    command = cmd_list->get<std::string>();
                else if (cmd_list && cmd_list->is_array())
                    command = join_command(*cmd_list);
            }
        } else if (const Json* own = json::find_member(payload, "command")) {
            if (own->is_string())
                command = own->get<std::string>();
            else if (own->is_array())
                command = join_command(*own);
        }
        trace_command(name, command, call_id);
    }

    // The trace row and milestone of one shell-like call.
    void trace_command(const std::string& name, std::string_view raw_command,
                       std::optional<std::string_view> call_id) {
        const std::string_view command = text::strip(raw_command);
        if (command.starts_with("korvid ")) {
            const std::string_view rest = text::lstrip(command.substr(7));
            const std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
            w_.trace_agg.add("korvid", word.empty() ? std::string_view("korvid") : word);
        } else if (const auto tool = usage_count::korvid_mcp_tool(name)) {
            w_.trace_agg.add("korvid", *tool);
        } else if (!command.empty()) {
            w_.trace_agg.add("Bash", usage_count::bash_first_tokens(command));
            w_.milestones.observe_command(command, call_id);
        } else {
            w_.trace_agg.add("Other", name);
        }
    }

    SessionWalk& w_;
    NestedParser& nested_;
};

// Whether the walk, holding `walk` so far, acts on a line that needs `need` (naming `id`).
bool acts_on(Need need, std::string_view id, const SessionWalk& walk) {
    switch (need) {
    case Need::Always:
        break;
    case Need::UnseenCall:
        return !walk.call_seen(id); // a shell run whose call was recorded adds nothing
    case Need::PendingPatch:
        return walk.pending_patch_changes.contains(id); // only a patch waiting for its outcome
    case Need::WaitingRun:
        return walk.milestones.pending() > 0; // only a waiting milestone reads its result
    }
    return true;
}

// Of a payload, the members the walk reads for its record type (the walk reads nothing
// else); absent for a record type the walk does not read.
std::optional<Json> read_members(std::string_view type, dom::object payload) {
    if (type == "turn_context")
        return members_of(payload, {"model"});
    if (type == "world_state")
        return members_of(payload, {"full", "state"});
    if (type == "response_item")
        return members_of(payload,
                          {"type", "name", "call_id", "input", "output", "arguments", "command"});
    if (type != "event_msg")
        return std::nullopt;
    Json out = members_of(payload, {"type", "call_id", "success", "changes"});
    put_member(out, payload, "info",
               {"total_token_usage", "last_token_usage", "model_context_window"});
    put_member(out, payload, "item", {"type", "id", "status", "changes", "command", "exit_code"});
    return out;
}

void dispatch(SessionWalk& walk, NestedParser& nested, const Json& record) {
    if (!record.is_object())
        return;
    const auto type = text_member(record, "type");
    const Json* payload = json::find_member(record, "payload");
    if (!type || !payload)
        return;
    Walker(walk, nested).record(*type, *payload);
}

// Parses the lines the walk acts on whole and hands them to the walk's dispatch.
class WholeLines {
  public:
    WholeLines() {
        usable_ = parser_.allocate(std::size_t{64} * 1024, WHOLE_MAX_DEPTH) == simdjson::SUCCESS;
    }

    // `text` must be followed by simdjson::SIMDJSON_PADDING readable bytes.
    void act(SessionWalk& walk, std::string_view text) {
        dom::element doc;
        if (!usable_ ||
            parser_.parse(text.data(), text.size(), false).get(doc) != simdjson::SUCCESS) {
            // Refused: the JSON reader decides (and repairs bytes that are not UTF-8).
            if (const auto record = rollout_object(text))
                dispatch(walk, nested_, *record);
            return;
        }
        dom::object record;
        if (doc.get_object().get(record) != simdjson::SUCCESS)
            return;
        const auto type = last_member(record, "type");
        const auto payload = last_member(record, "payload");
        std::string_view type_text;
        dom::object payload_object;
        if (!type || type->get_string().get(type_text) != simdjson::SUCCESS || !payload ||
            payload->get_object().get(payload_object) != simdjson::SUCCESS)
            return;
        if (type_text == "event_msg" && is_token_count(payload_object)) {
            token_count(walk, payload_object);
            return;
        }
        if (const auto members = read_members(type_text, payload_object))
            Walker(walk, nested_).record(type_text, *members);
    }

  private:
    static bool is_token_count(dom::object payload) {
        const auto kind = last_member(payload, "type");
        std::string_view text;
        return kind && kind->get_string().get(text) == simdjson::SUCCESS && text == "token_count";
    }

    // The walk's reading of a token count (one in three lines of a rollout), with the totals
    // set in place instead of built anew each time.
    static void token_count(SessionWalk& w, dom::object payload) {
        const auto info = last_member(payload, "info");
        dom::object info_object;
        if (!info || info->get_object().get(info_object) != simdjson::SUCCESS)
            return;
        std::optional<dom::element> total;
        std::optional<dom::element> last;
        std::optional<dom::element> window;
        for (const dom::key_value_pair field : info_object) {
            if (field.key == "total_token_usage")
                total = field.value;
            else if (field.key == "last_token_usage")
                last = field.value;
            else if (field.key == "model_context_window")
                window = field.value;
        }
        if (total && total->is_object()) {
            assign(w.last_total_token_usage, *total);
            ++w.token_count_entries;
        }
        dom::object last_object;
        if (last && last->get_object().get(last_object) == simdjson::SUCCESS) {
            const auto input = last_member(last_object, "input_tokens");
            if (input && is_number(*input)) {
                assign(w.last_turn_usage, *last);
                w.last_context_window = window && is_number(*window)
                                            ? std::optional<Json>(to_json(*window))
                                            : std::nullopt;
            }
        }
    }

    dom::parser parser_;
    NestedParser nested_;
    bool usable_ = false;
};

} // namespace

void handle_record(SessionWalk& walk, const Json& record) {
    NestedParser nested;
    dispatch(walk, nested, record);
}

Json walk_record(const SessionWalk& w) {
    const auto [breakdown, usage] = w.histogram.result();
    Json milestones = Json::object();
    for (const auto& [category, record] : w.milestones.summary())
        milestones[category] = record.to_json();
    const auto opt = [](const auto& value) { return value ? Json(*value) : Json(); };
    return Json{{"model", opt(w.model)},
                {"last_total_token_usage", opt(w.last_total_token_usage)},
                {"token_count_entries", w.token_count_entries},
                {"last_turn_usage", opt(w.last_turn_usage)},
                {"last_context_window", opt(w.last_context_window)},
                {"context_instruction_tokens", opt(w.context_instruction_tokens)},
                {"context_skill_tokens", opt(w.context_skill_tokens)},
                {"breakdown", breakdown},
                {"usage", usage},
                {"trace", Json(w.trace_agg.finalize())},
                {"saw_tool_event", w.saw_tool_event},
                {"written", Json(w.written)},
                {"milestones", milestones},
                {"pending", Json(w.pending_patch_changes.keys())}};
}

std::optional<SessionWalk> walk_session(const stdfs::path& path) {
    try {
        SessionWalk walk;
        Lookahead ahead(path);
        WholeLines whole;
        while (const Batch* batch = ahead.next()) {
            for (const LineNeed& line : batch->lines) {
                // The lines the walk acts on are parsed whole, so a key or a type written
                // with an escape, a repeated key or a line cut short reads as a full parse
                // reads it.
                if (acts_on(line.need, batch->id(line), walk))
                    whole.act(walk, batch->text(line));
            }
        }
        return walk;
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "Codex session JSONL read failed");
        return std::nullopt;
    }
}

} // namespace detail
} // namespace korvid::codex_cli
