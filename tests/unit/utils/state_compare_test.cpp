/*
 * Checks the delta computed between two state documents, written as short YAML texts and compared
 * as compact JSON text. The delta helper joins loading, comparing and dumping, so an expected
 * string fixes the order of keys and list items as well as their values. One larger pair of
 * documents shows the overall shape, a table covers one edge case per row, and a last test calls
 * compute_delta directly to see that its arguments stay as they were.
 */
#include "korvid/utils/state_compare.hpp"

#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

namespace korvid::state_compare {
namespace {

// The older document goes first: swapping the arguments would turn added into removed and before
// into after.
std::string delta(std::string_view old_yaml, std::string_view new_yaml) {
    return json::dump_compact(compute_delta(yaml::load(old_yaml), yaml::load(new_yaml)), false);
}

TEST(StateCompare, DeltaNamesAddedRemovedAndModifiedRecordsAndMetadata) {
    // The pair mixes changed and unchanged values: generated_at is equal on both sides and so must
    // not appear in the delta, while tags going from [x, y] to [y, z] shares y and must report
    // just z as added and x as removed.
    const char* old_doc = R"(
metadata: {version: 1, generated_at: a}
architecture:
  api: {name: API, tags: [x, y], owner: team-a}
  db: {name: DB}
data_model:
  entities:
    user: {fields: [id, email]}
)";
    const char* new_doc = R"(
metadata: {version: 2, generated_at: a, source: scan}
architecture:
  api: {name: API, tags: [y, z], owner: null}
  web: {name: Web}
data_model:
  entities:
    user: {fields: [id, email, name]}
)";
    // An added record carries its fields beside the marker, a removed one the marker alone. A list
    // with nothing removed has no "removed" key, as fields shows. Metadata keys come out sorted,
    // source before version, though the new document has them the other way round.
    EXPECT_EQ(delta(old_doc, new_doc),
              R"({"metadata":{"source":{"before":null,"after":"scan"},)"
              R"("version":{"before":1,"after":2}},)"
              R"("architecture":{"api":{"_status":"modified",)"
              R"("owner":{"before":"team-a","after":null},)"
              R"("tags":{"added":["z"],"removed":["x"]}},)"
              R"("db":{"_status":"removed"},"web":{"_status":"added","name":"Web"}},)"
              R"("data_model":{"entities":{"user":{"_status":"modified",)"
              R"("fields":{"added":["name"]}}}}})");
}

