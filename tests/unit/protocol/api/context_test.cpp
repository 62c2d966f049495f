#include "fixture.hpp"

namespace korvid::api::testing {
namespace {

using ContextTest = ApiTest;

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items())
        out.push_back(k);
    return out;
}

TEST(ContextTransform, DefaultsOrderAndNulls) {
    Json record = detail::transform_context_response(Json::object(), Id(7));
    EXPECT_EQ(keys(record), (std::vector<std::string>{
                                "project_id", "schema_version", "context_hash", "architecture",
                                "capabilities", "rules", "systems", "fetched_at"}));
    EXPECT_EQ(record, Json::parse(R"({"project_id":7,"schema_version":"1.0.0","context_hash":null,
        "architecture":[],"capabilities":[],"rules":[],"systems":[],"fetched_at":null})"));
    Json kept = detail::transform_context_response(
        Json::parse(R"({"schema_version":null,"extra":1,"rules":[{"x":1}]})"), Id("42"));
    EXPECT_EQ(kept["project_id"], 42);
    EXPECT_TRUE(kept["schema_version"].is_null());
    EXPECT_FALSE(kept.contains("extra"));
    EXPECT_EQ(kept["rules"], Json::parse(R"([{"x":1}])"));
    EXPECT_THROW((void)detail::transform_context_response(Json::array(), Id(7)), TypeError);
}

TEST(SystemsTransform, Normalises) {
    EXPECT_FALSE(detail::transform_systems_response(nullptr));
    EXPECT_FALSE(detail::transform_systems_response(Json::array()));
    EXPECT_FALSE(detail::transform_systems_response(Json::parse(R"([{"id":0},{"name":"x"}])")));
    auto got = detail::transform_systems_response(Json::parse(R"([
        {"id":5},
        {"name":"skipped"},
        {"id":"s2","name":null,"context":null,"memberProjects":[{"id":1}],"mappings":[1],"x":2}])"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json::parse(R"({"systems":[
        {"id":5,"name":"","context":"","member_projects":[],"mappings":[]},
        {"id":"s2","name":null,"context":"","member_projects":[{"id":1}],"mappings":[1]}]})"));
    EXPECT_EQ(keys((*got)["systems"][0]),
              (std::vector<std::string>{"id", "name", "context", "member_projects", "mappings"}));
    EXPECT_THROW((void)detail::transform_systems_response(Json::parse("[null]")), TypeError);
    EXPECT_THROW((void)detail::transform_systems_response(Json::parse(R"({"a":1})")), TypeError);
}

TEST_F(ContextTest, FetchContext) {
    service.route("GET", "/api/agent/projects/42/context/full", {.body = "{}"});
    Json got = fetch_context(Id("42"), KEY, url());
    EXPECT_EQ(got["project_id"], 42);
    auto r = service.last_request();
    EXPECT_EQ(r.path, "/api/agent/projects/42/context/full");
    EXPECT_EQ(r.header("x-api-key"), KEY);
}

TEST_F(ContextTest, FetchContextFailures) {
    auto message = [&](const CannedResponse& c) -> std::string {
        service.route("GET", "/api/agent/projects/42/context/full", c);
        try {
            (void)fetch_context(Id(42), KEY, url());
        } catch (const RuntimeFailure& e) {
            return e.what();
        } catch (const Error& e) {
            return std::string("named:") + e.class_name();
        }
        return "no error";
    };
    EXPECT_EQ(message({.status = 404}),
              "Project 42 not found or not accessible with current API key (HTTP 404). If you "
              "expected access, run `korvid auth login` to re-authenticate and get a user-scoped "
              "key that inherits your full account access.");
    for (int status : {401, 403, 429, 500, 201, 204})
        EXPECT_EQ(message({.status = status}), "API returned status " + std::to_string(status));
    EXPECT_EQ(message({.body = "<html>"}).rfind("Invalid JSON response: ", 0), 0u);
    EXPECT_EQ(message({.body = "[]"}), "named:TypeError");
    try {
        (void)fetch_context(Id(42), KEY, closed_url());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Network error fetching context: ", 0), 0u);
    }
    EXPECT_THROW((void)fetch_context(Id("4/../2"), KEY, url()), ValueError);
    EXPECT_THROW((void)fetch_context(Id("abc"), KEY, url()), ValueError);
}

TEST_F(ContextTest, FetchSystemContext) {
    LogCapture logs;
    // Given systems: no request at all.
    EXPECT_FALSE(fetch_system_context(Id(42), KEY, url(), Json::array()));
    auto given = fetch_system_context(Id(42), KEY, url(), Json::parse(R"([{"id":1}])"));
    EXPECT_EQ((*given)["systems"][0]["id"], 1);
    EXPECT_EQ(service.request_count(), 0u);

    service.route("GET", "/api/agent/projects/42/context/full",
                  {.body = R"({"systems":[{"id":3,"memberProjects":[7]}]})"});
    EXPECT_EQ((*fetch_system_context(Id(42), KEY, url()))["systems"][0]["member_projects"],
              Json::parse("[7]"));
    EXPECT_TRUE(fetch_system_context(Id(42), KEY, url(), Json(nullptr))); // null: asks
    service.route("GET", "/api/agent/projects/42/context/full", {.body = "{}"});
    EXPECT_FALSE(fetch_system_context(Id(42), KEY, url()));
    service.route("GET", "/api/agent/projects/42/context/full", {.status = 404});
    EXPECT_FALSE(fetch_system_context(Id(42), KEY, url()));
    EXPECT_EQ(logs.count(log::Level::Warning, "Failed to fetch system context"), 0);

    service.route("GET", "/api/agent/projects/42/context/full", {.body = "nope"});
    EXPECT_FALSE(fetch_system_context(Id(42), KEY, url()));
    EXPECT_FALSE(fetch_system_context(Id(42), KEY, closed_url()));
    EXPECT_EQ(logs.count(log::Level::Warning, "Failed to fetch system context for project 42"), 2);

    service.route("GET", "/api/agent/projects/42/context/full", {.body = R"({"systems":[null]})"});
    EXPECT_THROW((void)fetch_system_context(Id(42), KEY, url()), TypeError);
}

TEST_F(ContextTest, NoSupplementalHeadersOnTheContextFetch) {
    set_supplemental_headers([] { return Headers{{"X-S", "1"}}; });
    service.route("GET", "/api/agent/projects/42/context/full", {.body = "{}"});
    (void)fetch_context(Id(42), KEY, url());
    EXPECT_FALSE(service.last_request().has_header("X-S"));
}

} // namespace
} // namespace korvid::api::testing
