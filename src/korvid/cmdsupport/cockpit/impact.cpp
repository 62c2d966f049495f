#include "korvid/cmdsupport/cockpit/state.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::cockpit::detail {

namespace {

// The elements of one value as a list: an array's items, a string's characters, an object's
// keys. Scalars have no elements to collect.
Json elements_of(const Json& value) {
    if (value.is_array())
        return value;
    Json out = Json::array();
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        for (std::size_t pos = 0; pos < s.size();) {
            const std::size_t start = pos;
            static_cast<void>(text::next_code_point(s, pos));
            out.push_back(s.substr(start, pos - start));
        }
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            out.push_back(key);
    } else {
        throw ValueError("value is not iterable");
    }
    return out;
}

} // namespace

Json coerce_sets(const Json& raw) {
    if (!raw.is_object())
        return raw;
    Json out = Json::object();
    for (const auto& [key, value] : raw.items()) {
        Json items = elements_of(value);
        const bool all_text =
            std::all_of(items.begin(), items.end(), [](const Json& i) { return i.is_string(); });
        const bool all_numbers =
            std::all_of(items.begin(), items.end(), [](const Json& i) { return i.is_number(); });
        if (!all_text && !all_numbers && items.size() > 1)
            throw ValueError("elements cannot be compared with each other");
        // UTF-8 byte order is code-point order, the order of a plain string sort.
        std::stable_sort(items.begin(), items.end());
        out[key] = std::move(items);
    }
    return out;
}

} // namespace korvid::cockpit::detail
