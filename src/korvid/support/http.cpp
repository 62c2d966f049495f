/*
 * Sends single blocking HTTP requests through libcurl and offers the URL helpers that go with
 * them. send() checks the headers, appends the encoded query, parses the URL once and gives that
 * same parsed handle to libcurl, whose callbacks fill the Response while the transfer runs.
 * Failures to get an answer are thrown as TransportError, a bad header as ValueError and a pending
 * interrupt as Interrupted; an HTTP error status is returned like any other answer. Each request
 * has its own handle, so the one-time libcurl set-up is the only state requests share here.
 */
#include "korvid/support/http.hpp"

#include "korvid/support/curl_load.hpp"
#include "korvid/support/interrupt.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvid::http {

namespace {

// libcurl's global set-up runs once, on the first request, never at program start.
void ensure_global_init() {
    static std::once_flag once;
    // Threads that arrive together wait here until the first has finished the set-up.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// Touches ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes of UTF-8
// text stay as they are.
char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Returns a view into the caller's buffer, so it must not outlive that buffer.
std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // libcurl takes any other count as a write error and aborts the transfer.
    return size * count;
}

// Collects the headers of the last response block (an interim 1xx block is dropped).
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string_view line = trim(std::string_view(data, size * count));
    // A status line opens each response block, so clearing here leaves just the headers that
    // follow the last one.
    if (line.substr(0, 5) == "HTTP/") {
        headers->clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        headers->emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

bool is_token_char(unsigned char c) noexcept {
    // The range test comes first because strchr also matches the terminating NUL, and it refuses
    // bytes of 0x7f and above.
    return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

void check_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return is_token_char((unsigned char)c); }))
        throw ValueError("Invalid HTTP header name");
    // A CR or LF in a value would end the line and let the rest pass as another header. Tab is
    // allowed, and so are bytes from 0x80 up.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            throw ValueError("HTTP header " + name + " holds a control character");
}

// Asked by libcurl during the exchange (at least once a second, more often while data flows):
// a non-zero answer aborts the request, so an interrupt does not wait for a slow answer.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupt::pending() ? 1 : 0;
}

TransportKind kind_of(CURLcode code) noexcept {
    switch (code) {
    case CURLE_URL_MALFORMAT:
        return TransportKind::InvalidUrl;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransportKind::CouldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return TransportKind::TimedOut;
    // Whatever has no kind of its own, a failed certificate check for example, lands here.
    default:
        return TransportKind::Other;
    }
}

long timeout_ms(double seconds) noexcept {
    // Written as a negation so that NaN is caught along with zero and negative values.
    if (!(seconds > 0.0))
        return 1; // 0 would mean "no limit" to libcurl
    // Rounds up, so a tiny limit does not become 0: 0.0004 s gives 1 ms and 0.25 s gives 250 ms.
    // Above 1e9 ms the result is capped before the cast, which keeps it within a 32-bit long.
    double ms = std::ceil(seconds * 1000.0);
    return ms > 1e9 ? 1000000000L : std::max(1L, static_cast<long>(ms));
}

// The caller owns the returned list and must free it. libcurl copies each line, so the temporary
// strings may go at once.
curl_slist* build_header_list(const Headers& headers) {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        // A failed append leaves the old list intact and still ours, so it is freed before the
        // throw.
        if (!next) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = next;
    };
    // libcurl reads "Name:" with nothing after it as an order to drop that header, hence the
    // semicolon form for empty values.
    for (const auto& [name, value] : headers)
        append(value.empty() ? name + ";" : name + ": " + value); // "Name;" sends it empty
    append("Expect:"); // no 100-continue round trip for larger bodies
    return list;
}

