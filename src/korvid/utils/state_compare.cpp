#include "korvid/utils/state_compare.hpp"

#include "korvid/support/json/member.hpp"
#include "korvid/utils/section_names.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvid::state_compare {

namespace {

// The values of a mapping by key: nlohmann's ordered mapping searches keys one by one, so a
// large mapping is indexed once before it is searched key by key.
class Lookup {
  public:
    explicit Lookup(const Json& mapping) : mapping_(mapping) {
        if (mapping.is_object() && mapping.size() > 16)
            for (const auto& [key, value] : mapping.items())
                index_.emplace(key, &value);
    }
    // The value of `key`, or nullptr.
    [[nodiscard]] const Json* find(std::string_view key) const {
        if (!mapping_.is_object())
            return nullptr;
        if (!index_.empty()) {
            const auto found = index_.find(key);
            return found == index_.end() ? nullptr : found->second;
        }
        const auto found = mapping_.find(key);
        return found == mapping_.end() ? nullptr : &*found;
    }

  private:
    const Json& mapping_;
    std::unordered_map<std::string_view, const Json*> index_;
};

const Json& null_value() {
    static const Json null;
    return null;
}

bool is_scalar(const Json& v) {
    return v.is_string() || v.is_number() || v.is_boolean();
}

// A mapping's part, or an empty mapping when it is absent, null, empty or not a mapping.
const Json& part_of(const Json& doc, std::string_view key) {
    static const Json empty = Json::object();
    const Json* found = json::find_member(doc, key);
    return found && found->is_object() ? *found : empty;
}

// Both mappings' keys, each once, in code-point order (UTF-8 byte order).
std::vector<std::string_view> key_union(const Json& a, const Json& b) {
    std::vector<std::string_view> keys;
    for (const Json* side : {&a, &b})
        if (side->is_object())
            for (const auto& [key, value] : side->items())
                keys.emplace_back(key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

Json before_after(const Json& before, const Json& after) {
    Json out = Json::object();
    out["before"] = before;
    out["after"] = after;
    return out;
}

// A record led by "_status", the fields laid over it (a field of that name takes the
// marker's place).
Json status_record(std::string_view status, Json fields) {
    Json out = Json::object();
    out["_status"] = status;
    for (auto& [key, value] : fields.items())
        out[key] = std::move(value);
    return out;
}

bool numbers_equal(const Json& a, const Json& b) {
    const auto as_long_double = [](const Json& v) -> long double {
        if (v.is_boolean())
            return v.get<bool>() ? 1 : 0;
        if (v.is_number_unsigned())
            return static_cast<long double>(v.get<std::uint64_t>());
        if (v.is_number_integer())
            return static_cast<long double>(v.get<std::int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    // long double holds every 64-bit integer exactly, so integers and floats compare by value.
    return as_long_double(a) == as_long_double(b);
}

// A text that equal values share and unequal values do not: the key of a multiset count.
void canonical(const Json& v, std::string& out) {
    switch (v.type()) {
    case Json::value_t::null:
        out += 'z';
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "n1;" : "n0;";
        return;
    case Json::value_t::number_integer:
        out += "n" + std::to_string(v.get<std::int64_t>()) + ";";
        return;
    case Json::value_t::number_unsigned:
        out += "n" + std::to_string(v.get<std::uint64_t>()) + ";";
        return;
    case Json::value_t::number_float: {
        const double f = v.get<double>();
        if (std::isfinite(f) && f == std::trunc(f) && f >= -9.2e18 && f <= 1.8e19) {
            out += f < 0 ? "n" + std::to_string(static_cast<std::int64_t>(f)) + ";"
                         : "n" + std::to_string(static_cast<std::uint64_t>(f)) + ";";
        } else {
            out += "f" + json::format_float(f) + ";";
        }
        return;
    }
    case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        out += "s" + std::to_string(s.size()) + ":" + s;
        return;
    }
    case Json::value_t::array:
        out += '[';
        for (const auto& item : v)
            canonical(item, out);
        out += ']';
        return;
    case Json::value_t::object: {
        std::vector<std::pair<std::string_view, const Json*>> items;
        for (const auto& [key, value] : v.items())
            items.emplace_back(key, &value);
        std::sort(items.begin(), items.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        out += '{';
        for (const auto& [key, value] : items) {
            out += std::to_string(key.size()) + ":" + std::string(key);
            canonical(*value, out);
        }
        out += '}';
        return;
    }
    default:
        out += '?';
        return;
    }
}

std::string canonical(const Json& v) {
    std::string out;
    canonical(v, out);
    return out;
}

// One element of a list as a multiset counts it: a key that equal elements share (a text is
// its own key, kind apart; a number its integral value or shortest form; anything else its
// canonical text) and the text form it is sorted by. Texts are viewed, not copied.
struct Counted {
    char kind;
    std::string_view key;
    std::string_view text;
    const Json* value;
    std::string owned_key;  // what `key` views when it is not the element's own text
    std::string owned_text; // likewise for `text`
};

struct CountedHash {
    std::size_t operator()(const std::pair<char, std::string_view>& k) const noexcept {
        return std::hash<std::string_view>{}(k.second) * 31 + static_cast<unsigned char>(k.first);
    }
};
using Counts = std::unordered_map<std::pair<char, std::string_view>, long, CountedHash>;

// The elements of a list, counted. The vector never grows after it is filled, so the views
// into each element's own strings stay valid.
std::vector<Counted> counted(const Json& list, Counts& counts) {
    std::vector<Counted> out(list.size());
    counts.reserve(list.size());
    std::size_t i = 0;
    for (const auto& item : list) {
        Counted& c = out[i++];
        c.value = &item;
        if (item.is_string()) {
            c.kind = 's';
            c.key = c.text = item.get_ref<const std::string&>();
        } else {
            c.kind = item.is_number() || item.is_boolean() ? 'n' : 'c';
            c.owned_key = canonical(item);
            c.owned_text = json::text_form(item);
            c.key = c.owned_key;
            c.text = c.owned_text;
        }
        ++counts[{c.kind, c.key}];
    }
    return out;
}

// The elements of `from` that it holds more often than `other`, by the surplus, each run in
// the order of the element's first occurrence in `from`, then sorted stably by text form.
Json surplus(const std::vector<Counted>& from, const Counts& from_counts, const Counts& other) {
    std::vector<const Counted*> kept;
    Counts emitted;
    for (const Counted& c : from) {
        if (emitted[{c.kind, c.key}]++ > 0)
            continue;
        const auto found = other.find({c.kind, c.key});
        const long extra =
            from_counts.at({c.kind, c.key}) - (found == other.end() ? 0 : found->second);
        for (long n = 0; n < extra; ++n)
            kept.push_back(&c);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Counted* a, const Counted* b) { return a->text < b->text; });
    Json out = Json::array();
    for (const Counted* c : kept)
        out.push_back(*c->value);
    return out;
}

bool all_texts(const Json& list) {
    return std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); });
}

// The list change of two lists of texts, by one walk over both sorted: a text is its own key
// and its own text form, so the sorted surplus is the answer as it stands.
Json text_list_change(const Json& old_list, const Json& new_list) {
    const auto sorted = [](const Json& list) {
        std::vector<std::string_view> texts;
        texts.reserve(list.size());
        for (const auto& item : list)
            texts.emplace_back(item.get_ref<const std::string&>());
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    const auto olds = sorted(old_list);
    const auto news = sorted(new_list);
    Json added = Json::array(), removed = Json::array();
    std::size_t i = 0, j = 0;
    while (i < olds.size() || j < news.size()) {
        if (j == news.size() || (i < olds.size() && olds[i] < news[j]))
            removed.push_back(std::string(olds[i++]));
        else if (i == olds.size() || news[j] < olds[i])
            added.push_back(std::string(news[j++]));
        else
            ++i, ++j;
    }
    Json out = Json::object();
    if (!added.empty())
        out["added"] = std::move(added);
    if (!removed.empty())
        out["removed"] = std::move(removed);
    return out;
}

} // namespace

namespace detail {

bool values_equal(const Json& a, const Json& b) {
    const bool a_number = a.is_number() || a.is_boolean();
    const bool b_number = b.is_number() || b.is_boolean();
    if (a_number || b_number)
        return a_number && b_number && numbers_equal(a, b);
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!values_equal(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        const Lookup other(b);
        for (const auto& [key, value] : a.items()) {
            const Json* found = other.find(key);
            if (found == nullptr || !values_equal(value, *found))
                return false;
        }
        return true;
    }
    return a == b; // texts, nulls
}

Json diff_list(const Json& old_list, const Json& new_list) {
    for (const Json* list : {&old_list, &new_list})
        if (!list->empty() && !is_scalar(list->front()))
            return values_equal(old_list, new_list) ? Json::object()
                                                    : before_after(old_list, new_list);
    if (all_texts(old_list) && all_texts(new_list))
        return text_list_change(old_list, new_list);
    Counts old_counts, new_counts;
    const auto old_elements = counted(old_list, old_counts);
    const auto new_elements = counted(new_list, new_counts);
    Json out = Json::object();
    Json added = surplus(new_elements, new_counts, old_counts);
    Json removed = surplus(old_elements, old_counts, new_counts);
    if (!added.empty())
        out["added"] = std::move(added);
    if (!removed.empty())
        out["removed"] = std::move(removed);
    return out;
}

std::optional<Json> diff_entry(const Json& old_entry, const Json& new_entry) {
    if (!old_entry.is_object() || !new_entry.is_object()) {
        if (values_equal(old_entry, new_entry))
            return std::nullopt;
        return before_after(old_entry, new_entry);
    }
    const Lookup old_fields(old_entry), new_fields(new_entry);
    Json changes = Json::object();
    for (const auto key : key_union(old_entry, new_entry)) {
        const Json* o = old_fields.find(key);
        const Json* n = new_fields.find(key);
        const Json& before = o ? *o : null_value();
        const Json& after = n ? *n : null_value();
        if (values_equal(before, after))
            continue;
        const std::string field(key);
        if (before.is_array() && after.is_array()) {
            changes[field] = diff_list(before, after);
        } else if (before.is_object() && after.is_object()) {
            if (auto nested = diff_entry(before, after); nested && !nested->empty())
                changes[field] = std::move(*nested);
        } else {
            changes[field] = before_after(before, after);
        }
    }
    if (changes.empty())
        return std::nullopt;
    return changes;
}

Json diff_record_section(const Json& old_section, const Json& new_section) {
    const Lookup old_entries(old_section), new_entries(new_section);
    Json out = Json::object();
    for (const auto key : key_union(old_section, new_section)) {
        const Json* o = old_entries.find(key);
        const Json* n = new_entries.find(key);
        const std::string entry(key);
        if (o == nullptr) {
            // An added entry that is not a mapping has no fields: its value stands as "after".
            out[entry] = n->is_object() ? status_record("added", *n)
                                        : status_record("added", Json{{"after", *n}});
        } else if (n == nullptr) {
            out[entry] = status_record("removed", Json::object());
        } else if (values_equal(*o, *n)) {
            continue; // most entries are: no field-by-field walk for them
        } else if (auto change = diff_entry(*o, *n); change && !change->empty()) {
            out[entry] = status_record("modified", std::move(*change));
        }
    }
    return out;
}

Json diff_scalar_dict(const Json& old_dict, const Json& new_dict) {
    const Lookup old_values(old_dict), new_values(new_dict);
    Json out = Json::object();
    for (const auto key : key_union(old_dict, new_dict)) {
        const Json* o = old_values.find(key);
        const Json* n = new_values.find(key);
        const Json& before = o ? *o : null_value();
        const Json& after = n ? *n : null_value();
        if (!values_equal(before, after))
            out[std::string(key)] = before_after(before, after);
    }
    return out;
}

} // namespace detail

Json compute_delta(const Json& old_state, const Json& new_state) {
    Json result = Json::object();
    if (Json metadata = detail::diff_scalar_dict(part_of(old_state, "metadata"),
                                                 part_of(new_state, "metadata"));
        !metadata.empty())
        result["metadata"] = std::move(metadata);
    for (const auto section : section_names::RECORD_SECTIONS)
        if (Json changes = detail::diff_record_section(part_of(old_state, section),
                                                       part_of(new_state, section));
            !changes.empty())
            result[std::string(section)] = std::move(changes);
    const Json& old_model = part_of(old_state, section_names::DATA_MODEL);
    const Json& new_model = part_of(new_state, section_names::DATA_MODEL);
    if (Json entities = detail::diff_record_section(part_of(old_model, "entities"),
                                                    part_of(new_model, "entities"));
        !entities.empty())
        result[std::string(section_names::DATA_MODEL)] = Json{{"entities", std::move(entities)}};
    return result;
}

} // namespace korvid::state_compare
