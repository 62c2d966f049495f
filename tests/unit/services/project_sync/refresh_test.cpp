// The frame of the context refresh against the fake service: the early exit, the fetch phase
// (six fetches in flight together), entity tags with real 304 answers, the stored-tag mend,
// the stages failures stop at, and the debug log pointer.

#include "refresh_fixture.hpp"

#include "korvid/services/project_sync/debug_log.hpp"

#include <chrono>
#include <functional>

namespace korvid::project_sync::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> files_under(const stdfs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path().lexically_relative(dir).string());
    return found;
}

TEST_F(RefreshTest, AMissingProjectIdStopsBeforeAnythingIsReadOrSent) {
    env.set("KORVID_DEBUG", "1");
    for (const std::optional<api::Id>& id :
         {std::optional<api::Id>(), std::optional<api::Id>(0), std::optional<api::Id>("")}) {
        const RefreshResult result =
            refresh_context_cache_detailed(KEY, service.base_url(), root(), id);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.stage, "missing_project_id");
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_EQ(result.log_path, std::nullopt);
        EXPECT_FALSE(refresh_context_cache(KEY, service.base_url(), root(), id));
    }
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_TRUE(files_under(root()).empty());
}

TEST_F(RefreshTest, ASuccessfulRefreshWritesTheCacheAndStampsItsTagsAndStatuses) {
    const RefreshResult result = refresh();
    ASSERT_TRUE(result) << result.stage.value_or("") << " " << result.error.value_or("");
    EXPECT_EQ(result.stage, std::nullopt);

    for (const auto& [name, path] : ARTIFACTS)
        EXPECT_EQ(read_file(platform() / (name + ".yaml")), name + "_key: v1\n");
    EXPECT_EQ(read_file(paths::specs_dir(root()) / "billing" / "spec.md"), "# Billing\n");
    EXPECT_EQ(read_file(paths::canonical_docs_dir(root()) / "architecture.md"), "# Arch\n");
    const Json cache = config()["cache"];
    EXPECT_EQ(cache["etags"].size(), 5u);
    for (const char* name : {"korvidstate", "korvidmap", "korvidrules", "korviddiagram", "specs"})
        EXPECT_EQ(cache["etags"][name], "\"" + std::string(name) + "-v1\"") << name;
    EXPECT_EQ(cache["fetch_status"]["korvidrules"], 200);

    // The context named its systems, so the system context was built without a second request.
    EXPECT_EQ(requests_to(CONTEXT_PATH).size(), 1u);
    // Nothing conditional was sent on the first run: no tag was stored yet.
    for (const auto& request : service.requests())
        EXPECT_FALSE(request.has_header("If-None-Match")) << request.path;
    EXPECT_TRUE(refresh_context_cache(KEY, service.base_url(), root(), PROJECT));
}

TEST_F(RefreshTest, TheSixFetchesAreInFlightTogether) {
    // Without systems in the context, task (a) asks for the context itself: six first requests.
    serve_context(Json{{"architecture", Json::array()}});
    const auto delay = 800ms;
    const auto delayed = [&](const std::string& path, CannedResponse answer) {
        answer.delay = delay;
        service.route("GET", path, std::move(answer));
    };
    delayed(ARTIFACTS[0].second, CannedResponse{.body = "a: 1\n"});
    delayed(SPECS_PATH, json_answer(Json{{"specs", Json::array()}}));
    delayed(GUARDRAILS_PATH, json_answer(Json{{"rules", Json::array()}}));
    delayed(SKILLS_PATH, json_answer(Json::array()));
    delayed(DOCS_PATH, json_answer(Json::object()));

    ASSERT_TRUE(refresh());
    const auto all = service.requests();
    ASSERT_GE(all.size(), 7u);
    EXPECT_EQ(all[0].path, CONTEXT_PATH);
    // The first requests of the six tasks: the context again (a), the first artifact (b),
    // specs, guardrails, skills, custom docs.
    std::vector<std::string> first_six;
    std::chrono::steady_clock::time_point earliest = all[1].received, latest = all[1].received;
    for (std::size_t i = 1; i < 7; ++i) {
        first_six.push_back(all[i].path);
        earliest = std::min(earliest, all[i].received);
        latest = std::max(latest, all[i].received);
    }
    std::sort(first_six.begin(), first_six.end());
    std::vector<std::string> expected = {CONTEXT_PATH,    ARTIFACTS[0].second, SPECS_PATH,
                                         GUARDRAILS_PATH, SKILLS_PATH,         DOCS_PATH};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(first_six, expected);
    // All six arrived before the first delayed answer could have been sent.
    EXPECT_LT(latest - earliest, delay);
    // Memories are asked for after the fetch phase, on the calling thread.
    EXPECT_EQ(all.back().path, MEMORIES_PATH);
}

