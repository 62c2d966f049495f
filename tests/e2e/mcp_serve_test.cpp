// `korvid mcp serve` spoken to line by line, without an SDK: the real binary in a temporary
// repository with a throwaway HOME, its standard input a script of raw JSON-RPC lines.

#include "hosted_workspace.hpp"
#include "testkit.hpp"

#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace json = korvid::json;
using json::Json;

// Carries id 1, so in a session that opens with it the first answer is the one with id 1. The
// adjoining literals join into one line, as a message must stay on one line, and there is no line
// feed at the end: callers add it themselves or go through lines().
const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})";
// Has no id, which makes it a notification, so it must be left out when the answers to a script
// are counted.
const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// GoogleTest builds a new fixture for each test, so tests share no repository or home. Every
// exchange() starts its own server, so protocol state such as having been initialized ends with
// the call, while files in repo and home last until the test is over.
class McpServe : public ::testing::Test {
  protected:
    // Feeds the lines (each ended by a line feed) and returns every answer, parsed; the
    // server must end with status 0 and write nothing but JSON lines on standard output.
    std::vector<Json> exchange(const std::string& input) {
        // The whole script is handed over at once and nothing reacts to an answer halfway; the
        // server stops because its input ends.
        const auto run = run_korvid(
            {.args = {"mcp", "serve"}, .cwd = repo.root(), .input = input, .home = home.path()});
        // EXPECT and not ASSERT here and below: a fatal assertion returns without a value, which
        // does not compile in a function that returns a vector.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<Json> answers;
        for (const auto& line : lines_of(run.out)) {
            auto parsed = json::parse(line);
            // A line that does not parse is reported and then left out, so the vector can be
            // shorter than the output. Callers therefore check its size before they index it.
            EXPECT_TRUE(parsed && parsed->is_object()) << "not protocol: " << line;
            if (parsed)
                answers.push_back(*parsed);
        }
        return answers;
    }
    // Ends each message with a line feed, the last one too: {"a", "b"} becomes "a\nb\n". An empty
    // string becomes a blank line, which the parse error test relies on.
    static std::string lines(const std::vector<std::string>& each) {
        std::string text;
        for (const auto& line : each)
            text += line + "\n";
        return text;
    }

    GitRepo repo;
    TempDir home{"korvid-home"};
};

TEST_F(McpServe, AnswersTheClientsVersionWhenSpokenElseTheNewest) {
    // The asked version is a Json and not a string so that the last case can send a number. A
    // version that is spoken comes back unchanged, while an unknown one ("2099-01-01") or one of
    // the wrong type (20241105) gets "2025-11-25" and not an error.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-11-25"}, {20241105, "2025-11-25"},
    };
    for (const auto& [asked, answered] : cases) {
        // Only the version is replaced in a fresh copy of the usual request, so a different answer
        // can have no other cause.
        Json request = json::parse(INITIALIZE).value();
        request["params"]["protocolVersion"] = asked;
        const auto answers = exchange(lines({json::dump_compact(request)}));
        ASSERT_EQ(answers.size(), 1u) << asked;
        const Json& result = answers[0]["result"];
        EXPECT_EQ(answers[0]["id"], 1);
        EXPECT_EQ(result["protocolVersion"], answered) << asked;
        EXPECT_EQ(result["serverInfo"]["name"], "korvid");
        EXPECT_TRUE(result["capabilities"].contains("tools"));
    }
}

TEST_F(McpServe, RefusesRequestsBeforeInitializeButAnswersPing) {
    const auto answers = exchange(lines({
        R"({"jsonrpc":"2.0","id":"early","method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":"call","method":"tools/call","params":{"name":"get_memories"}})",
        R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
        INITIALIZE,
        INITIALIZED,
        R"({"jsonrpc":"2.0","id":"late","method":"tools/list"})",
    }));
    // Six lines give five answers because INITIALIZED gets none. Index 3 is the answer to
    // initialize, which puts the late tools/list at index 4.
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0]["id"], "early");
    // -32600 is JSON-RPC's "invalid request". The method itself exists, as the same tools/list
    // succeeds once the session is initialized, so what is refused is the moment and not the name.
    EXPECT_EQ(answers[0]["error"]["code"], -32600);
    EXPECT_EQ(answers[1]["error"]["code"], -32600);
    EXPECT_EQ(answers[2]["id"], "p");
    // A ping is answered with an empty object, not with null, and it works before initialize as
    // well.
    EXPECT_EQ(answers[2]["result"], Json::object());
    EXPECT_EQ(answers[4]["id"], "late");
    EXPECT_TRUE(answers[4]["result"]["tools"].is_array());
}

