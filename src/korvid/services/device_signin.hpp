#pragma once
// The device sign-in (OAuth 2.0 device authorization, in the form the hosted service offers
// it): ask for a device code and a short user code, let the person approve the request in a
// browser, poll until the service hands out an API key, and store that key in the global
// configuration. It prints and asks nothing; the presenters do.
//
// A base URL that is neither https nor http to a loopback host is refused before any request:
// the answer carries a new key. The wait can be interrupted: while polling, Ctrl+C ends the
// pause or aborts the request and throws interrupt::Interrupted, which is no DeviceAuthError.

#include "korvid/support/errors.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::device_signin {

inline constexpr long long DEFAULT_INTERVAL = 5;
inline constexpr long long DEFAULT_EXPIRES_IN = 900;

// A failed sign-in step: the message is written for the person; the hint, when there is one,
// is the next thing to do and is printed below it.
class DeviceAuthError : public Error {
  public:
    explicit DeviceAuthError(const std::string& message,
                             std::optional<std::string> hint = std::nullopt)
        : Error(message), hint_(std::move(hint)) {}
    [[nodiscard]] const std::optional<std::string>& hint() const noexcept { return hint_; }
    [[nodiscard]] const char* class_name() const noexcept override { return "DeviceAuthError"; }

  private:
    std::optional<std::string> hint_;
};

// The code expired, the wait timed out, or the request was never approved.
class DeviceFlowExpiredError : public DeviceAuthError {
  public:
    using DeviceAuthError::DeviceAuthError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "DeviceFlowExpiredError";
    }
};

// The person denied the request.
class DeviceFlowDeniedError : public DeviceAuthError {
  public:
    using DeviceAuthError::DeviceAuthError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "DeviceFlowDeniedError";
    }
};

// A call to the hosted service failed, or the base URL may not carry a key.
class DeviceFlowNetworkError : public DeviceAuthError {
  public:
    using DeviceAuthError::DeviceAuthError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "DeviceFlowNetworkError";
    }
};

struct DeviceFlow {
    std::string device_code;
    std::string user_code;
    long long interval = DEFAULT_INTERVAL;     // seconds between two polls
    long long expires_in = DEFAULT_EXPIRES_IN; // seconds polling may go on
    std::string verification_uri;              // the approval page, to type
    std::string verification_uri_complete;     // the same with the user code, for the browser
};

struct DeviceToken {
    std::string api_key;
    std::string user_email; // empty when the service named none
};

// Asks the service for a device code. `api_url` may end in "/".
[[nodiscard]] DeviceFlow start_device_flow(std::string_view api_url, std::string_view client_name);

// Polls until the request is approved, denied or expired, or `expires_in` seconds have passed.
// `on_pending` runs after each pending answer, before the pause. A pause shorter than one
// second (an interval of 0 or below) lasts one second.
[[nodiscard]] DeviceToken poll_for_token(std::string_view api_url, std::string_view device_code,
                                         long long interval, long long expires_in,
                                         const std::function<void()>& on_pending = {});

// Opens the address in the person's browser; false when that failed. Never throws.
[[nodiscard]] bool open_verification_browser(std::string_view uri) noexcept;

// Stores the key (and `credential_scope: user`) in the global configuration, keeping every
// other key, under the configuration's sidecar lock; returns the file's path.
std::filesystem::path save_api_key(std::string_view api_key);

namespace detail {
// The user code as it stands in the approval address: RFC 3986 percent-encoding that keeps
// letters, digits, "_", ".", "-", "~" and "/".
[[nodiscard]] std::string encode_user_code(std::string_view user_code);
} // namespace detail

} // namespace korvid::device_signin