TEST(StateCompare, KeyOrderNullsListsAndMarkersInTheDelta) {
    // The name is printed when a row fails, since the YAML texts alone don't say which rule broke.
    struct Case {
        const char* name;
        const char* old_doc;
        const char* new_doc;
        const char* expected;
    };
    // Lists are compared by count: [a, a, b] against [a, b, c] leaves one a over on the old side
    // and c on the new. Added items sort as text, so 100 precedes 8. Reordering a list still marks
    // its record modified, with an empty change, whereas reordering mapping keys gives no delta.
    // Sections keep a fixed order: tech_stack precedes surface_area even where the document has
    // them reversed.
    const std::vector<Case> cases = {
        {"equal documents", "architecture: {a: {x: 1}}", "architecture: {a: {x: 1}}", "{}"},
        {"two empty ones", "{}", "", "{}"},
        {"neither a mapping", "[1]", "text", "{}"},
        {"key order only", "architecture: {a: {x: 1, y: 2}, b: {}}",
         "architecture: {b: {}, a: {y: 2, x: 1}}", "{}"},
        {"null against absent", "architecture: {a: {x: null}}", "architecture: {a: {}}", "{}"},
        {"section on one side, in key order", "{}",
         "surface_area: {z: {k: v}, b: {}}\ntech_stack: {a: 1}",
         R"({"tech_stack":{"a":{"_status":"added","after":1}},)"
         R"("surface_area":{"b":{"_status":"added"},"z":{"_status":"added","k":"v"}}})"},
        {"removed holds no fields", "data_flows: {f: {k: v}}", "data_flows: {}",
         R"({"data_flows":{"f":{"_status":"removed"}}})"},
        {"a field named _status takes the marker's place", "capabilities: {}",
         "capabilities: {c: {k: v, _status: mine}}",
         R"({"capabilities":{"c":{"_status":"mine","k":"v"}}})"},
        {"reordered list", "architecture: {a: {l: [x, y]}}", "architecture: {a: {l: [y, x]}}",
         R"({"architecture":{"a":{"_status":"modified","l":{}}}})"},
        {"multisets", "architecture: {a: {l: [a, a, b]}}", "architecture: {a: {l: [a, b, c]}}",
         R"({"architecture":{"a":{"_status":"modified","l":{"added":["c"],"removed":["a"]}}}})"},
        {"sorted by text form", "architecture: {a: {l: [10, 9]}}",
         "architecture: {a: {l: [10, 9, 100, 8]}}",
         R"({"architecture":{"a":{"_status":"modified","l":{"added":[100,8]}}}})"},
        {"true sorts by its word", "architecture: {a: {l: []}}",
         "architecture: {a: {l: [b, true, 2.5, A, null]}}",
         R"({"architecture":{"a":{"_status":"modified","l":{"added":[2.5,"A",null,true,"b"]}}}})"},
        {"a list of records changes whole", "architecture: {a: {l: [{k: 1}]}}",
         "architecture: {a: {l: [{k: 2}]}}",
         R"({"architecture":{"a":{"_status":"modified","l":{"before":[{"k":1}],)"
         R"("after":[{"k":2}]}}}})"},
        {"1 and 1.0 and true are equal", "architecture: {a: {n: 1, t: true}}",
         "architecture: {a: {n: 1.0, t: 1}}", "{}"},
        {"a number is no text", "architecture: {a: {n: 1}}", "architecture: {a: {n: '1'}}",
         R"({"architecture":{"a":{"_status":"modified","n":{"before":1,"after":"1"}}}})"},
        {"metadata values change whole", "metadata: {m: {a: 1, b: 2}}",
         "metadata: {m: {a: 1, b: 3}}",
         R"({"metadata":{"m":{"before":{"a":1,"b":2},"after":{"a":1,"b":3}}}})"},
        {"nested mappings report their changed keys", "architecture: {a: {m: {x: 1, y: 2}}}",
         "architecture: {a: {m: {x: 1, y: 3}}}",
         R"({"architecture":{"a":{"_status":"modified","m":{"y":{"before":2,"after":3}}}}})"},
        {"entry to null", "architecture: {a: {x: 1}}", "architecture: {a: null}",
         R"({"architecture":{"a":{"_status":"modified","before":{"x":1},"after":null}}})"},
        {"keys outside the compared parts", "other: 1\ndata_model: {x: 1}",
         "other: 2\ndata_model: {x: 2}", "{}"},
        {"keys in code-point order", "architecture: {}",
         "architecture: {b: {}, B: {}, a-b: {}, a_b: {}}",
         R"({"architecture":{"B":{"_status":"added"},"a-b":{"_status":"added"},)"
         R"("a_b":{"_status":"added"},"b":{"_status":"added"}}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delta(c.old_doc, c.new_doc), c.expected) << c.name;
}

// The list [b, a] is deliberately out of order, so sorting it in place while comparing would show
// up as a difference.
TEST(StateCompare, InputsAreLeftUnchanged) {
    const Json old_doc = yaml::load("architecture: {a: {l: [b, a]}}\nmetadata: {v: 1}");
    const Json new_doc = yaml::load("architecture: {a: {l: [c]}, z: {k: 1}}\nmetadata: {v: 2}");
    // The copies must be taken before the call; taken later, they would carry the same change and
    // the comparison would pass regardless.
    const Json old_copy = old_doc, new_copy = new_doc;
    (void)compute_delta(old_doc, new_doc);
    EXPECT_EQ(old_doc, old_copy);
    EXPECT_EQ(new_doc, new_copy);
}

} // namespace
} // namespace korvid::state_compare
