/*
 * Turns a JSON value into the form a declared field type asks for, or records why it cannot. The
 * entry point, convert, picks a converter by the type's kind; lists and mappings call it again for
 * their elements, and records go through build_fields, so nested shapes are walked by recursion
 * while child_path lengthens the location. One Issues object is passed by reference through the
 * whole walk, and an absent result goes with a problem recorded there. Containers carry on past a
 * bad element, so a single pass can report several problems.
 */
#include "korvid/cmdsupport/cockpit/coerce.hpp"

#include "korvid/support/text/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace korvid::cockpit::detail {

namespace {

using Result = std::optional<Json>;

// The number text of a string: white space around it is allowed, then an optional sign ("+"
// dropped here because std::from_chars refuses it).
std::optional<std::string_view> number_text(std::string_view raw) {
    std::string_view digits = text::strip(raw);
    // Once "+" is dropped a second sign must be refused here: "+-5" would otherwise reach
    // std::from_chars as "-5" and be accepted. A lone "-5" passes through untouched, since
    // std::from_chars reads the minus itself.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
            return std::nullopt;
    }
    if (digits.empty())
        return std::nullopt;
    // The result is a view into the caller's text, so it must not outlive that text.
    return digits;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digit grouping as number literals allow it ("1_000"): an underscore stands only between two
// digits, and is dropped.
std::optional<std::string> without_digit_separators(std::string_view number) {
    std::string out;
    out.reserve(number.size());
    for (std::size_t i = 0; i < number.size(); ++i) {
        if (number[i] != '_') {
            out += number[i];
            continue;
        }
        // The end checks come first so that the neighbour lookups stay in bounds. "1_000" becomes
        // "1000", while "_1", "1_", "1__0" and "-_1" are all refused.
        if (i == 0 || i + 1 == number.size() || !is_ascii_digit(number[i - 1]) ||
            !is_ascii_digit(number[i + 1]))
            return std::nullopt;
    }
    return out;
}

// Works on text alone, never through a double, so large integers keep every digit. "1_000.00"
// loses ".00", then the underscore, and gives 1000; "5." and "1.5" are refused at the fraction,
// and ".0" fails later because no digits remain.
std::optional<Json> integer_from_text(std::string_view raw) {
    const auto text_form = number_text(raw);
    if (!text_form)
        return std::nullopt;
    std::string_view number = *text_form;
    // "3.00" names an integer as well: a fraction of zeros alone is dropped.
    if (const auto dot = number.rfind('.'); dot != std::string_view::npos) {
        const std::string_view fraction = number.substr(dot + 1);
        if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos)
            return std::nullopt;
        number = number.substr(0, dot);
    }
    const auto grouped = without_digit_separators(number);
    if (!grouped)
        return std::nullopt;
    const std::string& digits = *grouped;
    const char* end = digits.data() + digits.size();
    std::int64_t signed_value = 0;
    // Reaching the end of the text is part of success, because std::from_chars stops quietly at
    // the first foreign character: "12ab" would otherwise count as 12.
    if (auto [ptr, ec] = std::from_chars(digits.data(), end, signed_value);
        ec == std::errc{} && ptr == end)
        return Json(signed_value);
    // Second try for values above the signed range, such as 9223372036854775808. Negative numbers
    // below the signed range fail here too, as the unsigned parse takes no minus sign.
    std::uint64_t unsigned_value = 0;
    if (auto [ptr, ec] = std::from_chars(digits.data(), end, unsigned_value);
        ec == std::errc{} && ptr == end)
        return Json(unsigned_value);
    return std::nullopt;
}

