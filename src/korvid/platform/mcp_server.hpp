#pragma once
// The agent tool server's protocol: MCP over standard input and output, JSON-RPC 2.0 with one
// message per line. It knows no tools of its own; a Toolbox hands it the tool table and the
// calls, and the server checks each call's arguments against the tool's input schema before
// the call is made.
//
// The client's protocol version is answered when it is one this server speaks, else the
// newest. Requests other than `ping` before `initialize` are refused; notifications are never
// answered; a line that is not JSON, or longer than MAX_LINE_BYTES, is answered with a parse
// error and serving goes on. End of input ends serving.

#include "korvid/support/json/json.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::mcp_server {

using json::Json;

inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} * 1024 * 1024;
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::array<std::string_view, 4> SUPPORTED_PROTOCOL_VERSIONS = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

struct Tool {
    std::string name;
    std::string description;
    Json input_schema; // a JSON Schema object: "type": "object", "properties", "required"
};

// What a tool answered: one JSON object, or a failure with a message fit to show an agent.
struct ToolReply {
    Json value = Json::object();
    bool is_error = false;
    std::string message;

    [[nodiscard]] static ToolReply ok(Json value);
    [[nodiscard]] static ToolReply failure(std::string message);
};

struct Toolbox {
    std::vector<Tool> tools;
    // Called only with a listed tool's name and arguments that passed its schema.
    std::function<ToolReply(std::string_view name, const Json& arguments)> call;
};

struct ServerInfo {
    std::string name = "korvid";
    std::string version;
};

// One connection's protocol state: feed it one line at a time.
class Session {
  public:
    Session(Toolbox toolbox, ServerInfo info);

    // The answer to one line (without its line feed), or absent when none is due.
    [[nodiscard]] std::optional<std::string> handle_line(std::string_view line);
    // The answer to a line that was too long to read.
    [[nodiscard]] static std::string oversized_line();
    [[nodiscard]] bool initialized() const noexcept { return initialized_; }

  private:
    [[nodiscard]] Json dispatch(const std::string& method, const Json& params);
    [[nodiscard]] Json call_tool(const Json& params);

    Toolbox toolbox_;
    ServerInfo info_;
    bool initialized_ = false;
};

// Serves the session on two descriptors until end of input (or the output closes). Lines end
// at "\n"; a trailing "\r" is dropped; empty lines are skipped.
void serve(Session& session, int in_fd, int out_fd);

// A call's protocol error, raised inside dispatch and answered with its code.
struct ProtocolError {
    int code;
    std::string message;
};

namespace detail {
// The first way `arguments` breaks `schema` (an object schema of "properties", "required"
// and "additionalProperties"), naming the argument; absent when they fit.
[[nodiscard]] std::optional<std::string> schema_violation(const Json& schema,
                                                          const Json& arguments);
// The version answered to a client asking for `requested`.
[[nodiscard]] std::string negotiated_version(const Json& requested);
} // namespace detail

} // namespace korvid::mcp_server
