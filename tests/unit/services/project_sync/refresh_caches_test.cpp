// The write steps of the context refresh: the rules merge (read back by an independent YAML
// reader), the specs and canonical docs caches with their pruning, the skills, custom docs
// and memories caches, the adapters that receive skills, and the workspace follow-up.

#include "refresh_fixture.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "unit/support/python_oracle.hpp"

namespace korvid::project_sync::testing {
namespace {

// Builds one record as the server sends it. Without a name the member is left out altogether,
// which is not the same as a null, and the extra members are copied last, so they win over the
// first two.
Json rule(std::string_view type, std::optional<std::string> name, Json extra = Json::object()) {
    Json record = Json{{"ruleType", std::string(type)}};
    if (name)
        record["name"] = *name;
    for (auto& [key, value] : extra.items())
        record[key] = value;
    return record;
}

// The rules file as python3's yaml.safe_load reads it, keys in file order; absent without
// python3 and its yaml module.
std::optional<Json> python_load(const stdfs::path& file) {
    // The path comes in as a JSON file and the data goes out as one, so no quoting is needed.
    // Python dictionaries keep their insertion order, which carries the order of the YAML keys
    // through to the comparison. Exit code 3 tells a missing yaml module apart from a script that
    // failed.
    static constexpr std::string_view SCRIPT = R"py(
import json, sys
try:
    import yaml
except ImportError:
    sys.exit(3)
path = json.load(open(sys.argv[1], encoding="utf-8"))
data = yaml.safe_load(open(path, encoding="utf-8"))
json.dump(data, open(sys.argv[2], "w", encoding="utf-8"))
)py";
    const auto run = korvid::testing::run_python(SCRIPT, Json(file.string()).dump());
    if (!run.available)
        return std::nullopt;
    return Json::parse(run.output);
}

// Returns the names in the order the object holds them, so that a test can check the order as well
// as the content.
std::vector<std::string> keys(const Json& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map.items())
        out.push_back(key);
    return out;
}

// ---- Rules merge ---------------------------------------------------------------------------

TEST_F(RefreshTest, TheMergeUpdatesConstraintsInPlaceAndPythonReadsThemBackInOrder) {
    // This artifact becomes the rules file before the guardrails are merged, so A and B are the
    // old constraints that the merge finds there.
    service.route("GET", ARTIFACTS[2].second,
                  CannedResponse{.body = "principles:\n  p1: keep me\n"
                                         "constraints:\n  A: {description: a}\n"
                                         "  B: {description: old b}\n"});
    // The six records cover the selection rules. "constraint" and "guardrail" are both taken, but
    // "Constraint" with a capital and "principle" are not, so D and E never reach the file. C is
    // sent twice, and one guardrail has no name at all.
    service.route(
        "GET", GUARDRAILS_PATH,
        json_answer(Json{
            {"rules",
             Json::array(
                 {rule("constraint", "B",
                       {{"description", "new b"},
                        {"status", "draft"},
                        {"checkCondition", {{"kind", "path"}, {"glob", "src/**"}}},
                        {"invariantCondition", "ignored"},
                        {"inheritedFromSystem", true}}),
                  rule("guardrail", "C", {{"checkCondition", ""}, {"invariantCondition", "x > 1"}}),
                  rule("Constraint", "D"), rule("principle", "E"), rule("guardrail", std::nullopt),
                  rule("constraint", "C", {{"status", "on"}})})}}));
    ASSERT_TRUE(refresh());

    const auto loaded = python_load(paths::rules_yaml(root()));
    if (!loaded)
        GTEST_SKIP() << "python3 with its yaml module is not installed";
    // Principles are not part of the guardrails answer, yet they must survive the merge and stay
    // ahead of the constraints.
    EXPECT_EQ(keys(*loaded), (std::vector<std::string>{"principles", "constraints"}));
    EXPECT_EQ((*loaded)["principles"], Json({{"p1", "keep me"}}));
    const Json& constraints = (*loaded)["constraints"];
    // python's json keeps the file's order; "unknown" names the rule without a name.
    EXPECT_EQ(keys(constraints), (std::vector<std::string>{"A", "B", "C", "unknown"}));
    // A is not in the answer and therefore keeps exactly what the artifact gave it, without any
    // default fields added.
    EXPECT_EQ(constraints["A"], Json({{"description", "a"}}));
    // B stays in second place although its fields are replaced. Its checkCondition is stored as
    // condition, still a mapping, and because it holds something the invariantCondition is passed
    // over.
    EXPECT_EQ(constraints["B"], Json({{"description", "new b"},
                                      {"status", "draft"},
                                      {"condition", {{"kind", "path"}, {"glob", "src/**"}}},
                                      {"inherited", true}}));
    // The later "C" record replaced the earlier one, defaults and all.
    EXPECT_EQ(
        constraints["C"],
        Json({{"description", ""}, {"status", "on"}, {"condition", "{}"}, {"inherited", false}}));
    // With neither kind of condition sent, the field becomes the text "{}" and not an empty
    // mapping.
    EXPECT_EQ(constraints["unknown"]["condition"], "{}");
}

