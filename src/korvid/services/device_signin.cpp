/*
 * Signs a person in through a device code: start_device_flow asks the service for a code pair and
 * builds the page address, poll_for_token repeats its request until the service grants a key,
 * refuses or the time runs out, and save_api_key stores the key in the settings. The caller
 * carries the state between these steps, handing the device code, interval and lifetime from the
 * first to the second. Both network steps check the API URL through base_of before they send
 * anything, and report a failed request as DeviceFlowNetworkError with the cause nested.
 */
#include "korvid/services/device_signin.hpp"

#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/browser.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/utils/settings_lock.hpp"

#include <charconv>
#include <system_error>

namespace korvid::device_signin {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.grantflow");
}

using json::Json;

// What a person does when polling lost the connection.
constexpr std::string_view RECONNECT_HINT =
    "Run `korvid auth login` again once your connection is back.";

// Drops every trailing slash, so a URL ending in "//" still joins cleanly with the paths appended
// to it, which begin with one.
std::string base_of(std::string_view api_url) {
    std::string base(api_url);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // The service's answer carries a key: it must not cross the network in the clear.
    if (!api_context::is_permitted_api_url(base))
        throw DeviceFlowNetworkError("Refusing to sign in through " + base +
                                     ": the API URL must be https, or http to this machine.");
    return base;
}

// A whole number of seconds as the service sent it: an integer, a number truncated toward
// zero, or decimal text; the fallback when it is missing or none of these.
long long seconds_of(const Json& answer, const char* key, long long fallback) {
    auto found = answer.find(key);
    if (found == answer.end())
        return fallback;
    const Json& value = *found;
    // A number that whole_number cannot turn into a count of seconds gives the fallback as well.
    if (value.is_number())
        return json::whole_number(value).value_or(fallback);
    if (value.is_string()) {
        std::string_view text = text::strip(value.get_ref<const std::string&>());
        // std::from_chars accepts a minus sign but no plus, so " +5 " is stripped to "5" and read
        // as 5.
        if (!text.empty() && text.front() == '+')
            text.remove_prefix(1);
        long long parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be digits: "5s" stops at the "s" and gives the fallback, as does a
        // value too large for the type. Zero and negative values are returned as they are;
        // poll_for_token copes with both.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
            return parsed;
    }
    return fallback;
}

// Missing and null both give empty text; a code sent as a number is turned into text rather than
// refused.
std::string text_of(const Json& answer, const char* key) {
    auto found = answer.find(key);
    if (found == answer.end() || found->is_null())
        return {};
    return json::text_form(*found);
}

} // namespace

namespace detail {

// Slashes are put back after the encoding: "AB/CD" becomes "AB%2FCD" and then "AB/CD" again.
std::string encode_user_code(std::string_view user_code) {
    return text::replace_all(http::percent_encode(user_code), "%2F", "/");
}

} // namespace detail

DeviceFlow start_device_flow(std::string_view api_url, std::string_view client_name) {
    const std::string base = base_of(api_url);
    Json answer;
    try {
        answer = api::post_json_unauthenticated(base + "/api/auth/device/init",
                                                Json{{"client_name", client_name}},
                                                {.error_context = " starting device flow"});
    } catch (const Error& e) {
        std::throw_with_nested(DeviceFlowNetworkError(e.what()));
    } catch (const std::system_error& e) {
        std::throw_with_nested(DeviceFlowNetworkError(e.what()));
    }
    // An answer that is no mapping is treated as an empty one, so the lookups below stay valid and
    // the missing codes are reported as an incomplete response.
    if (!answer.is_object())
        answer = Json::object();
    DeviceFlow flow;
    flow.interval = seconds_of(answer, "interval", DEFAULT_INTERVAL);
    flow.expires_in = seconds_of(answer, "expires_in", DEFAULT_EXPIRES_IN);
    if (!json::present(answer, "device_code") || !json::present(answer, "user_code"))
        throw DeviceAuthError("Server returned an incomplete device-flow response. Try again "
                              "later, or check the korvid status page.");
    flow.device_code = text_of(answer, "device_code");
    flow.user_code = text_of(answer, "user_code");
    // The page address is built from the checked base, not taken from the answer, so the service
    // cannot send the person to another host.
    flow.verification_uri = base + "/auth/device";
    flow.verification_uri_complete =
        flow.verification_uri + "?code=" + detail::encode_user_code(flow.user_code);
    return flow;
}

