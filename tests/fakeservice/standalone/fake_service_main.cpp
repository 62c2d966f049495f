// The fake hosted service as a program of its own, for the demo and for trying korvid by hand:
//   korvid_fakeservice ROUTES.json
// It listens on a free port of 127.0.0.1, prints its base URL on the first line of standard
// output, and answers each route of the file, a JSON array of
//   {"method": "POST", "path": "/api/...", "status": 200, "body": <JSON value or text>}
// (status 200 and body {} when left out); anything else gets 404 and {}. On SIGTERM, SIGINT or
// SIGHUP it stops and prints one line per request it received ("POST /api/..."), in order.

#include "fakeservice/fake_service.hpp"

#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"

#include <csignal>
#include <iostream>
#include <string>

namespace {

using korvid::json::Json;

korvid::testkit::CannedResponse canned(const Json& route) {
    korvid::testkit::CannedResponse response;
    const Json status = route.value("status", Json(200));
    response.status = status.is_number_integer() ? status.get<int>() : 200;
    const auto body = route.find("body");
    if (body != route.end())
        response.body = body->is_string() ? body->get<std::string>() : body->dump();
    return response;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvid_fakeservice ROUTES.json\n";
        return 2;
    }
    const auto text = korvid::fs::read_file(argv[1]);
    const auto routes = text ? korvid::json::parse(*text) : std::nullopt;
    if (!routes || !routes->is_array()) {
        std::cerr << "korvid_fakeservice: " << argv[1] << " holds no JSON array of routes\n";
        return 1;
    }
    // Blocked before the server's thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stop_signals, signal);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    korvid::testkit::FakeService service;
    for (const Json& route : *routes) {
        if (!route.is_object() || !route.value("method", Json()).is_string() ||
            !route.value("path", Json()).is_string()) {
            std::cerr << "korvid_fakeservice: a route needs a method and a path\n";
            return 1;
        }
        service.route(route["method"].get<std::string>(), route["path"].get<std::string>(),
                      canned(route));
    }
    std::cout << service.base_url() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    service.stop();
    for (const auto& request : service.requests())
        std::cout << request.method << " " << request.target << "\n";
    return 0;
}
