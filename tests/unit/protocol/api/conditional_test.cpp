#include "fixture.hpp"

namespace korvid::api::testing {
namespace {

using ConditionalTest = ApiTest;

TEST_F(ConditionalTest, EtagRoundTrip) {
    service.route("GET", "/api/state/7/declarative",
                  {.body = "state: 1\n",
                   .content_type = "application/yaml",
                   .headers = {{"ETag", "\"v1\""}}});
    auto first = fetch_declarative_state_detailed(
        Id(7), KEY, url(), {.artifact_names = std::vector<std::string>{"korvidstate"}});
    EXPECT_EQ(first.content["korvidstate"], "state: 1\n");
    EXPECT_EQ(first.new_etags, (ArtifactTags{{"korvidstate", "\"v1\""}}));
    auto r = service.last_request();
    EXPECT_FALSE(r.has_header("If-None-Match"));
    EXPECT_EQ(r.query, (Pairs{{"format", "yaml"}}));

    service.route("GET", "/api/state/7/declarative", {.status = 304});
    auto second = fetch_declarative_state_detailed(
        Id(7), KEY, url(),
        {.etags = first.new_etags, .artifact_names = std::vector<std::string>{"korvidstate"}});
    EXPECT_EQ(service.last_request().header("If-None-Match"), "\"v1\"");
    EXPECT_TRUE(second.content["korvidstate"].is_null());
    EXPECT_TRUE(second.new_etags.empty());
    EXPECT_EQ(second.statuses.at("korvidstate"), 304);
}

TEST_F(ConditionalTest, EveryArtifactIsFetchedAndEveryOutcomeIsAStatus) {
    LogCapture logs;
    service.route("GET", "/api/state/7/declarative", {.body = "a", .headers = {{"etag", "t1"}}});
    service.route("GET", "/api/state/7/map", {.status = 304});
    service.route("GET", "/api/state/7/rules", {.status = 401});
    service.route("GET", "/api/state/7/diagram", {.status = 503, .body = "down"});
    auto got = fetch_declarative_state_detailed(Id(7), KEY, url());
    EXPECT_EQ(got.content, Json::parse(R"({"korvidstate":"a","korvidmap":null,
                                           "korvidrules":null,"korviddiagram":null})"));
    EXPECT_EQ(
        std::vector<std::string>({"korvidstate", "korvidmap", "korvidrules", "korviddiagram"}),
        [&] {
            std::vector<std::string> keys;
            for (auto& [k, v] : got.content.items())
                keys.push_back(k);
            return keys;
        }());
    EXPECT_EQ(got.statuses, (std::map<std::string, long>{{"korvidstate", 200},
                                                         {"korvidmap", 304},
                                                         {"korvidrules", 401},
                                                         {"korviddiagram", 503}}));
    EXPECT_EQ(got.new_etags, (ArtifactTags{{"korvidstate", "t1"}}));
    std::vector<std::string> paths;
    for (const auto& r : service.requests())
        paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/state/7/declarative", "/api/state/7/map",
                                               "/api/state/7/rules", "/api/state/7/diagram"}));
    EXPECT_EQ(logs.count(log::Level::Warning, "Server error on "), 1);
    EXPECT_EQ(logs.count(log::Level::Debug, "Unexpected status on "), 1);
}

TEST_F(ConditionalTest, SubsetsEmptyListsAndCustomNames) {
    auto none = fetch_declarative_state_detailed(Id(7), KEY, url(),
                                                 {.artifact_names = std::vector<std::string>{}});
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_EQ(none.content.size(), 4u);
    EXPECT_TRUE(none.statuses.empty());

    service.route("GET", "/api/state/7/custom", {.body = ""});
    auto [content, tags] = fetch_declarative_state(
        Id(7), KEY, url(), {.artifact_names = std::vector<std::string>{"custom"}});
    EXPECT_EQ(content["custom"], ""); // empty text, not absent
    EXPECT_EQ(content.size(), 5u);
    EXPECT_TRUE(tags.empty());

    EXPECT_THROW((void)fetch_declarative_state(Id("7/.."), KEY, url()), ValueError);
    // A lone dot would vanish from the path ("/api/state/./map" is "/api/state/map").
    EXPECT_THROW((void)fetch_declarative_state(Id("."), KEY, url()), ValueError);
    EXPECT_THROW((void)fetch_all_specs(KEY, url(), Id(".")), ValueError);
    EXPECT_THROW((void)fetch_declarative_state(
                     Id(7), KEY, url(), {.artifact_names = std::vector<std::string>{"../x"}}),
                 ValueError);
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(ConditionalTest, UnreachableServerGivesStatusZero) {
    LogCapture logs;
    auto got = fetch_declarative_state_detailed(Id(7), KEY, closed_url());
    for (const auto& [name, status] : got.statuses)
        EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(got.statuses.size(), 4u);
    EXPECT_EQ(logs.count(log::Level::Debug, "Conditional GET failed: "), 4);
}

TEST_F(ConditionalTest, EtagReplacesAProviderIfNoneMatch) {
    set_supplemental_headers([] { return Headers{{"If-None-Match", "provider"}}; });
    service.route("GET", "/c", {.status = 304});
    (void)conditional_get(at("/c"), KEY, std::nullopt, std::string("mine"));
    EXPECT_EQ(service.last_request().header("If-None-Match"), "mine");
    (void)conditional_get(at("/c"), KEY, std::nullopt, std::string(""));
    EXPECT_EQ(service.last_request().header("If-None-Match"), "provider");
}

TEST_F(ConditionalTest, RedirectIsAStatusNotFollowed) {
    service.route("GET", "/c", {.status = 301, .headers = {{"Location", "/elsewhere"}}});
    CondResponse r = conditional_get(at("/c"), KEY);
    EXPECT_EQ(r.status, 301);
    EXPECT_FALSE(r.text);
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(ConditionalTest, AllSpecsBatch) {
    LogCapture logs;
    service.route("GET", "/api/state/7/specs",
                  {.body = R"({"specs":[{"domain":"auth"}]})", .headers = {{"ETag", "s1"}}});
    auto [specs, tag] = fetch_all_specs(KEY, url(), Id(7));
    EXPECT_EQ((*specs)["specs"][0]["domain"], "auth");
    EXPECT_EQ(tag, "s1");
    EXPECT_EQ(service.last_request().query, (Pairs{{"include_content", "true"}}));

    service.route("GET", "/api/state/7/specs", {.body = "[1]"});
    EXPECT_EQ(*fetch_all_specs(KEY, url(), Id(7)).first, Json::parse("[1]"));
    for (const CannedResponse& c : {CannedResponse{.status = 304}, CannedResponse{.body = ""},
                                    CannedResponse{.body = "{bad"}}) {
        service.route("GET", "/api/state/7/specs", c);
        auto [none, no_tag] = fetch_all_specs(KEY, url(), Id(7), std::string("s1"));
        EXPECT_FALSE(none);
        EXPECT_FALSE(no_tag);
    }
    // The empty and the broken body each leave one debug line; the 304 none.
    EXPECT_EQ(logs.count(log::Level::Debug, "Invalid JSON from specs batch for project 7"), 2);
}

} // namespace
} // namespace korvid::api::testing