TEST(RulesMerge, WhatTheAnswerHoldsDecidesWhetherTheFileIsTouched) {
    struct Case {
        const char* name;
        std::optional<Json> data;
        std::optional<std::string> before; // absent: no file
        std::optional<std::string> after;  // absent: no file
    };
    const Json only_principles = {{"rules", Json::array({rule("principle", "P")})}};
    // An answer without any rules creates an empty file when there is none, but does not touch one
    // that exists. Rules that are all of other types create nothing, and neither does a failed
    // fetch, which is the case with no data.
    const std::vector<Case> cases = {
        {"fetch failed, no file", std::nullopt, std::nullopt, std::nullopt},
        {"fetch failed, file", std::nullopt, "x: 1\n", "x: 1\n"},
        {"empty answer, no file", Json::object(), std::nullopt, ""},
        {"empty answer, file", Json::object(), "x: 1\n", "x: 1\n"},
        {"no rules member", Json{{"other", 1}}, std::nullopt, ""},
        {"empty rules", Json{{"rules", Json::array()}}, "x: 1\n", "x: 1\n"},
        {"other rule types only", only_principles, std::nullopt, std::nullopt},
        {"other rule types, file", only_principles, "x: 1\n", "x: 1\n"},
    };
    for (const auto& c : cases) {
        TempDir repo;
        const stdfs::path file = paths::rules_yaml(repo.path());
        if (c.before)
            write_file(file, *c.before);
        detail::merge_guardrails(repo.path(), c.data);
        EXPECT_EQ(stdfs::exists(file), c.after.has_value()) << c.name;
        // The existence check comes first so that a missing file is reported once, by the line
        // above, and is not read.
        if (c.after && stdfs::exists(file)) {
            EXPECT_EQ(read_file(file), *c.after) << c.name;
        }
    }
}

TEST(RulesMerge, ADamagedRulesFileIsReplacedByTheConstraintsAlone) {
    const Json data = {{"rules", Json::array({rule("constraint", "only")})}};
    // The first text is not valid YAML. The list and the plain sentence can be parsed, but they
    // are not mappings, so there is no place in them to merge constraints into and they are
    // treated as damaged too.
    for (const std::string before : {"key: [unclosed\n", "- a\n- list\n", "just text\n", ""}) {
        TempDir repo;
        const stdfs::path file = paths::rules_yaml(repo.path());
        write_file(file, before);
        // Captured anew for each text, so the count below belongs to one merge.
        LogCapture logs;
        detail::merge_guardrails(repo.path(), data);
        const Json after = yaml::load(read_file(file));
        EXPECT_EQ(keys(after), std::vector<std::string>{"constraints"}) << before;
        EXPECT_EQ(keys(after["constraints"]), std::vector<std::string>{"only"}) << before;
        // An empty file is an empty mapping, not a damaged one.
        EXPECT_EQ(logs.count("Corrupt korvidrules.yaml, overwriting"), before.empty() ? 0 : 1)
            << before;
    }
}

