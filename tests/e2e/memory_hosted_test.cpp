// `korvid memory` against the fake hosted service: team, system and project reads with their
// filters, saves and their write-through, archive and restore, keys that need encoding, and
// answers the service should not give.

#include "memory_world.hpp"

namespace korvid::memory_e2e {
namespace {

// An empty optional leaves "facets" out of the body, while an optional that holds a null Json
// writes "facets": null. The test of absent and null facets needs both.
Json answer(const Json& memories, std::optional<Json> facets = std::nullopt) {
    Json body = {{"memories", memories}};
    if (facets)
        body["facets"] = *facets;
    return body;
}

// A signed-in user in a linked repository. The service is a member and so exists before the
// constructor body runs, which sign_in() needs; from then on the unscoped saves and archives below
// go to project 7.
struct Hosted : World {
    FakeService service;
    Hosted() {
        sign_in(service);
        link();
    }
    // Takes the body as a value and writes it out as JSON. Answers with another status or a broken
    // body have to be routed directly.
    void answer_get(const std::string& path, const Json& body) {
        service.route("GET", path, {.body = json::dump_compact(body)});
    }
};

TEST(MemoryHosted, ScopedReadsSendTheirFilters) {
    // args must start with "--scope" and its name, because the expected output below takes the
    // scope's label from args[1].
    struct Case {
        std::vector<std::string> args;
        std::string path;
        Pairs query;
    };
    const Pairs filters{{"category", "project"}, {"source_agent", "codex-cli"}, {"tag", "api"}};
    // "status" is sent even when it was not asked for, as "active". A bare word goes out as "key"
    // and the text of -q as "search". A project read with --status archived sends resolved=false
    // without --owned.
    const Case cases[] = {
        {{"--scope", "team", "--team-id", "4", "-c", "project", "-s", "codex-cli", "-t", "api"},
         "/api/agent/teams/4/memories",
         {{"category", "project"},
          {"source_agent", "codex-cli"},
          {"tag", "api"},
          {"status", "active"}}},
        // A team scope without an id reads the caller's own team memories.
        {{"--scope", "team", "-q", "error bodies", "db-pool"},
         "/api/agent/memories",
         {{"key", "db-pool"}, {"search", "error bodies"}, {"status", "active"}}},
        {{"--scope", "system", "--system-id", "9", "--status", "archived"},
         "/api/agent/systems/9/memories",
         {{"status", "archived"}}},
        // The project's own memories, without what it inherits.
        {{"--scope", "project", "--owned", "-t", "api"},
         "/api/agent/projects/7/memories",
         {{"tag", "api"}, {"resolved", "false"}, {"status", "active"}}},
        {{"--scope", "project", "--status", "archived"},
         "/api/agent/projects/7/memories",
         {{"resolved", "false"}, {"status", "archived"}}},
    };
    for (const Case& c : cases) {
        // A new world and service for each case, so the last request and the output cannot stem
        // from the case before.
        Hosted w;
        // The three facet lists differ on purpose: the empty sourceAgents list has to print as a
        // dash while the other two show their values.
        w.answer_get(c.path, answer(Json::array({row("db-pool", "DB pool")}),
                                    Json{{"categories", {"project"}},
                                         {"sourceAgents", Json::array()},
                                         {"tags", {"db"}}}));
        std::vector<std::string> args{"memory", "show"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = w.korvid(args);
        ASSERT_EQ(run.exit_code, 0) << c.path << run.err;
        const RecordedRequest request = w.service.last_request();
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query) << c.path;
        EXPECT_EQ(request.header("x-api-key"), API_KEY);
        // The key went to the service; what comes back is listed, never opened in full.
        EXPECT_EQ(run.out, "[" + std::string(c.args[1]) +
                               "] db-pool  DB pool\nfilters: "
                               "category=project | tag=db | source=—\n")
            << c.path;
    }
}

TEST(MemoryHosted, FacetsAbsentOrNullAreEmptyLists) {
    const Json null_lists{{"categories", nullptr}, {"sourceAgents", nullptr}, {"tags", nullptr}};
    // Four shapes of missing facets: no member, null, an array where a mapping belongs, and a
    // mapping whose lists are null. std::optional<Json>(nullptr) is not an empty optional; it
    // holds a JSON null.
    for (const std::optional<Json>& facets :
         {std::optional<Json>(), std::optional<Json>(nullptr), std::optional<Json>(Json::array()),
          // The mapping given, each of its lists null.
          std::optional<Json>(null_lists)}) {
        SCOPED_TRACE(facets ? json::dump_compact(*facets) : "absent");
        Hosted w;
        w.answer_get("/api/agent/teams/4/memories", answer(Json::array({row("k", "K")}), facets));
        const auto run =
            w.korvid({"memory", "show", "--scope", "team", "--team-id", "4", "--json"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Json doc = document(run);
        // JSON output gives empty lists and never null, so a reader can loop over them without a
        // check.
        EXPECT_EQ(doc["data"]["facets"], (Json{{"categories", Json::array()},
                                               {"sourceAgents", Json::array()},
                                               {"tags", Json::array()}}));
        EXPECT_EQ(doc["data"]["memories"][0]["owningScope"], "team");
        EXPECT_EQ(doc["data"]["memories"][0]["scopeId"], 4);
        // The category prints as a dash although the rows made by row() have the category
        // "project", so for a team read the facets are those of the service and are not worked out
        // from the rows.
        EXPECT_EQ(w.korvid({"memory", "show", "--scope", "team", "--team-id", "4"}).out,
                  "[team] k  K\nfilters: category=— | tag=— | source=—\n");
    }
}

TEST(MemoryHosted, FailedReadsEndWithOneLineAndNothingOnStdout) {
    // The last answer has status 200 but is HTML: a success status is not enough, the body must be
    // readable too.
    const CannedResponse answers[] = {
        {.status = 403, .body = R"({"message": "Only team members can read team memory"})"},
        {.status = 404, .body = "{}"},
        {.status = 500, .body = "boom"},
        {.status = 200, .body = "<html>not json</html>", .content_type = "text/html"},
    };
    for (const CannedResponse& canned : answers) {
        for (const bool as_json : {false, true}) {
            Hosted w;
            w.service.route("GET", "/api/agent/teams/4/memories", canned);
            std::vector<std::string> args{"memory", "show", "--scope", "team", "--team-id", "4"};
            if (as_json)
                args.push_back("--json");
            const auto run = w.korvid(args);
            EXPECT_EQ(run.exit_code, 1) << canned.status << run.err;
            EXPECT_EQ(run.out, "") << canned.status;
            const auto lines = lines_of(run.err);
            ASSERT_EQ(lines.size(), 1u) << run.err;
            // The two sides are compared as booleans: plain mode must have the "Error: " prefix
            // and JSON mode must not.
            EXPECT_EQ(lines[0].starts_with("Error: "), !as_json) << run.err;
            // "unexpected" is the wording for errors that no code foresaw, as in "Error:
            // unexpected OSError"; a refusing or broken service must not be reported that way.
            EXPECT_EQ(lines[0].find("unexpected"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(API_KEY), std::string::npos);
        }
    }
    // The local read of the project fails the same way in both modes for --scope project.
    for (const bool as_json : {false, true}) {
        Hosted w;
        w.service.route("GET", "/api/agent/projects/7/memories", {.status = 500, .body = "{}"});
        std::vector<std::string> args{"memory", "show", "--scope", "project"};
        if (as_json)
            args.push_back("--json");
        const auto run = w.korvid(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("project memories unavailable (")) << run.err;
        // Without --scope a failed project read may fall back to the personal memories and say so.
        // Here the project was asked for by name, so showing another scope in its place would
        // mislead.
        EXPECT_EQ(run.err.find("showing personal scope"), std::string::npos) << run.err;
    }
}

TEST(MemoryHosted, SaveToTheProjectWritesThroughIntoTheCache) {
    Hosted w;
    // One entry is cached beforehand, so the test can tell an added entry (two in all, the new one
    // last) from a cache that was replaced.
    w.cache(Json::array({row("other", "Other")}));
    // The metadata in this answer has no tags, although the save sends "auth". The cached entry is
    // expected to have the tag all the same, so it cannot be built from the answer alone.
    w.service.route("POST", "/api/agent/projects/7/memories",
                    {.body = R"({"memory": {"key": "token-refresh", "id": 88, "scope": "project",
                               "scopeId": 7, "content": "c", "metadata": {"name": "Token refresh",
                               "category": "project", "sourceAgent": "claude-code"}},
                               "operation": "created"})"});
    const auto run = w.korvid({"memory", "add", "c", "-n", "Token refresh", "-t", "auth"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "✓ Memory saved: Token refresh (token-refresh, project)\n"
                       "  recall with: korvid memory show token-refresh\n");
    const Json sent = json::parse_or_throw(w.service.last_request().body);
    // No --key was given: the key is made from the name, "Token refresh" becoming "token-refresh".
    EXPECT_EQ(sent["key"], "token-refresh");
    EXPECT_EQ(sent["metadata"]["source_tool"], "cli");
    EXPECT_EQ(sent["force"], false);
    const Json cache = w.cached();
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[1]["contextType"], "memory:token-refresh");
    EXPECT_EQ(cache[1]["metadata"]["tags"], Json({"auth"}));

    // No GET is routed on the service, so the text shown here comes from the cache that the save
    // wrote.
    const auto again = w.korvid({"memory", "show", "token-refresh"});
    EXPECT_EQ(again.out, "[project] Token refresh  (token-refresh)\n  project  #auth\n\nc\n");

    const auto as_json = w.korvid({"memory", "save", "c", "-n", "Token refresh", "--json"});
    const Json doc = document(as_json);
    EXPECT_EQ(doc["data"]["operation"], "created");
    // The service sent the id as the number 88 and the output has it as a string, whereas scopeId
    // stays a number.
    EXPECT_EQ(doc["data"]["item"]["id"], "88");
    EXPECT_EQ(doc["data"]["item"]["scopeId"], 7);
}

TEST(MemoryHosted, SaveAnswerWithoutAKeyReportsTheKeySent) {
    // Both bodies lack the key, the second the whole memory. The save has succeeded by then, so
    // the command reports what it sent: "pool-size" made from the name, or "db-pool" where --key
    // gave it.
    for (const std::string& body : {std::string(R"({"memory": {"id": 5}})"), std::string("{}")}) {
        Hosted w;
        w.service.route("POST", "/api/agent/teams/4/memories", {.status = 201, .body = body});
        const auto run = w.korvid(
            {"memory", "add", "c", "-n", "Pool size", "--scope", "team", "--team-id", "4"});
        EXPECT_EQ(lines_of(run.out)[0], "✓ Memory saved: Pool size (pool-size, team)") << body;
        const auto keyed = w.korvid({"memory", "add", "c", "-n", "Pool size", "--scope", "team",
                                     "--team-id", "4", "--key", "db-pool"});
        EXPECT_EQ(lines_of(keyed.out)[0], "✓ Memory saved: Pool size (db-pool, team)") << body;
    }
}

TEST(MemoryHosted, SaveFailures) {
    Hosted w;
    w.service.route("POST", "/api/agent/projects/7/memories",
                    {.status = 409, .body = R"({"message": "memory [k] exists"})"});
    const auto refused = w.korvid({"memory", "add", "c", "-n", "K"});
    EXPECT_EQ(refused.exit_code, 1);
    // In plain mode the failure goes to standard output with its mark. With --json, standard
    // output stays empty, since it is reserved for a document, and the message goes to standard
    // error without the mark.
    EXPECT_TRUE(refused.out.starts_with("✘ Failed to save memory: ")) << refused.out;
    // The square brackets of the service's message must come through and not be taken for markup.
    EXPECT_NE(refused.out.find("[k]"), std::string::npos) << refused.out;
    const auto refused_json = w.korvid({"memory", "add", "c", "-n", "K", "--json"});
    EXPECT_EQ(refused_json.out, "");
    EXPECT_TRUE(refused_json.err.starts_with("Failed to save memory: "));

    // A system save needs its id before anything is sent; --local with a hosted scope is no
    // scope at all.
    w.service.clear_requests();
    EXPECT_EQ(w.korvid({"memory", "add", "c", "-n", "K", "--scope", "system"}).exit_code, 2);
    EXPECT_EQ(
        w.korvid({"memory", "add", "c", "-n", "K", "--scope", "project", "--local"}).exit_code, 2);
    EXPECT_EQ(w.service.request_count(), 0u);
}

TEST(MemoryHosted, LinkedWithoutAKeySavesPersonallyWithAWarning) {
    // A plain World and not Hosted, because Hosted would sign in. The fallback to the personal
    // scope still ends with status 0, and the warning is printed before the success line.
    World w;
    w.link();
    const auto run = w.korvid({"memory", "add", "c", "-n", "Token refresh"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.starts_with("⚠ No API key found — saved to your personal (local) context "
                                    "only. Sign in to save it to the project.\n"
                                    "✓ Memory saved: Token refresh (token-refresh, personal)\n"))
        << run.out;
}

TEST(MemoryHosted, ArchiveAndRestoreAddressTheKeySafely) {
    struct Case {
        std::string key;
        std::string path; // as sent, percent-encoding kept
    };
    // Unencoded, "?" would begin the query and "#" the fragment, and the request would address the
    // key "what" or "a". They must go out as %3F and %23, and a space as %20.
    const Case cases[] = {
        {"db-pool", "/api/agent/projects/7/memories/db-pool"},
        {"what?", "/api/agent/projects/7/memories/what%3F"},
        {"a#b", "/api/agent/projects/7/memories/a%23b"},
        {"two words", "/api/agent/projects/7/memories/two%20words"},
    };
    for (const Case& c : cases) {
        Hosted w;
        // The routes are registered under the encoded path, so a request with the wrong encoding
        // would not find them.
        w.service.route("DELETE", c.path, {.body = "{}"});
        w.service.route("POST", c.path + "/restore", {.body = "{}"});
        const auto archived = w.korvid({"memory", "archive", c.key});
        EXPECT_EQ(archived.exit_code, 0) << c.key << archived.err << archived.out;
        EXPECT_EQ(archived.out, "✓ Memory archived: " + c.key + " (project)\n");
        EXPECT_EQ(w.service.last_request().method, "DELETE");
        EXPECT_EQ(w.service.last_request().path, c.path);
        // The service answers with an empty object, so the key, the status "active" and the
        // scopeId in the item are filled in by the command itself.
        const auto restored = w.korvid({"memory", "restore", c.key, "--json"});
        const Json doc = document(restored);
        EXPECT_EQ(doc["data"]["item"]["key"], c.key);
        EXPECT_EQ(doc["data"]["item"]["status"], "active");
        EXPECT_EQ(doc["data"]["item"]["scopeId"], 7);
        EXPECT_EQ(w.service.last_request().path, c.path + "/restore");
        EXPECT_EQ(w.service.last_request().body, "{}");
    }
    // A new world whose service has no routes and a count of zero, which makes the check after the
    // loop meaningful.
    Hosted w;
    // These keys hold a path separator or are a parent step and are refused locally, before a
    // request is made.
    for (const std::string key : {"..", "a/b", "x\\y", "up/../down"}) {
        const auto run = w.korvid({"memory", "archive", key});
        EXPECT_EQ(run.exit_code, 1) << key;
        // The message quotes the key in escaped form: the three characters x\y are printed with
        // two backslashes. The other keys need no escaping.
        EXPECT_EQ(run.out, "✘ Failed to archive memory: key contains invalid characters: '" +
                               std::string(key == "x\\y" ? "x\\\\y" : key) + "'\n");
    }
    EXPECT_EQ(w.service.request_count(), 0u);

    w.service.route("DELETE", "/api/agent/teams/4/memories/k",
                    {.status = 403, .body = R"({"message": "owner or admin only"})"});
    const auto denied = w.korvid({"memory", "archive", "k", "--scope", "team", "--team-id", "4"});
    EXPECT_EQ(denied.exit_code, 1);
    EXPECT_TRUE(denied.out.starts_with("✘ Failed to archive memory: ")) << denied.out;
    // Restoring in the system scope without --system-id is a usage error, status 2, unlike the
    // refusal by the service above, which is status 1.
    EXPECT_EQ(w.korvid({"memory", "restore", "k", "--scope", "system"}).exit_code, 2);
}

} // namespace
} // namespace korvid::memory_e2e
