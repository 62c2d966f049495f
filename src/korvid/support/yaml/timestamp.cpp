// Dates and date-times kept apart from text between reading and writing, the ISO form they
// are written in, and the type names of loaded values.

#include "korvid/support/yaml/scalar.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <cctype>

namespace korvid::yaml {

// Stores the text's own bytes as a binary value marked by its subtype. The kind is not stored;
// type_word works it out again from the text.
Json timestamp_value(std::string_view text, TimestampKind /*kind*/) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()),
                        TIMESTAMP_SUBTYPE);
}

// The subtype is what tells a timestamp from ordinary binary data, which gives no result here.
std::optional<std::string> timestamp_text(const Json& value) {
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != TIMESTAMP_SUBTYPE)
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

// Walks arrays and objects recursively, moving each item out and putting the converted one back in
// its place; object keys are left alone.
Json timestamps_as_text(Json value) {
    if (auto text = timestamp_text(value))
        return Json(std::move(*text));
    if (value.is_structured())
        for (auto& item : value)
            item = timestamps_as_text(std::move(item));
    return value;
}

std::string type_word(const Json& value) {
    // Read as a tagged timestamp's text: under !!timestamp a date's month and day may be one
    // digit ("2001-2-1"), which the plain-scalar rules would not call a date.
    if (const auto text = timestamp_text(value))
        return std::string(
            kind_word(detail::timestamp_form(*text, true).value_or(TimestampKind::datetime)));
    switch (value.type()) {
    case Json::value_t::object:
        return "dict";
    case Json::value_t::array:
        return "list";
    case Json::value_t::string:
        return "str";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "int";
    case Json::value_t::number_float:
        return "float";
    case Json::value_t::binary:
        return "bytes";
    default:
        return "NoneType";
    }
}

namespace detail {

namespace {

// Reads a run of digits at `pos`; the run's text.
std::string digits(std::string_view text, std::size_t& pos) {
    // With no digit at pos the result is empty and pos does not move.
    const std::size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0)
        ++pos;
    return std::string(text.substr(start, pos - start));
}

// Pads "5" to "05" and leaves longer runs uncut.
std::string two(const std::string& number) {
    return number.size() < 2 ? std::string(2 - number.size(), '0') + number : number;
}

} // namespace

// Expects text that timestamp_form accepts, because separators are stepped over without being
// looked at. For example, "2001-2-3t4:05:06.5 -5" becomes "2001-02-03 04:05:06.500000-05:00".
std::string iso_timestamp(std::string_view text) {
    std::size_t pos = 0;
    const std::string year = digits(text, pos);
    ++pos;
    const std::string month = digits(text, pos);
    ++pos;
    const std::string day = digits(text, pos);
    std::string out = year + "-" + two(month) + "-" + two(day);
    if (pos >= text.size())
        return out;
    while (pos < text.size() &&
           (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    const std::string hour = digits(text, pos);
    ++pos;
    const std::string minute = digits(text, pos);
    ++pos;
    const std::string second = digits(text, pos);
    // Only the hour is padded: the accepted form already requires two digits for minutes and
    // seconds.
    out += " " + two(hour) + ":" + minute + ":" + second;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Digits past the sixth are cut, not rounded, and short fractions are filled with zeros:
        // ".1234567" gives "123456" and ".5" gives "500000". ".0000001" is cut to all zeros and so
        // is left out.
        std::string fraction = digits(text, pos).substr(0, 6);
        fraction.resize(6, '0');
        if (fraction != "000000")
            out += "." + fraction;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        out += "+00:00";
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const char sign = text[pos++];
        const std::string tz_hour = digits(text, pos);
        // Stays in place when the offset has hours only, so "+5" is written as "+05:00".
        std::string tz_minute = "00";
        if (pos < text.size() && text[pos] == ':')
            ++pos;
        if (pos < text.size())
            tz_minute = digits(text, pos);
        out += std::string(1, sign) + two(tz_hour) + ":" + two(tz_minute);
    }
    return out;
}

} // namespace detail

} // namespace korvid::yaml
