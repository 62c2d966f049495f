// The single pass over a Codex rollout, into the record both views read.
//
// Rollouts run to hundreds of megabytes, and most of their bytes (messages, reasoning,
// command outputs, settings, rate limits) cannot change the record. Each line is first read
// lazily, only its record type, its payload type and the few ids that decide whether the
// walk would act on it (simdjson on-demand indexes the line without copying its texts); only
// the lines the walk acts on are parsed whole. The record equals what a parse of every line
// gives: a line is passed over only when the walk, given what it holds so far, would leave
// it unchanged (an output whose call nothing waits for, an item whose call was already
// recorded), and a line that cannot be read lazily (a member the lazy reader cannot find,
// such as a key written with an escape) is parsed whole.
//
// Current Codex CLI reports a shell run or an applied patch as an item record
// ("item_completed", item type "CommandExecution" or "FileChange"), beside the function or
// custom tool call that asked for it, or alone when the call came from inside a code-mode
// cell. Each call counts once: an item whose id names a call already recorded adds only
// what that call lacks (the applied patch's outcome).

#include "korvid/agents/codex_cli.hpp"

#include "korvid/agents/prefixmix.hpp"
#include "korvid/support/json_member.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text.hpp"

#include <system_error>

namespace korvid::codex_cli {

SessionWalk::SessionWalk() : milestones(regex::Regex(EXIT_CODE_RE)) {}

bool SessionWalk::call_seen(std::string_view call_id) const {
    return call_ids_.count(std::string(call_id)) > 0;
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

namespace detail {
namespace {

namespace od = simdjson::ondemand;

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.codex_cli");
}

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
        const std::string program(tracelog::basename(command[0].get_ref<const std::string&>()));
        const auto& flag = command[1].get_ref<const std::string&>();
        if ((program == "bash" || program == "sh" || program == "zsh") && flag.size() >= 2 &&
            flag[0] == '-' && flag.find('c') != std::string::npos)
            return command[2].get<std::string>();
    }
    return join_command(command);
}

class Walker {
  public:
    explicit Walker(SessionWalk& walk) : w_(walk) {}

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
                    instructions = prefixmix::estimate_tokens_from_chars(code_points(*text));
            }
            if (const Json* host_skills = json::find_member(*state, "host_skills");
                host_skills &&
                literally_true(json::find_member(*host_skills, "includeInstructions"))) {
                const auto body = text_member(*host_skills, "body");
                if (body && !body->empty())
                    skills = prefixmix::estimate_tokens_from_chars(code_points(*body));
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
        if (exit_code && exit_code->is_number_integer())
            w_.milestones.resolve(call_id, "Process exited with code " +
                                               std::to_string(exit_code->get<std::int64_t>()));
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
        if (tracelog::contains(CODEX_CUSTOM_SHELL_TOOLS(), name)) {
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
        if (!local_shell && !name.empty())
            observe_codex_tool_call(w_.histogram, name, arguments);
        std::string command;
        if (arguments && arguments->is_string()) {
            const auto parsed = json::parse(arguments->get_ref<const std::string&>());
            if (parsed && parsed->is_object()) {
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
        } else if (const auto tool = usagecount::korvid_mcp_tool(name)) {
            w_.trace_agg.add("korvid", *tool);
        } else if (!command.empty()) {
            w_.trace_agg.add("Bash", usagecount::bash_first_tokens(command));
            w_.milestones.observe_command(command, call_id);
        } else {
            w_.trace_agg.add("Other", name);
        }
    }

    SessionWalk& w_;
};

// Whether the walk, holding `walk` so far, would act on this line; true also when the line
// cannot be read lazily (the whole parse then judges it). False only for a line the walk
// would leave unchanged.
bool walk_acts_on(jsonl::LineParser& parser, std::string_view line, const SessionWalk& walk) {
    od::document doc;
    od::object object;
    if (parser.parse(line).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS)
        return true;
    const auto type = jsonl::string_member(object, "type");
    if (!type)
        return true;
    if (*type == "turn_context" || *type == "world_state")
        return true;
    if (*type != "event_msg" && *type != "response_item")
        return false;
    od::object payload;
    if (object.find_field_unordered("payload").get_object().get(payload) != simdjson::SUCCESS)
        return true;
    const auto kind = jsonl::string_member(payload, "type");
    if (!kind)
        return true;
    if (*type == "event_msg") {
        if (*kind == "token_count" || *kind == "patch_apply_end")
            return true;
        if (*kind != "item_completed")
            return false;
        od::object item;
        if (payload.find_field_unordered("item").get_object().get(item) != simdjson::SUCCESS)
            return true;
        const auto item_type = jsonl::string_member(item, "type");
        if (!item_type || *item_type == "FileChange")
            return true;
        if (*item_type != "CommandExecution")
            return false; // messages, reasoning and the like
        // A shell run whose call was recorded adds nothing.
        const auto id = jsonl::string_member(item, "id");
        return !id || !walk.call_seen(*id);
    }
    if (*kind == "custom_tool_call" || *kind == "function_call" || *kind == "local_shell_call")
        return true;
    if (*kind == "custom_tool_call_output") {
        // Only the output of a patch still waiting for its outcome counts.
        const auto call_id = jsonl::string_member(payload, "call_id");
        return !call_id || walk.pending_patch_changes.contains(*call_id);
    }
    if (*kind == "function_call_output" || *kind == "local_shell_call_output")
        return walk.milestones.pending() > 0; // only a waiting milestone reads its result
    return false;
}

} // namespace

void handle_record(SessionWalk& walk, const Json& record) {
    if (!record.is_object())
        return;
    const auto type = text_member(record, "type");
    const Json* payload = json::find_member(record, "payload");
    if (!type || !payload)
        return;
    Walker(walk).record(*type, *payload);
}

std::optional<SessionWalk> walk_session(const stdfs::path& path) {
    try {
        SessionWalk walk;
        jsonl::LineReader reader(path);
        jsonl::LineParser parser;
        std::string_view line;
        while (reader.next(line)) {
            // Trimmed as a whole parse trims it; only an object can be a record.
            const std::string_view text = text::strip(line);
            if (text.empty() || text.front() != '{' || !walk_acts_on(parser, text, walk))
                continue;
            // The lines the walk acts on are parsed whole, so a key or a type written with
            // an escape, a repeated key or a line cut short reads as a full parse reads it.
            if (const auto record = rollout_object(text))
                handle_record(walk, *record);
        }
        return walk;
    } catch (const std::system_error& e) {
        logger().debug("Codex session JSONL read failed ({})", e.what());
        return std::nullopt;
    }
}

} // namespace detail
} // namespace korvid::codex_cli
