/*
 * Answers JSON-RPC 2.0 messages, one per line, read from one file descriptor and written to
 * another. serve cuts the input into lines, Session::handle_line checks the envelope, dispatch
 * picks the method, and call_tool checks the arguments against the tool's schema before the
 * toolbox runs. The tool methods are refused until initialized_ is set, by an initialize request
 * or by the initialized notification. Failures take two forms: a ProtocolError becomes a JSON-RPC
 * error, while a failed tool call is a normal result with isError set.
 */
#include "korvid/platform/mcp_server.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

namespace korvid::mcp_server {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.mcpserver");
}

// `id` is null when the request's own id could not be read or is not a valid one.
Json error_answer(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", Json{{"code", code}, {"message", std::string(message)}}}};
}

Json result_answer(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// One compact line; bytes that are not UTF-8 (from a file a tool read) come out as U+FFFD,
// and a number JSON has no form for (from a service answer) as the JSON string of its text:
// the client reads every line as JSON.
std::string to_line(const Json& message) {
    return json::dumps(message, {.separators = json::Separators::Compact,
                                 .ensure_ascii = false,
                                 .indent = std::nullopt,
                                 .allow_nan = false});
}

// A null id is refused here, so a message with "id": null gets an Invalid Request answer; leaving
// the id out is what makes a notification.
bool is_valid_id(const Json& id) {
    return id.is_string() || id.is_number();
}

// The article is part of the name, so that the text fits straight after "not " in value_violation.
std::string type_name(const Json& value) {
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return "a boolean";
    if (value.is_number())
        return "a number";
    if (value.is_string())
        return "a string";
    if (value.is_array())
        return "an array";
    return "an object";
}

bool has_type(const Json& value, std::string_view type) {
    if (type == "string")
        return value.is_string();
    if (type == "integer") {
        if (value.is_number_integer())
            return true;
        if (!value.is_number_float())
            return false;
        // JSON clients may send whole numbers as floats: 3.0 passes and 3.5 does not. Infinity
        // equals its own floor, so without the isfinite test it would count as an integer.
        const double number = value.get<double>();
        return std::isfinite(number) && std::floor(number) == number;
    }
    if (type == "number")
        return value.is_number();
    if (type == "boolean")
        return value.is_boolean();
    if (type == "array")
        return value.is_array();
    if (type == "object")
        return value.is_object();
    if (type == "null")
        return value.is_null();
    // A type name not listed above sets no limit.
    return true;
}

// The first way `value` breaks the property schema, in words that start after the name.
std::optional<std::string> value_violation(const Json& schema, const Json& value) {
    if (!schema.is_object())
        return std::nullopt;
    // A single type name is checked; a "type" given as a list is passed over.
    auto type = schema.find("type");
    if (type != schema.end() && type->is_string()) {
        const auto wanted = type->get<std::string>();
        if (!has_type(value, wanted))
            return "must be " +
                   std::string(wanted == "integer" || wanted == "array" || wanted == "object"
                                   ? "an "
                                   : "a ") +
                   wanted + ", not " + type_name(value);
    }
    // The choices are printed as JSON, so strings keep their quotes: must be one of "a", "b".
    auto allowed = schema.find("enum");
    if (allowed != schema.end() && allowed->is_array() &&
        std::find(allowed->begin(), allowed->end(), value) == allowed->end()) {
        std::string list;
        for (const auto& choice : *allowed)
            list += (list.empty() ? "" : ", ") + to_line(choice);
        return "must be one of " + list;
    }
    // One schema covers all the items, and the first bad one is reported by its zero-based index,
    // as in "item 2 must be a string, not a number". Nested arrays recurse; the properties of
    // nested objects are not looked at.
    auto items = schema.find("items");
    if (items != schema.end() && value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto broken = value_violation(*items, value[i]))
                return "item " + std::to_string(i) + " " + *broken;
        }
    }
    return std::nullopt;
}

} // namespace

ToolReply ToolReply::ok(Json value) {
    return ToolReply{std::move(value), false, {}};
}

ToolReply ToolReply::failure(std::string message) {
    return ToolReply{Json::object(), true, std::move(message)};
}

