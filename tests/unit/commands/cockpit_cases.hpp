#pragma once
// Shared by the cockpit contract tests: a record built from JSON text, and its printed line.

#include "korvid/commands/cockpitschema.hpp"

#include <string>
#include <string_view>

namespace korvid::testing {

inline cockpitschema::Model record_of(const cockpitschema::ModelSpec& spec,
                                      std::string_view input) {
    return spec(cockpitschema::Json::parse(input));
}

inline std::string line_of(const cockpitschema::ModelSpec& spec, std::string_view input) {
    return cockpitschema::detail::document_line(record_of(spec, input));
}

// One printed document: the model, the input mapping as JSON text, the exact line.
struct DocumentCase {
    const cockpitschema::ModelSpec* spec;
    const char* input;
    const char* line;
};

} // namespace korvid::testing
