#pragma once
// The frame of the HTTP layer: its constants, the process-wide network budget, the request
// headers with the API key and the optional supplemental-header provider, the identifiers
// that become URL path segments, and the record of a conditional fetch.

#include "korvid/support/http.hpp"
#include "korvid/support/json/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::api {

using Json = korvid::json::Json;
using Headers = korvid::http::Headers;
using Params = korvid::http::Params;

// Timeout of one request when no budget is in force (interactive use), in seconds.
inline constexpr double API_TIMEOUT = 30.0;
// Total network time of one hook-mode command, in seconds.
inline constexpr double HOOK_NETWORK_BUDGET = 2.0;

// Refusal codes the server sends for project resolution.
inline constexpr std::string_view CODE_BAD_REMOTE = "bad_remote";
inline constexpr std::string_view CODE_AMBIGUOUS_TEAM = "ambiguous_team";
inline constexpr std::string_view CODE_REPO_AMBIGUOUS = "repo_ambiguous";
inline constexpr std::string_view CODE_REPO_CONFLICT = "repo_conflict";
inline constexpr std::string_view CODE_NOT_A_MEMBER = "not_a_member";
inline constexpr std::string_view CODE_CAPACITY = "capacity";
inline constexpr std::string_view CODE_KEY_REJECTED = "key_rejected";

// An identifier of the hosted service as a caller holds it: an integer or its text form.
class Id {
  public:
    Id(long long value) : text_(std::to_string(value)), integer_(value) {}
    Id(long value) : Id(static_cast<long long>(value)) {}
    Id(int value) : Id(static_cast<long long>(value)) {}
    Id(std::string_view text) : text_(text) {}
    Id(const std::string& text) : text_(text) {}
    Id(const char* text) : text_(text) {}

    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] bool is_integer() const noexcept { return integer_.has_value(); }
    // The value as a caller would write it: a number bare, a text in single quotes.
    [[nodiscard]] std::string repr() const;
    // Falsy ids (zero, empty text) do not name a project in messages.
    [[nodiscard]] bool truthy() const noexcept {
        return integer_ ? *integer_ != 0 : !text_.empty();
    }

  private:
    std::string text_;
    std::optional<long long> integer_;
};

// The id a JSON value holds (a configuration's project id, a resolved scope's id): an integer
// as such, anything else by its text form, an integer beyond the 64-bit range too, so that its
// digits go on unchanged instead of wrapping into another id.
[[nodiscard]] Id id_from(const Json& value);
// id_from, absent for null, false, zero and empty text.
[[nodiscard]] std::optional<Id> id_of(const Json& value);

// The result of a conditional GET: text and etag are present only with status 200; status 0
// stands for a transport failure or time-out. On anything but 200 a caller keeps its copy.
struct CondResponse {
    long status = 0;
    std::optional<std::string> text;
    std::optional<std::string> etag;
};

// Bounds the network time of everything that runs while it lives: each request gets what
// remains of the budget (never more than `seconds`, never less than a millisecond). Nested
// guards replace the outer budget while they live and put it back, deadline unchanged, when
// they end. Open it on the command's thread before worker threads start.
class NetworkBudget {
  public:
    explicit NetworkBudget(double seconds);
    ~NetworkBudget();
    NetworkBudget(const NetworkBudget&) = delete;
    NetworkBudget& operator=(const NetworkBudget&) = delete;

  private:
    std::optional<std::pair<double, double>> previous_;
};

// Seconds left of the budget in force, never below zero; absent when none is in force. A
// wait that is not network time (a lock) takes it as its bound too, so that a hook's whole run
// stays within what it was given.
[[nodiscard]] std::optional<double> remaining_budget();

// A provider of extra headers for every authenticated request; it is called on the
// requesting thread (possibly several at once) and may return nothing.
using HeaderProvider = std::function<std::optional<Headers>()>;

// Registers the provider, replacing any earlier one; an empty function clears it.
void set_supplemental_headers(HeaderProvider fn);

// "x-api-key", "Content-Type" and "Accept", in this order.
[[nodiscard]] Headers make_api_headers(std::string_view api_key);

// What stands in for the API key in every text the HTTP layer shows or stores: answers,
// error messages and log records. A server that echoes the request back (a proxy's or a
// framework's error page) must not put the key on the screen or into a file.
inline constexpr std::string_view KEY_MASK = "****";

namespace detail {

inline constexpr double BUDGET_FLOOR = 0.001;

struct Budget {
    double per_request;
    double deadline; // on the monotonic clock
};

[[nodiscard]] std::optional<Budget> current_budget();
// The timeout a request starting now gets.
[[nodiscard]] double timeout();
// The timeout a request starting at monotonic time `now` would get.
[[nodiscard]] double timeout_at(double now);

// The provider's headers, or nothing when none is registered or it fails (logged at debug).
[[nodiscard]] std::optional<Headers> get_supplemental_headers();

// Sets each entry of `from` in `into`: a name already present (exact text) is replaced in
// place, any other is appended.
void merge_headers(Headers& into, const Headers& from);

// Keys shorter than this are left as they are: a text so short is no credible secret, and
// replacing it everywhere would mangle the answers it happens to occur in.
inline constexpr std::size_t MIN_MASKED_KEY_LENGTH = 8;

// The text with every occurrence of the key replaced by KEY_MASK.
[[nodiscard]] std::string mask_key(std::string_view text, std::string_view api_key);

// The headers of an authenticated request: the basic three, then the provider's, then extra.
[[nodiscard]] Headers authenticated_headers(std::string_view api_key, const Headers* extra);

// Refuses a value for a URL path segment that holds "/", "\" or "..", is "." or is empty
// (ValueError); returns it unchanged otherwise.
[[nodiscard]] std::string safe_path_segment(std::string_view value, std::string_view name);
// The checked segment, percent-encoded, ready to be placed in a path.
[[nodiscard]] std::string path_segment(const Id& value, std::string_view name);
// The id's text when it is one or more ASCII digits, else ValueError "Invalid <label> id: ".
[[nodiscard]] std::string path_id(const Id& value, std::string_view label);

// The last path segment of a declarative artifact's endpoint.
[[nodiscard]] std::string declarative_path(std::string_view artifact_name);

// The API key goes over https, or over plain http to a loopback host only (ValueError).
void check_key_transport(std::string_view url);

} // namespace detail
} // namespace korvid::api
