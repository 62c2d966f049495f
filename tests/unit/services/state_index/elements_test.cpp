/*
 * Covers the state index's functions over a parsed state document: resolving dotted paths, finding
 * an element's parent, ordering elements as a tree, naming them, collecting their records, and
 * suggesting elements for files that have none. Most tests parse a small YAML text and compare
 * whole results, so order and duplicates count unless the result is first copied into a sorted
 * container. Dotted paths such as architecture.api-server tie the functions together, with the
 * section first and the element's slug last. Display names are compared with what Python itself
 * produces.
 */
#include "korvid/services/state_index/state_index.hpp"

#include "korvid/support/yaml/yaml.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

namespace korvid::state_index {
namespace {

using Strings = std::vector<std::string>;
using Tree = std::vector<std::pair<std::string, int>>;

TEST(ResolveDotPath, FollowsMappingKeysOnly) {
    const Json doc = yaml::load(R"(
architecture:
  api-server: {description: a text, count: 0, parent: null}
"": {"": found}
list: [a, b]
"7": seven
)");
    const Json* entry = resolve_dot_path(doc, "architecture.api-server");
    // The lookup answers a miss with a null pointer, so the test must stop here before the pointer
    // is followed.
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_object());
    EXPECT_EQ(*resolve_dot_path(doc, "architecture.api-server.description"), "a text");
    // A value of 0 is found like any other; only a null value counts as missing.
    EXPECT_EQ(*resolve_dot_path(doc, "architecture.api-server.count"), 0);
    // A lone dot splits into two empty segments, and each is looked up as a key: "" and then ""
    // again.
    EXPECT_EQ(*resolve_dot_path(doc, "."), "found");
    EXPECT_EQ(*resolve_dot_path(doc, "7"), "seven");
    // One path for each way to miss: an absent key, a step into a text, a key whose value is null,
    // a number used as a list index, and an empty segment that matches no key.
    for (const char* missing : {"architecture.missing", "architecture.api-server.description.more",
                                "architecture.api-server.parent", "list.0", "architecture..x"})
        EXPECT_EQ(resolve_dot_path(doc, missing), nullptr) << missing;
}

TEST(ElementParent, WithinTheElementsOwnPrefix) {
    const Json doc = yaml::load(R"(
architecture:
  api-server: {parent: gateway}
  a: {parent: "null"}
  b: {parent: ""}
  c: {parent: 3}
  d: {parent: [x]}
  e: {parent: x.y}
  f: text
data_model:
  entities:
    order: {parent: customer}
)");
    // The parent's name replaces the last segment of the element's own path, so order with parent
    // customer gives data_model.entities.customer. The parent need not exist in the document
    // (gateway doesn't), and dots in its name are kept, as in x.y. The texts "null" and "" mean no
    // parent, as does any value that is not text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"architecture.api-server", "architecture.gateway"},
        {"data_model.entities.order", "data_model.entities.customer"},
        {"architecture.e", "architecture.x.y"},
        {"architecture", std::nullopt},
        {"architecture.a", std::nullopt},
        {"architecture.b", std::nullopt},
        {"architecture.c", std::nullopt},
        {"architecture.d", std::nullopt},
        {"architecture.f", std::nullopt},
        {"architecture.missing", std::nullopt},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(get_element_parent(path, &doc), expected) << path;
    // The document is passed by pointer and may be null, which reads as no parent.
    EXPECT_EQ(get_element_parent("architecture.api-server", nullptr), std::nullopt);
    const Json empty = Json::object();
    EXPECT_EQ(get_element_parent("architecture.api-server", &empty), std::nullopt);
}

TEST(ElementTree, ParentsBeforeChildrenSiblingsInCodePointOrder) {
    const Json doc = yaml::load(R"(
s:
  A: {}
  B: {parent: A}
  C: {parent: B}
  D: {parent: A}
  api-server: {}
  api_server: {}
  apiserver: {}
  orphan: {parent: absent}
  grandchild: {parent: orphan-parent}
  orphan-parent: {parent: A}
  self: {parent: self}
  x: {parent: y}
  y: {parent: x}
  under-self: {parent: self}
)");
    // Each entry is a path with its depth. The order of the input doesn't matter: C, A, B comes
    // out as A at 0, B at 1 and C at 2.
    EXPECT_EQ(build_element_tree({"s.C", "s.A", "s.B"}, &doc),
              (Tree{{"s.A", 0}, {"s.B", 1}, {"s.C", 2}}));
    // Code point order puts "-" (0x2D) before "_" (0x5F) before "a" (0x61); a locale's collation
    // could order them otherwise.
    EXPECT_EQ(build_element_tree({"s.apiserver", "s.api_server", "s.api-server"}, &doc),
              (Tree{{"s.api-server", 0}, {"s.api_server", 0}, {"s.apiserver", 0}}));
    // A parent outside the set makes a root, whatever its own parent is.
    EXPECT_EQ(build_element_tree({"s.grandchild", "s.A", "s.orphan"}, &doc),
              (Tree{{"s.A", 0}, {"s.grandchild", 0}, {"s.orphan", 0}}));
    // Cycles are never reached from a root.
    EXPECT_EQ(build_element_tree({"s.self", "s.x", "s.y", "s.under-self", "s.A"}, &doc),
              (Tree{{"s.A", 0}}));
    // A path given twice comes out twice, each time with its subtree.
    EXPECT_EQ(build_element_tree({"s.B", "s.A", "s.B", "s.C", "s.D"}, &doc),
              (Tree{{"s.A", 0}, {"s.B", 1}, {"s.C", 2}, {"s.B", 1}, {"s.C", 2}, {"s.D", 1}}));
    // Without a document no parent is known, so all paths become roots, still sorted.
    EXPECT_EQ(build_element_tree({"s.B", "s.A"}, nullptr), (Tree{{"s.A", 0}, {"s.B", 0}}));
    EXPECT_TRUE(build_element_tree({}, &doc).empty());
}

// Display names against Python's str.title, on slugs that exercise word starts and the
// letters whose title form is not their upper form.
TEST(DisplayNameOracle, TitleCaseOfTheLastSegment) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x86" directly before "emal" would swallow the "e".
    const Strings paths = {"architecture.api-server",
                           "x.auth_service",
                           "x.API",
                           "x.oauth2client",
                           "x.",
                           "",
                           "plain",
                           "x.\xc7\x86"
                           "emal",
                           "x.stra\xc3\x9f"
                           "e",
                           "x.\xef\xac\x81le",
                           "x.\xc3\x89TAT",
                           "x.\xce\xa3\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82",
                           "x.mIxEd-CASE_words",
                           "x.\xca\xb0"
                           "ello",
                           "x.\xe2\x93\x90"
                           "bc",
                           "x.1st-place",
                           "x.a1b2",
                           "x.\xc4\xb0stanbul",
                           "x.\xc5\x89x",
                           "x.\xce\xa3\xce\x91\xce\xa3",
                           "x.don't stop",
                           "x.\xe1\x83\x90\xe1\x83\x91",
                           "x.__init__",
                           "x.--a--b"};
    // States the rule under test: take what follows the last dot, or the whole text if there is
    // none, turn "-" and "_" into spaces, then apply title case. A path ending in a dot gives an
    // empty name.
    const char* script = R"(
import json, sys
paths = json.load(open(sys.argv[1]))
json.dump([p.rsplit(".", 1)[-1].replace("-", " ").replace("_", " ").title() for p in paths],
          open(sys.argv[2], "w"))
)";
    const auto run = testing::run_python(script, json::dump_compact(Json(paths)));
    // GTEST_SKIP leaves the test at once, so the two fixed names at the end are checked only where
    // Python runs.
    if (!run.available)
        GTEST_SKIP() << "python3 is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(get_element_display_name(paths[i], nullptr), (*expected)[i].get<std::string>())
            << paths[i];
    EXPECT_EQ(get_element_display_name("architecture.api-server", nullptr), "Api Server");
    // A digit ends a word, so the letter after the 2 is raised as well.
    EXPECT_EQ(get_element_display_name("x.oauth2client", nullptr), "Oauth2Client");
}

