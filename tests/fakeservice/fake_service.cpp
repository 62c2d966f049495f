/*
 * Serves canned HTTP answers on a loopback port from inside the test process and records each
 * request it handles. The constructor binds the port, starts a listening thread and returns once
 * the server runs. Handlers then look up an answer by method and path, while the test changes
 * answers and reads the records from its own thread; one mutex guards that shared state. Stopping
 * wakes delayed handlers before it joins the thread.
 */
#include "fakeservice/fake_service.hpp"

#include "korvid/support/text/text.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace korvid::testkit {

namespace {

using text::hex_digit_value;

// Decodes form-style text: "a%20b+c" becomes "a b c". A percent sign without two hex digits after
// it is kept as it is, so "50%" and "%zz" pass through unchanged.
std::string decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 +
                                            hex_digit_value(text[i + 2])));
            // The loop adds one more, so the whole three-character escape is skipped.
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// HTTP allows no body with 1xx, 204 and 304 answers.
bool forbids_body(int status) {
    return status < 200 || status == 204 || status == 304;
}

} // namespace

// Keeps order and repeated names. "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty
// items are skipped, a name without "=" gets an empty value, and only the first "=" splits.
Pairs parse_query(std::string_view query) {
    Pairs pairs;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            size_t eq = item.find('=');
            // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or
            // value.
            pairs.emplace_back(decode(item.substr(0, eq)),
                               eq == std::string_view::npos ? "" : decode(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

struct FakeService::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    // Keys are the method and the path without its query, matched exactly. The setters keep a key
    // in either this map or the sequences, not both.
    std::map<std::pair<std::string, std::string>, CannedResponse> routes;
    std::map<std::pair<std::string, std::string>, std::vector<CannedResponse>> sequences;
    CannedResponse fallback{404, "{}", "application/json", {}, std::chrono::milliseconds(0), {}};
    std::vector<RecordedRequest> recorded;

    // Runs on the server's threads, possibly several at once, so shared state is touched only
    // under the mutex.
    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.received = std::chrono::steady_clock::now();
        record.method = req.method;
        record.target = req.target;
        size_t question = req.target.find('?');
        record.path = req.target.substr(0, question);
        if (question != std::string::npos)
            record.query = parse_query(std::string_view(req.target).substr(question + 1));
        for (const auto& [name, value] : req.headers)
            record.headers.emplace_back(name, value);
        record.body = req.body;
        CannedResponse answer;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find({record.method, record.path});
            // The answer is copied, so later changes to the routes cannot affect it once the lock
            // is released.
            answer = it != routes.end() ? it->second : fallback;
            auto turn = sequences.find({record.method, record.path});
            if (turn != sequences.end() && !turn->second.empty()) {
                answer = turn->second.front();
                // The last answer stays in place and repeats: with 500 then 200 queued, the
                // requests get 500, 200, 200 and so on.
                if (turn->second.size() > 1)
                    turn->second.erase(turn->second.begin());
            }
            if (answer.etag) {
                answer.headers.emplace_back("ETag", *answer.etag);
                // A request that sends back the exact tag gets 304, and its body is then left out
                // below. The header must be read before the record is moved away.
                if (record.header("If-None-Match") == answer.etag)
                    answer.status = 304;
            }
            recorded.push_back(std::move(record));
        }
        // The request is already recorded here, so a test can see it while its answer is held
        // back. Waiting on the condition releases the mutex, and stopping ends the delay early.
        if (answer.delay.count() > 0) {
            std::unique_lock lock(mutex);
            stopping_cv.wait_for(lock, answer.delay, [this] { return stopping; });
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name.c_str(), value);
        if (!forbids_body(answer.status))
            res.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->handle(req, res);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Patch(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.Options(".*", handler);
    // Binding before the thread starts means the port is known here, and any free one will do.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("fake service could not bind to 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Listening starts on the other thread, so the constructor polls for up to ten seconds before
    // callers can use the address.
    while (!impl_->server.is_running()) {
        if (std::chrono::steady_clock::now() > give_up) {
            // A throwing constructor skips the destructor, and destroying a thread that is still
            // joinable would terminate the process.
            stop();
            throw std::runtime_error("fake service did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeService::~FakeService() {
    stop();
}

// Can be called again, as the destructor does after an explicit stop, because the thread is joined
// only while joinable.
void FakeService::stop() {
    {
        // Setting the flag under the mutex keeps a handler from missing the wake-up between its
        // check and its sleep. The lock ends before the join, since handlers need it to finish.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::route(std::string_view method, std::string_view path, CannedResponse response) {
    std::lock_guard lock(impl_->mutex);
    // Drops any sequence for this key, which would otherwise take precedence in the handler.
    impl_->sequences.erase({std::string(method), std::string(path)});
    impl_->routes[{std::string(method), std::string(path)}] = std::move(response);
}

void FakeService::route_sequence(std::string_view method, std::string_view path,
                                 std::vector<CannedResponse> responses) {
    std::lock_guard lock(impl_->mutex);
    // With the plain route gone, an empty list of responses makes this key use the fallback.
    impl_->routes.erase({std::string(method), std::string(path)});
    impl_->sequences[{std::string(method), std::string(path)}] = std::move(responses);
}

void FakeService::set_fallback(CannedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(response);
}

// Returns a copy made under the lock, so the caller can read it while more requests arrive.
std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t FakeService::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

RecordedRequest FakeService::last_request() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->recorded.empty())
        throw std::runtime_error("the fake service received no request");
    return impl_->recorded.back();
}

// Forgets the records only; routes and the progress of sequences stay.
void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket. Without a listen() call, nothing has accepted connections on it through this socket.
int FakeService::closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("could not find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace korvid::testkit