// Returns only with a key; every other way out is an exception. Only "authorization_pending" leads
// to another request.
DeviceToken poll_for_token(std::string_view api_url, std::string_view device_code,
                           long long interval, long long expires_in,
                           const std::function<void()>& on_pending) {
    const std::string token_url = base_of(api_url) + "/api/auth/device/token";
    // Ctrl+C ends the pause or the request in flight instead of the process.
    interrupt::SigintCatcher catcher;
    // The monotonic clock keeps a change of the system time from moving the deadline. With a
    // lifetime of zero or less, no request is sent and the timeout at the end is thrown.
    const double deadline = time::monotonic() + static_cast<double>(expires_in);
    while (time::monotonic() < deadline) {
        Json answer;
        try {
            // The service's refusals are told apart by the "error" word in the body, so error
            // answers must come back here instead of being thrown.
            answer = api::post_json_unauthenticated(
                token_url, Json{{"device_code", device_code}},
                {.error_context = " polling device-flow token", .raise_on_error = false});
        } catch (const Error& e) {
            std::throw_with_nested(DeviceFlowNetworkError(e.what(), std::string(RECONNECT_HINT)));
        } catch (const std::system_error& e) {
            std::throw_with_nested(DeviceFlowNetworkError(e.what(), std::string(RECONNECT_HINT)));
        }
        // Tested before the error word: an answer that holds a key ends the polling whatever else
        // it says.
        if (answer.is_object() && json::present(answer, "api_key"))
            return {text_of(answer, "api_key"), text_of(answer, "user_email")};
        // Stays null when the answer names no error; null equals none of the words below, so such
        // an answer ends as an unexpected response.
        const Json error =
            answer.is_object() && answer.contains("error") ? answer["error"] : Json();
        // The callback runs before each pause. An interval below 1 is raised to 1, so a zero from
        // the service does not cause a busy loop; with an interval of 5 and 2 seconds left, the
        // pause is 2 and the loop then ends.
        if (error == "authorization_pending") {
            if (on_pending)
                on_pending();
            // No pause outlasts the code: past its expiry no request would be sent anyway.
            catcher.sleep(std::min(static_cast<double>(std::max<long long>(interval, 1)),
                                   deadline - time::monotonic()));
            continue;
        }
        if (error == "expired_token")
            throw DeviceFlowExpiredError("The device code expired or was never approved.",
                                         "Run `korvid auth login` again to get a new code.");
        if (error == "access_denied")
            throw DeviceFlowDeniedError("The authorization request was denied.");
        throw DeviceAuthError("Unexpected response from server: " + json::dump_compact(answer));
    }
    // Reached when the time runs out here, before the service itself answered "expired_token";
    // both cases throw the same type.
    throw DeviceFlowExpiredError("Timed out waiting for approval. Run `korvid auth login` again.");
}

// Opening the page is a convenience: any exception is logged and becomes false, so a failure here
// cannot end the sign-in.
bool open_verification_browser(std::string_view uri) noexcept {
    try {
        return browser::open_browser(uri);
    } catch (...) {
        fail_soft::fell_back(logger(), "open_verification_browser fell back");
        return false;
    }
}

std::filesystem::path save_api_key(std::string_view api_key) {
    // Another sign-in or `workspace add` rewrites the same file: read and write it as one step.
    settings_lock::locked([&] {
        // The configuration is loaded inside the lock and saved whole, so the other settings
        // survive. The key and its scope are set in one save, so neither is stored without the
        // other.
        Json config = settings::load_config();
        config["api_key"] = api_key;
        config["credential_scope"] = "user";
        settings::save_config(config);
    });
    return settings::get_config_file();
}

} // namespace korvid::device_signin
