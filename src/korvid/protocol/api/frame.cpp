/*
 * Holds the process-wide network budget and the supplemental-header provider behind one mutex, and
 * builds the timeouts, headers and path segments that requests are made of. A NetworkBudget guard
 * writes the budget slot, while timeout() and remaining_budget() work on a copy taken by
 * current_budget(). A provider stored by set_supplemental_headers() is run through
 * get_supplemental_headers() whenever authenticated_headers() assembles a request's headers. The
 * path helpers refuse bad input with ValueError, so it never becomes part of a URL.
 */
#include "korvid/protocol/api/frame.hpp"

#include "korvid/protocol/api/log.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace korvid::api {

namespace {

// The budget and the provider are read by every requesting thread; a mutex publishes each as
// one whole value, so a reader never sees half of an old pair and half of a new one.
std::mutex& state_mutex() {
    // The mutex is not recursive: code that holds it must not call current_budget() or
    // get_supplemental_headers(), which lock it again.
    static std::mutex mutex;
    return mutex;
}
// Returns a bare reference, so a caller must hold state_mutex() for as long as it uses the slot.
std::optional<detail::Budget>& budget_slot() {
    static std::optional<detail::Budget> slot;
    return slot;
}
std::shared_ptr<const HeaderProvider>& provider_slot() {
    static std::shared_ptr<const HeaderProvider> slot;
    return slot;
}

} // namespace

std::string Id::repr() const {
    return integer_ ? text_ : text::quoted(text_);
}

Id id_from(const Json& value) {
    // When whole_number yields nothing, control falls through to the text form below. The number
    // 42 gives an id whose repr() is 42, the string "42" one whose repr() is '42'; text() is the
    // same for both.
    if (value.is_number_integer())
        if (const auto whole = json::whole_number(value))
            return Id(static_cast<long long>(*whole));
    return Id(json::text_form(value));
}

std::optional<Id> id_of(const Json& value) {
    if (json::is_falsy(value))
        return std::nullopt;
    return id_from(value);
}

NetworkBudget::NetworkBudget(double seconds) {
    std::lock_guard lock(state_mutex());
    // The outer budget is saved before it is overwritten, with its absolute deadline, so its time
    // keeps running under a nested guard. An outer guard of 2.0 s opened at 100.0 ends at 102.0;
    // if an inner one closes at 101.5, 0.5 s are left.
    if (auto& slot = budget_slot())
        previous_ = std::make_pair(slot->per_request, slot->deadline);
    budget_slot() = detail::Budget{seconds, time::monotonic() + seconds};
}

// Restores what this guard found, so guards must end in the reverse order of their creation;
// otherwise an ended budget would come back into force.
NetworkBudget::~NetworkBudget() {
    std::lock_guard lock(state_mutex());
    if (previous_)
        budget_slot() = detail::Budget{previous_->first, previous_->second};
    else
        budget_slot().reset();
}

std::optional<double> remaining_budget() {
    const auto budget = detail::current_budget();
    if (!budget)
        return std::nullopt;
    // Stops at 0.0, unlike timeout_at(), which stops at BUDGET_FLOOR: a caller can see here that
    // the budget is spent.
    return std::max(0.0, budget->deadline - time::monotonic());
}

void set_supplemental_headers(HeaderProvider fn) {
    auto next = fn ? std::make_shared<const HeaderProvider>(std::move(fn)) : nullptr;
    std::lock_guard lock(state_mutex());
    provider_slot() = std::move(next);
}

Headers make_api_headers(std::string_view api_key) {
    return {{"x-api-key", std::string(api_key)},
            {"Content-Type", "application/json"},
            {"Accept", "application/json"}};
}