namespace detail {

// Gives the first violation found, or nothing when the arguments fit. Missing arguments are looked
// for first, so {} against a required "path" gives "missing required argument 'path'".
std::optional<std::string> schema_violation(const Json& schema, const Json& arguments) {
    if (!arguments.is_object())
        return "arguments must be an object";
    // `properties` is a reference, so its fallback must be a named object that lives as long as it
    // does.
    const Json empty = Json::object();
    auto props_it = schema.find("properties");
    const Json& properties = props_it != schema.end() && props_it->is_object() ? *props_it : empty;
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
        for (const auto& name : *required) {
            if (name.is_string() && !arguments.contains(name.get<std::string>()))
                return "missing required argument '" + name.get<std::string>() + "'";
        }
    }
    auto extra = schema.find("additionalProperties");
    // Only a literal false closes the schema. With a schema object in this place, extra arguments
    // pass unchecked.
    const bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    for (const auto& [name, value] : arguments.items()) {
        auto property = properties.find(name);
        if (property == properties.end()) {
            if (closed)
                return "unknown argument '" + name + "'";
            continue;
        }
        if (auto broken = value_violation(*property, value))
            return "argument '" + name + "' " + *broken;
    }
    return std::nullopt;
}

// Echoes the client's version when it is supported; an unknown, missing or non-string one gets the
// latest, not an error.
std::string negotiated_version(const Json& requested) {
    if (requested.is_string()) {
        const auto& text = requested.get_ref<const std::string&>();
        for (auto version : SUPPORTED_PROTOCOL_VERSIONS) {
            if (text == version)
                return text;
        }
    }
    return std::string(LATEST_PROTOCOL_VERSION);
}

} // namespace detail

Session::Session(Toolbox toolbox, ServerInfo info)
    : toolbox_(std::move(toolbox)), info_(std::move(info)) {}

// Shared with serve, which drops a long line before a session sees it. The id is null because the
// line is never parsed.
std::string Session::oversized_line() {
    return to_line(error_answer(nullptr, PARSE_ERROR, "Parse error: line too long"));
}

// Returns the answer without its line feed, or nothing when the message must not be answered.
std::optional<std::string> Session::handle_line(std::string_view line) {
    // Tested before parsing, so an oversized text never reaches the parser; a line of exactly
    // MAX_LINE_BYTES is accepted.
    if (line.size() > MAX_LINE_BYTES)
        return oversized_line();
    auto message = json::parse(line);
    if (!message)
        return to_line(error_answer(nullptr, PARSE_ERROR, "Parse error"));
    if (message->is_array())
        return to_line(error_answer(nullptr, INVALID_REQUEST, "Batches are not supported"));
    if (!message->is_object())
        return to_line(error_answer(nullptr, INVALID_REQUEST, "Invalid Request"));

    auto id = message->find("id");
    auto method = message->find("method");
    // A response from the client: this server asks nothing, so there is nothing to match.
    if (method == message->end() && (message->contains("result") || message->contains("error")))
        return std::nullopt;
    const bool is_notification = id == message->end();
    auto version = message->find("jsonrpc");
    if (version == message->end() || *version != "2.0" || method == message->end() ||
        !method->is_string() || (!is_notification && !is_valid_id(*id))) {
        // A notification is never answered, not even a malformed one.
        if (is_notification)
            return std::nullopt;
        return to_line(error_answer(is_valid_id(*id) ? *id : Json(nullptr), INVALID_REQUEST,
                                    "Invalid Request"));
    }
    const auto name = method->get<std::string>();
    auto params_it = message->find("params");
    // Missing params become an empty object, so the methods can search them without a test. An
    // explicit null stays null and is refused below.
    const Json params = params_it == message->end() ? Json::object() : *params_it;

    // Returning before dispatch means that a request method sent without an id, such as
    // tools/call, does not run.
    if (is_notification) {
        if (name == "notifications/initialized")
            initialized_ = true;
        return std::nullopt;
    }
    if (!params.is_object())
        return to_line(error_answer(*id, INVALID_PARAMS, "params must be an object"));
    try {
        return to_line(result_answer(*id, dispatch(name, params)));
    } catch (const ProtocolError& error) {
        return to_line(error_answer(*id, error.code, error.message));
    } catch (const std::exception& error) {
        // The client gets a fixed text and not the exception's own. The session stays usable for
        // the next line.
        fail_soft::fell_back(logger(), "handle_line fell back");
        return to_line(error_answer(*id, INTERNAL_ERROR, "Internal error"));
    }
}