TEST(RulesMerge, ConstraintsTheServerStopsSendingStayUntilTheArtifactChanges) {
    TempDir repo;
    const auto answer = [](std::string name) {
        return Json{{"rules", Json::array({rule("constraint", std::move(name))})}};
    };
    detail::merge_guardrails(repo.path(), answer("first"));
    // The second answer no longer has "first". The merge adds and updates by name and removes
    // nothing, so both are in the file afterwards, in the order they arrived.
    detail::merge_guardrails(repo.path(), answer("second"));
    const Json after = yaml::load(read_file(paths::rules_yaml(repo.path())));
    EXPECT_EQ(keys(after["constraints"]), (std::vector<std::string>{"first", "second"}));
}

// A rules file a clone committed as a link, leading out or to a file of the repository, is
// replaced by the merge, never read or written through: korvid makes no link there. A link to a
// folder that leads out is refused with its line.
TEST(RulesMerge, AMergedFileIsReplacedNotWrittenThroughALink) {
    // The second answer has no rules and would leave an ordinary file as it is. With a link in
    // that place even this answer must end with a real file, so both are tried against both kinds
    // of target.
    const Json answers[] = {Json{{"rules", Json::array({rule("guardrail", "g")})}},
                            Json{{"rules", Json::array()}}};
    for (const bool inside : {false, true}) {
        for (const Json& answer : answers) {
            SCOPED_TRACE(std::string(inside ? "inside " : "outside ") + answer.dump());
            TempDir repo;
            TempDir elsewhere;
            const stdfs::path target =
                inside ? repo.path() / "src" / "important.c" : elsewhere.path() / "target.yaml";
            write_file(target, "outside: 1\n");
            stdfs::create_directories(paths::platform_dir(repo.path()));
            // The relative link is resolved from its own folder, .korvid/.platform, so two steps
            // up reach the root of the repository and then src/important.c.
            stdfs::create_symlink(inside ? stdfs::path("../../src/important.c") : target,
                                  paths::rules_yaml(repo.path()));
            detail::merge_guardrails(repo.path(), answer);
            // The old text in the target shows that nothing was written through the link, and the
            // next check shows that the link itself is gone.
            EXPECT_EQ(read_file(target), "outside: 1\n");
            EXPECT_FALSE(stdfs::is_symlink(paths::rules_yaml(repo.path())));
            const Json merged = yaml::load(read_file(paths::rules_yaml(repo.path())));
            // What the link led to was not taken for the old rules either.
            EXPECT_FALSE(merged.is_object() && merged.contains("outside")) << merged.dump();
        }
    }
    TempDir repo;
    TempDir elsewhere;
    stdfs::create_directories(paths::repo_dir(repo.path()));
    // Now the folder is the link and not the file in it, so replacing the rules file would already
    // happen outside the repository. The merge has to throw instead.
    stdfs::create_directory_symlink(elsewhere.path(), paths::platform_dir(repo.path()));
    try {
        detail::merge_guardrails(repo.path(), answers[0]);
        ADD_FAILURE() << "not refused";
    } catch (const confine::OutsideWorkspaceError& refused) {
        // The message gives the folder relative to the repository and the target with its links
        // resolved. The test resolves the temporary path too, since that path may itself run
        // through a link on some systems.
        EXPECT_EQ(std::string(refused.what()), ".korvid/.platform leads outside the workspace (" +
                                                   stdfs::canonical(elsewhere.path()).string() +
                                                   "); korvid writes nothing there");
    }
    // The refusal comes before the first write, so not even a temporary file was left in the
    // target folder.
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

// ---- Specs and canonical docs ----------------------------------------------------------------

TEST_F(RefreshTest, SpecsAndDocsTheServerNoLongerServesArePruned) {
    const stdfs::path specs = paths::specs_dir(root());
    const stdfs::path docs = paths::canonical_docs_dir(root());
    // The answer below serves billing and auth with content and emptied without any, and does not
    // mention legacy. The last two both have to go.
    for (const char* domain : {"billing", "auth", "legacy", "emptied"})
        write_file(specs / domain / "spec.md", "old");
    write_file(specs / "notes.txt", "kept");
    TempDir outside;
    write_file(outside / "kept" / "spec.md", "outside");
    // A linked folder that the server does not serve would count as stale, but removing its
    // content would reach outside the repository.
    stdfs::create_directory_symlink(outside / "kept", specs / "linked");
    // Pruning looks for names that end in .md in lower case, directly in the docs folder. So
    // old.md goes, while old.txt, OLD.MD and the draft in the subfolder stay.
    for (const char* name : {"architecture.md", "old.md", "old.txt", "OLD.MD"})
        write_file(docs / name, "old");
    write_file(docs / "drafts" / "x.md", "kept");
    // A stale doc a clone committed as a link goes as a link, said once.
    stdfs::create_symlink(outside / "kept" / "spec.md", docs / "linked.md");

    LogCapture logs;
    // The rows mix good and bad input. Billing comes twice and the later content wins, "../escape"
    // would leave the specs folder, and the last two rows have a domain that is a number and no
    // mapping at all. A bad row is skipped and the rest of the batch still counts.
    service.route(
        "GET", SPECS_PATH,
        json_answer(Json{
            {"specs", Json::array({Json{{"domain", "billing"}, {"content", "B1"}},
                                   Json{{"domain", "auth"}, {"content", "A"}},
                                   Json{{"domain", "billing"}, {"content", "B2"}},
                                   Json{{"domain", "emptied"}, {"content", ""}},
                                   Json{{"domain", "../escape"}, {"content", "x"}},
                                   Json{{"domain", 5}, {"content", "x"}}, "a row that is text"})},
            {"canonical_docs",
             Json::array({Json{{"name", "architecture"}, {"content", "doc"}}})}}));
    // These warnings are given once per process, so an earlier test could have used them up. The
    // reset has to come before the refresh, as does the capture of stderr.
    korvid::warnings::detail::reset();
    ::testing::internal::CaptureStderr();
    // The captured text is compared as a whole, so a repeated warning or an extra line would fail
    // the test as well as a missing one.
    ASSERT_TRUE(refresh());
    // The stale spec folder that is a link stays, and is said once too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              ".korvid/.platform/specs/linked leads outside the workspace (" +
                  stdfs::canonical(outside / "kept").string() +
                  "); korvid writes nothing there\n"
                  ".korvid/.platform/docs/linked.md leads outside the workspace (" +
                  (stdfs::canonical(outside.path()) / "kept/spec.md").string() +
                  "); korvid writes nothing there\n");
    // Asks about the link itself. A plain existence check follows links and would miss one that
    // was left pointing nowhere.
    EXPECT_EQ(stdfs::symlink_status(docs / "linked.md").type(), stdfs::file_type::not_found);

    EXPECT_EQ(read_file(specs / "billing" / "spec.md"), "B2");
    EXPECT_EQ(read_file(specs / "auth" / "spec.md"), "A");
    EXPECT_FALSE(stdfs::exists(specs / "legacy"));
    // A spec served with empty content is treated like one that is not served: its old folder is
    // removed.
    EXPECT_FALSE(stdfs::exists(specs / "emptied"));
    EXPECT_FALSE(stdfs::exists(specs / "escape"));
    EXPECT_EQ(read_file(specs / "notes.txt"), "kept");
    EXPECT_TRUE(stdfs::is_symlink(specs / "linked"));
    // Two links in the caches led to this file, one through its folder and one directly. Neither
    // the pruning nor the writing went through them.
    EXPECT_EQ(read_file(outside / "kept" / "spec.md"), "outside");

    EXPECT_EQ(read_file(docs / "architecture.md"), "doc");
    EXPECT_FALSE(stdfs::exists(docs / "old.md"));
    for (const char* kept : {"old.txt", "OLD.MD", "drafts/x.md"})
        EXPECT_TRUE(stdfs::exists(docs / kept)) << kept;

    // The message shows the rejected domain in quotes when it is text and bare when it is a
    // number. A row that is not a mapping has no domain to show and gets a message of its own.
    EXPECT_EQ(logs.count("Skipping spec with unsafe domain during sync: '../escape'"), 1);
    EXPECT_EQ(logs.count("Skipping spec with unsafe domain during sync: 5"), 1);
    EXPECT_EQ(logs.count("Skipping malformed spec row during sync"), 1);
}

