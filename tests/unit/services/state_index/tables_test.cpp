/*
 * Checks the lookup tables behind the impact analysis, from loading YAML to finding the elements
 * and rules of a file. A map document is turned into an index from file to elements, and that
 * index supplies the known files to which the rules document is then applied, by scope or by
 * pattern. Both indexes keep insertion order, and the tests compare it along with the content.
 * Lookups by partial path and the single-file route to the rules are held against the full index,
 * and pattern matching against Python's fnmatch.
 */
#include "korvid/services/state_index/state_index.hpp"

#include "korvid/support/yaml/yaml.hpp"
#include "testkit.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

namespace korvid::state_index {
namespace {

using Strings = std::vector<std::string>;

FileToElements index_of(std::string_view yaml_text) {
    return build_file_to_elements(yaml::load(yaml_text));
}

// Copying into a vector of pairs makes the comparison depend on the order of the keys, not just on
// their presence.
std::vector<std::pair<std::string, Strings>> entries(const FileToElements& index) {
    return {index.begin(), index.end()};
}

TEST(LoadYamlSafe, MappingsEmptyDocumentsAndEverythingElse) {
    testkit::TempDir dir;
    // An empty object and no value mean different things: a document that is empty or holds only
    // comments is an empty mapping, while a list, a scalar, broken syntax or a byte that is not
    // UTF-8 gives no value.
    const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
        {"a: 1\n", Json{{"a", 1}}},
        {"---\n", Json::object()},
        {"# only a comment\n", Json::object()},
        {"", Json::object()},
        {"- a\n- b\n", std::nullopt},
        {"just text\n", std::nullopt},
        {"a: [1,\n", std::nullopt},
        {"a: \xff\n", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        testkit::write_file(dir / "f.yaml", content);
        EXPECT_EQ(load_yaml_safe(dir / "f.yaml"), expected) << content;
    }
    // A missing file and a folder in place of a file give no value too, so callers need not test
    // the path first.
    EXPECT_EQ(load_yaml_safe(dir / "missing.yaml"), std::nullopt);
    EXPECT_EQ(load_yaml_safe(dir.path()), std::nullopt);
}

TEST(FileToElements, EvidenceEntriesInDocumentOrder) {
    // An entry counts as a non-empty string or as a mapping whose file is one; the entries with
    // only methods, an empty file, 7 or 42 add nothing. The key metadata and the relationships key
    // are left out, but metadata.extra is an ordinary element. architecture.none holds a mapping
    // instead of a list and is passed over.
    const auto index = index_of(R"(
metadata: [src/meta.py]
architecture.api:
  - {file: src/a.py, methods: [x], role: r}
  - src/b.py
  - {methods: [y]}
  - {file: ""}
  - {file: 7}
  - 42
  - src/a.py
architecture.api.relationships.calls: [src/rel.py]
metadata.extra: [src/meta.py]
architecture.db:
  - src/a.py
  - src/dir/
architecture.none: {file: src/c.py}
)");
    // src/a.py appears twice under architecture.api, once as a mapping and once as a string, and
    // the index keeps both. Keys stand in order of first appearance, so src/a.py stays first
    // although architecture.db names it again later.
    EXPECT_EQ(entries(index),
              (std::vector<std::pair<std::string, Strings>>{
                  {"src/a.py", {"architecture.api", "architecture.api", "architecture.db"}},
                  {"src/b.py", {"architecture.api"}},
                  {"src/meta.py", {"metadata.extra"}},
                  {"src/dir/", {"architecture.db"}}}));
    EXPECT_TRUE(index_of("---\n").empty());
}

TEST(LookupElements, ExactThenEverySuffixThenDirectories) {
    // The keys overlap on purpose. src/api/x.py is an exact key of C, a tail of B's
    // lib/src/api/x.py and lies under A's src/api/, so the answer shows which stage won.
    const auto index = index_of(R"(
A: [pkg/commands/foo.py, src/api/, barfoo.py]
B: [other/commands/foo.py, lib/src/api/x.py, pkg/commands/foo.py]
C: [commands/, src/api/x.py]
)");
    // The stages are tried in turn and the first with a hit ends the search. commands/foo.py also
    // lies under C's commands/, yet C is missing because two longer keys already end in
    // /commands/foo.py. Those two give A, B and again B, which is reduced to A and B.
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"pkg/commands/foo.py", {"A", "B"}}, // exact, repetitions kept
        {"commands/foo.py", {"A", "B"}},     // every suffix hit, each element once
        {"foo.py", {"A", "B"}},              // the "/" boundary: barfoo.py is no hit
        {"src/api/sub/x.py", {"A"}},         // under a directory key
        {"src/api", {}},                     // the directory key needs its "/"
        {"src/api/x.py", {"C"}},             // exact wins over suffix and directory
        {"api/x.py", {"B", "C"}},            // suffixes in key order
        {"commands/sub/bar.py", {"C"}},
        {"./src/api/x.py", {}}, // no normalisation here
        {"", {"A", "C"}},       // the empty path ends every directory key
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(lookup_elements(path, index), expected) << path;
}

TEST(FileToRules, ScopesPatternsLabelsAndOrder) {
    // architecture.api has both a child and a parent element here, to show that a scope takes in
    // neither: scoped reaches server.py and client.py, but not handlers.py or root.py.
    const auto elements = index_of(R"(
architecture.api: [src/api/server.py, src/oauth/client.py]
architecture.api.handlers: [src/api/handlers.py]
architecture: [src/root.py]
architecture.db: [db/models.py, src/commands/]
)");
    const std::string long_text(81, 'x');
    const Json rules_doc = yaml::load(R"(
checks:
  shared: {description: the check, applicable_files: ["*.py"]}
principles:
  scoped: {description: Twenty-five characters!!, title: T, scope: [architecture.api]}
  titled: {description: "", title: The title, applicable_files: [auth]}
  slugged: {applicable_files: ["src/*.py", "", 3, null, [x]]}
  shared: {description: exactly eighty, scope: [architecture.db], applicable_files: [models]}
  ignored: a text
adrs: [not, a, mapping]
guardrails:
  long: {description: )" + long_text + R"(, scope: architecture.api, applicable_files: commands}
  dirs: {description: d, applicable_files: [commands]}
unknown:
  x: {applicable_files: ["*"]}
)");
    const auto rules = build_file_to_rules(rules_doc, elements);
    // A label is the description, then the title if the description is empty, then the slug:
    // titled has an empty description and slugged has neither.
    const RuleEntry scoped{"scoped", "principle", "Twenty-five characters!!"};
    const RuleEntry titled{"titled", "principle", "The title"};
    const RuleEntry slugged{"slugged", "principle", "slugged"};
    const RuleEntry shared_p{"shared", "principle", "exactly eighty"};
    const RuleEntry shared_c{"shared", "check", "the check"};
    const RuleEntry dirs{"dirs", "guardrail", "d"};
    using Expected = std::vector<std::pair<std::string, std::vector<RuleEntry>>>;
    Expected listed;
    for (const auto& [path, ids] : rules.paths)
        listed.emplace_back(path, rules.of(path));
    // Principles come before checks although the document starts with checks, and rules of one
    // kind keep document order. The principle shared reaches db/models.py by scope and by pattern
    // but is listed once; the check of the same slug is a separate entry beside it.
    EXPECT_EQ(listed, (Expected{{"src/api/server.py", {scoped, slugged, shared_c}},
                                {"src/oauth/client.py", {scoped, titled, slugged, shared_c}},
                                {"src/api/handlers.py", {slugged, shared_c}},
                                {"src/root.py", {slugged, shared_c}},
                                {"db/models.py", {shared_p, shared_c}},
                                {"src/commands/", {shared_p, dirs}}}));

    // The single-file route must agree with the index in content and order for each known path.
    for (const auto& [path, ids] : rules.paths)
        EXPECT_EQ(rules_for_file(rules_doc, elements, path), rules.of(path)) << path;
    EXPECT_TRUE(rules_for_file(rules_doc, elements, "unknown.py").empty());

    EXPECT_EQ(lookup_rules_suffix("server.py", rules),
              (std::vector<RuleEntry>{scoped, slugged, shared_c}));
    // Here a slug is listed once and the first rule found stays, so the principle hides the check
    // that the full index lists for db/models.py.
    EXPECT_EQ(lookup_rules_suffix("models.py", rules), (std::vector<RuleEntry>{shared_p}));
    // src/api/server.py does end in these characters, but not right after a slash, so it is no
    // hit.
    EXPECT_EQ(lookup_rules_suffix("i/server.py", rules), std::vector<RuleEntry>{});
    EXPECT_EQ(lookup_rules_suffix("xserver.py", rules), std::vector<RuleEntry>{});
}

TEST(FileToRules, LabelsAreCutAtEightyCharacters) {
    const auto elements = index_of("A: [a.py]\n");
    const auto label_of = [&](const std::string& description) {
        // The scope ties the rule to a.py through element A; without that the list would be empty
        // and front() would have nothing to return.
        Json rules = {{"principles", {{"p", {{"description", description}, {"scope", {"A"}}}}}}};
        return build_file_to_rules(rules, elements).of("a.py").front().label;
    };
    const std::string eighty = testkit::repeat("\xc3\xa9", 80); // counted in characters
    EXPECT_EQ(label_of(eighty), eighty);
    // A label of 81 characters is cut to 77 plus three dots, 80 in all. Counting bytes would
    // already cut the 80 accented letters, which take 160.
    EXPECT_EQ(label_of(eighty + "z"), testkit::repeat("\xc3\xa9", 77) + "...");
    // Line breaks and trailing spaces are kept as they are.
    EXPECT_EQ(label_of("two\nlines "), "two\nlines ");
}

TEST(FileToRules, NoRulesGiveAnEmptyIndex) {
    const auto elements = index_of("A: [a.py]\n");
    // In turn: no sections, a section of unknown name, a section that is a list, and a scope
    // naming an element the map lacks.
    for (const char* text : {"{}", "other: {x: {applicable_files: ['*']}}", "principles: [a]",
                             "principles: {p: {scope: [B]}}"})
        EXPECT_TRUE(build_file_to_rules(yaml::load(text), elements).empty()) << text;
    // Rules attach to files the map knows, so even a star reaches nothing when the map is empty.
    EXPECT_TRUE(build_file_to_rules(yaml::load("principles: {p: {applicable_files: ['*']}}"),
                                    FileToElements{})
                    .empty());
}

// Which known files each pattern reaches, against fnmatch.fnmatchcase and the substring test.
TEST(FileToRulesOracle, PatternsReachWhatShellWildcardsOrSubstringsMatch) {
    // Names such as [ and *.py contain wildcard characters themselves, which separates a wildcard
    // match from a literal one.
    const Strings paths = {"a/b/c.py",
                           "src/x/y.py",
                           "src/z.py",
                           "README.md",
                           "src/[x].py",
                           "docs/a-b.txt",
                           "tests/test_a.py",
                           "src/\xc3\xa9t\xc3\xa9.py",
                           "dir/",
                           "x",
                           ".hidden",
                           "a]b",
                           "a!b",
                           "a-b",
                           "[",
                           "*.py"};
    // The bracket forms are the delicate part. An unclosed [ stands for itself, so the pattern [
    // matches the file [ and, as a substring, src/[x].py as well. A ] right after [ or [! is a
    // member of the set, a reversed range such as [z-a] matches nothing, and a backslash does not
    // escape. In src/?t?.py a question mark must take an accented letter whole, though it is two
    // bytes long.
    const Strings patterns = {"*.py",
                              "src/*.py",
                              "src/?.py",
                              "src/[xz].py",
                              "src/[!x]*",
                              "src/[a-y]/*",
                              "[",
                              "a[",
                              "a[]b",
                              "a[!]b",
                              "[]]",
                              "[!]]",
                              "a[-]b",
                              "a[b-]b",
                              "*[",
                              "src/\\[x].py",
                              "src/[[]x].py",
                              "?",
                              "??",
                              "*",
                              "src/?t?.py",
                              "auth",
                              "b",
                              "*/",
                              "[z-a]",
                              "docs/a[--z]b.txt",
                              "*.PY",
                              "**",
                              "s*c/*y.py"};
    Json map = Json::object();
    // One element holds all the paths, which makes each of them a known file that a pattern can
    // reach.
    map["E"] = paths;
    const auto elements = build_file_to_elements(map);
    Json rules = {{"checks", Json::object()}};
    // Each pattern gets a check of its own, with its position in the slug, so a rule found on a
    // path leads back to its pattern.
    for (std::size_t i = 0; i < patterns.size(); ++i)
        rules["checks"]["r" + std::to_string(i)] = {{"applicable_files", {patterns[i]}}};
    const auto index = build_file_to_rules(rules, elements);

    Json input = {{"paths", paths}, {"patterns", patterns}};
    const char* script = R"(
import json, sys
from fnmatch import fnmatchcase
data = json.load(open(sys.argv[1]))
out = {}
for i, pat in enumerate(data["patterns"]):
    out["r%d" % i] = [p for p in data["paths"] if fnmatchcase(p, pat) or pat in p]
json.dump(out, open(sys.argv[2], "w"))
)";
    const auto run = testing::run_python(script, json::dump_compact(input));
    if (!run.available)
        GTEST_SKIP() << "python3 is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string slug = "r" + std::to_string(i);
        Strings reached;
        for (const auto& path : paths)
            for (const auto& rule : index.of(path))
                if (rule.slug == slug)
                    reached.push_back(path);
        // Both lists follow the order of paths, so they can be compared directly, and a rule
        // listed twice for one path would show as a difference.
        EXPECT_EQ(reached, (*expected)[slug].get<Strings>()) << patterns[i];
    }
    // One file's rules worked out alone are that file's rules in the index.
    for (const auto& path : paths)
        EXPECT_EQ(rules_for_file(rules, elements, path), index.of(path)) << path;
}

} // namespace
} // namespace korvid::state_index
