#pragma once
// Names for the cases of a parameterised suite, so one case can be run again by name
// (--gtest_filter=Suite/Fixture.Test/<name>): the case's index, then the letters and digits of
// a text that says what it is, the rest folded to "_".

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvid::testkit {

[[nodiscard]] inline std::string param_name(std::size_t index, std::string_view text) {
    std::string name = "c" + std::to_string(index);
    bool gap = true;
    for (const char c : text.substr(0, 40)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap)
                name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

} // namespace korvid::testkit
