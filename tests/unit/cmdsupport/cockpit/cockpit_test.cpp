// The record layer and emit: lenient conversions, defaults, the owned-item family, the impact
// validator, validation errors, and what reaches standard output.

#include "cases.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace cs = korvid::cockpit;
using cs::Json;
using korvid::testing::line_of;
using korvid::testing::record_of;

// One single-field model per field type, to drive the conversions through the builder.
constexpr cs::Field INTEGER_PROBE[] = {cs::field("value", cs::INTEGER)};
constexpr cs::Field FLOAT_PROBE[] = {cs::field("value", cs::FLOAT)};
constexpr cs::Field BOOLEAN_PROBE[] = {cs::field("value", cs::BOOLEAN)};
constexpr cs::Field STRING_PROBE[] = {cs::field("value", cs::STRING)};
// The only probe wrapped in optional, so it is the one that takes null and prints it back; null is
// refused by the required integer, float, boolean, string and free-form probes. A scope id keeps
// the kind it was given: the text "12" stays text and the number 12 stays a number.
constexpr cs::Field SCOPE_ID_PROBE[] = {cs::field("value", cs::optional(cs::INT_OR_STRING))};
constexpr cs::Field FREE_FORM_PROBE[] = {cs::field("value", cs::MAPPING_OR_LIST)};
constexpr cs::Field MAPPING_PROBE[] = {cs::field("value", cs::MAPPING)};
constexpr cs::Field LIST_PROBE[] = {cs::field("value", cs::LIST_OF_STRING)};
// Each spec holds a name and a table of one field, so a refusal can come from nothing but that
// field. The name is printed in the test's trace to tell the rows apart.
constexpr cs::ModelSpec IntegerProbe{"IntegerProbe", INTEGER_PROBE};
constexpr cs::ModelSpec FloatProbe{"FloatProbe", FLOAT_PROBE};
constexpr cs::ModelSpec BooleanProbe{"BooleanProbe", BOOLEAN_PROBE};
constexpr cs::ModelSpec StringProbe{"StringProbe", STRING_PROBE};
constexpr cs::ModelSpec ScopeIdProbe{"ScopeIdProbe", SCOPE_ID_PROBE};
constexpr cs::ModelSpec FreeFormProbe{"FreeFormProbe", FREE_FORM_PROBE};
constexpr cs::ModelSpec MappingProbe{"MappingProbe", MAPPING_PROBE};
constexpr cs::ModelSpec ListProbe{"ListProbe", LIST_PROBE};

// One conversion with its expected outcome. The word refused cannot clash with a real result,
// because a printed JSON string carries its quotes and would read "refused" with them.
struct ConversionCase {
    const cs::ModelSpec* spec;
    const char* input;  // the field's value as JSON text
    const char* output; // the printed value, or "refused"
};