Result to_integer(const Json& value, const std::string& location, Issues& issues) {
    if (value.is_number_integer())
        return value;
    if (value.is_boolean())
        return Json(value.get<bool>() ? 1 : 0);
    // The float bounds are powers of two, exact as doubles, and the upper ones are exclusive: the
    // largest 64-bit integers round up to them, and casting a double outside the target's range is
    // undefined. So 3.0 gives 3, 2^63 goes to the unsigned branch, and 2^64 is out of range.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            issues.add(location, "input should be a finite number");
        } else if (std::trunc(number) != number) {
            issues.add(location, "input should be a valid integer, got a number with a "
                                 "fractional part");
        } else if (number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
            return Json(static_cast<std::int64_t>(number));
        } else if (number >= 0 && number < 18446744073709551616.0) {
            return Json(static_cast<std::uint64_t>(number));
        } else {
            issues.add(location, "input is out of range for an integer");
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        if (auto parsed = integer_from_text(value.get_ref<const std::string&>()))
            return parsed;
        issues.add(location, "input should be a valid integer, unable to parse string as an "
                             "integer");
        return std::nullopt;
    }
    issues.add(location, "input should be a valid integer");
    return std::nullopt;
}

std::optional<double> float_from_text(std::string_view raw) {
    const auto text_form = number_text(raw);
    if (!text_form)
        return std::nullopt;
    const auto grouped = without_digit_separators(*text_form);
    if (!grouped)
        return std::nullopt;
    const std::string& digits = *grouped;
    double number = 0;
    const char* end = digits.data() + digits.size();
    // std::from_chars also accepts "inf" and "nan", which to_float then refuses as not finite;
    // "1e999" fails here as out of range and is reported as text that cannot be parsed.
    auto [ptr, ec] = std::from_chars(digits.data(), end, number);
    if (ec != std::errc{} || ptr != end)
        return std::nullopt;
    return number;
}

Result to_float(const Json& value, const std::string& location, Issues& issues) {
    std::optional<double> number;
    if (value.is_number())
        number = value.get<double>();
    else if (value.is_boolean())
        number = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_string())
        number = float_from_text(value.get_ref<const std::string&>());
    if (!number) {
        issues.add(location, value.is_string()
                                 ? "input should be a valid number, unable to parse string as a "
                                   "number"
                                 : "input should be a valid number");
        return std::nullopt;
    }
    // NaN and the infinities have no JSON form; a document must always parse.
    if (!std::isfinite(*number)) {
        issues.add(location, "input should be a finite number");
        return std::nullopt;
    }
    // The result is floating-point whatever came in: the integer 3, the string "3" and the number
    // 3.0 all leave as the double 3.0.
    return Json(*number);
}

Result to_boolean(const Json& value, const std::string& location, Issues& issues) {
    if (value.is_boolean())
        return value;
    // Only the exact values 0 and 1 count, in integer or float form; 2 or 0.5 falls through to the
    // issue at the end.
    if (value.is_number()) {
        const double number = value.get<double>();
        if (number == 0 || number == 1)
            return Json(number == 1);
    } else if (value.is_string()) {
        static constexpr std::array<std::string_view, 6> yes{"1", "on", "t", "true", "y", "yes"};
        static constexpr std::array<std::string_view, 6> no{"0", "off", "f", "false", "n", "no"};
        const std::string word = text::lower(value.get_ref<const std::string&>());
        // One index walks both tables, so they must keep the same length. The word is not stripped
        // first, so " yes" with a leading space does not match.
        for (std::size_t i = 0; i < yes.size(); ++i) {
            if (word == yes[i])
                return Json(true);
            if (word == no[i])
                return Json(false);
        }
    }
    issues.add(location, "input should be a valid boolean");
    return std::nullopt;
}

// No conversion takes place: the number 5 is refused rather than turned into "5".
Result to_string(const Json& value, const std::string& location, Issues& issues) {
    if (!value.is_string()) {
        issues.add(location, "input should be a valid string");
        return std::nullopt;
    }
    if (!text::is_valid_utf8(value.get_ref<const std::string&>())) {
        issues.add(location, "input should be valid UTF-8 text");
        return std::nullopt;
    }
    return value;
}