TEST(SpecsBatch, WhatEachShapeOfAnswerRecordsAndPrunes) {
    struct Case {
        const char* name;
        std::optional<Json> body;
        bool tag_recorded;
        bool specs_list;
        bool docs_list;
        bool legacy_pruned;
    };
    const Json spec_row = Json{{"domain", "auth"}, {"content", "A"}};
    // The tag is recorded as soon as one of the two members is a list, since such an answer counts
    // as usable. Pruning asks for more: an empty specs list is recorded but removes nothing, and
    // the legacy folder goes only when at least one domain is served.
    const std::vector<Case> cases = {
        {"304 or failure", std::nullopt, false, false, false, false},
        {"neither member a list", Json{{"specs", "x"}}, false, false, false, false},
        {"empty specs list", Json{{"specs", Json::array()}}, true, true, false, false},
        {"only docs a list", Json{{"canonical_docs", Json::array()}}, true, false, true, false},
        {"a served domain", Json{{"specs", Json::array({spec_row})}}, true, true, false, true},
    };
    for (const auto& c : cases) {
        TempDir repo;
        write_file(paths::specs_dir(repo.path()) / "legacy" / "spec.md", "old");
        // Handed in by the caller and filled by the call, so an untouched object shows that no tag
        // was taken from the answer.
        Json tags = Json::object();
        const auto out = detail::take_specs_batch(repo.path(), c.body, "\"t\"", tags);
        EXPECT_EQ(tags.contains("specs"), c.tag_recorded) << c.name;
        EXPECT_EQ(out.specs.has_value(), c.specs_list) << c.name;
        EXPECT_EQ(out.canonical_docs.has_value(), c.docs_list) << c.name;
        EXPECT_EQ(!stdfs::exists(paths::specs_dir(repo.path()) / "legacy"), c.legacy_pruned)
            << c.name;
    }
}