TEST_F(McpServe, ParseErrorsAndBadRequestsAreAnsweredAndServingGoesOn) {
    // The text value alone is 16 MiB, so with the JSON around it the line is longer than that. It
    // is otherwise a well-formed ping, which leaves its length as the reason for the refusal, and
    // it is answered with a null id and not with its own 9.
    const std::string over_limit = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"x":")" +
                                   std::string(16 * 1024 * 1024, 'a') + "\"}}";
    // Each bad line differs from a good request in one way. The byte 0xff can never occur in
    // UTF-8, so that line fails as text before its method matters. INITIALIZED is not sent, yet
    // the tool calls get past the check for an initialized session: the initialize request alone
    // is enough.
    const auto answers = exchange(lines({
        INITIALIZE,
        "this is not json",
        over_limit,
        std::string("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xff\"}"),
        R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":{"no":1},"method":"ping"})",
        R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])",
        R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
        R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"no_such_tool"}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})",
        "",
        R"({"jsonrpc":"2.0","id":8,"method":"ping"})",
    }));
    // Twelve lines, of which the blank one is passed over without an answer.
    ASSERT_EQ(answers.size(), 11u);
    // The id is a Json because it may be null or a number, and the two must not be mixed up.
    struct Expected {
        Json id;
        int code;
    };
    // The id is null where the line could not be read, where the id is itself an object, and for
    // the array, which gets one refusal as a whole and none for the request inside it. Elsewhere
    // the sender's id comes back, even with the wrong "jsonrpc" version. The codes are JSON-RPC's:
    // -32700 parse error, -32600 invalid request, -32601 unknown method, -32602 invalid
    // parameters.
    const std::vector<Expected> expected = {
        {nullptr, -32700}, {nullptr, -32700}, {nullptr, -32700}, {3, -32600}, {nullptr, -32600},
        {nullptr, -32600}, {5, -32601},       {6, -32602},       {7, -32602},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The shift by one skips the answer to initialize: expected[0] is held against answers[1]
        // and expected[8] against answers[9], which leaves answers[10] for the closing ping.
        const Json& answer = answers[i + 1];
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["id"], expected[i].id) << i;
        EXPECT_EQ(answer["error"]["code"], expected[i].code) << i << ": " << answer;
        EXPECT_TRUE(answer["error"]["message"].is_string());
    }
    // The last ping succeeds in the same process, so none of the errors before it ended the
    // session or put the answers out of step.
    EXPECT_EQ(answers[10]["id"], 8);
    EXPECT_EQ(answers[10]["result"], Json::object());
}

TEST_F(McpServe, NotificationsAndResponsesGetNoAnswer) {
    const auto answers = exchange(lines({
        INITIALIZE,
        INITIALIZED,
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
        R"({"jsonrpc":"2.0","method":"no/such/notification"})",
        R"({"jsonrpc":"2.0","method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":"from-client","result":{}})",
    }));
    // The one answer is that to initialize. What makes a message a notification is the missing id,
    // so even tools/list gets nothing here, and an object with an id and a result is a response,
    // which is not answered either.
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(McpServe, EndOfInputEndsServingWithStatusZero) {
    // Nothing at all, and a last message without its line feed, which is still answered.
    EXPECT_TRUE(exchange("").empty());
    // The line feed is added by hand because lines() would also put one after the last message.
    const auto answers =
        exchange(INITIALIZE + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1]["id"], 2);
}

