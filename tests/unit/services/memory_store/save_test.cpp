/*
 * Runs save_memory and load_memories against a fake HTTP service and a temporary repository, then
 * checks the request that arrived, the record returned and the cache file left on disk. The
 * fixture clears the agent variables and registers one default route; a test adds or replaces
 * routes, adjusts a ready-made request and saves it. Routes have to be registered before the save
 * that uses them, and checks on the last request have to run before another one is sent.
 */
#include "korvid/services/memory_store/memory_store.hpp"

#include "agent_env.hpp"
#include "fakeservice/fake_service.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvid::memory_store {
namespace {

namespace stdfs = std::filesystem;
using context_target::Scope;

// GoogleTest builds a new fixture for each test, so routes, the request count and the repository
// do not carry over. The environment belongs to the whole process, which is why SetUp clears it.
class SaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& name : korvid::testkit::agent_variables())
            ::unsetenv(name.c_str());
        ::unsetenv("AIDER_ANALYTICS_LOG");
        // This path matches the project ID in request(). The empty object holds no memory record,
        // so save_memory has to build its own result.
        service_.route("POST", "/api/agent/projects/3/memories", {.body = "{}"});
    }

    // The key is left unset so that it is derived from the name, and repo_root is left unset so
    // that a cache is involved only where a test asks for it.
    [[nodiscard]] SaveMemoryRequest request(std::string name = "Deploy Notes!") const {
        SaveMemoryRequest r;
        r.project_id = Id(3);
        r.api_key = "k-123";
        r.api_url = service_.base_url();
        r.name = std::move(name);
        r.content = "steps";
        r.source_tool = "cli";
        return r;
    }

    [[nodiscard]] Json last_body() const {
        return json::parse_or_throw(service_.last_request().body);
    }
    [[nodiscard]] stdfs::path cache() const { return paths::memories_file(repo_.path()); }

    // An empty result means that no ValueError was thrown. Other exception types pass through and
    // fail the test.
    static std::string value_error(const SaveMemoryRequest& r) {
        try {
            (void)save_memory(r);
        } catch (const ValueError& e) {
            return e.what();
        }
        return "";
    }

    testkit::FakeService service_;
    testkit::TempDir repo_{"korvid-repo"};
};

