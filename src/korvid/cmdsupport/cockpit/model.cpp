/*
 * Turns a constant field table and a JSON object into a validated record. build() rejects a
 * non-object, then build_fields flattens the spec's base chain and takes each field through
 * lookup, default, optional validator and type conversion. Problems gather in one shared Issues
 * list instead of stopping at the first, and build() throws them together, so it returns a Model
 * only when that list stayed empty. Model lookups later flatten the fields again to translate
 * names into JSON keys.
 */
#include "korvid/cmdsupport/cockpit/model.hpp"

#include "korvid/cmdsupport/cockpit/coerce.hpp"

#include <stdexcept>

namespace korvid::cockpit {

namespace {

// Every field of a model, its bases' first.
void collect_fields(const ModelSpec& spec, std::vector<const Field*>& out) {
    if (spec.base != nullptr)
        collect_fields(*spec.base, out);
    for (const Field& f : spec.fields)
        out.push_back(&f);
}

// Required shares the null branch only to complete the switch: build_field reports a missing
// required field before it would ask for a default.
Json default_value(const Field& f) {
    switch (f.fallback) {
    case Fallback::Required:
    case Fallback::Null:
        return nullptr;
    case Fallback::EmptyString:
        return "";
    case Fallback::EmptyList:
        return Json::array();
    case Fallback::EmptyMapping:
        return Json::object();
    case Fallback::False:
        return false;
    case Fallback::True:
        return true;
    case Fallback::Zero:
        return 0;
    case Fallback::Text:
        return std::string(f.text);
    }
    return nullptr;
}

// The JSON key wins when the input holds both it and the field name. A JSON null that is present
// yields a non-null pointer, so it counts as supplied and gets no default.
const Json* find_input(const Json& input, const Field& f, bool by_name) {
    if (auto it = input.find(f.key); it != input.end())
        return &*it;
    if (by_name && f.name != f.key)
        if (auto it = input.find(f.name); it != input.end())
            return &*it;
    return nullptr;
}

bool declared(const std::vector<const Field*>& fields, std::string_view key) {
    for (const Field* f : fields)
        if (f->key == key || f->name == key)
            return true;
    return false;
}

void build_field(const Field& f, const Json* raw, const std::string& path, Json& out,
                 detail::Issues& issues) {
    if (raw == nullptr) {
        if (f.fallback == Fallback::Required)
            issues.add(path, "field required");
        else
            out[std::string(f.key)] = default_value(f);
        return;
    }
    // Declared outside the branch because raw may point at it until convert has run.
    Json prepared;
    if (f.before != nullptr) {
        try {
            prepared = f.before(*raw);
        } catch (const ValueError& e) {
            issues.add(path, e.what());
            return;
        }
        raw = &prepared;
    }
    if (auto value = detail::convert(f.type, *raw, path, issues))
        out[std::string(f.key)] = std::move(*value);
}

// For DiagramPosition built from {} this gives "DiagramPosition: x: field required; y: field
// required". An issue with an empty location, as for an input that is no object, shows its problem
// alone.
std::string describe(std::string_view model, const std::vector<ValidationError::Issue>& issues) {
    std::string message(model);
    message += ": ";
    for (std::size_t i = 0; i < issues.size(); ++i) {
        if (i > 0)
            message += "; ";
        if (!issues[i].location.empty())
            message += issues[i].location + ": ";
        message += issues[i].problem;
    }
    return message;
}

} // namespace

namespace detail {

Json build_fields(const ModelSpec& spec, const Json& input, const std::string& location,
                  Issues& issues) {
    std::vector<const Field*> fields;
    collect_fields(spec, fields);
    Json out = Json::object();
    for (const Field* f : fields)
        build_field(*f, find_input(input, *f, spec.owned_item), child_path(location, f->key), out,
                    issues);
    // Other models drop undeclared keys silently. Here declared() matches names as well as keys,
    // so a field supplied under its name is not copied a second time as an extra.
    if (spec.owned_item) {
        for (const auto& [key, value] : input.items())
            if (!declared(fields, key))
                out[key] = value;
    }
    return out;
}

} // namespace detail

Model build(const ModelSpec& spec, const Json& input) {
    detail::Issues issues;
    if (!input.is_object()) {
        issues.add("",
                   "input should be a valid dictionary or instance of " + std::string(spec.name));
        throw ValidationError(spec.name, std::move(issues.list));
    }
    Json values = detail::build_fields(spec, input, "", issues);
    if (!issues.list.empty())
        throw ValidationError(spec.name, std::move(issues.list));
    return Model(spec, std::move(values));
}

Model ModelSpec::operator()(const Json& input) const {
    return build(*this, input);
}

const Json& Model::operator[](std::string_view name) const {
    std::vector<const Field*> fields;
    collect_fields(*spec_, fields);
    // Values are stored under JSON keys, so a field name is translated first; text that matches no
    // field is looked up unchanged, which is how extras are found.
    std::string key(name);
    for (const Field* f : fields)
        if (f->name == name || f->key == name)
            key = std::string(f->key);
    if (auto it = values_.find(key); it != values_.end())
        return *it;
    throw std::out_of_range(std::string(spec_->name) + " has no field " + key);
}

// The base class is initialised first, so describe reads the issues before they are moved into the
// member.
ValidationError::ValidationError(std::string_view model, std::vector<Issue> issues)
    : ValueError(describe(model, issues)), model_(model), issues_(std::move(issues)) {}

} // namespace korvid::cockpit
