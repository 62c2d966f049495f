/*
 * Drives the request helpers against the fake service and checks both ends of an exchange: what
 * the service recorded, and what the caller got back or had thrown. A test sets its routes first,
 * then makes the call, then reads the recorded request; setting a route again for the same method
 * and path replaces the earlier answer. Failures come in distinct kinds that the tests keep apart:
 * CrewgateError for a refused status, a RuntimeError for transport and JSON trouble, and
 * ValueError for input refused before sending. The header provider is shared state that the
 * fixture clears after each test.
 */
#include "fixture.hpp"

#include <atomic>
#include <exception>
#include <thread>

namespace korvid::api::testing {
namespace {

using namespace std::chrono_literals;

// The message of the failure a call raised that is shown as a RuntimeError, failing when it
// raised another kind.
template <typename Fn> std::string runtime_message(Fn&& fn) {
    try {
        fn();
    } catch (const RuntimeFailure& e) {
        // Classes derived from RuntimeFailure would be caught here as well, so the shown name is
        // compared too.
        EXPECT_EQ(error_class_name(e), "RuntimeError");
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error " << error_class_name(e) << ": " << e.what();
    }
    // Also reached after the handler above, so a wrong kind of error records two failures. The
    // empty string returned then fails the caller's prefix check as well.
    ADD_FAILURE() << "no error";
    return {};
}

using RequestsTest = ApiTest;

TEST_F(RequestsTest, GetJsonSendsTheKeyHeadersAndOrderedQuery) {
    service.route("GET", "/x", {.body = R"({"a":1})"});
    // The names are deliberately out of alphabetical order, two values hold characters that are
    // special in a query, and one is empty. The service must see the same pairs in the same order,
    // the empty one included.
    Json got = get_json(at("/x"), KEY,
                        {.params = Params{{"z", "last?"}, {"a", "first & second"}, {"m", ""}}});
    EXPECT_EQ(got, Json::parse(R"({"a":1})"));
    auto r = service.last_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/x");
    EXPECT_EQ(r.query, (Pairs{{"z", "last?"}, {"a", "first & second"}, {"m", ""}}));
    EXPECT_EQ(r.header("x-api-key"), KEY);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json");
}

TEST_F(RequestsTest, GetJsonReturnsAnyJsonValue) {
    service.route("GET", "/arr", {.body = "[1,2]"});
    service.route("GET", "/null", {.body = "null"});
    EXPECT_EQ(get_json(at("/arr"), KEY), Json::parse("[1,2]"));
    // A body of null is a valid answer and must not be confused with a missing or unreadable one.
    EXPECT_TRUE(get_json(at("/null"), KEY).is_null());
}

TEST_F(RequestsTest, GetJsonAcceptsOnly200) {
    // The body is valid JSON in each round, so the status alone causes the refusal, even for 201
    // and 204.
    for (int status : {201, 204, 304, 302}) {
        service.route("GET", "/s",
                      {.status = status, .body = "{}", .headers = {{"Location", "/x"}}});
        try {
            (void)get_json(at("/s"), KEY);
            ADD_FAILURE() << status;
        } catch (const CrewgateError& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.code(), "unexpected");
        }
    }
    // The redirect was answered, not followed.
    for (const auto& r : service.requests())
        EXPECT_EQ(r.path, "/s");
}

TEST_F(RequestsTest, InvalidJsonAndNetworkErrorsCarryTheContextAndCause) {
    service.route("GET", "/empty", {.body = ""});
    service.route("GET", "/html", {.body = "<html>hi</html>", .content_type = "text/html"});
    for (const char* path : {"/empty", "/html"}) {
        // The context starts with a space because it is placed directly after the fixed words:
        // "Invalid JSON response" + " fetching things" + ": ". Without a context the message reads
        // "Network error: ", as checked further down.
        std::string message = runtime_message(
            [&] { (void)get_json(at(path), KEY, {.error_context = " fetching things"}); });
        EXPECT_EQ(message.rfind("Invalid JSON response fetching things: ", 0), 0u) << message;
    }
    std::string message = runtime_message(
        [&] { (void)get_json(closed_url() + "/x", KEY, {.error_context = " fetching things"}); });
    EXPECT_EQ(message.rfind("Network error fetching things: ", 0), 0u) << message;
    try {
        (void)post_json(closed_url() + "/x", KEY, Json::object());
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Network error: ", 0), 0u);
        // The thrown object is both a runtime_error and a nested_exception, so the cast goes
        // sideways between two bases. It gives null when no cause was attached, hence the ASSERT
        // before the pointer is used.
        auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), http::TransportError);
    }
}

