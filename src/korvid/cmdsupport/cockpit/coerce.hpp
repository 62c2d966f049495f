#pragma once
// The lenient conversions of the cockpit record layer: an integer field takes an integral
// float or a string of digits ("1_000" and "3.00" included), a float field takes an integer,
// a boolean field takes 0/1 and the usual words, a nested record takes a mapping of its fields.

#include "korvid/cmdsupport/cockpit/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvid::cockpit::detail {

struct Issues {
    std::vector<ValidationError::Issue> list;
    void add(std::string location, std::string problem) {
        list.push_back({std::move(location), std::move(problem)});
    }
};

// "a.b" or "b" when the parent path is empty.
[[nodiscard]] std::string child_path(const std::string& parent, std::string_view child);

// `value` converted to `type`, or absent after recording why at `location`.
[[nodiscard]] std::optional<Json> convert(const Type& type, const Json& value,
                                          const std::string& location, Issues& issues);

// The written form of one record of `spec` built from the object `input`: declared fields
// in order (base first), then kept extras. Problems are recorded under `location`.
[[nodiscard]] Json build_fields(const ModelSpec& spec, const Json& input,
                                const std::string& location, Issues& issues);

} // namespace korvid::cockpit::detail