TEST_F(SaveTest, RefusalsComeBeforeAnyRequest) {
    auto bad_category = request();
    bad_category.category = "Project";
    EXPECT_EQ(value_error(bad_category),
              "Invalid category 'Project'. Must be one of: user, feedback, project, reference");
    auto personal = request();
    personal.scope = Scope::personal;
    EXPECT_EQ(value_error(personal), "Invalid hosted memory scope 'personal'");
    auto no_id = request();
    no_id.project_id.reset();
    EXPECT_EQ(value_error(no_id), "project scope requires an ID");
    no_id.scope = Scope::system;
    EXPECT_EQ(value_error(no_id), "system scope requires an ID");
    // The checks run in order: category, then scope, then the id.
    no_id.scope = Scope::personal;
    EXPECT_EQ(value_error(no_id), "Invalid hosted memory scope 'personal'");
    no_id.category = "note";
    EXPECT_EQ(value_error(no_id),
              "Invalid category 'note'. Must be one of: user, feedback, project, reference");
    // The count shows that the refusals were made locally; a check made after the upload would
    // give the same messages but leave a request here.
    EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(SaveTest, UploadsTheBodyWithStampedProvenance) {
    ::setenv("CLAUDECODE", "1", 1);
    auto r = request();
    r.description = "d";
    // These are out of alphabetical order, so sorting them anywhere would break both comparisons
    // below.
    r.tags = std::vector<std::string>{"b", "a"};
    r.force = true;
    const Json result = save_memory(r);
    ::unsetenv("CLAUDECODE");

    const auto sent = service_.last_request();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/api/agent/projects/3/memories");
    EXPECT_EQ(sent.header("x-api-key"), "k-123");
    // The key made from "Deploy Notes!" is "deploy-notes": lower case, a hyphen for the space, no
    // punctuation. Comparing dumps rather than values also pins how numbers are written.
    const Json expected_body{{"key", "deploy-notes"},
                             {"content", "steps"},
                             {"metadata",
                              {{"name", "Deploy Notes!"},
                               {"category", "project"},
                               {"source_agent", "claude-code"},
                               {"source_tool", "cli"},
                               {"description", "d"},
                               {"tags", {"b", "a"}}}},
                             {"force", true}};
    EXPECT_EQ(last_body().dump(), expected_body.dump());

    // The service answered {}: the record is built here, in camel case.
    const Json expected_result{{"memory",
                                {{"key", "deploy-notes"},
                                 {"scope", "project"},
                                 {"scopeId", 3},
                                 {"content", "steps"},
                                 {"metadata",
                                  {{"name", "Deploy Notes!"},
                                   {"category", "project"},
                                   {"sourceAgent", "claude-code"},
                                   {"sourceTool", "cli"},
                                   {"description", "d"},
                                   {"tags", {"b", "a"}}}},
                                 {"status", "active"}}},
                               {"operation", "updated"}};
    EXPECT_EQ(result.dump(), expected_result.dump());
}

TEST_F(SaveTest, NoDetectedAgentIsNullAndEmptyOptionalsAreLeftOut) {
    auto r = request();
    r.key = "My Key"; // sent unchanged
    r.description = "";
    r.tags = std::vector<std::string>{};
    const Json result = save_memory(r);
    const Json body = last_body();
    EXPECT_EQ(body["key"], "My Key");
    EXPECT_TRUE(body["metadata"]["source_agent"].is_null());
    // The four are name, category, source_agent and source_tool: a missing agent still takes a
    // member, as null, while the empty description and tag list take none.
    EXPECT_EQ(body["metadata"].size(), 4u);
    EXPECT_EQ(body["force"], false);
    EXPECT_TRUE(result["memory"]["metadata"]["sourceAgent"].is_null());
}

TEST_F(SaveTest, TargetsAndScopePaths) {
    // Neither this list nor the text under "memory" below is a usable record, so both answers lead
    // to the locally built result, just as {} does.
    service_.route("POST", "/api/agent/projects/7/memories", {.body = "[]"});
    service_.route("POST", "/api/agent/memories", {.body = "{\"memory\": \"text\"}"});
    service_.route("POST", "/api/agent/systems/5/memories", {.body = "{}"});

    auto scoped = request();
    // scope_id takes precedence over the project_id of 3 that request() has set.
    scoped.scope_id = Id(7);
    EXPECT_EQ(save_memory(scoped)["memory"]["scopeId"], 7);
    EXPECT_EQ(service_.last_request().path, "/api/agent/projects/7/memories");

    auto team = request();
    team.scope = Scope::team;
    // Team scope accepts a missing ID, unlike project and system: the path then has no ID segment
    // and scopeId is null.
    team.project_id.reset();
    const Json team_result = save_memory(team);
    EXPECT_EQ(service_.last_request().path, "/api/agent/memories");
    EXPECT_TRUE(team_result["memory"]["scopeId"].is_null());
    EXPECT_EQ(team_result["operation"], "updated");

    auto system = request();
    system.scope = Scope::system;
    // The ID is given as text, yet the result carries the number 5.
    system.scope_id = Id("5");
    EXPECT_EQ(save_memory(system)["memory"]["scopeId"], 5);
    EXPECT_EQ(service_.last_request().path, "/api/agent/systems/5/memories");

    auto text_id = request();
    text_id.project_id = Id("42");
    service_.route("POST", "/api/agent/projects/42/memories", {.body = "{}"});
    EXPECT_EQ(save_memory(text_id)["memory"]["scopeId"], 42);
}

TEST_F(SaveTest, TheServicesRecordIsReturnedUnchanged) {
    // The key differs from the request's and "extra" is not a member of the locally built record,
    // so rebuilding or trimming the answer would show.
    const std::string answer = R"({"memory":{"key":"x","extra":1},"operation":"created"})";
    service_.route("POST", "/api/agent/projects/3/memories", {.status = 201, .body = answer});
    EXPECT_EQ(save_memory(request()), json::parse_or_throw(answer));
}

TEST_F(SaveTest, WriteThroughOnlyForTheProjectScopeOfAnExistingCache) {
    testkit::write_file(cache(), R"([{"contextType":"memory:deploy-notes","content":"old"},)"
                                 R"({"contextType":"memory:other","content":"o"}])");
    auto r = request();
    r.repo_root = repo_.path();
    (void)save_memory(r);
    const Json rows = json::parse_or_throw(testkit::read_file(cache()));
    ASSERT_EQ(rows.size(), 2u);
    // The matching row is removed and the new one added at the end, so [deploy-notes, other]
    // becomes [other, deploy-notes].
    EXPECT_EQ(rows[0]["contextType"], "memory:other");
    // Rows keep the snake-case metadata that was uploaded, not the camel-case form of the returned
    // record.
    EXPECT_EQ(rows[1].dump(), Json({{"contextType", "memory:deploy-notes"},
                                    {"content", "steps"},
                                    {"metadata", last_body()["metadata"]}})
                                  .dump());

    const std::string before = testkit::read_file(cache());
    service_.route("POST", "/api/agent/teams/9/memories", {.body = "{}"});
    auto team = request("Team Only");
    team.scope = Scope::team;
    team.scope_id = Id(9);
    // The repository is set and its cache exists, so the scope alone keeps this save out of the
    // file.
    team.repo_root = repo_.path();
    (void)save_memory(team);
    EXPECT_EQ(testkit::read_file(cache()), before);
}

TEST_F(SaveTest, AFailedUploadLeavesTheCacheAlone) {
    // The file has to exist with known contents, so that a premature write would show as a row in
    // the list.
    testkit::write_file(cache(), "[]");
    service_.route("POST", "/api/agent/projects/3/memories",
                   {.status = 409, .body = R"({"detail":"archived","code":"memory_archived"})"});
    auto r = request();
    r.repo_root = repo_.path();
    EXPECT_THROW((void)save_memory(r), api::CrewgateError);
    EXPECT_EQ(testkit::read_file(cache()), "[]");

    auto unreachable = request();
    // Nothing listens on this port, so the failure comes from the connection and carries no HTTP
    // status, unlike the 409 above.
    unreachable.api_url = "http://127.0.0.1:" + std::to_string(testkit::FakeService::closed_port());
    unreachable.repo_root = repo_.path();
    EXPECT_THROW((void)save_memory(unreachable), std::runtime_error);
    EXPECT_EQ(testkit::read_file(cache()), "[]");
}

TEST_F(SaveTest, LoadAsksTheServiceOnlyWithoutACache) {
    service_.route("GET", "/api/agent/projects/3/memories",
                   {.body = R"({"memories":[{"contextType":"memory:a"}],)"
                            R"("facets":{"categories":["x"],"sourceAgents":[],"tags":[]}})"});
    const Json corpus = load_memories(repo_.path(), Id(3), "k-123", service_.base_url());
    EXPECT_EQ(corpus["source"], "api");
    EXPECT_EQ(corpus["items"], Json::array({{{"contextType", "memory:a"}}}));
    EXPECT_EQ(corpus["facets"]["categories"], Json::array({"x"})); // as sent, not recomputed
    EXPECT_FALSE(stdfs::exists(cache()));                          // never written from the API
    EXPECT_TRUE(service_.last_request().query.empty());
}

} // namespace
} // namespace korvid::memory_store
