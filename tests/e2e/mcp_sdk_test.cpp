// `korvid mcp serve` driven by the MCP TypeScript SDK's own client (Client over
// StdioClientTransport) in a linked repository with a cache, against the fake hosted
// service. The SDK is installed with npm into the build directory once; without npm the test
// is skipped.

#include "hosted_workspace.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;
using json::Json;
using Workspace = korvid::e2e::HostedWorkspace;

// Allows ten minutes, because a first install may have to download packages; the limit still ends
// an npm that hangs.
korvid::process::RunOptions install_options() {
    korvid::process::RunOptions options;
    options.timeout_seconds = 600;
    return options;
}

// Two minutes cover the whole client session, so a server that never answers or never exits fails
// the test instead of blocking it.
korvid::process::RunOptions client_options(std::map<std::string, std::string> env) {
    korvid::process::RunOptions options;
    options.env_set = std::move(env);
    options.timeout_seconds = 120;
    return options;
}

// The SDK's directory, installing it on first use; absent (with the reason) when it cannot be.
std::optional<stdfs::path> sdk_dir(std::string& why) {
    // Sits beside the built binary rather than in a temporary directory, so later runs can reuse
    // the install.
    const stdfs::path dir = korvid_binary().parent_path() / "mcp-sdk";
    const auto installed = korvid::process::run(
        {"bash", std::string(KORVID_SOURCE_DIR) + "/tests/e2e/mcp_sdk/install-sdk.sh",
         dir.string()},
        install_options());
    // The script's exit code 3 is reserved for a missing npm and has to be tested before the
    // general failure below, or the reason given would be wrong.
    if (installed.exit_code == 3) {
        why = "npm is not installed: the MCP SDK client test needs it";
        return std::nullopt;
    }
    if (installed.exit_code != 0) {
        why = "the MCP SDK could not be installed with npm: " + installed.err;
        return std::nullopt;
    }
    return dir;
}

TEST(McpSdk, TheSdkClientListsAndCallsToolsAndTheServerExitsCleanly) {
    std::string why;
    const auto sdk = sdk_dir(why);
    // A failed install skips the test as well, not only a missing npm; the reason tells the two
    // apart.
    if (!sdk)
        GTEST_SKIP() << why;

    Workspace ws;
    ws.write_config("project_id: 7\n");
    // Rules and memories are put straight into the repository's files, so those tools have local
    // data to answer from. Only the teams call gets a route on the service.
    write_file(paths::rules_yaml(ws.repo.root()),
               "checks:\n  no-secrets:\n    name: no-secrets\n    description: Keep keys out.\n");
    write_file(paths::memories_file(ws.repo.root()),
               json::dump_default(Json::array({Json{{"contextType", "memory:deploy-steps"},
                                                    {"name", "Deploy steps"},
                                                    {"content", "Run make deploy."}}})));
    ws.service.route("GET", "/api/agent/teams",
                     {.body = R"({"teams": [{"id": 3, "name": "Core"}]})"});
    ws.repo.write("a.txt", "hello\n");
    ws.repo.git({"add", "a.txt"});

    auto env = ws.keyed();
    // The client is started directly rather than through run_korvid, so the temporary home has to
    // be passed in the environment by hand.
    env["HOME"] = ws.home.path().string();
    // The script gets the SDK directory, the server binary and the repository, and prints one JSON
    // object with a member per step, which the checks below read.
    const auto run = korvid::process::run(
        {"node", std::string(KORVID_SOURCE_DIR) + "/tests/e2e/mcp_sdk/client.mjs", sdk->string(),
         korvid_binary().string(), ws.repo.root().string()},
        client_options(env));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Unparsable output becomes a null value, so the assertion stops here and shows the raw text
    // before anything is indexed.
    Json seen = json::parse(run.out).value_or(Json());
    ASSERT_TRUE(seen.is_object()) << run.out << run.err;

    EXPECT_EQ(seen["protocolErrors"], Json::array()) << "non-protocol bytes on stdout";
    EXPECT_EQ(seen["exitCode"], 0);
    EXPECT_EQ(seen["server"]["name"], "korvid");
    // Array comparison is ordered, so adding, removing or reordering a tool means changing this
    // list.
    EXPECT_EQ(seen["tools"], Json::parse(R"(["get_project_rules", "get_memories", "discover_teams",
                 "sync_project", "write_attestation", "save_memory", "get_change_impact"])"));

    Json& rules = seen["rules"];
    EXPECT_EQ(rules["isError"], false) << rules;
    ASSERT_EQ(rules["structuredContent"]["rules"].size(), 1u) << rules;
    EXPECT_EQ(rules["structuredContent"]["rules"][0]["name"], "no-secrets");
    // The text content repeats the structured result as JSON. It is parsed first, so only the data
    // must agree, not the spacing.
    EXPECT_EQ(json::parse(rules["content"][0]["text"].get<std::string>()),
              rules["structuredContent"]);

    Json& memory = seen["memory"];
    EXPECT_EQ(memory["isError"], false) << memory;
    EXPECT_EQ(memory["structuredContent"]["match"], "exact");
    EXPECT_EQ(memory["structuredContent"]["memories"][0]["content"], "Run make deploy.");

    EXPECT_EQ(seen["teams"]["structuredContent"]["teams"][0]["name"], "Core") << seen["teams"];
    // Nothing the client did after the teams call reached the service.
    EXPECT_EQ(ws.service.last_request().path, "/api/agent/teams");

    EXPECT_EQ(seen["attestation"]["isError"], false) << seen["attestation"];
    EXPECT_TRUE(stdfs::exists(ws.repo.root() / ".korvid/.commit-attestation.yaml"));

    // The two failures travel differently: an unknown tool makes the client throw a JSON-RPC
    // error, -32602, while a bad argument comes back as an ordinary result with isError set and
    // the explanation as text.
    EXPECT_EQ(seen["unknown"]["thrown"]["code"], -32602) << seen["unknown"];
    EXPECT_EQ(seen["badArgument"]["isError"], true);
    EXPECT_EQ(seen["badArgument"]["content"][0]["text"],
              "Invalid arguments for get_change_impact: argument 'files' must be an array, not "
              "a string");
}

} // namespace
