#pragma once
// Reading records that come from outside in any shape (service answers, cache files): a
// member is looked up without first proving that the value is an object.

#include "korvid/support/json/json.hpp"

#include <string_view>

namespace korvid::json {

// The member `key` of `object`; null when `object` is no object or has no such member.
[[nodiscard]] inline const Json& member(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object())
        return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The member `key` of `object`, told apart from a null member: nullptr when `object` is no
// object or has no such member.
[[nodiscard]] inline const Json* find_member(const Json& object, std::string_view key) noexcept {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Whether a member that holds nothing (null, false, zero, "", [] or {}) counts as missing.
enum class Falsy {
    Kept,    // the member as it stands, a null member included
    Missing, // the fallback in its place, as lenient readers of outside documents take it
};

// The member `key` of `object`, or `fallback` when `object` is no object, has no such member,
// or (with Falsy::Missing) the member holds nothing: the default a record takes for a field
// an older writer left out.
[[nodiscard]] inline Json member_or(const Json& object, std::string_view key, Json fallback,
                                    Falsy falsy = Falsy::Kept) {
    const Json* found = find_member(object, key);
    if (!found || (falsy == Falsy::Missing && is_falsy(*found)))
        return fallback;
    return *found;
}

// The member `key` of `object` when it holds something: absent, null, false, zero, "", [] and
// {} all count as not there, as lenient readers of outside documents take them.
[[nodiscard]] inline const Json* present(const Json& object, std::string_view key) {
    const Json& value = member(object, key);
    return is_falsy(value) ? nullptr : &value;
}

} // namespace korvid::json