Json Session::dispatch(const std::string& method, const Json& params) {
    if (method == "initialize") {
        // Set here as well, so a client that never sends the initialized notification can still
        // use the tools.
        initialized_ = true;
        auto requested = params.find("protocolVersion");
        return Json{
            {"protocolVersion",
             detail::negotiated_version(requested == params.end() ? Json(nullptr) : *requested)},
            {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
            {"serverInfo", Json{{"name", info_.name}, {"version", info_.version}}}};
    }
    if (method == "ping")
        return Json::object();
    // Tested before initialized_, so an unknown method is reported as not found even ahead of
    // initialize.
    const bool known = method == "tools/list" || method == "tools/call";
    if (!known)
        throw ProtocolError{METHOD_NOT_FOUND, "Method not found: " + method};
    if (!initialized_)
        throw ProtocolError{INVALID_REQUEST, "Server not initialized"};
    if (method == "tools/list") {
        Json tools = Json::array();
        for (const auto& tool : toolbox_.tools)
            tools.push_back(Json{{"name", tool.name},
                                 {"description", tool.description},
                                 {"inputSchema", tool.input_schema}});
        return Json{{"tools", tools}};
    }
    return call_tool(params);
}

Json Session::call_tool(const Json& params) {
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string())
        throw ProtocolError{INVALID_PARAMS, "tools/call needs a tool name"};
    const auto& name = name_it->get_ref<const std::string&>();
    auto tool = std::find_if(toolbox_.tools.begin(), toolbox_.tools.end(),
                             [&](const Tool& t) { return t.name == name; });
    if (tool == toolbox_.tools.end())
        throw ProtocolError{INVALID_PARAMS, "Unknown tool: " + name};
    auto args_it = params.find("arguments");
    // A null "arguments" counts as left out.
    const Json arguments =
        args_it == params.end() || args_it->is_null() ? Json::object() : *args_it;
    if (!arguments.is_object())
        throw ProtocolError{INVALID_PARAMS, "arguments must be an object"};

    // From here on, failures are tool results and not protocol errors: bad arguments come back as
    // "Invalid arguments for ..." text with isError true. An unknown tool or non-object arguments
    // have already thrown above.
    ToolReply reply;
    if (auto broken = detail::schema_violation(tool->input_schema, arguments))
        reply = ToolReply::failure("Invalid arguments for " + name + ": " + *broken);
    else if (!toolbox_.call)
        reply = ToolReply::failure(name + " failed");
    else
        reply = toolbox_.call(name, arguments);

    if (reply.is_error)
        return Json{{"content", Json::array({Json{{"type", "text"}, {"text", reply.message}}})},
                    {"isError", true}};
    // The value goes out twice, as JSON text and as structuredContent, so clients that read either
    // form get it.
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", to_line(reply.value)}}})},
                {"structuredContent", reply.value},
                {"isError", false}};
}

// Runs until the input ends, a read fails or an answer cannot be written. Each line is answered
// before the next is handled, so answers keep the order of the requests. Neither descriptor is
// closed here.
void serve(Session& session, int in_fd, int out_fd) {
    std::string pending;
    bool discarding = false; // inside a line that already passed the limit
    char buffer[65536];
    // False means that the write failed and serve should stop; a message that needs no answer
    // gives true.
    auto answer = [&](std::string_view line) -> bool {
        auto reply = session.handle_line(line);
        if (!reply)
            return true;
        reply->push_back('\n');
        return fd::write_all(out_fd, *reply) == 0;
    };
    // Drops one carriage return, for clients that end lines with CRLF, and skips blank lines,
    // which would otherwise be answered with a parse error.
    auto finish_line = [&](std::string_view line) -> bool {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return true;
        return answer(line);
    };
    for (;;) {
        const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is not the end of the
        // input.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        // A read can hold several lines or part of one: after "a\nb", line a is answered and b
        // waits in `pending` for the next read.
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            // Without a line feed `end` is npos, and the piece is the rest of the chunk.
            const auto piece = chunk.substr(0, end);
            if (!discarding) {
                // Tested before appending, so `pending` never grows past the limit however long
                // the line is.
                if (pending.size() + piece.size() > MAX_LINE_BYTES) {
                    discarding = true;
                    pending.clear();
                    // clear alone usually keeps the capacity; this asks for the memory back.
                    pending.shrink_to_fit();
                } else {
                    pending.append(piece);
                }
            }
            if (end == std::string_view::npos)
                break;
            chunk.remove_prefix(end + 1);
            bool open = true;
            // The error waits for the line feed, so an oversized line gets one answer however many
            // reads it spans, and the next line starts afresh.
            if (discarding) {
                const auto line = Session::oversized_line() + "\n";
                open = fd::write_all(out_fd, line) == 0;
                discarding = false;
            } else {
                open = finish_line(pending);
            }
            pending.clear();
            if (!open)
                return;
        }
    }
    // A last message without its line feed still counts.
    if (discarding)
        (void)fd::write_all(out_fd, Session::oversized_line() + "\n");
    else if (!pending.empty())
        (void)finish_line(pending);
}

} // namespace korvid::mcp_server
