// libFuzzer entry for the agent tool server: any bytes as the client's standard input, served
// by one session (the served tools' schemas and a few test tools) until end of input. The
// first byte may put a long line first, ending near a read chunk's edge or near the line
// limit, which the rest of the input continues (see client_input). Every answer must be one
// JSON-RPC line, the answers must be those of the lines as the line rules cut them, fed one
// by one, and a tool is called only with arguments its schema takes. Anything that escapes
// and any sanitizer report is a fault.

#include "fuzz_input.hpp"

#include "korvid/platform/mcp_catalog.hpp"
#include "korvid/platform/mcp_server.hpp"
#include "korvid/support/fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using korvid::json::Json;
using namespace korvid::mcp_server;

constexpr std::size_t READ_CHUNK = 65536; // what serve() reads at a time

const Json& probe_schema() {
    static const Json schema = Json::parse(R"({
      "type": "object",
      "properties": {
        "s": {"type": "string"},
        "i": {"type": "integer"},
        "n": {"type": "number"},
        "b": {"type": "boolean"},
        "z": {"type": "null"},
        "o": {"type": "object"},
        "a": {"type": "array", "items": {"type": "integer"}},
        "grid": {"type": "array", "items": {"type": "array", "items": {"enum": [0, 1]}}},
        "e": {"enum": [1, "one", null, [1], {"k": 1}]},
        "t": {"type": "string", "enum": ["x", "y"]},
        "odd": {"type": "text"},
        "loose": true
      },
      "required": ["s", 5],
      "additionalProperties": false
    })");
    return schema;
}

Toolbox fuzz_toolbox() {
    Toolbox box;
    box.tools = korvid::mcp_catalog::tool_table();
    box.tools.push_back({"probe", "Echoes its arguments.", probe_schema()});
    box.tools.push_back({"open", "Takes anything; fails or throws on request.",
                         Json{{"type", "object"}, {"properties", Json::array()}}});
    box.tools.push_back({"bare", "A schema without a shape.", Json::object()});
    const auto tools = box.tools;
    box.call = [tools](std::string_view name, const Json& arguments) -> ToolReply {
        const auto tool =
            std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
        if (tool == tools.end() || detail::schema_violation(tool->input_schema, arguments))
            std::abort(); // the server called a tool it does not list, or with bad arguments
        if (name == "open" && arguments.contains("fail"))
            return ToolReply::failure("open failed");
        if (name == "open" && arguments.contains("throw"))
            throw std::runtime_error("open threw");
        return ToolReply::ok(name == "probe" ? arguments : Json{{"tool", std::string(name)}});
    };
    return box;
}

// The client's input: the bytes, after the start of a long first line when the first byte
// asks for one. Near a read chunk's edge the line is a request that the rest of the input may
// close. Near the line limit it is text that fails to parse at its first byte, which up to
// TAIL_BYTES of the input end, and then a fixed session goes on: reading a line of megabytes
// costs far more than a run of any other input, so those inputs are kept few.
std::string client_input(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t TAIL_BYTES = 8;
    constexpr std::string_view SESSION_AFTER =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"probe","arguments":{"s":"x"}}})"
        "\n";
    if (size == 0)
        return {};
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const unsigned mode = data[0] & 0x0F;
    if (mode < 0x0E)
        return std::string(rest);
    const std::size_t delta = data[0] >> 4;
    if (mode == 0x0E) {
        std::string input = R"({"jsonrpc":"2.0","id":"long","method":"ping","params":{"pad":")";
        input.resize(READ_CHUNK - 8 + delta, 'x');
        return input.append(rest);
    }
    std::string input(MAX_LINE_BYTES - 8 + delta, 'x');
    input.append(rest.substr(0, TAIL_BYTES));
    // Up to TAIL_BYTES the line may also end at the end of input, without its line feed.
    if (rest.size() > TAIL_BYTES)
        input.append("\n").append(SESSION_AFTER);
    return input;
}

std::string served(Session& session, std::string_view input) {
    const int in = korvid::fuzz::memory_file(input);
    const int out = korvid::fuzz::memory_file({});
    serve(session, in, out);
    std::string answers;
    if (::lseek(out, 0, SEEK_SET) != 0 || korvid::fd::read_all(out, answers) != 0)
        std::abort();
    ::close(in);
    ::close(out);
    return answers;
}

// The answers of the lines as the server's line rules cut them: one message per "\n", a
// trailing "\r" dropped, lines of spaces and tabs skipped, a line past the limit answered
// with the parse error, a last line without its line feed still read.
std::string expected(Session& session, std::string_view input) {
    std::string answers;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.size() > MAX_LINE_BYTES) {
            answers += Session::oversized_line() + "\n";
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        if (const auto answer = session.handle_line(line))
            answers += *answer + "\n";
    }
    return answers;
}

void check_answer(std::string_view line) {
    const auto answer = korvid::json::parse(line);
    if (!answer || !answer->is_object() || answer->value("jsonrpc", Json()) != "2.0" ||
        !answer->contains("id") || answer->contains("result") == answer->contains("error"))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Toolbox box = fuzz_toolbox();
    const std::string input = client_input(data, size);
    Session session(box, ServerInfo{"korvid", "fuzz"});
    const std::string answers = served(session, input);
    Session reference(box, ServerInfo{"korvid", "fuzz"});
    if (answers != expected(reference, input) || session.initialized() != reference.initialized())
        std::abort();
    std::string_view rest = answers;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            std::abort(); // every answer ends with its line feed
        check_answer(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return 0;
}