// The hook path's one network budget caps the worker threads too: fetches past it end as
// time-outs (status 0, or absent) and the refresh still completes with what it has.
TEST_F(RefreshTest, TheNetworkBudgetCapsEveryWorkerThread) {
    for (const auto& [name, path] : ARTIFACTS)
        service.route("GET", path, {.body = "a: 1\n", .delay = 5s});
    for (const std::string& path : {SPECS_PATH, GUARDRAILS_PATH, SKILLS_PATH, DOCS_PATH})
        service.route("GET", path, {.body = "{}", .delay = 5s});
    api::NetworkBudget budget(0.5);
    const RefreshResult result = refresh();
    ASSERT_TRUE(result) << result.stage.value_or("");
    for (const auto& [name, path] : ARTIFACTS) {
        EXPECT_EQ(config()["cache"]["fetch_status"][name], 0) << name;
        EXPECT_FALSE(stdfs::exists(platform() / (name + ".yaml"))) << name;
    }
    EXPECT_FALSE(stdfs::exists(paths::specs_dir(root())));
}

TEST_F(RefreshTest, StoredTagsAreSentAndA304KeepsTheCachedCopies) {
    ASSERT_TRUE(refresh());
    const auto rules_time = stdfs::last_write_time(platform() / "korvidmap.yaml");
    service.clear_requests();

    ASSERT_TRUE(refresh());
    for (const auto& [name, path] : ARTIFACTS) {
        const auto sent = requests_to(path);
        ASSERT_EQ(sent.size(), 1u) << path;
        EXPECT_EQ(sent[0].header("If-None-Match"), "\"" + name + "-v1\"") << path;
    }
    EXPECT_EQ(requests_to(SPECS_PATH).at(0).header("If-None-Match"), "\"specs-v1\"");
    EXPECT_EQ(config()["cache"]["fetch_status"]["korvidmap"], 304);
    EXPECT_EQ(config()["cache"]["etags"]["specs"], "\"specs-v1\"");
    EXPECT_EQ(stdfs::last_write_time(platform() / "korvidmap.yaml"), rules_time);
    EXPECT_EQ(read_file(paths::specs_dir(root()) / "billing" / "spec.md"), "# Billing\n");
}