namespace detail {

std::optional<Budget> current_budget() {
    std::lock_guard lock(state_mutex());
    return budget_slot();
}

double timeout_at(double now) {
    auto budget = current_budget();
    if (!budget)
        return API_TIMEOUT;
    // With 2.0 s per request and a deadline of 102.0, a request at 100.5 gets min(2.0, 1.5) = 1.5
    // s. At 103.0 the remainder is -1.0, and the floor turns it into 0.001, so the result is never
    // zero or negative.
    double remaining = budget->deadline - now;
    double t = std::min(budget->per_request, remaining);
    return std::max(BUDGET_FLOOR, t);
}

double timeout() {
    return timeout_at(time::monotonic());
}

std::optional<Headers> get_supplemental_headers() {
    std::shared_ptr<const HeaderProvider> provider;
    {
        // Only the pointer is copied under the lock. The provider then runs unlocked, so it may
        // itself use the budget or register another provider without a deadlock, and the copy
        // keeps it alive if it is replaced meanwhile.
        std::lock_guard lock(state_mutex());
        provider = provider_slot();
    }
    if (!provider)
        return std::nullopt;
    try {
        return (*provider)();
    } catch (...) {
        // Whatever the provider throws ends here, and the request goes on without its headers.
        fail_soft::fell_back(logger(), "Supplemental headers function failed");
    }
    return std::nullopt;
}

void merge_headers(Headers& into, const Headers& from) {
    for (const auto& header : from) {
        auto it = std::find_if(into.begin(), into.end(),
                               [&](const auto& entry) { return entry.first == header.first; });
        if (it != into.end())
            it->second = header.second;
        else
            into.emplace_back(header);
    }
}

std::string mask_key(std::string_view text, std::string_view api_key) {
    // This also keeps an empty key away from replace_all.
    if (api_key.size() < MIN_MASKED_KEY_LENGTH)
        return std::string(text);
    return text::replace_all(text, api_key, KEY_MASK);
}

Headers authenticated_headers(std::string_view api_key, const Headers* extra) {
    Headers headers = make_api_headers(api_key);
    // Merge order sets precedence: a later source wins over an earlier one for the same name, so
    // an "Accept" in extra replaces both the provider's and the basic value.
    if (auto supplemental = get_supplemental_headers(); supplemental && !supplemental->empty())
        merge_headers(headers, *supplemental);
    if (extra && !extra->empty())
        merge_headers(headers, *extra);
    return headers;
}

// ".." is refused anywhere in the value, not just as a whole segment: "v1..v2" throws, "v1.2"
// passes. The name serves only to word the error.
std::string safe_path_segment(std::string_view value, std::string_view name) {
    if (value.empty())
        throw ValueError(std::string(name) + " must not be empty");
    // A lone "." is refused too: the HTTP client squashes a "." segment out of the path, which
    // would send the request to the parent route (a memory key "." would archive the list).
    if (value == "." || value.find('/') != std::string_view::npos ||
        value.find('\\') != std::string_view::npos || value.find("..") != std::string_view::npos)
        throw ValueError(std::string(name) +
                         " contains invalid characters: " + text::quoted(value));
    return std::string(value);
}

std::string path_segment(const Id& value, std::string_view name) {
    // The check must see the raw text; once encoded, a "/" would no longer be found.
    return http::percent_encode(safe_path_segment(value.text(), name));
}

std::string path_id(const Id& value, std::string_view label) {
    const std::string& text = value.text();
    // all_of is true for an empty range, hence the separate test for empty text. The integer -5 is
    // refused as well, because its text holds a "-".
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        throw ValueError("Invalid " + std::string(label) + " id: " + value.repr());
    return text;
}

std::string declarative_path(std::string_view artifact_name) {
    if (artifact_name == "korvidstate")
        return "declarative";
    if (artifact_name == "korvidmap")
        return "map";
    if (artifact_name == "korvidrules")
        return "rules";
    if (artifact_name == "korviddiagram")
        return "diagram";
    return std::string(artifact_name);
}

// Returns quietly when the key may be sent. A scheme other than https and http is refused even for
// a loopback host.
void check_key_transport(std::string_view url) {
    auto parts = http::split_url(url);
    if (!parts)
        return; // the HTTP client refuses it as a transport failure; nothing is sent
    if (parts->scheme == "https" ||
        (parts->scheme == "http" && http::is_loopback_host(parts->host)))
        return;
    throw ValueError("Refusing to send the API key over " + parts->scheme +
                     "://; use an https:// API URL (plain http is allowed only for loopback "
                     "addresses)");
}

} // namespace detail
} // namespace korvid::api
