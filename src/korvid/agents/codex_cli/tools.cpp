// How Codex's tool calls are observed: which names are shell tools, how the command is read
// out of a call's arguments or a custom tool's input, how an argument list becomes one
// command text, and how a tool output given as a list of parts reads as text.

#include "korvid/agents/codex_cli/codex_cli.hpp"

namespace korvid::codex_cli::detail {
namespace {

bool is_shell_tool(std::string_view name) {
    return session_trace::contains(CODEX_SHELL_TOOL_NAMES(), name);
}

// `command`, or `cmd` when `command` is missing or empty.
const Json* command_member(const Json& object) {
    // `find` needs an object, which both callers check first. `cmd` is returned whatever its type
    // or value, so callers must test that too: {"command": "", "cmd": "ls"} gives `ls`, and
    // {"cmd": 5} gives the number.
    const auto command = object.find("command");
    if (command != object.end() && !json::is_falsy(*command))
        return &*command;
    const auto cmd = object.find("cmd");
    return cmd == object.end() ? nullptr : &*cmd;
}

} // namespace

// Shell tools are all counted under the one name `Bash`, along with their command; other tools are
// counted under their own name and their arguments are ignored.
void observe_codex_tool_call(usage_count::ToolHistogram& histogram, std::string_view tool_name,
                             const Json* arguments) {
    if (!is_shell_tool(tool_name)) {
        histogram.observe(tool_name);
        return;
    }
    std::optional<std::string> command;
    if (arguments && arguments->is_object()) {
        const Json* value = command_member(*arguments);
        if (value && value->is_string())
            command = value->get<std::string>();
    }
    // The view borrows from `command`, which must stay alive until the call returns. A call
    // without a text command is still counted.
    histogram.observe("Bash", command ? std::optional<std::string_view>(*command) : std::nullopt);
}

std::optional<std::string> custom_tool_command(const Json& payload) {
    if (!payload.is_object())
        return std::nullopt;
    const auto input_it = payload.find("input");
    if (input_it == payload.end())
        return std::nullopt;
    // Works on a copy, because `value` is later replaced by the parsed form while `input_it` must
    // still supply the original text.
    Json value = *input_it;
    if (value.is_string()) {
        auto parsed = json::parse(value.get_ref<const std::string&>());
        if (!parsed) {
            // Free text is the command itself.
            const auto& text = input_it->get_ref<const std::string&>();
            return text.empty() ? std::nullopt : std::optional<std::string>(text);
        }
        value = std::move(*parsed);
    }
    // Text that parses as JSON is no longer free text: an input of `42` gives no command, while
    // `ls -l` does not parse and was returned above as it stands.
    if (!value.is_object())
        return std::nullopt;
    const Json* command = command_member(value);
    if (!command)
        return std::nullopt;
    if (command->is_string()) {
        const auto& text = command->get_ref<const std::string&>();
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    }
    if (command->is_array()) {
        // One element that is not text rejects the whole list, although join_command itself would
        // accept it.
        for (const auto& element : *command) {
            if (!element.is_string())
                return std::nullopt;
        }
        std::string joined = join_command(*command);
        return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
    }
    return std::nullopt;
}

std::string join_command(const Json& list) {
    std::string out;
    bool first = true;
    for (const auto& element : list) {
        // Tests a flag and not `out.empty()`, so an empty first element still gets its separator.
        if (!first)
            out += ' ';
        first = false;
        out += json::text_form(element);
    }
    return out;
}

// Parts without text are skipped: ["a", {"type": "image"}, {"text": "b"}] gives `a` and `b` on two
// lines. A list with no text at all gives an empty string; nullopt means the output was neither
// text nor a list.
std::optional<std::string> output_text(const Json& output) {
    if (output.is_string())
        return output.get<std::string>();
    if (!output.is_array())
        return std::nullopt;
    std::string text;
    bool first = true;
    for (const auto& part : output) {
        const Json* piece = nullptr;
        if (part.is_string())
            piece = &part;
        else if (part.is_object()) {
            const auto it = part.find("text");
            if (it != part.end() && it->is_string())
                piece = &*it;
        }
        if (!piece)
            continue;
        if (!first)
            text += '\n';
        // Cleared only once a piece is about to be added, so skipped parts at the start leave no
        // blank line.
        first = false;
        text += piece->get_ref<const std::string&>();
    }
    return text;
}

} // namespace korvid::codex_cli::detail
