// 1,000 sequential GETs to the loopback fake service through get_json, against the same
// requests made by a bare libcurl loop (a fresh easy handle per request, as get_json does, and
// the same headers). The "ratio" counter is api time over bare libcurl time.

#include "fakeservice/fake_service.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/support/curl_load.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
// Both loops use this count, so their total times can be divided directly.
constexpr int REQUESTS = 1000;
const std::string BODY = R"({"projects":[{"id":1,"title":"alpha","description":"x"}]})";

// libcurl write callback that appends the piece to the string given as CURLOPT_WRITEDATA. It has
// to return the full byte count, since any other number makes libcurl abort the transfer.
size_t discard(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Returns the seconds taken by REQUESTS transfers. The header list is built before the clock
// starts and freed after it is read; libcurl keeps only the pointer, so the list must outlive
// every handle that uses it.
double bare_curl_loop(const std::string& url) {
    curl_slist* headers = nullptr;
    // "Expect:" with nothing after the colon tells libcurl not to send that header.
    for (const char* h : {"x-api-key: bench-key", "Content-Type: application/json",
                          "Accept: application/json", "Expect:"})
        headers = curl_slist_append(headers, h);
    auto start = Clock::now();
    for (int i = 0; i < REQUESTS; ++i) {
        // An easy handle owns its connection cache, so a new one per request means a new
        // connection each time. Moving this out of the loop would let connections be reused and
        // change what is compared.
        CURL* easy = curl_easy_init();
        std::string body;
        korvid::curl_load::set_option(easy, CURLOPT_URL, url.c_str());
        korvid::curl_load::set_option(easy, CURLOPT_NOSIGNAL, 1L);
        korvid::curl_load::set_option(easy, CURLOPT_TIMEOUT_MS, 30000L);
        korvid::curl_load::set_option(easy, CURLOPT_HTTPHEADER, headers);
        korvid::curl_load::set_option(easy, CURLOPT_WRITEFUNCTION, discard);
        korvid::curl_load::set_option(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(easy);
        benchmark::DoNotOptimize(body);
        // Done while body is still alive, because the handle holds a pointer to it.
        curl_easy_cleanup(easy);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    curl_slist_free_all(headers);
    return seconds;
}

double api_loop(const std::string& url) {
    auto start = Clock::now();
    for (int i = 0; i < REQUESTS; ++i) {
        auto parsed = korvid::api::get_json(url, "bench-key");
        benchmark::DoNotOptimize(parsed);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration runs both loops, so the row's own time is their sum; the counters hold the
// separate figures.
void BM_ApiGetJsonVsBareCurl(benchmark::State& state) {
    korvid::testkit::FakeService service;
    service.route("GET", "/api/agent/projects", {.body = BODY});
    const std::string url = service.base_url() + "/api/agent/projects";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)korvid::api::get_json(url, "bench-key"); // warm up both paths
    double api_total = 0, curl_total = 0;
    // The two sides alternate within an iteration, which spreads a slow spell of the machine over
    // both.
    for (auto _ : state) {
        curl_total += bare_curl_loop(url);
        api_total += api_loop(url);
    }
    const double runs = static_cast<double>(state.iterations());
    // The totals are in seconds, so 0.9 s over 3 iterations gives 300 ms for one loop of 1,000
    // requests.
    state.counters["wirecall_ms"] = api_total / runs * 1e3;
    state.counters["bare_curl_ms"] = curl_total / runs * 1e3;
    state.counters["ratio"] = api_total / curl_total;
}
BENCHMARK(BM_ApiGetJsonVsBareCurl)->Unit(benchmark::kMillisecond)->Iterations(3);
KORVID_OWN_RATIO_AT_MOST(BM_ApiGetJsonVsBareCurl, 1.2);

} // namespace