TEST(SpecsBatch, ADocAndADomainOfTheSameNameBothStay) {
    TempDir repo;
    Json tags = Json::object();
    // The specs and the docs come back as two separate maps, so one name can stand in both without
    // either replacing the other. No tag is passed in this call, which is why tags stays empty
    // although both lists are valid.
    const auto out = detail::take_specs_batch(
        repo.path(),
        Json{{"specs", Json::array({Json{{"domain", "architecture"}, {"content", "S"}}})},
             {"canonical_docs", Json::array({Json{{"name", "architecture"}, {"content", "D"}}})}},
        std::nullopt, tags);
    EXPECT_EQ(out.specs, Json({{"architecture", "S"}}));
    EXPECT_EQ(out.canonical_docs, Json({{"architecture", "D"}}));
    EXPECT_TRUE(tags.empty());
}

// ---- Skills, custom docs, memories
// ---------------------------------------------------------------

TEST_F(RefreshTest, TheSkillsCacheHoldsOneFilePerAcceptedSkillAndPrunesTheRest) {
    const stdfs::path dir = paths::skills_dir(root());
    // Stale.md is not in the answer and must go. Readme.txt and the subfolder are not skill files,
    // so pruning passes them by.
    write_file(dir / "stale.md", "old");
    write_file(dir / "big.md", "old big");
    write_file(dir / "readme.txt", "kept");
    stdfs::create_directories(dir / "folder");
    // An older single-file cache, which is removed once skills have been written as separate
    // files.
    write_file(platform() / "skills.json", "[]");
    LogCapture logs;
    // Of the three skills one is accepted. The body of 100001 characters is refused and "Bad/Slug"
    // is not a usable file name.
    service.route(
        "GET", SKILLS_PATH,
        json_answer(Json{{"skills", Json::array({skill_record("review", "Review it"),
                                                 skill_record("big", std::string(100001, 'x')),
                                                 skill_record("Bad/Slug", "x")})}}));
    ASSERT_TRUE(refresh());
    EXPECT_NE(read_file(dir / "review.md").find("Review it"), std::string::npos);
    // The oversized skill is not written, but the server still lists its slug, so the earlier copy
    // is neither overwritten nor pruned as stale.
    EXPECT_EQ(read_file(dir / "big.md"), "old big");
    EXPECT_FALSE(stdfs::exists(dir / "stale.md"));
    EXPECT_TRUE(stdfs::exists(dir / "readme.txt"));
    EXPECT_TRUE(stdfs::is_directory(dir / "folder"));
    EXPECT_FALSE(stdfs::exists(platform() / "skills.json"));
    // A count of one shows that the oversized skill is not reported under this message; it belongs
    // to the bad slug alone.
    EXPECT_EQ(logs.count("Skipping skill with unsafe slug during sync cache: "), 1);
}