TEST_F(McpServe, HelpListsBothCommands) {
    // Run without the exchange() helper, since help is plain text and would fail its check for
    // JSON lines. The searched text includes the column spacing.
    const auto run =
        run_korvid({.args = {"mcp", "--help"}, .cwd = repo.root(), .home = home.path()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("serve    Start the korvid MCP server (stdio transport)."),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("install  Install korvid MCP server entry in .mcp.json."),
              std::string::npos);
}

} // namespace

namespace {

TEST(McpInstall, WritesTheEntryOnceThenWarnsBothWithStatusZero) {
    GitRepo repo;
    TempDir home{"korvid-home"};
    write_file(repo.root() / ".korvid/.platform/config.yaml", "project_id: 7\n");
    // Both runs go through this one lambda, so they have the same arguments and environment, and
    // what differs for the second is what the first left on disk.
    auto install = [&] {
        return run_korvid({.args = {"mcp", "install"},
                           .cwd = repo.root(),
                           .env = {{"KORVID_API_KEY", "k-install-secret"}},
                           .home = home.path()});
    };
    const auto first = install();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "✓ korvid MCP server installed in .mcp.json\n");
    const std::string written = read_file(repo.root() / ".mcp.json");
    // Compared as parsed values, so the layout of the file and the order of its members are free
    // to change.
    EXPECT_EQ(json::parse(written).value()["mcpServers"]["korvid"],
              json::parse(R"({"command": "korvid", "args": ["mcp", "serve"]})").value());
    // The key is in the environment of the run, so it was there to be copied. The file lies in the
    // repository root, where it could be committed, and must not hold it.
    EXPECT_EQ(written.find("k-install-secret"), std::string::npos);

    const auto second = install();
    // Finding the entry already there is a warning and not a failure, so a setup script can run
    // the command again.
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "⚠ korvid MCP server already configured in .mcp.json\n");
}

} // namespace