TEST_F(RequestsTest, StatusHandlerRunsFirstOnlyOnRefusals) {
    int calls = 0;
    StatusHandler count = [&](const http::Response&) { ++calls; };
    service.route("GET", "/ok", {.body = "{}"});
    (void)get_json(at("/ok"), KEY, {.status_handler = count});
    // An accepted status never reaches the handler.
    EXPECT_EQ(calls, 0);
    service.route("GET", "/conflict", {.status = 409, .body = R"({"message":"taken"})"});
    try {
        (void)get_json(at("/conflict"), KEY, {.status_handler = count});
        ADD_FAILURE();
    } catch (const CrewgateError& e) {
        // A handler that returns normally changes nothing: the usual error for the status follows,
        // with the server's own message.
        EXPECT_STREQ(e.what(), "taken");
    }
    EXPECT_EQ(calls, 1);
    // A handler that throws decides the error, and its exception reaches the caller in place of
    // the CrewgateError.
    StatusHandler raise = [](const http::Response&) { throw ValueError("handler"); };
    EXPECT_THROW((void)get_json(at("/conflict"), KEY, {.status_handler = raise}), ValueError);
}

TEST_F(RequestsTest, StatusHandlerParseFailureIsTheInvalidJsonError) {
    service.route("GET", "/conflict", {.status = 409, .body = "<html>"});
    // Handlers may parse the refusal's body without guarding against bad JSON: the parse failure
    // is turned into the same error, with the same context, as an unreadable accepted answer.
    StatusHandler parse = [](const http::Response& r) { (void)json::parse_or_throw(r.body); };
    std::string message = runtime_message([&] {
        (void)get_json(at("/conflict"), KEY,
                       {.error_context = " fetching x", .status_handler = parse});
    });
    EXPECT_EQ(message.rfind("Invalid JSON response fetching x: ", 0), 0u) << message;
}