TEST(SkillsCache, WhatEachAnswerLeavesForTheFollowUp) {
    // Tells a failed fetch from an answer without skills. Both give an empty list, and the fetched
    // flag is what keeps them apart for the steps that follow.
    struct Case {
        const char* name;
        std::optional<Json> data;
        bool fetched;
        std::size_t listed;
        bool legacy_kept;
    };
    const Json two = Json::array({skill_record("a", "A"), skill_record("b", "B")});
    // A mapping without the member, or with a null there, is read as an empty list and still
    // counts as fetched. The old skills.json goes only when at least one skill takes its place, so
    // an empty answer does not delete it.
    const std::vector<Case> cases = {
        {"failed", std::nullopt, false, 0, true},
        {"empty list", Json::array(), true, 0, true},
        {"mapping without skills", Json::object(), true, 0, true},
        {"null skills", Json{{"skills", nullptr}}, true, 0, true},
        {"mapping with two", Json{{"skills", two}}, true, 2, false},
    };
    for (const auto& c : cases) {
        TempDir repo;
        write_file(paths::platform_dir(repo.path()) / "skills.json", "[]");
        const auto out = detail::cache_skills(repo.path(), c.data);
        EXPECT_EQ(out.fetched, c.fetched) << c.name;
        EXPECT_EQ(out.list.size(), c.listed) << c.name;
        EXPECT_EQ(stdfs::exists(paths::platform_dir(repo.path()) / "skills.json"), c.legacy_kept)
            << c.name;
        // The skills folder is not created for an empty result, so its presence means that
        // something was written to it.
        EXPECT_EQ(stdfs::exists(paths::skills_dir(repo.path())), c.listed > 0) << c.name;
    }
}

TEST(CustomDocsCache, EachScopeIsRebuiltFromItsValidDocumentsOrKept) {
    TempDir repo;
    const stdfs::path guidance = paths::guidance_dir(repo.path());
    write_file(guidance / "system" / "old.md", "old system");
    write_file(guidance / "project" / "old.md", "old project");
    LogCapture logs;
    // The two scopes are handled apart. The empty system list removes that folder. In project the
    // second "style" replaces the first, while the unsafe slug, the content that is a number and
    // the bare text are passed over; old.md goes because the scope is rebuilt from what remains.
    detail::cache_custom_docs(
        repo.path(),
        Json{{"system", Json::array()},
             {"project", Json::array({Json{{"slug", "style"}, {"content", "v1"}},
                                      Json{{"slug", "style"}, {"content", "v2"}},
                                      Json{{"slug", "../x"}, {"content", "no"}},
                                      Json{{"slug", "num"}, {"content", 5}}, "text"})}});
    EXPECT_FALSE(stdfs::exists(guidance / "system"));
    EXPECT_EQ(read_file(guidance / "project" / "style.md"), "v2");
    EXPECT_FALSE(stdfs::exists(guidance / "project" / "old.md"));
    EXPECT_FALSE(stdfs::exists(guidance / "project" / "num.md"));
    EXPECT_EQ(logs.count("Skipping custom doc with unsafe slug: "), 1);

    // Only unusable documents: the scope keeps what it had.
    detail::cache_custom_docs(
        repo.path(), Json{{"project", Json::array({Json{{"slug", "BAD"}, {"content", "x"}}})}});
    // A list whose documents are all unusable is not taken as an empty one: an empty list clears
    // the scope, but this one leaves the earlier file in place. The system scope is not mentioned
    // in that answer.
    EXPECT_EQ(read_file(guidance / "project" / "style.md"), "v2");
    // A failed fetch and an answer that is not a mapping change nothing.
    detail::cache_custom_docs(repo.path(), std::nullopt);
    detail::cache_custom_docs(repo.path(), Json::array());
    EXPECT_EQ(read_file(guidance / "project" / "style.md"), "v2");
    // Counted over the whole test, so a failure is logged a single time, and no call lets an
    // exception reach its caller.
    EXPECT_EQ(logs.count("Custom docs write failed (non-fatal) ("), 1);
}

