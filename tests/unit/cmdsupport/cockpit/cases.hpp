#pragma once
// Shared by the cockpit contract tests: a record built from JSON text, and its printed line.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"

#include <string>
#include <string_view>

namespace korvid::testing {

inline cockpit::Model record_of(const cockpit::ModelSpec& spec, std::string_view input) {
    return spec(cockpit::Json::parse(input));
}

inline std::string line_of(const cockpit::ModelSpec& spec, std::string_view input) {
    return cockpit::detail::document_line(record_of(spec, input));
}

// One printed document: the model, the input mapping as JSON text, the exact line.
struct DocumentCase {
    const cockpit::ModelSpec* spec;
    const char* input;
    const char* line;
};

} // namespace korvid::testing
