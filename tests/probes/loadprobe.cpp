// A program linked like korvid itself: without libssl or libsimdjson, which it opens on first
// use. Tests run it to see the opened libraries at work in a process of their own.
//   loadprobe wss <url> <text>     sends the text, prints the reply; exit 1 with the error
//   loadprobe numbers <json>       parses a JSON array of numbers, prints one per line (%.17g);
//                                  exit 1 with simdjson's message for the first that is none

#include "korvid/support/websocket.hpp"

#include <simdjson.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

int wss(const std::string& url, const std::string& text) {
    try {
        auto connection = korvid::websocket::Connection::open(url);
        connection.send_text(text);
        std::cout << connection.receive().value_or("(closed)") << "\n";
        connection.close();
        return 0;
    } catch (const std::exception& e) {
        std::cout << e.what() << "\n";
        return 1;
    }
}

int numbers(const std::string& json) {
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(json);
    auto document = parser.iterate(padded);
    simdjson::ondemand::array array;
    if (document.get_array().get(array))
        return 1;
    for (auto element : array) {
        double value = 0;
        if (const auto error = element.get_double().get(value)) {
            std::printf("%s\n", simdjson::error_message(error));
            return 1;
        }
        std::printf("%.17g\n", value);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "wss" && argc == 4)
        return wss(argv[2], argv[3]);
    if (mode == "numbers" && argc == 3)
        return numbers(argv[2]);
    std::cerr << "usage: loadprobe wss <url> <text> | loadprobe numbers <json>\n";
    return 2;
}
