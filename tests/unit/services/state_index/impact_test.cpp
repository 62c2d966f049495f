/*
 * Checks how a list of changed files becomes the architecture elements and rules it touches, first
 * on indexes built in memory, then through cache files in a temporary git repository. The same map
 * and rules texts serve both routes: one test builds the indexes and hands them to the analysis,
 * the others write the texts to the platform folder and let the library load them. Steps inside a
 * cache test depend on their order, since a later expectation rests on what an earlier step wrote.
 */
#include "korvid/services/state_index/state_index.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

namespace korvid::state_index {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// src/api/auth.py sits under two elements, so one file can touch both; lib/ ends in a slash and
// stands for whatever lies below it.
const char* MAP = R"(
metadata: {generated: today}
architecture.api: [src/api/server.py, src/api/auth.py]
architecture.auth: [src/api/auth.py, lib/]
architecture.web: [web/app.ts]
)";

// The slug small is both a principle and a check, so that the two collide in the results. The
// pattern web/ has no wildcard and reaches web/app.ts as a substring.
const char* RULES = R"(
principles:
  small: {description: Keep it small, scope: [architecture.api]}
checks:
  small: {description: The check of the same slug, applicable_files: ["*.py"]}
  typed: {title: Typed web, applicable_files: [web/]}
)";

class ImpactTest : public platform_test::PlatformTest {
  protected:
    testkit::GitRepo repo;
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
    void cache(const char* name, std::string_view text) const {
        testkit::write_file(paths::platform_dir(root()) / name, text);
    }
};

TEST(AnalyzePlanImpact, ElementsRulesAndUnmappedFiles) {
    const auto elements = build_file_to_elements(yaml::load(MAP));
    const auto rules = build_file_to_rules(yaml::load(RULES), elements);
    // api/server.py is no key of the map: it is found as the tail of src/api/server.py and
    // reported under the plan's own spelling. lib/x/y.py is found through lib/, and the repeated
    // src/api/auth.py collapses in the set.
    const auto impact = analyze_plan_impact({"api/server.py", "src/api/auth.py", "lib/x/y.py",
                                             "b.py", "A.py", "a.py", "src/api/auth.py"},
                                            elements, rules);
    using Touched = std::vector<std::pair<std::string, std::set<std::string>>>;
    EXPECT_EQ((Touched{impact.touched.begin(), impact.touched.end()}),
              (Touched{{"architecture.api", {"api/server.py", "src/api/auth.py"}},
                       {"architecture.auth", {"lib/x/y.py", "src/api/auth.py"}}}));
    // One slug, one key: the check found last replaces the principle, in the first place.
    using Rules = std::vector<std::pair<std::string, RuleEntry>>;
    // typed is absent because no file of this plan contains web/.
    EXPECT_EQ((Rules{impact.triggered_rules.begin(), impact.triggered_rules.end()}),
              (Rules{{"small", {"small", "check", "The check of the same slug"}}}));
    // b.py would fit the check's *.py, yet it stays unmapped: rules do not make a file known.
    EXPECT_EQ(impact.unmapped, (std::set<std::string>{"A.py", "a.py", "b.py"}));
}

