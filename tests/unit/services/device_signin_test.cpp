/*
 * Runs the device sign-in against a local fake HTTP service: start a flow, poll for the key, save
 * it, open the browser. A test registers its routes first, makes the call, then checks both the
 * result or error and the requests that the service recorded. The polling tests wait in real time,
 * so their intervals and limits are a second or a few where a pause must run out. The tests that
 * save a key or open a browser change environment variables beforehand.
 */
#include "fakeservice/fake_service.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/services/device_signin.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <thread>

namespace korvid::device_signin {
namespace {

using json::Json;
using testkit::CannedResponse;
using testkit::FakeService;
using namespace std::chrono_literals;

constexpr const char* INIT = "/api/auth/device/init";
constexpr const char* TOKEN = "/api/auth/device/token";

CannedResponse answer(const Json& body, int status = 200) {
    return {.status = status, .body = json::dump_compact(body)};
}

// A pending approval arrives with status 400, so the poll has to read the error name in the body
// and cannot stop at the status.
const CannedResponse PENDING = answer({{"error", "authorization_pending"}}, 400);

TEST(DeviceSignin, StartsOnTheTrimmedBaseAndBuildsTheApprovalAddresses) {
    FakeService service;
    // The interval 2.9 is cut to 2, and expires_in is left out so that the default applies. The
    // offered verification_uri is there to be ignored.
    service.route("POST", INIT,
                  answer({{"device_code", "dev-1"},
                          {"user_code", "AB CD&E/F"},
                          {"interval", 2.9},
                          {"verification_uri", "https://elsewhere.example/ignored"}}));
    // The trailing slashes must all go, or both the request path and the addresses built from the
    // base would contain extra ones.
    const auto flow = start_device_flow(service.base_url() + "///", "korvid-cli/1.2");
    EXPECT_EQ(flow.device_code, "dev-1");
    EXPECT_EQ(flow.user_code, "AB CD&E/F");
    EXPECT_EQ(flow.interval, 2);
    EXPECT_EQ(flow.expires_in, DEFAULT_EXPIRES_IN);
    EXPECT_EQ(flow.verification_uri, service.base_url() + "/auth/device");
    // In "AB CD&E/F" the space becomes %20 and the ampersand %26, while the slash stays. A bare
    // ampersand would end the code parameter early.
    EXPECT_EQ(flow.verification_uri_complete,
              service.base_url() + "/auth/device?code=AB%20CD%26E/F");
    const auto request = service.last_request();
    EXPECT_EQ(request.path, INIT);
    EXPECT_EQ(json::parse(request.body), (Json{{"client_name", "korvid-cli/1.2"}}));
    EXPECT_FALSE(request.has_header("x-api-key"));
}

// Letters, digits, "-", "_", ".", "~" and "/" stay as they are; other bytes are escaped one at a
// time, so "é", two bytes in UTF-8, gives %C3%A9. The percent sign is escaped too, which means
// that encoding a code twice would change it.
TEST(DeviceSignin, UserCodesArePercentEncoded) {
    for (const auto& [code, encoded] :
         std::vector<std::pair<std::string, std::string>>{{"WDJB-MJHT", "WDJB-MJHT"},
                                                          {"a_b.c~d", "a_b.c~d"},
                                                          {"x y", "x%20y"},
                                                          {"a&b=c", "a%26b%3Dc"},
                                                          {"p/q", "p/q"},
                                                          {"é", "%C3%A9"},
                                                          {"#?%", "%23%3F%25"}})
        EXPECT_EQ(detail::encode_user_code(code), encoded) << code;
}

TEST(DeviceSignin, StartAnswersThatCannotBeUsed) {
    FakeService service;
    struct Case {
        CannedResponse response;
        std::string message; // the error's text; a prefix when it ends in "..."
        // True when the error must be a DeviceFlowNetworkError and not merely the base
        // DeviceAuthError.
        bool network;
    };
    const std::string incomplete = "Server returned an incomplete device-flow response. Try again "
                                   "later, or check the korvid status page.";
    // Empty, non-text and absent codes are all incomplete answers. A 429 and a body that is not
    // JSON count as network errors although a reply did arrive. The bare "..." leaves an empty
    // prefix, so for the 429 just the type and the missing hint are checked.
    const Case cases[] = {
        {answer({{"device_code", "d"}, {"user_code", ""}, {"interval", 5}, {"expires_in", 60}}),
         incomplete, false},
        {answer({{"device_code", 0}, {"user_code", "U"}}), incomplete, false},
        {answer({{"user_code", "U"}}), incomplete, false},
        {answer({{"error", "slow"}}, 429), "...", true},
        {{.status = 200, .body = "<html>"},
         "Invalid JSON response starting device flow: ...",
         true},
    };
    for (const auto& c : cases) {
        service.route("POST", INIT, c.response);
        try {
            (void)start_device_flow(service.base_url(), "c");
            ADD_FAILURE() << "no error for " << c.response.body;
        } catch (const DeviceAuthError& e) {
            EXPECT_EQ(dynamic_cast<const DeviceFlowNetworkError*>(&e) != nullptr, c.network);
            EXPECT_FALSE(e.hint());
            // Computed before the length is known to be at least three. For a shorter text the
            // subtraction wraps and substr returns the whole string, but the size test that
            // follows keeps that prefix from being used.
            const std::string prefix = c.message.substr(0, c.message.size() - 3);
            if (c.message.size() >= 3 && c.message.substr(c.message.size() - 3) == "...") {
                EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0U) << e.what();
            } else {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
    // Numbers are read leniently: the text "7" is accepted as 7 and 120.9 is cut to 120.
    service.route(
        "POST", INIT,
        answer(
            {{"device_code", "d"}, {"user_code", "U"}, {"interval", "7"}, {"expires_in", 120.9}}));
    const auto flow = start_device_flow(service.base_url(), "c");
    EXPECT_EQ(flow.interval, 7);
    EXPECT_EQ(flow.expires_in, 120);
}

// Both entry points check the address for themselves, since a poll can be called without a start.
// The ftp case shows that a loopback host does not make up for a wrong scheme.
TEST(DeviceSignin, RefusesABaseUrlThatWouldCarryTheKeyInTheClear) {
    for (const char* url : {"http://example.com", "ftp://127.0.0.1", "nonsense"}) {
        EXPECT_THROW((void)start_device_flow(url, "c"), DeviceFlowNetworkError) << url;
        EXPECT_THROW((void)poll_for_token(url, "d", 1, 60), DeviceFlowNetworkError) << url;
    }
}

TEST(DeviceSignin, PollsThroughPendingAnswersToTheKey) {
    FakeService service;
    // The last answer holds both a key and an error; the key decides.
    service.route_sequence(
        "POST", TOKEN,
        {PENDING, PENDING,
         answer({{"api_key", "sk-new"}, {"user_email", "me@x.dev"}, {"error", "ignored"}})});
    int pending = 0;
    // An interval below one second (0.5 truncates to 0) waits one second.
    const auto token = poll_for_token(service.base_url() + "/", "dev-1", 0, 60, [&] { ++pending; });
    EXPECT_EQ(token.api_key, "sk-new");
    EXPECT_EQ(token.user_email, "me@x.dev");
    // The callback runs once for a pending answer and not for the one that brings the key.
    EXPECT_EQ(pending, 2);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(json::parse(requests[0].body), (Json{{"device_code", "dev-1"}}));
    // The limit is a little under one second to leave room for timer and delivery jitter between
    // the two arrival times.
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].received - requests[i - 1].received, 950ms) << "a pause of a second";
}

// A service's interval can be any number: the pause after a pending answer lasts no longer
// than the code has left, and the poll then ends as the code expires.
TEST(DeviceSignin, APauseEndsWhenTheCodeExpires) {
    FakeService service;
    service.route("POST", TOKEN, PENDING);
    // The interval is the largest 64-bit signed value. The start must hand it on unchanged, and
    // the poll must cut it to the one second left before doing clock arithmetic, where it could
    // overflow.
    service.route("POST", INIT,
                  answer({{"device_code", "d"},
                          {"user_code", "U"},
                          {"interval", 9223372036854775807LL},
                          {"expires_in", 1}}));
    const auto flow = start_device_flow(service.base_url(), "c");
    ASSERT_EQ(flow.interval, 9223372036854775807LL);
    int pending = 0;
    try {
        (void)poll_for_token(service.base_url(), flow.device_code, flow.interval, flow.expires_in,
                             [&] { ++pending; });
        ADD_FAILURE() << "no key was ever approved";
    } catch (const DeviceFlowExpiredError& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for approval. Run `korvid auth login` again.");
    }
    // One poll goes out at once, the pause uses up the remaining second, and no second poll
    // follows.
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(service.requests().size(), 2U) << "the start and one poll";
}

TEST(DeviceSignin, PollEndings) {
    FakeService service;
    struct Case {
        std::vector<CannedResponse> answers;
        std::string message;
        std::optional<std::string> hint;
        // The exact class name. The handler catches the base type, so without this check a wrong
        // subclass would pass.
        const char* kind;
    };
    // Expiry and denial have their own types; other unusable answers end the poll at once with the
    // body quoted. That includes slow_down, which does not lengthen the interval here, and an
    // empty api_key. A body that is not JSON is shown as an error made from its status, so 502
    // gives http_502.
    const Case cases[] = {
        {{answer({{"error", "expired_token"}}, 400)},
         "The device code expired or was never approved.",
         "Run `korvid auth login` again to get a new code.",
         "DeviceFlowExpiredError"},
        {{answer({{"error", "access_denied"}}, 403)},
         "The authorization request was denied.",
         std::nullopt,
         "DeviceFlowDeniedError"},
        {{answer({{"error", "slow_down"}}, 400)},
         R"(Unexpected response from server: {"error":"slow_down"})",
         std::nullopt,
         "DeviceAuthError"},
        {{{.status = 502, .body = "Bad gateway", .content_type = "text/plain"}},
         R"(Unexpected response from server: {"error":"http_502"})",
         std::nullopt,
         "DeviceAuthError"},
        {{answer({{"api_key", ""}})},
         R"(Unexpected response from server: {"api_key":""})",
         std::nullopt,
         "DeviceAuthError"},
        {{answer(Json::array({1}))},
         "Unexpected response from server: [1]",
         std::nullopt,
         "DeviceAuthError"},
    };
    for (const auto& c : cases) {
        service.route_sequence("POST", TOKEN, c.answers);
        try {
            (void)poll_for_token(service.base_url(), "d", 1, 60);
            ADD_FAILURE() << c.message;
        } catch (const DeviceAuthError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.hint(), c.hint) << c.message;
            EXPECT_STREQ(e.class_name(), c.kind);
        }
    }
    // Forgets the requests of the cases above, so that the zero expected below speaks for the last
    // call alone.
    service.clear_requests();
    try {
        (void)poll_for_token(service.base_url(), "d", 5, 0);
        ADD_FAILURE();
    } catch (const DeviceFlowExpiredError& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for approval. Run `korvid auth login` again.");
        // Running out of time locally carries its advice in the message; the expired_token answer
        // above carries it in the hint.
        EXPECT_FALSE(e.hint());
    }
    EXPECT_EQ(service.request_count(), 0U) << "expires_in 0 sends nothing";
}

TEST(DeviceSignin, AFailedRequestEndsThePollWithTheConnectionHint) {
    FakeService service;
    // Two pending answers cost two pauses of a second, which leaves roughly 1.5 of the 3.5 seconds
    // for a third answer that takes 30. The budget is not passed to the poll; it has to be alive
    // around the call.
    service.route_sequence("POST", TOKEN,
                           {PENDING, PENDING, {.body = "{}", .delay = std::chrono::seconds(30)}});
    // Every request gets what remains of this budget: the third one runs out of time.
    api::NetworkBudget budget(3.5);
    try {
        (void)poll_for_token(service.base_url(), "d", 1, 60);
        ADD_FAILURE();
    } catch (const DeviceFlowNetworkError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Network error polling device-flow token: ", 0), 0U)
            << e.what();
        EXPECT_EQ(e.hint(), "Run `korvid auth login` again once your connection is back.");
    }
    EXPECT_EQ(service.request_count(), 3U) << "a failed request is not retried";
}

TEST(DeviceSignin, SigintEndsTheWaitAsAnInterruptNotASignInError) {
    FakeService service;
    service.route("POST", TOKEN, PENDING);
    // The signal comes 300 ms in, while the poll sits in its 30 second pause. The poll must have
    // SIGINT handled by then, because the default action would end the whole test process.
    std::thread late([] {
        std::this_thread::sleep_for(300ms);
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_THROW((void)poll_for_token(service.base_url(), "d", 30, 600), interrupt::Interrupted);
    // A std::thread destroyed while still joinable calls std::terminate, so the join has to come
    // before the end of the test.
    late.join();
    // A second request would mean that the poll went on after the signal.
    EXPECT_EQ(service.request_count(), 1U);
}

TEST(DeviceSignin, SavesTheKeyBesideTheOtherSettings) {
    testkit::TempDir home;
    testkit::ScopedEnv env;
    // Must be set before saving, because the config path follows HOME; otherwise the config of
    // whoever runs the tests would be rewritten.
    env.set("HOME", home.path().string());
    // The old file has a key to replace, two settings to keep and no credential_scope. Its mode is
    // then opened to 0644 so that the tightening can be seen.
    testkit::write_file(home / ".korvid/config.yaml",
                        "api_key: old\napi_url: https://api.example.dev\nworkspaces:\n- /w\n");
    ::chmod((home / ".korvid/config.yaml").c_str(), 0644);
    EXPECT_EQ(save_api_key("sk-new"), home / ".korvid/config.yaml");
    const Json config = settings::load_config();
    EXPECT_EQ(config["api_key"], "sk-new");
    // Saving a key also records its scope, which was absent from the old file.
    EXPECT_EQ(config["credential_scope"], "user");
    EXPECT_EQ(config["api_url"], "https://api.example.dev");
    EXPECT_EQ(config["workspaces"], Json::array({"/w"}));
    struct stat info {};
    ASSERT_EQ(::stat((home / ".korvid/config.yaml").c_str(), &info), 0);
    // The new mode is 0600 and is not inherited from the 0644 file, since the file now holds a
    // credential.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

// Two ways to fail: a program that cannot be started, and one that starts but exits with a failure
// status. Both give false instead of an exception, so a caller can still show the address.
TEST(DeviceSignin, BrowserOpenerFailureIsFalse) {
    testkit::ScopedEnv env;
    env.set("BROWSER", "/nonexistent/browser");
    EXPECT_FALSE(open_verification_browser("https://x/auth/device?code=A"));
    env.set("BROWSER", "false");
    EXPECT_FALSE(open_verification_browser("https://x/auth/device?code=A"));
}

} // namespace
} // namespace korvid::device_signin