// Whole numbers cross between types and the rest is refused: 10.0 prints as 10 for an integer
// field, 10 prints as 10.0 for a float field, and 10.5 has no integer form. The row
// 18446744073709551615 is the largest unsigned 64-bit value, which a signed 64-bit integer could
// not hold, while 1e30 is whole but too large for either. In text, single underscores between
// digits are dropped, so "1_0.2_5" gives 10.25, but a leading, trailing or doubled underscore is
// refused.
const ConversionCase CONVERSION_CASES[] = {
    {&IntegerProbe, "10", "10"},
    {&IntegerProbe, "10.0", "10"},
    {&IntegerProbe, "-3.0", "-3"},
    {&IntegerProbe, R"("42")", "42"},
    {&IntegerProbe, R"(" -7 ")", "-7"},
    {&IntegerProbe, R"("+3")", "3"},
    {&IntegerProbe, "true", "1"},
    {&IntegerProbe, "18446744073709551615", "18446744073709551615"},
    {&IntegerProbe, "10.5", "refused"},
    {&IntegerProbe, R"("1.5")", "refused"},
    {&IntegerProbe, R"("+-3")", "refused"},
    {&IntegerProbe, R"("")", "refused"},
    {&IntegerProbe, R"("12abc")", "refused"},
    {&IntegerProbe, "1e30", "refused"},
    // A fraction of zeros and digit grouping still name an integer.
    {&IntegerProbe, R"("3.0")", "3"},
    {&IntegerProbe, R"(" -1_000.00 ")", "-1000"},
    {&IntegerProbe, R"("3.")", "refused"},
    {&IntegerProbe, R"(".0")", "refused"},
    {&IntegerProbe, R"("3.0_0")", "refused"},
    {&IntegerProbe, R"("1__0")", "refused"},
    {&IntegerProbe, R"("_1")", "refused"},
    {&IntegerProbe, R"("1_")", "refused"},
    {&IntegerProbe, R"("1e3")", "refused"},
    {&IntegerProbe, "null", "refused"},
    {&IntegerProbe, "[1]", "refused"},
    {&FloatProbe, "10", "10.0"},
    {&FloatProbe, "-0.0", "-0.0"},
    {&FloatProbe, "2.5", "2.5"},
    {&FloatProbe, R"(" 1e-5 ")", "1e-05"},
    {&FloatProbe, "false", "0.0"},
    {&FloatProbe, "1e300", "1e+300"},
    {&FloatProbe, R"("nan")", "refused"},
    {&FloatProbe, R"("inf")", "refused"},
    {&FloatProbe, R"("ten")", "refused"},
    {&FloatProbe, R"("1_0.2_5")", "10.25"},
    {&FloatProbe, R"("1e1_0")", "10000000000.0"},
    {&FloatProbe, R"("1__0")", "refused"},
    {&FloatProbe, "null", "refused"},
    {&BooleanProbe, "true", "true"},
    {&BooleanProbe, "0", "false"},
    {&BooleanProbe, "1", "true"},
    {&BooleanProbe, "1.0", "true"},
    {&BooleanProbe, R"("yes")", "true"},
    {&BooleanProbe, R"("Off")", "false"},
    {&BooleanProbe, R"("T")", "true"},
    {&BooleanProbe, "2", "refused"},
    {&BooleanProbe, R"("maybe")", "refused"},
    {&BooleanProbe, "null", "refused"},
    {&StringProbe, R"("text")", R"("text")"},
    {&StringProbe, "5", "refused"},
    {&StringProbe, "true", "refused"},
    {&StringProbe, "null", "refused"},
    {&ScopeIdProbe, R"("12")", R"("12")"},
    {&ScopeIdProbe, "12", "12"},
    {&ScopeIdProbe, "12.0", "12"},
    {&ScopeIdProbe, "null", "null"},
    {&ScopeIdProbe, "1.5", "refused"},
    {&ScopeIdProbe, "[]", "refused"},
    {&FreeFormProbe, R"({"b":1,"a":[2.0]})", R"({"b":1,"a":[2.0]})"},
    {&FreeFormProbe, "[]", "[]"},
    {&FreeFormProbe, R"("x")", "refused"},
    {&FreeFormProbe, "null", "refused"},
    {&MappingProbe, "[]", "refused"},
    {&ListProbe, R"(["b","a"])", R"(["b","a"])"},
    {&ListProbe, R"(["a",1])", "refused"},
    {&ListProbe, R"("ab")", "refused"},
};

TEST(CockpitConversions, LenientWhereTheValueIsUnambiguous) {
    for (const auto& c : CONVERSION_CASES) {
        SCOPED_TRACE(std::string(c.spec->name) + " " + c.input);
        // The input is pasted in as raw JSON text, so a row for a string value has to bring its
        // own quotes.
        const std::string input = std::string(R"({"value":)") + c.input + "}";
        std::string printed;
        try {
            printed = line_of(*c.spec, input);
        } catch (const cs::ValidationError& e) {
            // A model with one field must report one issue. An error path can go on past the field
            // name to an element inside it, so only its first five characters are compared with
            // the name.
            ASSERT_EQ(e.issues().size(), 1u);
            EXPECT_EQ(e.issues()[0].location.substr(0, 5), "value");
            printed = "refused";
        }
        // The value is cut out between this 23-character prefix and the two closing braces. For
        // the input 10 the whole line has 27 characters, and 27 - 23 - 2 leaves the two characters
        // of 10. The prefix is asserted first, since a wrong one would make the cut meaningless.
        const std::string prefix = R"({"v":1,"data":{"value":)";
        if (printed != "refused") {
            ASSERT_EQ(printed.substr(0, prefix.size()), prefix);
            printed = printed.substr(prefix.size(), printed.size() - prefix.size() - 2);
        }
        EXPECT_EQ(printed, c.output);
    }
}