// A stored tag whose cached copy is gone would be answered 304 for ever: it is not sent.
TEST_F(RefreshTest, TagsOfCachedCopiesThatAreGoneOrDamagedAreNotSent) {
    ASSERT_TRUE(refresh());
    stdfs::remove(platform() / "korvidrules.yaml");
    write_file(platform() / "korvidmap.yaml", "- a list\n- not a mapping\n");
    write_file(platform() / "korviddiagram.yaml", "key: [unclosed\n");
    service.clear_requests();

    ASSERT_TRUE(refresh());
    EXPECT_EQ(requests_to(ARTIFACTS[0].second).at(0).header("If-None-Match"), "\"korvidstate-v1\"");
    for (std::size_t i = 1; i < ARTIFACTS.size(); ++i)
        EXPECT_FALSE(requests_to(ARTIFACTS[i].second).at(0).has_header("If-None-Match"))
            << ARTIFACTS[i].first;
    EXPECT_EQ(read_file(platform() / "korvidrules.yaml"), "korvidrules_key: v1\n");
    EXPECT_EQ(read_file(platform() / "korvidmap.yaml"), "korvidmap_key: v1\n");
    EXPECT_EQ(read_file(platform() / "korviddiagram.yaml"), "korviddiagram_key: v1\n");
    EXPECT_TRUE(requests_to(SPECS_PATH).at(0).has_header("If-None-Match"));

    // The specs tag stands for both caches: sent while either still holds a document.
    stdfs::remove_all(paths::specs_dir(root()));
    EXPECT_EQ(detail::stored_etags(root()).count("specs"), 1u);
    stdfs::remove(paths::canonical_docs_dir(root()) / "architecture.md");
    write_file(paths::canonical_docs_dir(root()) / "notes.txt", "not a doc");
    EXPECT_EQ(detail::stored_etags(root()).count("specs"), 0u);
    service.clear_requests();
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(requests_to(SPECS_PATH).at(0).has_header("If-None-Match"));
    EXPECT_EQ(read_file(paths::specs_dir(root()) / "billing" / "spec.md"), "# Billing\n");
    EXPECT_EQ(read_file(paths::canonical_docs_dir(root()) / "architecture.md"), "# Arch\n");
}

TEST_F(RefreshTest, NoConfigurationOrAnEmptyTagMapSendsNothingConditional) {
    for (const Json& stored :
         {Json(nullptr), Json{{"cache", nullptr}}, Json{{"cache", {{"etags", Json::object()}}}},
          Json{{"cache", {{"etags", "not a mapping"}}}}}) {
        if (!stored.is_null())
            local_config::save_local_config(root(), stored);
        EXPECT_TRUE(detail::stored_etags(root()).empty()) << stored.dump();
    }
}

struct StageCase {
    const char* name;
    std::function<void(RefreshTest&)> arrange;
    const char* stage;
    const char* error;
    bool cache_written;
    friend void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }
};

class RefreshStages : public RefreshTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(RefreshStages, AFailureStopsAtItsStageWithTheClassNameOnly) {
    GetParam().arrange(*this);
    const RefreshResult result = refresh();
    EXPECT_FALSE(result);
    EXPECT_EQ(result.stage, GetParam().stage);
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(result.log_path, std::nullopt);
    EXPECT_EQ(stdfs::exists(platform() / "architecture.txt"), GetParam().cache_written);
}