TEST_F(RequestsTest, UrlWithoutSchemeSendsNothing) {
    // Nothing guesses plain http for "host:port/path", so the key cannot leak that way.
    const std::string bare = "127.0.0.1:" + std::to_string(service.port());
    // This is the path that the key check and the project list ask for. With a good answer waiting
    // there, a guessed scheme would succeed and show up in the request count.
    service.route("GET", "/api/agent/projects", {.body = "{}"});
    std::string message = runtime_message(
        [&] { (void)get_json(bare + "/x", KEY, {.error_context = " fetching x"}); });
    EXPECT_EQ(message.rfind("Network error fetching x: Invalid URL '", 0), 0u) << message;
    // The conditional fetch turns only missing answers into status 0; an unusable URL raises.
    EXPECT_THROW((void)conditional_get(bare + "/x", KEY), http::TransportError);
    // The same unusable URL surfaces in different ways: an exception from the fetches, a text in
    // the detail here, and an empty result from list_projects.
    EXPECT_EQ(verify_api_key(KEY, bare).detail.rfind("Network error: Invalid URL '", 0), 0u);
    EXPECT_FALSE(list_projects(KEY, bare));
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(RequestsTest, PostJsonSendsTheBodyAndHonoursAcceptedStatuses) {
    service.route("POST", "/p", {.status = 201, .body = R"({"id":3})"});
    Json body{{"b", 2}, {"a", "é"}};
    // A POST accepts 201 by default, whereas a GET refuses it.
    EXPECT_EQ(post_json(at("/p"), KEY, body)["id"], 3);
    auto r = service.last_request();
    EXPECT_EQ(r.method, "POST");
    // Compares parsed values, so spacing and the escaping of the accented letter are left open.
    EXPECT_EQ(Json::parse(r.body), body);
    EXPECT_EQ(r.header("x-api-key"), KEY);
    // The given list replaces the default one and does not extend it: with {200} the same 201
    // answer is refused.
    try {
        (void)post_json(at("/p"), KEY, body, {.accept_statuses = {200}});
        ADD_FAILURE();
    } catch (const CrewgateError& e) {
        EXPECT_EQ(e.status(), 201);
        EXPECT_EQ(std::string(e.what()).rfind("Unexpected response (HTTP 201)", 0), 0u);
    }
}

TEST_F(RequestsTest, DeleteJsonAnswers) {
    struct Case {
        int status;
        std::string body;
        Json expected;
    };
    // An empty body yields an empty object for both 204 and 200, so callers can always treat a
    // successful delete as JSON.
    for (const Case& c : {Case{204, "", Json::object()}, Case{200, "", Json::object()},
                          Case{200, R"({"archived":true})", Json{{"archived", true}}}}) {
        service.route("DELETE", "/d", {.status = c.status, .body = c.body});
        EXPECT_EQ(delete_json(at("/d"), KEY), c.expected) << c.status << c.body;
    }
    EXPECT_EQ(service.last_request().method, "DELETE");
    // Only an empty body is excused; text that does not parse is still an error.
    service.route("DELETE", "/d", {.status = 200, .body = "not json"});
    EXPECT_EQ(runtime_message([&] { (void)delete_json(at("/d"), KEY); }).rfind("Invalid JSON", 0),
              0u);
    service.route("DELETE", "/d", {.status = 404, .body = ""});
    try {
        (void)delete_json(at("/d"), KEY, {.project_id = Id(42)});
        ADD_FAILURE();
    } catch (const CrewgateError& e) {
        // The project id is used to word the 404 message; the URL does not contain it.
        EXPECT_EQ(std::string(e.what()).rfind("Project 42 not found", 0), 0u);
    }
}

TEST_F(RequestsTest, UnauthenticatedPostSendsNoKeyAndCanHandBackRefusals) {
    // The provider below keeps a reference to this local, so no request may run once the test body
    // has ended.
    bool provider_called = false;
    set_supplemental_headers([&] {
        provider_called = true;
        return Headers{{"X-Extra", "1"}};
    });
    service.route("POST", "/token",
                  {.status = 400, .body = R"({"error":"authorization_pending"})"});
    Json got =
        post_json_unauthenticated(at("/token"), Json{{"code", "x"}}, {.raise_on_error = false});
    EXPECT_EQ(got, Json::parse(R"({"error":"authorization_pending"})"));
    auto r = service.last_request();
    EXPECT_FALSE(r.has_header("x-api-key"));
    // Neither the key nor the provider's headers go out, and the provider is not even called, as
    // its flag shows below.
    EXPECT_FALSE(r.has_header("X-Extra"));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(provider_called);

    service.route("POST", "/token",
                  {.status = 502, .body = "<html>bad</html>", .content_type = "text/html"});
    // A refusal whose body is not JSON still comes back as an object. The error is built from the
    // status, so 502 gives "http_502" and a polling caller can look at one field in either case.
    EXPECT_EQ(post_json_unauthenticated(at("/token"), Json::object(), {.raise_on_error = false}),
              Json::parse(R"({"error":"http_502"})"));
    service.route("POST", "/token",
                  {.status = 400, .body = R"({"error":"authorization_pending"})"});
    try {
        (void)post_json_unauthenticated(at("/token"), Json::object());
        ADD_FAILURE();
    } catch (const CrewgateError& e) {
        // By default the same 400 is thrown, and the body's "error" field becomes the code.
        EXPECT_EQ(e.code(), "authorization_pending");
        EXPECT_STREQ(e.what(), "Bad request (HTTP 400): authorization_pending");
    }
    // raise_on_error = false covers refused statuses only. A 200 that cannot be parsed still
    // throws.
    service.route("POST", "/token", {.status = 200, .body = "nope"});
    EXPECT_EQ(runtime_message([&] {
                  (void)post_json_unauthenticated(at("/token"), Json::object(),
                                                  {.raise_on_error = false});
              }).rfind("Invalid JSON response", 0),
              0u);
}

TEST_F(RequestsTest, ProviderAndExtraHeadersOverrideInOrder) {
    set_supplemental_headers([] { return Headers{{"Accept", "text/x-provider"}, {"X-S", "p"}}; });
    service.route("GET", "/h", {.body = "{}"});
    (void)get_json(at("/h"), KEY);
    // The provider beats the built-in "application/json".
    EXPECT_EQ(service.last_request().header("Accept"), "text/x-provider");
    EXPECT_EQ(service.last_request().header("X-S"), "p");
    (void)get_json(at("/h"), KEY, {.extra_headers = Headers{{"Accept", "text/x-extra"}}});
    // Headers given for one call come last and beat the provider, so the order is built-in,
    // provider, call.
    EXPECT_EQ(service.last_request().header("Accept"), "text/x-extra");
}

TEST_F(RequestsTest, FailingProviderNeverFailsTheRequest) {
    // The capture also lowers the threshold to Debug, which the record counted below needs. It has
    // to exist before the request is made.
    LogCapture logs;
    set_supplemental_headers([]() -> std::optional<Headers> { throw std::runtime_error("x"); });
    service.route("GET", "/h", {.body = "{}"});
    EXPECT_NO_THROW((void)get_json(at("/h"), KEY));
    EXPECT_EQ(service.last_request().header("x-api-key"), KEY);
    EXPECT_EQ(logs.count(log::Level::Debug, "Supplemental headers function failed"), 1);
}

TEST_F(RequestsTest, ControlCharactersInHeadersAreRefusedBeforeSending) {
    // A line break inside a value would end the header line, and the rest would be read as a
    // header of its own.
    EXPECT_THROW((void)get_json(at("/h"), "key\r\nX-Injected: 1"), ValueError);
    // A bare line feed is refused too, and the check covers the provider's headers as well as the
    // key.
    set_supplemental_headers([] { return Headers{{"X-Bad", "a\nb"}}; });
    EXPECT_THROW((void)get_json(at("/h"), KEY), ValueError);
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(RequestsTest, KeyIsNeverSentOverPlainHttpToARemoteHost) {
    // Port 9 on a documentation address: refused before any connection is attempted.
    EXPECT_THROW((void)get_json("http://192.0.2.1:9/x", KEY), ValueError);
    // These two normally report a network failure in their result. A refused key transport is a
    // caller error and is thrown instead.
    EXPECT_THROW((void)conditional_get("http://192.0.2.1:9/x", KEY), ValueError);
    EXPECT_THROW((void)verify_api_key(KEY, "http://192.0.2.1:9"), ValueError);
}

// Every message of an error and of its nested causes, one per line.
std::string all_messages(const std::exception& e) {
    std::string out = std::string(e.what()) + "\n";
    try {
        // Does nothing when the error carries no cause, which is what ends the recursion.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        out += all_messages(inner);
    }
    return out;
}

TEST_F(RequestsTest, AnEchoedKeyIsMaskedInEveryTextMadeFromTheAnswer) {
    const std::string echo = "GET /x HTTP/1.1\r\nx-api-key: " + KEY + "\r\n";
    const std::string masked = "GET /x HTTP/1.1\r\nx-api-key: ****\r\n";
    // Each row is a different way for the server's text to end up in an error: by status, as a
    // JSON message, as plain text, and through a failed parse.
    struct Row {
        const char* what;
        CannedResponse answer;
        bool shows_body; // the message quotes the server's text
    } rows[] = {
        {"server error echoing the request", {.status = 502, .body = echo}, true},
        {"bad request explaining with the key",
         {.status = 400, .body = R"({"message":")" + KEY + R"("})"},
         true},
        {"conflict reason", {.status = 409, .body = "key " + KEY + " is in use"}, true},
        {"unexpected status", {.status = 418, .body = echo}, true},
        {"accepted answer that is not JSON", {.status = 200, .body = KEY + " {"}, false},
    };
    LogCapture logs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        service.route("GET", "/x", row.answer);
        std::string seen;
        try {
            (void)get_json(at("/x"), KEY);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            // The causes are searched too, because a masked outer message could still wrap a
            // parser error that quotes the body.
            seen = all_messages(e);
        }
        EXPECT_EQ(seen.find(KEY), std::string::npos) << seen;
        // The last row's message need not quote the answer, so for it only the absence of the key
        // is required.
        if (row.shows_body) {
            EXPECT_NE(seen.find(KEY_MASK), std::string::npos) << seen;
        }
    }
    // The 5xx text as shown, exactly: the echo stays readable, the key does not.
    service.route("GET", "/x", {.status = 502, .body = echo});
    try {
        (void)get_json(at("/x"), KEY);
    } catch (const CrewgateError& e) {
        // Only the key is replaced; the line breaks and the rest of the echo stay as they were.
        EXPECT_EQ(std::string(e.what()), "Server error (HTTP 502): " + masked);
    }
    // Answers that are kept: the body a caller stores, headers, verification details.
    service.route("GET", "/x",
                  {.body = R"({"echo":")" + KEY + R"("})", .headers = {{"X-Echo", KEY}}});
    // Successful results are masked as well, so a key that the server echoes never comes back to
    // the caller as data.
    EXPECT_EQ(get_json(at("/x"), KEY), Json::parse(R"({"echo":"****"})"));
    CondResponse kept = conditional_get(at("/x"), KEY);
    EXPECT_EQ(kept.text, R"({"echo":"****"})");
    service.route("GET", "/api/agent/projects", {.status = 500, .body = echo});
    EXPECT_EQ(verify_api_key(KEY, url()).detail, "Server returned HTTP 500: " + masked + ".");
    // A key that ended up in a URL stays out of the log records about it.
    service.route("GET", "/x", {.status = 503});
    (void)conditional_get(at("/x?k=" + KEY), KEY);
    (void)conditional_get(closed_url() + "/x?k=" + KEY, KEY);
    for (const auto& record : logs.records())
        EXPECT_EQ(record.message.find(KEY), std::string::npos) << record.message;
    // The count spans the whole test. Only the 503 answer to the conditional fetch logs this
    // warning; the 502 seen by get_json and the 500 seen by verify_api_key do not.
    EXPECT_EQ(logs.count(log::Level::Warning, "Server error on "), 1);
    EXPECT_EQ(logs.count(log::Level::Debug, "Conditional GET failed: "), 1);
}

TEST(MaskKey, ReplacesEveryOccurrenceOfAKeyLongEnoughToBeOne) {
    // The mask has a fixed length of four characters, so it does not give away that the key has
    // twelve.
    EXPECT_EQ(detail::mask_key("a test-key-123 b test-key-123", KEY), "a **** b ****");
    EXPECT_EQ(detail::mask_key("nothing here", KEY), "nothing here");
    // A key too short to be a secret would mangle ordinary text: left alone.
    EXPECT_EQ(detail::mask_key("keys and keys", "key"), "keys and keys");
    // An empty text matches at every position, so an empty key must replace nothing.
    EXPECT_EQ(detail::mask_key("anything", ""), "anything");
}

TEST_F(RequestsTest, SlowAnswerTimesOutUnderABudget) {
    // The delay is ten times the budget set below, so the outcome does not hinge on small timing
    // differences. It must also stay longer than the budget floor, or the later calls would
    // succeed.
    service.route("GET", "/slow", {.body = "{}", .delay = 2000ms});
    service.route("GET", "/slow/api/agent/projects", {.body = "{}", .delay = 2000ms});
    // One budget covers the rest of the test. The first call uses it up, and the calls after it
    // run past the deadline.
    NetworkBudget budget(0.2);
    std::string message = runtime_message([&] { (void)get_json(at("/slow"), KEY); });
    EXPECT_EQ(message.rfind("Network error: ", 0), 0u) << message;
    // Past the deadline every request gets the floor and fails as a time-out.
    EXPECT_DOUBLE_EQ(detail::timeout(), detail::BUDGET_FLOOR);
    // Status 0 stands for no answer at all; this call does not throw on a time-out.
    EXPECT_EQ(conditional_get(at("/slow"), KEY).status, 0);
    EXPECT_EQ(verify_api_key(KEY, at("/slow")).detail.rfind("Request to ", 0), 0u);
}

TEST_F(RequestsTest, HelpersAreSafeOnManyThreads) {
    service.route("GET", "/t", {.body = R"({"ok":true})"});
    // Installed before the threads start, so the workers all read the same provider concurrently.
    set_supplemental_headers([] { return Headers{{"X-T", "1"}}; });
    std::vector<std::thread> workers;
    std::atomic<int> good{0};
    for (int i = 0; i < 6; ++i)
        workers.emplace_back([&] {
            // An exception that leaves this lambda would end the process through std::terminate
            // instead of failing the test.
            for (int j = 0; j < 20; ++j)
                good += get_json(at("/t"), KEY)["ok"] == true;
        });
    for (auto& w : workers)
        w.join();
    // 6 threads with 20 requests each make 120. The service's own count must agree, which rules
    // out lost or repeated requests.
    EXPECT_EQ(good, 120);
    EXPECT_EQ(service.request_count(), 120u);
}

} // namespace
} // namespace korvid::api::testing