void set_method(CURL* easy, const Request& request) {
    switch (request.method) {
    case Method::Get:
        curl_load::set_option(easy, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Post:
        curl_load::set_option(easy, CURLOPT_POST, 1L);
        // With the size given, a body may hold NUL bytes; without it libcurl would measure it with
        // strlen.
        curl_load::set_offset_option(
            easy, CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        // libcurl keeps this pointer and does not copy the body, so the request must stay
        // unchanged until the transfer ends. A missing body still needs a non-null pointer, since
        // null would make libcurl ask its read callback for data.
        curl_load::set_option(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        break;
    case Method::Delete:
        // A body set on a DELETE request is not sent.
        curl_load::set_option(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
}

using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Parses an absolute URL strictly: no scheme is guessed, so "host/path" never goes out as
// plain http. Null when it does not parse; `code` holds the parser's reason.
UrlHandle parse_url(const std::string& url, CURLUcode& code) {
    // split_url() can get here before any request has been made.
    ensure_global_init();
    UrlHandle handle(curl_url());
    if (!handle) {
        code = CURLUE_OUT_OF_MEMORY;
        return nullptr;
    }
    code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
    return code == CURLUE_OK ? std::move(handle) : nullptr;
}

std::optional<std::string> url_part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    // The text belongs to libcurl's allocator, so it is copied and then released with curl_free.
    std::string text(value);
    curl_free(value);
    return text;
}

// The URL a request is sent to, refused (InvalidUrl, before anything is sent) when it does not
// parse or speaks a scheme other than http and https. `scheme` receives its scheme.
UrlHandle request_url(const std::string& url, std::string& scheme) {
    CURLUcode code = CURLUE_OK;
    UrlHandle handle = parse_url(url, code);
    if (!handle)
        throw TransportError(TransportKind::InvalidUrl,
                             "Invalid URL '" + url + "': " + curl_url_strerror(code));
    scheme = lower(url_part(handle.get(), CURLUPART_SCHEME).value_or(""));
    // The parser also accepts other schemes libcurl knows, such as ftp, so parsing alone is not
    // enough.
    if (scheme != "http" && scheme != "https")
        throw TransportError(TransportKind::InvalidUrl,
                             "Invalid URL '" + url + "': unsupported scheme");
    return handle;
}

} // namespace

// The first match wins when a header was sent more than once; the rest can be read from `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_header_name(key, name))
            return value;
    return std::nullopt;
}

bool same_header_name(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Works byte by byte, so a space becomes "%20" and the two UTF-8 bytes of "é", 0xC3 and 0xA9,
// become "%C3%A9". The loop variable is unsigned so that the shift gives an index from 0 to 15.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// The pairs ("q", "a b") and ("n", "1") give "q=a%20b&n=1". Order and duplicates are kept, and no
// pairs give an empty string.
std::string encode_query(const Params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty())
            out.push_back('&');
        out += percent_encode(name);
        out.push_back('=');
        out += percent_encode(value);
    }
    return out;
}

std::optional<UrlParts> split_url(std::string_view url) {
    CURLUcode code = CURLUE_OK;
    UrlHandle handle = parse_url(std::string(url), code);
    if (!handle)
        return std::nullopt;
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    std::string h = lower(*host);
    // An IPv6 host comes back in brackets; without them "[::1]" becomes "::1", the form
    // is_loopback_host() can parse.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return UrlParts{lower(*scheme), h};
}

bool is_loopback_host(std::string_view host) {
    std::string h = lower(host);
    if (h == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Only ::1 matches among IPv6 addresses. No name is looked up, so a host name other than
    // localhost gives false even if it resolves to a loopback address.
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

Response send(const Request& request) {
    for (const auto& [name, value] : request.headers)
        check_header(name, value);
    std::string url = request.url;
    if (std::string query = encode_query(request.query); !query.empty())
        url += (url.find('?') == std::string::npos ? "?" : "&") + query;
    std::string scheme;
    UrlHandle target = request_url(url, scheme);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw TransportError(TransportKind::Other, "could not create a request handle");
    // libcurl holds plain pointers to this list, the parsed URL, the response and the error
    // buffer, so all of them must live until curl_easy_perform returns.
    std::unique_ptr<curl_slist, SlistDeleter> headers(build_header_list(request.headers));
    Response response;
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_load::set_option(h, CURLOPT_CURLU, target.get()); // exactly the URL checked above
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_load::set_option(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned as it came, so the request's headers do not travel on to another
    // host.
    curl_load::set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_load::set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy sees every header of a plain-http request, API key included: such a request
    // always goes straight to its host. https may still use a proxy, which only tunnels it.
    if (scheme == "http")
        curl_load::set_option(h, CURLOPT_NOPROXY, "*");
    // The first option checks the certificate chain, the second that the certificate names this
    // host; both are needed.
    curl_load::set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_load::set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_load::set_option(h, CURLOPT_TIMEOUT_MS, timeout_ms(request.timeout_seconds));
    curl_load::set_option(h, CURLOPT_HTTPHEADER, headers.get());
    curl_load::set_option(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_load::set_option(h, CURLOPT_WRITEDATA, &response.body);
    curl_load::set_option(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_load::set_option(h, CURLOPT_HEADERDATA, &response.headers);
    curl_load::set_option(h, CURLOPT_ERRORBUFFER, error_text);
    set_method(h, request);
    // Only a request made while the person's interrupt is caught (rather than fatal) needs to
    // watch for it; the others keep libcurl's cheaper path.
    const bool interruptible = interrupt::watch_fd() >= 0;
    if (interruptible) {
        // An interrupt that came earlier stops the request before anything is sent.
        if (interrupt::pending())
            throw interrupt::Interrupted{};
        curl_load::set_option(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        // libcurl does not call the progress function until this is turned off.
        curl_load::set_option(h, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode code = curl_easy_perform(h);
    // Asked before `code` is looked at, because an aborted transfer also returns an error and
    // would otherwise be reported as a transport failure.
    if (interruptible && interrupt::pending())
        throw interrupt::Interrupted{};
    // The buffer stays empty when libcurl has no detail to give, and the general text for the code
    // is used then.
    if (code != CURLE_OK)
        throw TransportError(kind_of(code), error_text[0] ? error_text : curl_easy_strerror(code));
    curl_load::get_info(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace korvid::http