TEST(CockpitConversions, NonFiniteAndNonUtf8InputsAreRefusedAtConstruction) {
    // JSON text has no spelling for nan or infinity, so these values are put into a Json directly
    // instead of going through record_of. The integer field must refuse them too, as neither has
    // an integer form.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW((void)FloatProbe(Json{{"value", bad}}), cs::ValidationError);
        EXPECT_THROW((void)IntegerProbe(Json{{"value", bad}}), cs::ValidationError);
    }
    // The byte 0xff cannot occur in UTF-8. A declared string field is checked when the record is
    // built, whereas an extra field with broken text is found only when the record is printed.
    EXPECT_THROW((void)StringProbe(Json{{"value", "bad \xff"}}), cs::ValidationError);
}

TEST(CockpitEmit, PrintsOneLineAndFlushes) {
    ::testing::internal::CaptureStdout();
    // The record leaves out specs, so the line also shows the default empty list placed in
    // declared order between available and reason. The expected text ends with one newline, which
    // emit adds; document_line returns the line without it.
    cs::emit(record_of(cs::SpecListData, R"({"available":false,"reason":"no_project"})"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "{\"v\":1,\"data\":{\"available\":false,\"specs\":[],\"reason\":\"no_project\"}}\n");
}

TEST(CockpitEmit, TextIsPlainAsciiWithEscapes) {
    const std::string line = line_of(
        cs::MemoryItem, "{\"id\":\"\xc3\xa9\",\"owningScope\":\"personal\",\"key\":\"k\","
                        "\"content\":\"\xf0\x9f\x98\x80\\u007f\\b\\f\",\"note\":\"\xe2\x80\xa8\"}");
    // A character beyond U+FFFF takes two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give d83d and lower ten bits de00. DEL is escaped although it is ASCII, and \b and \f
    // keep their short forms. The note key is an extra field, so extras go through the same
    // escaping.
    EXPECT_EQ(line, R"({"v":1,"data":{"id":"\u00e9","owningScope":"personal","scopeId":null,)"
                    R"("status":"active","metadata":{},"key":"k",)"
                    R"("content":"\ud83d\ude00\u007f\b\f","note":"\u2028"}})");
    // Where char is signed, a byte of 0x80 or more is negative and would pass a plain comparison,
    // hence the cast.
    for (const char c : line)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// Free-form members and extras are not checked at construction; a value with no JSON form
// there must stop emit before anything reaches standard output.
TEST(CockpitEmit, ValueWithNoJsonFormPrintsNothing) {
    // Each record hides its bad value in a different unchecked place: a nan inside the free-form
    // item, a lone UTF-8 lead byte in an extra field, and an invalid byte in a key rather than a
    // value. All three constructors have to succeed, or the test would fail before reaching emit.
    const std::vector<cs::Model> records = {
        cs::ContextMutationData(
            Json{{"primitive", "rule"}, {"operation", "created"}, {"item", {{"x", std::nan("")}}}}),
        cs::ContextOwnedItem(Json{{"id", "i"}, {"owningScope", "team"}, {"extra", "\xc3"}}),
        cs::MemoriesData(Json{{"memories", Json::array()}, {"facets", {{"bad\xff", 1}}}}),
    };
    for (const auto& record : records) {
        ::testing::internal::CaptureStdout();
        // This is an EXPECT so that the capture is still closed below when emit does not throw; an
        // ASSERT would return with standard output captured.
        EXPECT_THROW(cs::emit(record), korvid::ValueError);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
}

TEST(CockpitOwnedItems, FieldNameAndJsonKeyFillTheSameField) {
    const auto by_name =
        record_of(cs::MemoryItem, R"({"id":"m","owning_scope":"team","scope_id":3,"key":"k"})");
    const auto by_key =
        record_of(cs::MemoryItem, R"({"id":"m","owningScope":"team","scopeId":3,"key":"k"})");
    // Equality must not depend on which spelling was used for the input, and lookup by either
    // spelling finds the same field.
    EXPECT_EQ(by_name, by_key);
    EXPECT_EQ(cs::detail::document_line(by_name), cs::detail::document_line(by_key));
    EXPECT_EQ(by_name["owning_scope"], "team");
    EXPECT_EQ(by_name["scopeId"], 3);
    // When both are given the JSON key wins, and neither becomes an extra field.
    const auto both =
        record_of(cs::RuleItem,
                  R"({"id":"r","owningScope":"team","ruleType":"a","rule_type":"b","name":"n"})");
    EXPECT_EQ(both["rule_type"], "a");
    // Fourteen is the five fields shared by the owned items plus the nine of a rule. Had the
    // losing rule_type been kept as an extra, the count would be 15.
    EXPECT_EQ(both.dump().size(), 14u);
}

TEST(CockpitOwnedItems, ExtrasKeptOnlyInTheFamily) {
    const auto rule = record_of(
        cs::RuleItem,
        R"({"id":"r","owningScope":"team","ruleType":"t","name":"n","source":{"a":[1]}})");
    EXPECT_EQ(rule["source"], Json::parse(R"({"a":[1]})"));
    EXPECT_TRUE(
        cs::detail::document_line(rule).ends_with(R"("checkType":null,"source":{"a":[1]}}})"));
    // Session is outside the owned-item family, so the unknown key is dropped while building: it
    // is neither printed nor readable from the record.
    const auto session = record_of(cs::Session, R"({"slug":"s","chain_verified":true,"source":1})");
    EXPECT_EQ(cs::detail::document_line(session).find("source"), std::string::npos);
    EXPECT_THROW((void)session["source"], std::out_of_range);
}

TEST(CockpitImpact, AffectedElementsAreSortedPerElement) {
    const auto record =
        cs::ImpactData(Json{{"affected_elements",
                             {{"zeta", Json::array({"b", "a", "\xc3\xa9", "Z", "a"})},
                              {"alpha", "cab"},
                              {"m", {{"y", 1}, {"x", 2}}}}},
                            {"applicable_rules", Json::object()},
                            {"unmapped_files", Json::array()},
                            {"has_map", true}});
    // Only the lists are sorted; the elements stay in the order given. Sorting goes by character
    // code, so Z comes before a and é after b, and the repeated a is kept. A string is taken as a
    // list of its characters, so "cab" gives a, b, c, and a mapping is taken as a list of its
    // keys.
    EXPECT_EQ(record["affected_elements"].dump(),
              R"({"zeta":["Z","a","a","b","é"],"alpha":["a","b","c"],"m":["x","y"]})");
}

TEST(CockpitImpact, ValuesThatCannotBeListedOrSortedAreRefused) {
    struct Bad {
        const char* affected;
        const char* location;
    };
    // A number or null cannot be listed, and text mixed with numbers has no order, so these fail
    // at the field itself. The list [1,2] does sort and fails only later, when its items are
    // checked as strings, which is why its path reaches down to e.0.
    for (const Bad bad :
         {Bad{R"({"e":5})", "affected_elements"}, Bad{R"({"e":null})", "affected_elements"},
          Bad{R"({"e":["a",1]})", "affected_elements"},
          Bad{R"({"e":[1,2]})", "affected_elements.e.0"}, Bad{R"(["a"])", "affected_elements"}}) {
        SCOPED_TRACE(bad.affected);
        // The other three required fields are valid, so the first issue must come from
        // affected_elements.
        Json input = Json::parse(R"({"applicable_rules":{},"unmapped_files":[],"has_map":true})");
        input["affected_elements"] = Json::parse(bad.affected);
        try {
            (void)cs::ImpactData(input);
            // ADD_FAILURE lets the loop go on to the remaining inputs, where FAIL would leave the
            // test.
            ADD_FAILURE() << "built";
        } catch (const cs::ValidationError& e) {
            ASSERT_FALSE(e.issues().empty());
            EXPECT_EQ(e.issues()[0].location, bad.location);
        }
    }
}

TEST(CockpitValidation, ErrorsNameEveryFieldByItsPath) {
    try {
        (void)record_of(cs::DiagramData,
                        R"({"mode":3,"elements":[{"slug":"a"},{"position":{"x":"left"}}],)"
                        R"("flows":[{"name":"f","steps":[7]}]})");
        FAIL() << "built";
    } catch (const cs::ValidationError& e) {
        EXPECT_STREQ(e.class_name(), "ValidationError");
        EXPECT_EQ(korvid::error_class_name(e), "ValidationError");
        EXPECT_EQ(e.model(), "DiagramData");
        std::vector<std::string> locations;
        for (const auto& issue : e.issues())
            locations.push_back(issue.location);
        // Checking does not stop at the first problem, and issues follow the declared field order,
        // not the input: available is absent from the input yet comes first. List positions count
        // from zero, so the second element is elements.1, and its missing slug is reported along
        // with both faults in its position.
        EXPECT_EQ(locations, (std::vector<std::string>{
                                 "available", "mode", "elements.1.slug", "elements.1.position.x",
                                 "elements.1.position.y", "flows.0.steps.0"}));
        // The message is the model name followed by each path and its problem, joined by
        // semicolons. The cut at 48 characters leaves the wording of the mode problem open.
        EXPECT_EQ(std::string(e.what()).substr(0, 48),
                  "DiagramData: available: field required; mode: in");
    }
}

TEST(CockpitValidation, RefusesInputThatIsNotAMapping) {
    EXPECT_THROW((void)cs::Session(Json::array()), korvid::ValueError);
    EXPECT_THROW((void)record_of(cs::ContextStatusData, R"({"mode":"local","personal_counts":[]})"),
                 cs::ValidationError);
    // A nested record that is not optional refuses null just as it refuses a list.
    EXPECT_THROW(
        (void)record_of(cs::ContextStatusData, R"({"mode":"local","personal_counts":null})"),
        cs::ValidationError);
    // Null for an optional nested record is fine.
    EXPECT_NO_THROW((void)record_of(cs::ProcessData, R"({"has_ledger":true,"ledger":null})"));
}

TEST(CockpitValidation, NestedRecordsMayBeGivenAsRecords) {
    const auto ledger = record_of(cs::ProcessLedger, R"({"records":2,"chain_verified":true})");
    const auto skill =
        record_of(cs::SkillItem, R"({"id":"s","owningScope":"team","slug":"x","k":1})");
    const auto process = cs::ProcessData(Json{{"has_ledger", true}, {"ledger", ledger}});
    // A finished record can stand as a value inside the input of another, and what is stored
    // equals its dumped mapping, filled-in defaults included.
    EXPECT_EQ(process["ledger"], ledger.dump());
    const auto skills = cs::SkillsData(Json{{"skills", Json::array({skill})}});
    EXPECT_EQ(skills["skills"][0], skill.dump());
    // The extra field k survives the nesting because a skill belongs to the family that keeps
    // extras.
    EXPECT_EQ(skills["skills"][0]["k"], 1);
}

TEST(CockpitValidation, DefaultsAreFreshPerRecord) {
    const auto a = record_of(cs::ProcessData, R"({"has_ledger":true})");
    const auto b = record_of(cs::ProcessData, R"({"has_ledger":true,"milestones":[{"k":1}]})");
    // The first record is read after the second is built, so a milestone list shared between them
    // would show up here.
    EXPECT_TRUE(a["milestones"].empty());
    EXPECT_EQ(b["milestones"].size(), 1u);
    EXPECT_NE(a, b);
}

} // namespace