TEST_F(RefreshTest, MemoriesAreWrittenOnlyWhenTheAnswerHoldsSome) {
    const stdfs::path file = paths::memories_file(root());
    struct Case {
        const char* name;
        CannedResponse answer;
        std::optional<std::string> expected; // absent: the previous file stays
    };
    const std::vector<Case> cases = {
        {"memories member",
         json_answer(Json{{"memories", Json::array({Json{{"key", "k"}, {"text", "caf\u00e9"}}})}}),
         "[\n  {\n    \"key\": \"k\",\n    \"text\": \"caf\\u00e9\"\n  }\n]"},
        {"data member only", json_answer(Json{{"data", Json::array({1})}}), "[\n  1\n]"},
        {"empty list", json_answer(Json::array()), std::nullopt},
        {"server error", CannedResponse{.status = 500, .body = "{}"}, std::nullopt},
        {"not json", CannedResponse{.body = "<html>"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Reset before each case, so a file that still says "previous" was left alone in this
        // round and not in an earlier one.
        write_file(file, "previous");
        service.route("GET", MEMORIES_PATH, c.answer);
        // The refresh as a whole succeeds even when the memories request fails or returns
        // something that is not JSON.
        ASSERT_TRUE(refresh()) << c.name;
        EXPECT_EQ(read_file(file), c.expected.value_or("previous")) << c.name;
    }
}

// ---- Adapters and the workspace follow-up -------------------------------------------------------

TEST(DistributionAdapters, ConfiguredNamesAreLookedUpThroughTheRegistryAliases) {
    TempDir repo;
    local_config::save_local_config(repo.path(),
                                    Json{{"agents", Json::array({"codex", "nonesuch", "devin"})}});
    std::vector<std::string> names;
    for (const auto* adapter : detail::distribution_adapters(repo.path()))
        names.emplace_back(adapter->name());
    // "codex" is resolved to the adapter named codex-cli, the unknown name is dropped without an
    // error, and the order of the config is kept.
    EXPECT_EQ(names, (std::vector<std::string>{"codex-cli", "devin"}));
}

TEST_F(RefreshTest, TheHookPathLeavesTheWorkingTreeAloneAndClearsHydrateMarkers) {
    const stdfs::path marker = paths::hydrate_attempts_yaml(root());
    write_file(marker, "korvidstate: 2026-01-01T00:00:00Z\n");
    // The argument false is the run from a hook, which updates the caches but writes no
    // instruction files; true is the interactive run used in the tests below. The hydrate marker
    // is cleared in both by a refresh that succeeds.
    ASSERT_TRUE(refresh(false));
    EXPECT_FALSE(stdfs::exists(marker));
    EXPECT_FALSE(stdfs::exists(root() / "CLAUDE.md"));
    EXPECT_FALSE(stdfs::exists(root() / "AGENTS.md"));
}

TEST_F(RefreshTest, InstructionFilesAreWrittenForEachConfiguredAgentThroughItsFileKey) {
    // The unknown agent stands between two known ones, so the file for claude-code shows that the
    // failure in the middle did not end the loop.
    local_config::save_local_config(
        root(), Json{{"agents", Json::array({"codex-cli", "nonesuch", "claude-code"})}});
    LogCapture logs;
    ASSERT_TRUE(refresh(true));
    // The file name comes from the agent: codex-cli writes AGENTS.md and claude-code writes
    // CLAUDE.md.
    EXPECT_NE(read_file(root() / "AGENTS.md").find("42"), std::string::npos);
    EXPECT_NE(read_file(root() / "CLAUDE.md").find("42"), std::string::npos);
    EXPECT_EQ(logs.count("Agent file write failed for nonesuch ("), 1);
    EXPECT_EQ(logs.count("Agent file write failed for codex-cli"), 0);
}

TEST_F(RefreshTest, FetchedSkillsReachTheConfiguredAgentsOnInteractiveRunsOnly) {
    local_config::save_local_config(root(), Json{{"agents", Json::array({"claude-code"})}});
    const stdfs::path skill = root() / ".claude/skills/korvid-review/SKILL.md";
    // The answer is a bare list here, without the mapping around it that other tests use; both
    // shapes are accepted.
    service.route("GET", SKILLS_PATH, json_answer(Json::array({skill_record("review", "R")})));
    ASSERT_TRUE(refresh(false));
    // The hook run fetched the same skill but did not hand it to the agent, since that would
    // change files in the working tree.
    EXPECT_FALSE(stdfs::exists(skill));
    ASSERT_TRUE(refresh(true));
    EXPECT_NE(read_file(skill).find('R'), std::string::npos);

    // A failed skills fetch distributes nothing: the agent keeps what it has.
    stdfs::remove_all(root() / ".claude/skills");
    // The agent's folder has just been deleted, while the skill from the run before is still in
    // the cache. If a failed fetch distributed from that cache, the folder would come back.
    service.route("GET", SKILLS_PATH, {.status = 500, .body = "{}"});
    ASSERT_TRUE(refresh(true));
    EXPECT_FALSE(stdfs::exists(root() / ".claude/skills"));
}

TEST_F(RefreshTest, AFailingDistributionFailsTheRefreshBeforeAnyInstructionFile) {
    const stdfs::path marker = paths::hydrate_attempts_yaml(root());
    write_file(marker, "korvidstate: 2026-01-01T00:00:00Z\n");
    // The text in the list is no skill record. On an interactive run this makes the distribution
    // throw, and the refresh reports it by stage and error class instead of passing the exception
    // on.
    service.route("GET", SKILLS_PATH, json_answer(Json::array({"not a skill record"})));
    const RefreshResult result = refresh(true);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.stage, "write_local_caches");
    EXPECT_EQ(result.error, "ValueError");
    EXPECT_FALSE(stdfs::exists(root() / "CLAUDE.md"));
    // The marker is cleared at the end of a refresh that succeeds, so a failure before that point
    // leaves it in place.
    EXPECT_TRUE(stdfs::exists(marker));
    // The caches written before the failure are kept; nothing is rolled back.
    EXPECT_TRUE(stdfs::exists(platform() / "architecture.txt"));
}

// An operating-system failure carries the system's own text beside its class, never its
// message (which names a path); any other failure carries none.
TEST_F(RefreshTest, AnOperatingSystemFailureCarriesTheSystemsReason) {
    // With a plain file in the way the system refuses to make entries below it, and its own text
    // for that error is "Not a directory".
    write_file(paths::specs_dir(root()), "a file where the specs folder belongs\n");
    const RefreshResult result = refresh();
    EXPECT_FALSE(result);
    EXPECT_EQ(result.stage, "write_local_caches");
    EXPECT_EQ(result.error, "OSError");
    EXPECT_EQ(result.reason, "Not a directory");

    // Clears the first obstacle, so that the second refresh gets as far as the bad skill record
    // and fails for a reason that does not come from the system.
    stdfs::remove_all(paths::specs_dir(root()));
    service.route("GET", SKILLS_PATH, json_answer(Json::array({"not a skill record"})));
    const RefreshResult refused = refresh(true);
    EXPECT_EQ(refused.error, "ValueError");
    EXPECT_EQ(refused.reason, std::nullopt);
}

TEST_F(RefreshTest, WithoutConfiguredOrDetectedAgentsClaudeCodeGetsItsFile) {
    ASSERT_TRUE(refresh(true));
    // With no agent in the config and no instruction file in the repository, CLAUDE.md is the
    // fallback.
    EXPECT_TRUE(stdfs::exists(root() / "CLAUDE.md"));
    EXPECT_FALSE(stdfs::exists(root() / "AGENTS.md"));

    // A detected file is rewritten, and no other.
    TempDir second;
    // An existing instruction file is what marks an agent as detected. The fixture's own folder
    // has CLAUDE.md by now, so a second repository is needed, and the refresh is called directly
    // with its path.
    write_file(second / "GEMINI.md", "# Gemini\n");
    ASSERT_TRUE(refresh_context_cache(KEY, service.base_url(), second.path(), PROJECT));
    EXPECT_NE(read_file(second / "GEMINI.md").find("korvid"), std::string::npos);
    // The fallback applies when nothing is configured or detected, so it must not add a file
    // beside the one that was found.
    EXPECT_FALSE(stdfs::exists(second / "CLAUDE.md"));
}

} // namespace
} // namespace korvid::project_sync::testing