Result to_list(const Type& element, const Json& value, const std::string& location,
               Issues& issues) {
    if (!value.is_array()) {
        issues.add(location, "input should be a valid list");
        return std::nullopt;
    }
    Json out = Json::array();
    bool ok = true;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Elements after a failed one are still converted so that their problems are recorded too;
        // the partial list is then discarded. A bad third element of "rules" is reported at
        // "rules.2", its index in the input.
        auto item = convert(element, value[i], child_path(location, std::to_string(i)), issues);
        ok = ok && item.has_value();
        if (item)
            out.push_back(std::move(*item));
    }
    return ok ? Result(std::move(out)) : std::nullopt;
}

Result to_mapping_of(const Type& element, const Json& value, const std::string& location,
                     Issues& issues) {
    if (!value.is_object()) {
        issues.add(location, "input should be a valid dictionary");
        return std::nullopt;
    }
    Json out = Json::object();
    bool ok = true;
    for (const auto& [key, item] : value.items()) {
        auto converted = convert(element, item, child_path(location, key), issues);
        ok = ok && converted.has_value();
        if (converted)
            out[key] = std::move(*converted);
    }
    return ok ? Result(std::move(out)) : std::nullopt;
}

Result to_record(const ModelSpec& model, const Json& value, const std::string& location,
                 Issues& issues) {
    if (!value.is_object()) {
        issues.add(location,
                   "input should be a valid dictionary or instance of " + std::string(model.name));
        return std::nullopt;
    }
    // build_fields returns an object even when fields failed, so failure is read from the issue
    // count: 2 before and 3 after means this record is bad, while the 2 earlier problems elsewhere
    // do not count against it. This relies on issues only ever being added.
    const std::size_t before = issues.list.size();
    Json out = build_fields(model, value, location, issues);
    return issues.list.size() == before ? Result(std::move(out)) : std::nullopt;
}

// Only the outer shape is checked and the value is passed on unchanged; what it holds is checked
// by require_json_form before the line is printed.
Result free_form(const Json& value, bool mapping, bool list, const std::string& location,
                 Issues& issues) {
    if ((mapping && value.is_object()) || (list && value.is_array()))
        return value;
    issues.add(location, mapping && list ? "input should be a valid dictionary or list"
                         : mapping       ? "input should be a valid dictionary"
                                         : "input should be a valid list");
    return std::nullopt;
}

} // namespace

std::string child_path(const std::string& parent, std::string_view child) {
    return parent.empty() ? std::string(child) : parent + "." + std::string(child);
}

std::optional<Json> convert(const Type& type, const Json& value, const std::string& location,
                            Issues& issues) {
    // Null is settled before the kind is looked at, so a nullable field of any kind keeps it. For
    // other fields it falls to the converter of the kind, and each of those refuses it with its
    // usual message.
    if (value.is_null()) {
        if (type.nullable)
            return value;
        if (type.kind == Kind::Record) // the same message as for any other non-mapping
            return to_record(*type.model, value, location, issues);
    }
    switch (type.kind) {
    case Kind::String:
        return to_string(value, location, issues);
    case Kind::Integer:
        return to_integer(value, location, issues);
    case Kind::Float:
        return to_float(value, location, issues);
    case Kind::Boolean:
        return to_boolean(value, location, issues);
    case Kind::Mapping:
        return free_form(value, true, false, location, issues);
    case Kind::MappingOrList:
        return free_form(value, true, true, location, issues);
    // Anything but a string takes the full integer path, so 3.0 becomes 3 and true becomes 1,
    // while "007" keeps its zeros.
    case Kind::IntOrString:
        // Either kind exactly as supplied: a string of digits stays a string.
        return value.is_string() ? to_string(value, location, issues)
                                 : to_integer(value, location, issues);
    case Kind::List:
        // The element pointer must be set for List and MappingOf, and the model pointer for
        // Record; they are followed without a check.
        return to_list(*type.element, value, location, issues);
    case Kind::MappingOf:
        return to_mapping_of(*type.element, value, location, issues);
    case Kind::Record:
        return to_record(*type.model, value, location, issues);
    }
    // Reached only by a kind that no case handles; recording it keeps the rule that an absent
    // result has a reason.
    issues.add(location, "unknown field type");
    return std::nullopt;
}

} // namespace korvid::cockpit::detail
