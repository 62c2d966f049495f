#include "fixture.hpp"

namespace korvid::api::testing {
namespace {

using AccountTest = ApiTest;

TEST_F(AccountTest, VerifyApiKeyVerdicts) {
    const std::string html = "<html>" + std::string(300, 'y') + "</html>";
    struct Case {
        int status;
        std::string body;
        bool success;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {200, "not json", true, ""},
        {401, "", false,
         "API key was rejected by the server (HTTP 401 Unauthorized). The stored key may be "
         "expired or revoked. Run `korvid auth login` to re-authenticate via browser and get a "
         "user-scoped key."},
        {403, "", false,
         "API key lacks permission to access projects (HTTP 403 Forbidden). If you're using a "
         "project-scoped key, the project may not be in its allowlist. Run `korvid auth login` "
         "to get a user-scoped key that inherits your full account access."},
        {204, "", false, "Server returned HTTP 204."},
        {404, R"({"error":"no such route"})", false, "Server returned HTTP 404: no such route."},
        {500, R"({"message":"boom"})", false, "Server returned HTTP 500: boom."},
        {500, R"({"error":"","message":"boom"})", false, "Server returned HTTP 500."},
        {502, html, false, "Server returned HTTP 502: " + html.substr(0, 200) + "."},
        {302, "", false, "Server returned HTTP 302."},
        {502, "\xff" + std::string(300, 'z'), false,
         "Server returned HTTP 502: \xef\xbf\xbd" + std::string(199, 'z') + "."},
    };
    for (const Case& c : cases) {
        service.route("GET", "/api/agent/projects", {.status = c.status, .body = c.body});
        KeyVerification v = verify_api_key(KEY, url());
        EXPECT_EQ(v.success, c.success) << c.status;
        EXPECT_EQ(v.detail, c.detail) << c.status;
    }
    EXPECT_EQ(service.last_request().header("x-api-key"), KEY);
}

TEST_F(AccountTest, VerifyApiKeyNetworkFailures) {
    const std::string closed = closed_url();
    EXPECT_EQ(verify_api_key(KEY, closed).detail,
              "Could not connect to " + closed + ". Check your network and API URL.");
    service.route("GET", "/api/agent/projects", {.delay = std::chrono::milliseconds(2000)});
    NetworkBudget spent(0.0);
    EXPECT_EQ(verify_api_key(KEY, url()).detail, "Request to " + url() + " timed out.");
}

TEST_F(AccountTest, BaseUrlIsUsedAsGiven) {
    // A trailing slash is not repaired: the request goes to the double-slash path.
    service.route("GET", "//api/agent/projects", {.body = R"({"projects":[]})"});
    EXPECT_TRUE(verify_api_key(KEY, url() + "/").success);
    EXPECT_EQ(*list_projects(KEY, url() + "/"), Json::array());
    EXPECT_EQ(service.last_request().path, "//api/agent/projects");
}

TEST_F(AccountTest, VerifyCarriesNoSupplementalHeaders) {
    set_supplemental_headers([] { return Headers{{"X-S", "1"}}; });
    service.route("GET", "/api/agent/projects", {});
    EXPECT_TRUE(verify_api_key(KEY, url()).success);
    EXPECT_FALSE(service.last_request().has_header("X-S"));
}

TEST_F(AccountTest, Listings) {
    service.route("GET", "/api/agent/projects", {.body = R"({"projects":[{"id":1,"title":"a"}]})"});
    service.route("GET", "/api/agent/teams", {.body = "{}"});
    service.route("GET", "/api/agent/systems", {.body = R"({"systems":null})"});
    EXPECT_EQ(*list_projects(KEY, url()), Json::parse(R"([{"id":1,"title":"a"}])"));
    EXPECT_EQ(*list_teams(KEY, url()), Json::array());
    EXPECT_TRUE(list_systems(KEY, url())->is_null());
    for (const CannedResponse& c :
         {CannedResponse{.status = 401}, CannedResponse{.status = 404},
          CannedResponse{.status = 201}, CannedResponse{.body = "<html>"}}) {
        service.route("GET", "/api/agent/teams", c);
        EXPECT_FALSE(list_teams(KEY, url())) << c.status;
    }
    EXPECT_FALSE(list_projects(KEY, closed_url()));
    service.route("GET", "/api/agent/projects", {.body = "[1]"});
    EXPECT_THROW((void)list_projects(KEY, url()), TypeError);
}

TEST_F(AccountTest, ListingsSendProviderHeaders) {
    set_supplemental_headers([] { return Headers{{"x-api-key", "replaced"}}; });
    service.route("GET", "/api/agent/projects", {.body = R"({"projects":[]})"});
    (void)list_projects(KEY, url());
    EXPECT_EQ(service.last_request().header("x-api-key"), "replaced");
}

TEST_F(AccountTest, ProjectMetadata) {
    service.route("GET", "/api/agent/projects/9/metadata", {.body = "[1,2]"});
    EXPECT_EQ(*get_project_metadata(KEY, url(), Id(9)), Json::parse("[1,2]"));
    service.route("GET", "/api/agent/projects/9/metadata", {.status = 404});
    EXPECT_FALSE(get_project_metadata(KEY, url(), Id(9)));
    EXPECT_FALSE(get_project_metadata(KEY, closed_url(), Id(9)));
    EXPECT_THROW((void)get_project_metadata(KEY, url(), Id("9/../1")), ValueError);
    EXPECT_EQ(service.request_count(), 2u);
}

} // namespace
} // namespace korvid::api::testing
