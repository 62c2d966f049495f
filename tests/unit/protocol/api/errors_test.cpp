#include "fixture.hpp"

namespace korvid::api::testing {
namespace {

using ErrorsTest = ApiTest;

const std::string HTML_PAGE = "<html>" + std::string(2000, 'x') + "</html>";
const std::string EACUTE_PAGE = [] {
    std::string page;
    for (int i = 0; i < 600; ++i)
        page += "\xc3\xa9";
    return page;
}();

struct Case {
    int status;
    std::string body;
    std::optional<Id> project_id;
    std::string message;
    std::string code;
};

TEST_F(ErrorsTest, RefusalsMapToCuratedMessagesAndCodes) {
    const std::string not_found =
        " not found or not accessible with current API key (HTTP 404). If you expected access, "
        "verify your key has permission for this project or run `korvid auth login` to "
        "re-authenticate.";
    const std::vector<Case> cases = {
        {401, "", std::nullopt,
         "API key was rejected (HTTP 401). Run `korvid auth login` to re-authenticate, or check "
         "your API key in Settings > Crewgate.",
         "key_rejected"},
        {401, R"({"code":"key_expired","message":"server text"})", std::nullopt,
         "API key was rejected (HTTP 401). Run `korvid auth login` to re-authenticate, or check "
         "your API key in Settings > Crewgate.",
         "key_expired"},
        {403, "{}", std::nullopt,
         "Access denied (HTTP 403). If you're using a project-scoped key, the project may not be "
         "in its allowlist. If you're using a user-scoped key, your account doesn't have access "
         "to this resource. Run `korvid auth login` to re-authenticate as a different user, or "
         "contact a project owner.",
         "access_denied"},
        {404, "", Id(42), "Project 42" + not_found, "not_found"},
        {404, "", Id(0), "Resource" + not_found, "not_found"},
        {404, "", Id(""), "Resource" + not_found, "not_found"},
        {404, "", std::nullopt, "Resource" + not_found, "not_found"},
        {409, R"({"message":"Repo already linked","code":"repo_conflict"})", std::nullopt,
         "Repo already linked", "repo_conflict"},
        {409, "", std::nullopt, "Request conflicts with existing state (HTTP 409).", "conflict"},
        {409, "plain reason", std::nullopt, "plain reason", "conflict"},
        {429, R"({"message":"slow down"})", std::nullopt,
         "API rate limit exceeded (HTTP 429). Try again shortly.", "rate_limited"},
        {400, R"({"message":"title is required","code":"invalid_title"})", std::nullopt,
         "Bad request (HTTP 400): title is required", "invalid_title"},
        {400, "", std::nullopt, "Bad request (HTTP 400)", "bad_request"},
        {400, R"({"message":"","error":"bad_thing"})", std::nullopt,
         "Bad request (HTTP 400): bad_thing", "bad_thing"},
        {400, R"({"code":"","error":"fallback_code"})", std::nullopt,
         "Bad request (HTTP 400): fallback_code", "fallback_code"},
        {400, R"({"code":7,"error":"ignored"})", std::nullopt, "Bad request (HTTP 400): ignored",
         "bad_request"},
        {400, R"(["a"])", std::nullopt, R"(Bad request (HTTP 400): ["a"])", "bad_request"},
        {502, HTML_PAGE, std::nullopt, "Server error (HTTP 502): " + HTML_PAGE.substr(0, 500),
         "server_error"},
        {503, "", std::nullopt, "Server error (HTTP 503)", "server_error"},
        // Characters, not bytes; a byte that is not UTF-8 is one replacement character.
        {500, "caf\xe9 " + std::string(700, 'y'), std::nullopt,
         "Server error (HTTP 500): caf\xef\xbf\xbd " + std::string(495, 'y'), "server_error"},
        {500, EACUTE_PAGE, std::nullopt, "Server error (HTTP 500): " + EACUTE_PAGE.substr(0, 1000),
         "server_error"},
        {418, "", std::nullopt, "Unexpected response (HTTP 418)", "unexpected"},
        {418, R"({"error":"teapot"})", std::nullopt, "Unexpected response (HTTP 418): teapot",
         "teapot"},
    };
    for (const Case& c : cases) {
        service.route("GET", "/e", {.status = c.status, .body = c.body});
        try {
            (void)get_json(at("/e"), KEY, {.project_id = c.project_id});
            ADD_FAILURE() << c.status;
        } catch (const CrewgateError& e) {
            EXPECT_EQ(e.what(), c.message) << c.status << " " << c.body;
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.code(), c.code) << c.status << " " << c.body;
        }
    }
}

TEST(CodeForResponse, StatusesOutsideTheTable) {
    EXPECT_EQ(code_for_response(600, nullptr), "server_error");
    EXPECT_EQ(code_for_response(500, nullptr), "server_error");
    EXPECT_EQ(code_for_response(302, nullptr), "unexpected");
    Json body{{"code", nullptr}, {"error", "e"}};
    EXPECT_EQ(code_for_response(500, &body), "e");
}

TEST_F(ErrorsTest, SystemAmbiguityOn409WithAnObjectBody) {
    struct Ambiguity {
        std::string body;
        std::string message;
        Json candidates;
    };
    for (const Ambiguity& a : {
             Ambiguity{R"({"message":"pick one","candidate_systems":[{"id":1},{"id":2}]})",
                       "pick one", Json::parse(R"([{"id":1},{"id":2}])")},
             Ambiguity{R"({"candidate_systems":"nope"})",
                       std::string(detail::AMBIGUITY_FALLBACK_MSG), Json::array()},
             Ambiguity{R"({"message":""})", "", Json::array()},
         }) {
        service.route("GET", "/api/agent/systems/auto/changes", {.status = 409, .body = a.body});
        try {
            (void)get_system_changes(Id("auto"), KEY, url(), {.project_id = Id(5)});
            ADD_FAILURE();
        } catch (const SystemAmbiguityError& e) {
            EXPECT_EQ(e.what(), a.message);
            EXPECT_EQ(e.candidate_systems(), a.candidates);
        }
    }
    // A 409 whose body is not an object falls through to the generic refusal.
    for (const char* body : {"not json", "[1]", ""}) {
        service.route("GET", "/api/agent/systems/auto/changes", {.status = 409, .body = body});
        try {
            (void)get_system_changes(Id("auto"), KEY, url());
            ADD_FAILURE();
        } catch (const CrewgateError& e) {
            EXPECT_EQ(e.status(), 409);
            EXPECT_EQ(
                e.what(),
                std::string(*body ? body : "Request conflicts with existing state (HTTP 409)."));
        }
    }
}

} // namespace
} // namespace korvid::api::testing