TEST(CollectStateElements, RecordsOfTheListedSectionsAndTheEntities) {
    // Mixes good entries with ones to be dropped or emptied: an element that is plain text, a
    // description that is a number, facts that are not a list or not text, and a section
    // (tech_stack) that is not collected. The sections are out of order on purpose.
    const Json doc = yaml::load(R"(
data_flows: {flow: {description: moves data}}
architecture:
  api: {description: serves, facts: [one, 2, two, {x: 1}]}
  "7": {description: 3, facts: a single text}
  skipped: text
tech_stack: {python: {description: language}}
services: {mail: {description: sends}}
external_services: {pay: {}}
data_model: {entities: {user: {facts: [has an email]}, bad: [x]}}
)");
    const auto records = collect_state_elements(doc);
    using Expected = std::vector<std::pair<std::string, ElementRecord>>;
    // Copied into a vector, so the order is compared too. It follows a fixed order of sections,
    // not the document: architecture comes first although data_flows is written above it. Entries
    // inside a section keep their written order, api before 7. A number as description becomes "",
    // and of the facts [one, 2, two, {x: 1}] only the two texts remain.
    EXPECT_EQ((Expected{records.begin(), records.end()}),
              (Expected{{"architecture.api", {"serves", {"one", "two"}}},
                        {"architecture.7", {"", {}}},
                        {"external_services.pay", {"", {}}},
                        {"services.mail", {"sends", {}}},
                        {"data_flows.flow", {"moves data", {}}},
                        {"data_model.entities.user", {"", {"has an email"}}}}));
    EXPECT_TRUE(collect_state_elements(Json::object()).empty());
    // Entities given as a list, or not given at all, yield no records and no error.
    EXPECT_TRUE(collect_state_elements(yaml::load("data_model: {entities: [a]}")).empty());
    EXPECT_TRUE(collect_state_elements(yaml::load("data_model: {other: {}}")).empty());
}

