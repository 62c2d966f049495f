#include "korvid/platform/paths.hpp"
#include "korvid/services/rules_cache.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace rr = korvid::rules_cache;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

constexpr const char* NOTHING = "<absent>";

std::string config_with_status(const std::string& status_yaml) {
    return "project_id: 7\ncache:\n  last_synced: '2026-01-01T00:00:00Z'\n  fetch_status:\n"
           "    korvidstate: 200\n    korvidrules: " +
           status_yaml + "\n";
}

const std::string FIVE_RULES = "principles:\n  p1: {}\n  p2: {}\n  p3: {}\n"
                               "guardrails:\n  g1: {description: x}\n  g2: {}\n"
                               "title: not a section\n";

} // namespace

TEST(RulesCacheState, DerivedValuesAndDescription) {
    struct Case {
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> status;
        bool unreadable;
        bool fetch_failed;
        bool trustworthy;
        std::string describe;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, false, false, "not cached — run 'korvid sync'"},
        {5, 304, false, false, true, "5"},
        {0, 200, false, false, true, "0"},
        {4, 401, false, true, false, "4 (stale — last sync could not reach korvid)"},
        {std::nullopt, 401, false, true, false, "unavailable — last sync could not reach korvid"},
        {std::nullopt, 0, false, true, false, "unavailable — last sync could not reach korvid"},
        {2, std::nullopt, false, false, true, "2"},
        {std::nullopt, 200, true, false, false,
         "unreadable — run 'korvid sync' to repair the cache"},
        {std::nullopt, 500, true, true, false,
         "unreadable — run 'korvid sync' to repair the cache"},
    };
    for (const Case& c : cases) {
        const rr::RulesCacheState state{c.count, c.status, c.unreadable};
        SCOPED_TRACE(c.describe);
        EXPECT_EQ(state.fetch_failed(), c.fetch_failed);
        EXPECT_EQ(state.trustworthy(), c.trustworthy);
        EXPECT_EQ(state.describe(), c.describe);
    }
    EXPECT_EQ((rr::RulesCacheState{3, 200, false}), (rr::RulesCacheState{3, 200, false}));
    EXPECT_NE((rr::RulesCacheState{3, 200, false}), (rr::RulesCacheState{3, 304, false}));
}

TEST(ReadRulesCacheState, FilesOnDisk) {
    struct Case {
        std::string name;
        std::string config; // NOTHING: no file
        std::string rules;  // NOTHING: no file
        rr::RulesCacheState expected;
    };
    const std::vector<Case> cases = {
        {"neither file", NOTHING, NOTHING, {std::nullopt, std::nullopt, false}},
        {"304 and five rules", config_with_status("304"), FIVE_RULES, {5, 304, false}},
        {"200 and empty sections",
         config_with_status("200"),
         "principles: {}\nadrs: {}\nchecks: {}\ninvariants: {}\nconstraints: {}\nguardrails: {}\n",
         {0, 200, false}},
        {"401 and four rules",
         config_with_status("401"),
         "checks:\n  a: 1\n  b: 2\ninvariants:\n  c: x\nconstraints:\n  d: {}\n",
         {4, 401, false}},
        {"401 and no rules file", config_with_status("401"), NOTHING, {std::nullopt, 401, false}},
        {"no status and two rules",
         "project_id: 1\n",
         "adrs:\n  one: {}\n  two: {}\n",
         {2, std::nullopt, false}},
        {"quoted status",
         config_with_status("'304'"),
         "adrs:\n  one: {}\n",
         {1, std::nullopt, false}},
        {"fractional status",
         config_with_status("304.0"),
         NOTHING,
         {std::nullopt, std::nullopt, false}},
        {"boolean status",
         config_with_status("true"),
         NOTHING,
         {std::nullopt, std::nullopt, false}},
        {"list status", config_with_status("[401]"), NOTHING, {std::nullopt, std::nullopt, false}},
        {"rules not YAML",
         config_with_status("200"),
         "principles: [unclosed\n",
         {std::nullopt, 200, true}},
        {"rules not YAML, failed fetch",
         config_with_status("500"),
         "a: b: c\n",
         {std::nullopt, 500, true}},
        {"rules not UTF-8",
         config_with_status("200"),
         "principles:\n  \xff\xfe: {}\n",
         {std::nullopt, 200, true}},
        {"empty rules file", NOTHING, "", {0, std::nullopt, false}},
        {"comments only", NOTHING, "# nothing yet\n", {0, std::nullopt, false}},
        {"explicit null", NOTHING, "~\n", {0, std::nullopt, false}},
        {"top level a list", NOTHING, "- principles\n", {std::nullopt, std::nullopt, true}},
        {"top level text", NOTHING, "just words\n", {std::nullopt, std::nullopt, true}},
        {"sections are lists",
         NOTHING,
         "principles: [a, b]\nguardrails:\n  - c\n",
         {0, std::nullopt, false}},
        {"config not YAML",
         "cache: [\n",
         "constraints:\n  a: {}\n  b: {}\n",
         {2, std::nullopt, false}},
        {"config a list", "- cache\n", NOTHING, {std::nullopt, std::nullopt, false}},
        {"cache not a mapping", "cache: [1, 2]\n", NOTHING, {std::nullopt, std::nullopt, false}},
        {"cache null", "cache:\n", NOTHING, {std::nullopt, std::nullopt, false}},
        {"fetch_status a list",
         "cache:\n  fetch_status: [korvidrules]\n",
         NOTHING,
         {std::nullopt, std::nullopt, false}},
        {"config not UTF-8",
         "cache:\n  fetch_status:\n    korvidrules: 401 # \xff\n",
         NOTHING,
         {std::nullopt, std::nullopt, false}},
        {"merge keys count",
         NOTHING,
         "base: &b {x: 1, y: 2}\nprinciples:\n  <<: *b\n  z: 3\n",
         {3, std::nullopt, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.config != NOTHING)
            write_file(dir / "config.yaml", c.config);
        if (c.rules != NOTHING)
            write_file(dir / "korvidrules.yaml", c.rules);
        EXPECT_EQ(rr::read_rules_cache_state(dir.path()), c.expected);
    }
}

TEST(ReadRulesCacheState, RulesPathThatCannotBeReadIsUnreadable) {
    TempDir dir;
    std::filesystem::create_directories(dir / "korvidrules.yaml"); // a directory in its place
    write_file(dir / "config.yaml", config_with_status("304"));
    EXPECT_EQ(rr::read_rules_cache_state(dir.path()),
              (rr::RulesCacheState{std::nullopt, 304, true}));

    // A dangling link is no file at all.
    TempDir other;
    std::filesystem::create_symlink(other / "gone.yaml", other / "korvidrules.yaml");
    EXPECT_EQ(rr::read_rules_cache_state(other.path()),
              (rr::RulesCacheState{std::nullopt, std::nullopt, false}));

    // A missing platform directory reads as nothing cached.
    EXPECT_EQ(rr::read_rules_cache_state(other / "no" / "such"),
              (rr::RulesCacheState{std::nullopt, std::nullopt, false}));
}

TEST(ReadRulesCacheState, PlatformDirectoryThatMayNotBeSearched) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    const auto platform = dir / "platform";
    write_file(platform / "korvidrules.yaml", FIVE_RULES);
    write_file(platform / "config.yaml", config_with_status("304"));
    ::chmod(platform.c_str(), 0600); // listable bits aside, no search permission
    const auto state = rr::read_rules_cache_state(platform);
    ::chmod(platform.c_str(), 0700);
    EXPECT_EQ(state, (rr::RulesCacheState{std::nullopt, std::nullopt, true}));
    EXPECT_FALSE(state.trustworthy());
}

