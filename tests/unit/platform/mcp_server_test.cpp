/*
 * Checks how tool arguments are matched against a JSON schema and how a tool call's outcome is put
 * into a JSON-RPC reply. The first test calls the schema check directly; the second sends request
 * lines through a session whose toolbox holds one tool using the same schema. That way a single
 * schema drives both the exact violation messages and the text a caller gets for them.
 */
#include "korvid/platform/mcp_server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvid::mcp_server;
using korvid::json::Json;

// With additionalProperties false, a key not listed here is a violation in itself, which the
// "other" case relies on.
const Json SCHEMA = Json::parse(R"({
  "type": "object",
  "properties": {
    "key": {"type": "string"},
    "limit": {"type": "integer"},
    "files": {"type": "array", "items": {"type": "string"}},
    "scope": {"type": "string", "enum": ["auto", "team"]}
  },
  "required": ["key"],
  "additionalProperties": false
})");

TEST(McpServerSchema, NamesTheArgumentThatBreaksTheSchema) {
    struct Case {
        const char* arguments;
        // Empty when the arguments fit the schema.
        std::optional<std::string> violation;
    };
    // A number counts as an integer by its value: 3.0 passes and 1.5 does not. Array items are
    // counted from zero, so in ["x", 2] the message names item 1.
    const std::vector<Case> cases = {
        {R"({"key": "a"})", std::nullopt},
        {R"({"key": "a", "limit": 3, "files": ["x"], "scope": "team"})", std::nullopt},
        {R"({"key": "a", "limit": 3.0})", std::nullopt},
        {R"({})", "missing required argument 'key'"},
        {R"({"key": 5})", "argument 'key' must be a string, not a number"},
        {R"({"key": "a", "limit": 1.5})", "argument 'limit' must be an integer, not a number"},
        {R"({"key": "a", "limit": "3"})", "argument 'limit' must be an integer, not a string"},
        {R"({"key": "a", "files": ["x", 2]})",
         "argument 'files' item 1 must be a string, not a number"},
        {R"({"key": "a", "scope": "world"})", R"(argument 'scope' must be one of "auto", "team")"},
        {R"({"key": "a", "other": 1})", "unknown argument 'other'"},
        {R"([])", "arguments must be an object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::schema_violation(SCHEMA, Json::parse(c.arguments)), c.violation)
            << c.arguments;
}

TEST(McpServerCall, ResultIsOneObjectAsTextAndStructuredAndFailuresAreCurated) {
    Toolbox box;
    box.tools = {Tool{"echo", "Echo.", SCHEMA}};
    box.call = [](std::string_view, const Json& args) -> ToolReply {
        // A key of "fail" selects the failure reply; other keys are echoed back with a fixed
        // one-element array.
        if (args["key"] == "fail")
            return ToolReply::failure("Nothing saved: the service refused the key.");
        return ToolReply::ok(Json{{"key", args["key"]}, {"items", Json::array({1})}});
    };
    Session session(box, ServerInfo{"korvid", "1"});
    // The session is initialized before the first tool call, and this request must get a reply.
    ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    auto call = [&](const char* args) {
        // The arguments are spliced in as raw JSON, so args must be a complete JSON value; the
        // final braces close params and the request.
        const std::string line =
            std::string(
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":)") +
            args + "}}";
        return Json::parse(session.handle_line(line).value())["result"];
    };
    const Json good = call(R"({"key":"é"})");
    EXPECT_EQ(good["isError"], false);
    EXPECT_EQ(good["structuredContent"], Json::parse(R"({"key":"é","items":[1]})"));
    ASSERT_EQ(good["content"].size(), 1u);
    EXPECT_EQ(good["content"][0]["type"], "text");
    // The text is parsed before comparing, so spacing and key order in it are free to differ.
    EXPECT_EQ(Json::parse(good["content"][0]["text"].get<std::string>()),
              good["structuredContent"]);

    const Json failed = call(R"({"key":"fail"})");
    EXPECT_EQ(failed["isError"], true);
    EXPECT_EQ(failed["content"][0]["text"], "Nothing saved: the service refused the key.");
    EXPECT_FALSE(failed.contains("structuredContent"));

    // The handler would accept a numeric key and echo it, so this error shows that the schema
    // check answers in its place.
    const Json bad = call(R"({"key":1})");
    EXPECT_EQ(bad["isError"], true);
    EXPECT_EQ(bad["content"][0]["text"],
              "Invalid arguments for echo: argument 'key' must be a string, not a number");
}

} // namespace
