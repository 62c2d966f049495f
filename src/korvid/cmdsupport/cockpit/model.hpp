#pragma once
// The declarative record layer of the cockpit contract: each model is a constant table of
// fields (name, JSON key, type, default), and one builder validates any input mapping
// against it. A built record holds its fields already in their written form: JSON keys,
// declaration order (a base model's fields first), then the extra fields that the owned-item
// family keeps.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::cockpit {

using json::Json;

struct ModelSpec;
class Model;

enum class Kind : unsigned char {
    String,
    Integer,
    Float, // always written with a fractional part or an exponent
    Boolean,
    Mapping,       // free-form object, copied as given
    IntOrString,   // either kind, kept as supplied
    MappingOrList, // free-form object or array
    List,          // array of `element`
    MappingOf,     // object whose values are `element`
    Record,        // nested object of `model`
};

struct Type {
    Kind kind = Kind::String;
    bool nullable = false;
    const Type* element = nullptr;    // List, MappingOf
    const ModelSpec* model = nullptr; // Record
};

inline constexpr Type STRING{Kind::String};
inline constexpr Type INTEGER{Kind::Integer};
inline constexpr Type FLOAT{Kind::Float};
inline constexpr Type BOOLEAN{Kind::Boolean};
inline constexpr Type MAPPING{Kind::Mapping};
inline constexpr Type INT_OR_STRING{Kind::IntOrString};
inline constexpr Type MAPPING_OR_LIST{Kind::MappingOrList};

// The type or null.
[[nodiscard]] constexpr Type optional(Type type) {
    type.nullable = true;
    return type;
}
[[nodiscard]] constexpr Type list_of(const Type& element) {
    return {Kind::List, false, &element};
}
[[nodiscard]] constexpr Type mapping_of(const Type& value) {
    return {Kind::MappingOf, false, &value};
}
[[nodiscard]] constexpr Type record(const ModelSpec& model) {
    return {Kind::Record, false, nullptr, &model};
}

inline constexpr Type LIST_OF_STRING = list_of(STRING);

// A field's default. Containers are built fresh for every record.
enum class Fallback : unsigned char {
    Required, // no default: the input must supply the field (null is fine when nullable)
    Null,
    EmptyString,
    EmptyList,
    EmptyMapping,
    False,
    True,
    Zero,
    Text, // the field's `text`
};

// Runs on the raw input value before its type check; throws ValueError to refuse it.
using Validator = Json (*)(const Json& raw);

struct Field {
    std::string_view name;
    std::string_view key; // the JSON key; the name itself outside the owned-item family
    Type type;
    Fallback fallback = Fallback::Required;
    std::string_view text{};
    Validator before = nullptr;
};

[[nodiscard]] constexpr Field field(std::string_view name, Type type,
                                    Fallback fallback = Fallback::Required) {
    return {name, name, type, fallback};
}
[[nodiscard]] constexpr Field aliased(std::string_view name, std::string_view key, Type type,
                                      Fallback fallback = Fallback::Required) {
    return {name, key, type, fallback};
}

struct ModelSpec {
    std::string_view name;
    std::span<const Field> fields; // own fields, after those of `base`
    const ModelSpec* base = nullptr;
    // The owned-item family: undeclared input keys are kept and written after the declared
    // fields, and a field may be supplied under its name or its JSON key.
    bool owned_item = false;

    // Builds a record from a mapping of field names (or JSON keys) to values.
    [[nodiscard]] Model operator()(const Json& input) const;
};

// A validated record of one model.
class Model {
  public:
    [[nodiscard]] const ModelSpec& spec() const noexcept { return *spec_; }
    // The record as written: JSON keys, every declared field, extras last.
    [[nodiscard]] const Json& dump() const noexcept { return values_; }
    // A field by its name or JSON key, or an extra field by its key; throws
    // std::out_of_range for a key the record does not hold.
    [[nodiscard]] const Json& operator[](std::string_view name) const;

    friend bool operator==(const Model& a, const Model& b) {
        return a.spec_ == b.spec_ && a.values_ == b.values_;
    }

  private:
    friend Model build(const ModelSpec& spec, const Json& input);
    Model(const ModelSpec& spec, Json values) : spec_(&spec), values_(std::move(values)) {}

    const ModelSpec* spec_;
    Json values_;
};

// Lets a built record stand wherever a JSON value goes, so a nested record can be handed in
// as a record: Json{{"ledger", ledger_record}}.
inline void to_json(Json& out, const Model& record) {
    out = record.dump();
}

// Validates `input` (a JSON object) against `spec` with lenient conversions and builds the
// record; throws ValidationError naming every field that is missing or cannot be converted.
[[nodiscard]] Model build(const ModelSpec& spec, const Json& input);

// A record could not be built. The message names the model and each refused field by its
// path ("ProcessData: ledger.records: field required"); values are never quoted.
class ValidationError : public ValueError {
  public:
    struct Issue {
        std::string location; // dotted field path, list positions as numbers
        std::string problem;
    };

    ValidationError(std::string_view model, std::vector<Issue> issues);
    [[nodiscard]] const char* class_name() const noexcept override { return "ValidationError"; }
    [[nodiscard]] const std::string& model() const noexcept { return model_; }
    [[nodiscard]] const std::vector<Issue>& issues() const noexcept { return issues_; }

  private:
    std::string model_;
    std::vector<Issue> issues_;
};

} // namespace korvid::cockpit