namespace {

// Tools called without a key or a link answer the agent with a curated message (isError),
// and a personal save lands in the personal tree, named as the tool server's.
TEST(McpTools, FailuresAreCuratedAndAPersonalSaveLandsInTheTree) {
    GitRepo repo;
    TempDir home{"korvid-home"};
    // Puts args into the message as it stands, so it must be valid JSON already. The line feed is
    // included, which lets calls be joined with plain +.
    auto call = [](int id, const char* name, const char* args) {
        return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + args +
               "}}\n";
    };
    // The ids run from 2 to 9 after initialize with 1, so the answer to id n is on output line n -
    // 1; the indexes below count on that order.
    const std::string input =
        INITIALIZE + "\n" + call(2, "discover_teams", "{}") + call(3, "sync_project", "{}") +
        call(4, "get_memories", R"({"key":"absent"})") +
        call(5, "save_memory", R"({"name":"Build cmd","content":"Use ninja."})") +
        call(6, "get_memories", R"({"scope":"team"})") +
        call(7, "get_change_impact", R"({"files":["src/a.c"]})") +
        call(8, "get_memories", R"({"scope":"team","team_id":1e300})") +
        call(9, "get_memories", R"({"scope":"system","system_id":18446744073709551615})");
    const auto run = run_korvid({.args = {"mcp", "serve"},
                                 .cwd = repo.root(),
                                 .input = input,
                                 .env = {{"KORVID_API_URL", "http://127.0.0.1:9"}},
                                 .home = home.path()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 9u) << run.out;
    // Returns a copy, as the parsed document is a temporary that is gone when the lambda returns.
    auto result = [&](std::size_t i) { return json::parse(lines[i]).value()["result"]; };
    struct Failure {
        std::size_t line;
        std::string starts;
    };
    for (const auto& [line, starts] : std::vector<Failure>{
             {1, "No API key is configured"},
             {2, "The repository is not linked to a project"},
             {3, "No memory with the key \"absent\"."},
             {5, "scope 'team' requires"},
             // Whole numbers beyond the 64-bit range are refused, never cast into another id.
             {7, "team_id is too large."},
             {8, "system_id is too large."},
         }) {
        const Json answer = result(line);
        EXPECT_EQ(answer["isError"], true) << answer;
        const auto text = answer["content"][0]["text"].get<std::string>();
        // The text is looked for anywhere in the message, not just at its start.
        EXPECT_NE(text.find(starts), std::string::npos) << text;
    }
    const Json saved = result(4);
    EXPECT_EQ(saved["isError"], false) << saved;
    EXPECT_EQ(saved["structuredContent"]["scope"], "personal");
    // The key is taken from the answer, so the test does not depend on how "Build cmd" is turned
    // into one; it does require that the file bears that key.
    const auto key = saved["structuredContent"]["key"].get<std::string>();
    const std::string file = read_file(home.path() / ".korvid/user/memory" / (key + ".md"));
    EXPECT_NE(file.find("Use ninja."), std::string::npos);
    EXPECT_NE(file.find("mcp"), std::string::npos) << file;
    EXPECT_EQ(result(6)["structuredContent"]["has_map"], false);
}

} // namespace

namespace {

// A service answer holding a number JSON has no form for still gives a protocol line every
// client reads: the number as the JSON string of its text.
TEST(McpTools, AnswersHoldOnlyJson) {
    korvid::e2e::HostedWorkspace ws;
    // The body is written by hand because a JSON writer could not produce it: NaN is no JSON
    // value, and 1e400 is beyond the range of a double and reads as infinity.
    ws.service.route("GET", "/api/agent/teams",
                     {.body = R"({"teams": [{"id": 1, "seats": 1e400, "share": NaN}]})"});
    const auto run = ws.korvid(
        {"mcp", "serve"}, ws.keyed(),
        INITIALIZE + "\n" +
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"discover_teams",)"
            R"("arguments":{}}})" +
            "\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Python's parser accepts a bare NaN or Infinity unless parse_constant says otherwise, so
    // refuse() makes it strict. The result is checked twice, as structured content and as the JSON
    // text in content[0], and the quotes in the printed form show that the values are strings.
    EXPECT_EQ(must_run({"python3", "-c",
                        "import json,sys\n"
                        "def refuse(word):\n    raise ValueError(word)\n"
                        "r = json.loads(sys.argv[1], parse_constant=refuse)['result']\n"
                        "print(r['structuredContent']['teams'][0])\n"
                        "print(json.loads(r['content'][0]['text'], parse_constant=refuse))\n",
                        lines[1]}),
              "{'id': 1, 'seats': 'Infinity', 'share': 'NaN'}\n"
              "{'teams': [{'id': 1, 'seats': 'Infinity', 'share': 'NaN'}]}\n");
}

// The attestation writer refuses when nothing is staged (an attestation of an empty patch
// matches no commit), writing no pending file; once a change is staged it writes one.
TEST(McpTools, AttestationWriterNeedsAStagedChange) {
    GitRepo repo;
    TempDir home{"korvid-home"};
    // The commit leaves the file tracked and the index equal to HEAD, so the first attempt has
    // nothing staged.
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    const std::string write_call =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"write_attestation",)"
        R"("arguments":{"model":"m","summary":"s"}}})";
    const stdfs::path pending = repo.root() / ".korvid/.commit-attestation.yaml";
    // Starts a new server each time, so the second attempt can only learn of the change from the
    // repository. With the wrong number of answers it returns a null Json and does not index past
    // the end.
    auto attest = [&] {
        const auto run = run_korvid({.args = {"mcp", "serve"},
                                     .cwd = repo.root(),
                                     .input = INITIALIZE + "\n" + write_call + "\n",
                                     .home = home.path()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto answers = lines_of(run.out);
        EXPECT_EQ(answers.size(), 2u) << run.out;
        return answers.size() == 2 ? json::parse(answers[1]).value()["result"] : Json();
    };

    const Json refused = attest();
    EXPECT_EQ(refused["isError"], true) << refused;
    EXPECT_NE(refused["content"][0]["text"].get<std::string>().find("Nothing is staged"),
              std::string::npos)
        << refused;
    EXPECT_FALSE(stdfs::exists(pending));

    repo.write("a.txt", "two\n");
    // Writing the file alone would leave the change unstaged; this step is what turns the refusal
    // into a success.
    repo.git({"add", "a.txt"});
    const Json written = attest();
    EXPECT_EQ(written["isError"], false) << written;
    EXPECT_TRUE(stdfs::exists(pending));
}

} // namespace
