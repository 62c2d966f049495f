// Crediting: the one place that decides whether a recorded milestone counts as process
// evidence, and the matched place that says why one does not. Ledgers are hand-editable,
// so every reading of evidence here tolerates values of any shape.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <cmath>

namespace korvid::process_ledger {
namespace {

// Longest exit text, as counted by text::length, that is still tried as an integer. Longer text is
// left uninterpreted and so counts as passed.
constexpr std::size_t MAX_EXIT_TEXT = 32;

constexpr std::string_view REASON_BAR = "it did not meet the evidence bar";
constexpr std::string_view REASON_HOOK = "it was auto-marked by a hook that guessed from the "
                                         "command text, which korvid no longer treats as evidence";

// Whether a text reads as a base-10 integer that is zero (surrounding white space and a sign
// allowed); absent when it does not read as an integer at all.
std::optional<bool> text_integer_is_zero(std::string_view raw) {
    std::string_view s = text::strip(raw);
    // One sign at most is dropped, so "-0" reads as zero while "+-0" is no integer.
    if (!s.empty() && (s.front() == '+' || s.front() == '-'))
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    // Only whether each digit is 0 is tracked, never the value, so a long run of digits cannot
    // overflow.
    bool zero = true;
    // An underscore must stand between two digits: "0_0" is zero, while "_0", "0__0" and "0_" do
    // not read as integers.
    bool digit_last = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            zero = zero && c == '0';
            digit_last = true;
        } else if (c == '_' && digit_last && i + 1 < s.size()) {
            digit_last = false; // digit groups such as 1_000
        } else {
            return std::nullopt;
        }
    }
    return digit_last ? std::optional<bool>(zero) : std::nullopt;
}

} // namespace

// The result is an object whatever the milestone holds, empty when evidence is missing or of
// another type, so callers can search it without checking its type.
Json evidence_of(const Json& milestone) {
    if (milestone.is_object()) {
        const auto found = milestone.find("evidence");
        if (found != milestone.end() && found->is_object())
            return *found;
    }
    return Json::object();
}

// A null exit is treated like a missing one: nothing was reported.
std::optional<Json> detail::exit_reported(const Json& milestone) {
    const Json evidence = evidence_of(milestone);
    const auto found = evidence.find("exit");
    if (found == evidence.end() || found->is_null())
        return std::nullopt;
    return *found;
}

// Fails only on an exit that can be read and is not zero; a missing or unreadable one passes. So
// "00" and "ok" pass, and "1" fails.
bool detail::exit_says_passed(const Json& milestone) {
    const auto v = exit_reported(milestone);
    if (!v)
        return true;
    // A boolean is read as a number would be: true stands for 1 and fails, false for 0 and passes.
    if (v->is_boolean())
        return !v->get<bool>();
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        if (text::length(s) > MAX_EXIT_TEXT)
            return true;
        return text_integer_is_zero(s).value_or(true);
    }
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() == 0;
    if (v->is_number_integer())
        return v->get<std::int64_t>() == 0;
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d))
            return true;
        // The fraction is cut off before the comparison, so 0.5 and -0.9 pass while 1.5 fails.
        return std::trunc(d) == 0.0;
    }
    return true; // lists, mappings: nothing to interpret
}

bool is_credited(const Json& milestone) {
    if (!milestone.is_object())
        return false;
    const Json kind = json::member(milestone, "kind");
    if (json::is_falsy(kind))
        return false;
    // Provenance and exit matter for tests-run alone; another kind that is not falsy is credited
    // whatever its evidence says.
    if (kind != "tests-run")
        return true;
    if (json::member(milestone, "provenance") == "harness")
        return false;
    return detail::exit_says_passed(milestone);
}

// Follows the order of the tests in is_credited, so a tests-run mark from the harness gets the
// hook reason even if it also holds a failing exit. A credited milestone gives an empty text.
std::string why_uncredited(const Json& milestone) {
    if (is_credited(milestone))
        return "";
    if (!milestone.is_object() || json::member(milestone, "kind") != "tests-run")
        return std::string(REASON_BAR);
    if (json::member(milestone, "provenance") == "harness")
        return std::string(REASON_HOOK);
    const auto v = detail::exit_reported(milestone);
    if (!v)
        return std::string(REASON_BAR);
    return "it reported a failing exit (" + json::text_form(*v) + ")";
}

std::vector<Json> uncredited(const std::vector<Json>& ms, std::string_view kind) {
    std::vector<Json> out;
    for (const Json& m : ms)
        if (m.is_object() && json::member(m, "kind") == kind && !is_credited(m))
            out.push_back(m);
    return out;
}

std::set<std::string> credited_kinds(const std::vector<Json>& ms) {
    std::set<std::string> kinds;
    for (const Json& m : ms) {
        if (!is_credited(m))
            continue;
        const Json kind = json::member(m, "kind");
        // A kind that is not a string is kept as its compact JSON, so the number 5 becomes "5" and
        // shares an entry with the string "5".
        kinds.insert(kind.is_string() ? kind.get<std::string>() : json::dump_compact(kind));
    }
    return kinds;
}

} // namespace korvid::process_ledger