TEST_F(ImpactTest, ImpactOfFilesReadsTheCacheAfresh) {
    // Without a map the file is not called unmapped; has_map tells a missing map from a file the
    // map lacks.
    const auto empty_json = to_json(impact_for_files(root(), {"src/api/auth.py"}));
    EXPECT_EQ(
        json::dump_compact(empty_json),
        R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})");

    cache("korvidmap.yaml", "---\n");
    EXPECT_FALSE(impact_for_files(root(), {"src/api/auth.py"}).has_map);

    cache("korvidmap.yaml", MAP);
    const auto without_rules = impact_for_files(root(), {"src/api/auth.py", "b.py", "A.py"});
    EXPECT_TRUE(without_rules.has_map);
    EXPECT_TRUE(without_rules.applicable_rules.empty());
    EXPECT_EQ(without_rules.unmapped_files, (Strings{"A.py", "b.py"}));
    EXPECT_FALSE(impact_for_files(root(), {}).has_map); // nothing to analyse reads nothing

    cache("korvidrules.yaml", RULES);
    // Elements and rules follow the order of the files passed in: web/app.ts comes first, so typed
    // precedes small although the rules text has them the other way round.
    EXPECT_EQ(
        json::dump_compact(to_json(impact_for_files(root(), {"web/app.ts", "src/api/auth.py"}))),
        R"({"affected_elements":{"architecture.web":["web/app.ts"],)"
        R"("architecture.api":["src/api/auth.py"],"architecture.auth":["src/api/auth.py"]},)"
        R"("applicable_rules":{"typed":{"slug":"typed","type":"check","label":"Typed web"},)"
        R"("small":{"slug":"small","type":"check","label":"The check of the same slug"}},)"
        R"("unmapped_files":[],"has_map":true})");

    // A top-level list is no mapping, so replacing the good map turns has_map back to false.
    cache("korvidmap.yaml", "- a\n- b\n");
    EXPECT_FALSE(impact_for_files(root(), {"web/app.ts"}).has_map);
}

TEST_F(ImpactTest, StagedImpactNamesTheStagedFilesAsThemselvesWithTheAttestDigest) {
    cache("korvidmap.yaml", MAP);
    // The CRLF ending and the spaces around the next name would show up any trimming or newline
    // conversion on the way to the digest and the file list.
    repo.write("src/api/auth.py", "one\r\n");
    repo.write(" spaced name .py", "x\n");
    repo.write("web/app.ts", "unstaged\n");
    repo.git({"add", "src/api/auth.py", " spaced name .py"});

    // Before the first commit; the digest is the one `korvid attest` checks.
    const auto staged = derive_staged_impact(root());
    EXPECT_EQ(staged.staged_files, (Strings{" spaced name .py", "src/api/auth.py"}));
    EXPECT_EQ(staged.staged_diff_hash, staged_hash::get_staged_diff_hash(root()));
    EXPECT_TRUE(staged.impact.has_map);
    EXPECT_EQ(staged.impact.unmapped_files, (Strings{" spaced name .py"}));
    const Json record = to_json(staged);
    Strings keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (Strings{"affected_elements", "applicable_rules", "unmapped_files", "has_map",
                             "staged_files", "staged_diff_hash"}));

    repo.commit_all("first");
    // The map is still on disk, but with nothing staged there is nothing to analyse, so has_map is
    // false.
    const auto clean = derive_staged_impact(root());
    EXPECT_TRUE(clean.staged_files.empty());
    EXPECT_FALSE(clean.staged_diff_hash.has_value());
    EXPECT_FALSE(clean.impact.has_map);

    testkit::TempDir plain("korvid-plain");
    // A folder that is no repository gives the same empty answer instead of an error.
    const auto outside = derive_staged_impact(plain.path());
    EXPECT_TRUE(outside.staged_files.empty());
    EXPECT_FALSE(outside.staged_diff_hash.has_value());
    EXPECT_EQ(json::dump_compact(to_json(outside)),
              R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],)"
              R"("has_map":false,"staged_files":[],"staged_diff_hash":null})");
}

TEST_F(ImpactTest, LoadCacheReadsTheThreeDocuments) {
    cache("korvidstate.yaml", "---\n");
    cache("korvidmap.yaml", MAP);
    cache("korvidrules.yaml", "- not a mapping\n");
    // An empty document loads as an empty object, while a list loads as no value; the two must
    // stay distinct.
    const auto documents = context_cache::load_cache(root());
    EXPECT_EQ(documents.state, Json::object());
    ASSERT_TRUE(documents.code_map.has_value());
    EXPECT_TRUE(documents.code_map->contains("architecture.web"));
    EXPECT_FALSE(documents.rules.has_value());
    testkit::TempDir plain("korvid-plain");
    const auto none = context_cache::load_cache(plain.path());
    EXPECT_FALSE(none.state || none.code_map || none.rules);
}

} // namespace
} // namespace korvid::state_index