TEST(SuggestElements, FromTheMappedFilesOfTheSameDirectory) {
    // The folders try out the limit on suggestions. In five/, five elements have one file each; in
    // six/ and tie/ there are six elements, two of which have two files. In tie/, g2 is written
    // before g1 to show whether names or position settle a draw.
    const auto index = build_file_to_elements(yaml::load(R"(
architecture.api: [src/api/routes.py, src/api/auth.py, web/x.py]
architecture.auth: [src/api/auth.py]
e1: [five/a.py]
e2: [five/b.py]
e3: [five/c.py]
e4: [five/d.py]
e5: [five/e.py]
f1: [six/a.py, six/b.py]
f2: [six/c.py, six/d.py]
f3: [six/e.py]
f4: [six/f.py]
f5: [six/g.py]
f6: [six/h.py]
g2: [tie/a.py, tie/b.py]
g1: [tie/c.py, tie/d.py]
g3: [tie/e.py]
g4: [tie/f.py]
g5: [tie/g.py]
g6: [tie/h.py]
dir: [pkg/sub/]
)"));
    const std::set<std::string> unmapped = {"src/api/new.py", "src/api/B.py", "src/api/v1/new.py",
                                            "setup.py",       "five/z.py",    "six/z.py",
                                            "tie/z.py",       "pkg/sub/x.py", "web/y.py"};
    const auto result = suggest_elements_for_unmapped(unmapped, index);
    using Expected = std::map<std::string, Strings>;
    // Up to five elements in a directory are all suggested, so five/z.py goes to e1 through e5.
    // With six, only the one with the most files is: f1 and f2 both have two, and the first, f1,
    // takes six/z.py. In tie/ the same draw goes to g2, so alphabetical order doesn't decide. The
    // mapped folder pkg/sub/ covers a file directly in it. Copying into a map sorts the elements,
    // so their order is not checked, but the order of files under each is.
    EXPECT_EQ((Expected{result.suggested.begin(), result.suggested.end()}),
              (Expected{{"architecture.api", {"src/api/B.py", "src/api/new.py", "web/y.py"}},
                        {"architecture.auth", {"src/api/B.py", "src/api/new.py"}},
                        {"e1", {"five/z.py"}},
                        {"e2", {"five/z.py"}},
                        {"e3", {"five/z.py"}},
                        {"e4", {"five/z.py"}},
                        {"e5", {"five/z.py"}},
                        {"f1", {"six/z.py"}},
                        {"g2", {"tie/z.py"}},
                        {"dir", {"pkg/sub/x.py"}}}));
    // The directory must match exactly: files mapped in src/api say nothing about src/api/v1, and
    // no mapped file lies beside setup.py.
    EXPECT_EQ(result.remaining, (std::set<std::string>{"setup.py", "src/api/v1/new.py"}));

    const auto nothing_mapped = suggest_elements_for_unmapped(unmapped, FileToElements{});
    EXPECT_TRUE(nothing_mapped.suggested.empty());
    // With an empty index nothing can be suggested, and no file may get lost on the way.
    EXPECT_EQ(nothing_mapped.remaining, unmapped);
    EXPECT_TRUE(suggest_elements_for_unmapped({}, index).remaining.empty());
}

} // namespace
} // namespace korvid::state_index