// A stored tag is sent only while its file is a usable cache: a deleted or damaged file must
// come back with a 200, or the rules count would rest on whatever is left.
TEST(EtagsBackedByCache, DropsTagsWhoseCacheIsGone) {
    TempDir repo;
    const auto platform = paths::platform_dir(repo.path());
    const Json stored = {{"korvidstate", "\"s1\""}, {"korvidmap", "\"m1\""},
                         {"korvidrules", "\"r1\""}, {"korviddiagram", "\"d1\""},
                         {"specs", "\"sp1\""},      {"other", "\"o1\""}};
    write_file(platform / "korvidstate.yaml", "architecture:\n  elements: {}\n");
    write_file(platform / "korvidmap.yaml", "- a list\n");             // not a mapping
    write_file(platform / "korvidrules.yaml", "");                     // emptied
    write_file(platform / "korviddiagram.yaml", "nodes: [unclosed\n"); // not YAML
    Json kept = rr::etags_backed_by_cache(repo.path(), stored);
    EXPECT_EQ(kept, (Json{{"korvidstate", "\"s1\""}, {"other", "\"o1\""}}));

    // The specs tag lives while either the spec folders or the canonical docs hold a file.
    write_file(paths::specs_dir(repo.path()) / "billing" / "spec.md", "# billing\n");
    EXPECT_TRUE(rr::etags_backed_by_cache(repo.path(), stored).contains("specs"));
    std::filesystem::remove_all(paths::specs_dir(repo.path()));
    write_file(paths::specs_dir(repo.path()) / "billing" / "notes.txt", "no spec here\n");
    EXPECT_FALSE(rr::etags_backed_by_cache(repo.path(), stored).contains("specs"));
    write_file(paths::canonical_docs_dir(repo.path()) / "overview.md", "# overview\n");
    EXPECT_TRUE(rr::etags_backed_by_cache(repo.path(), stored).contains("specs"));

    // Folders a clone committed as links out of the repository hold nothing of the cache's.
    std::filesystem::remove_all(paths::specs_dir(repo.path()));
    std::filesystem::remove_all(paths::canonical_docs_dir(repo.path()));
    const TempDir outside;
    write_file(outside.path() / "billing" / "spec.md", "# billing\n");
    write_file(outside.path() / "overview.md", "# overview\n");
    std::filesystem::create_directory_symlink(outside.path(), paths::specs_dir(repo.path()));
    std::filesystem::create_directory_symlink(outside.path(),
                                              paths::canonical_docs_dir(repo.path()));
    EXPECT_FALSE(rr::etags_backed_by_cache(repo.path(), stored).contains("specs"));

    // Deleting the state file drops its tag too.
    std::filesystem::remove(platform / "korvidstate.yaml");
    EXPECT_FALSE(rr::etags_backed_by_cache(repo.path(), stored).contains("korvidstate"));

    EXPECT_EQ(rr::etags_backed_by_cache(repo.path(), Json::array({"x"})), Json::object());
    EXPECT_EQ(rr::etags_backed_by_cache(repo.path(), Json()), Json::object());
}
