// Member lookups on documents from outside: each tells "missing" apart in its own way, and a
// caller picks the one whose idea of missing its reader needs.

#include "korvid/support/json/member.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvid::json::Json;
namespace json = korvid::json;

constexpr const char* FALLBACK = R"("fallback")";

struct LookupCase {
    const char* document;
    const char* key;
    const char* member;     // what member() gives
    bool found;             // whether find_member() finds it
    bool present;           // whether present() counts it
    const char* member_or;  // what member_or(..., "fallback") gives
    const char* present_or; // what member_or(..., "fallback", Falsy::Missing) gives
};

// A non-object container (a list, a text) has no members, whatever its contents; a null member
// is found and, unless empty members count as missing, kept over the fallback; empty members
// are found yet not present.
TEST(JsonMember, EachLookupTellsMissingApartAsItSays) {
    const LookupCase cases[] = {
        {R"({"a": 1})", "a", "1", true, true, "1", "1"},
        {R"({"a": 1})", "b", "null", false, false, FALLBACK, FALLBACK},
        {R"({"a": null})", "a", "null", true, false, "null", FALLBACK},
        {R"({"a": false})", "a", "false", true, false, "false", FALLBACK},
        {R"({"a": 0})", "a", "0", true, false, "0", FALLBACK},
        {R"({"a": ""})", "a", R"("")", true, false, R"("")", FALLBACK},
        {R"({"a": []})", "a", "[]", true, false, "[]", FALLBACK},
        {R"({"a": {}})", "a", "{}", true, false, "{}", FALLBACK},
        {R"({"a": {"b": 2}})", "a", R"({"b":2})", true, true, R"({"b":2})", R"({"b":2})"},
        {R"([{"a": 1}])", "a", "null", false, false, FALLBACK, FALLBACK},
        {R"("a")", "a", "null", false, false, FALLBACK, FALLBACK},
        {"null", "a", "null", false, false, FALLBACK, FALLBACK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.document) + " ." + c.key);
        const Json document = Json::parse(c.document);
        EXPECT_EQ(json::member(document, c.key), Json::parse(c.member));
        const Json* found = json::find_member(document, c.key);
        EXPECT_EQ(found != nullptr, c.found);
        if (found) {
            EXPECT_EQ(found, &document[c.key]) << "finds the member itself, not a copy";
        }
        EXPECT_EQ(json::present(document, c.key) != nullptr, c.present);
        EXPECT_EQ(json::member_or(document, c.key, "fallback"), Json::parse(c.member_or));
        EXPECT_EQ(json::member_or(document, c.key, "fallback", json::Falsy::Missing),
                  Json::parse(c.present_or));
    }
}

} // namespace