// A stored tag holding a control character is refused by the declarative fetch before it
// sends anything: the one way task (b) itself fails.
void poison_rules_tag(RefreshTest& test) {
    write_file(paths::rules_yaml(test.repo.path()), "kept: yes\n");
    local_config::save_local_config(test.repo.path(),
                                    Json{{"cache", {{"etags", {{"korvidrules", "bad\x01tag"}}}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Stages, RefreshStages,
    ::testing::Values(
        StageCase{"context404",
                  [](RefreshTest& test) {
                      test.service.route("GET", CONTEXT_PATH, {.status = 404, .body = "{}"});
                  },
                  "fetch_context", "RuntimeError", false},
        StageCase{"contextNotJson",
                  [](RefreshTest& test) {
                      test.service.route("GET", CONTEXT_PATH, {.body = "<html>oops</html>"});
                  },
                  "fetch_context", "RuntimeError", false},
        StageCase{"systemContext",
                  [](RefreshTest& test) {
                      test.serve_context(Json{{"systems", Json::array({"not an object"})}});
                  },
                  "fetch_system_context", "TypeError", false},
        StageCase{"declarative", poison_rules_tag, "fetch_declarative_state", "ValueError", false},
        StageCase{"bothFatalTasks",
                  [](RefreshTest& test) {
                      poison_rules_tag(test);
                      test.serve_context(Json{{"systems", Json::array({"not an object"})}});
                  },
                  "fetch_system_context", "TypeError", false},
        StageCase{"specsBodyIsAList",
                  [](RefreshTest& test) {
                      test.service.route("GET", SPECS_PATH, json_answer(Json::array({1, 2})));
                  },
                  "fetch_declarative_state", "TypeError", false},
        StageCase{"rulesMergeAfterTheCacheWrite",
                  [](RefreshTest& test) {
                      test.service.route("GET", GUARDRAILS_PATH,
                                         json_answer(Json{{"rules", "not a list"}}));
                  },
                  "write_local_caches", "TypeError", true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(RefreshTest, FailedSideFetchesAreNonFatalAndNamedInOneDebugLineEach) {
    LogCapture logs;
    service.route("GET", SPECS_PATH, {.status = 500, .body = "{}"});
    service.route("GET", GUARDRAILS_PATH, {.status = 500, .body = "{}"});
    service.route("GET", SKILLS_PATH, {.body = "not json"});
    service.route("GET", DOCS_PATH, {.status = 403, .body = "{}"});
    const RefreshResult result = refresh();
    EXPECT_TRUE(result) << result.stage.value_or("");
    for (const char* label : {"Guardrails", "Skills", "Custom docs"})
        EXPECT_EQ(logs.count(std::string(label) + " fetch failed (non-fatal) ("), 1) << label;
    // The specs fetch absorbs its own failures: nothing to log, nothing written or pruned.
    EXPECT_EQ(logs.count("Specs fetch failed"), 0);
    EXPECT_FALSE(stdfs::exists(paths::specs_dir(root())));
    EXPECT_FALSE(config()["cache"]["etags"].contains("specs"));
    // A failed guardrails fetch neither merges nor creates the rules file beyond the artifact.
    EXPECT_EQ(read_file(paths::rules_yaml(root())), "korvidrules_key: v1\n");
}

TEST_F(RefreshTest, AGuardrailsAnswerOfNullIsNoAnswerWhileAnEmptyOneMarksTheRulesSynced) {
    service.route("GET", ARTIFACTS[2].second, {.status = 404, .body = "{}"});
    service.route("GET", GUARDRAILS_PATH, {.body = "null"});
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(stdfs::exists(paths::rules_yaml(root())));
    service.route("GET", GUARDRAILS_PATH, {.body = "{}"});
    ASSERT_TRUE(refresh());
    EXPECT_EQ(read_file(paths::rules_yaml(root())), "");
}

TEST_F(RefreshTest, TheDebugLogReceivesTheFailureOnlyWhenEnabled) {
    service.route("GET", CONTEXT_PATH, {.status = 404, .body = "{}"});
    EXPECT_EQ(refresh().log_path, std::nullopt);
    EXPECT_FALSE(stdfs::exists(sync_log_path(root())));

    env.set("KORVID_DEBUG", " yes ");
    const RefreshResult logged = refresh();
    ASSERT_TRUE(logged.log_path);
    EXPECT_EQ(*logged.log_path, sync_log_path(root()));
    const std::string text = read_file(*logged.log_path);
    EXPECT_NE(text.find(" stage=fetch_context ---\nRuntimeError: "), std::string::npos) << text;

    // A file where the logs folder belongs: no log, the rest of the result unchanged.
    stdfs::remove_all(sync_log_path(root()).parent_path());
    write_file(sync_log_path(root()).parent_path(), "in the way");
    const RefreshResult unlogged = refresh();
    EXPECT_EQ(unlogged.log_path, std::nullopt);
    EXPECT_EQ(unlogged.stage, "fetch_context");
    EXPECT_EQ(unlogged.error, "RuntimeError");
}

} // namespace
} // namespace korvid::project_sync::testing
