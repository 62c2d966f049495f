/*
 * Each test gets its own repository folder and service, and SetUp fills the routes with answers
 * that let a refresh succeed. A test then overrides single routes, calls refresh(), and checks the
 * returned stage, the files under platform(), the stored config() and the requests the service
 * recorded. Registering a path again must replace its earlier answer, because the failure and
 * delay cases depend on that.
 */
#pragma once
// A fake hosted service serving one project's whole context, and the helpers the context
// refresh suites share.

#include "fakeservice/fake_service.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/support/json/json.hpp"

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::project_sync::testing {

namespace stdfs = std::filesystem;
using json::Json;
using korvid::testkit::CannedResponse;
using korvid::testkit::FakeService;
using korvid::testkit::LogCapture;
using korvid::testkit::read_file;
using korvid::testkit::RecordedRequest;
using korvid::testkit::ScopedEnv;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

inline const std::string KEY = "refresh-key-0123456789";
// AGENT and STATE spell out the same number, so change all three together or the refresh will ask
// for paths that have no route.
inline constexpr long long PROJECT = 42;
inline const std::string AGENT = "/api/agent/projects/42";
inline const std::string STATE = "/api/state/42";

// These are built at start-up from AGENT and STATE, so they must stay below them.
inline const std::string CONTEXT_PATH = AGENT + "/context/full";
inline const std::string SPECS_PATH = STATE + "/specs";
inline const std::string GUARDRAILS_PATH = AGENT + "/govern/rules/resolved";
inline const std::string SKILLS_PATH = AGENT + "/skills";
inline const std::string DOCS_PATH = AGENT + "/custom-docs";
inline const std::string MEMORIES_PATH = AGENT + "/memories";
// The declarative artifacts: cache name and endpoint.
inline const std::vector<std::pair<std::string, std::string>> ARTIFACTS = {
    {"korvidstate", STATE + "/declarative"},
    {"korvidmap", STATE + "/map"},
    {"korvidrules", STATE + "/rules"},
    {"korviddiagram", STATE + "/diagram"},
};

// The tag is given with its quotes, as in "\"specs-v1\"", because the tests expect that exact text
// back in If-None-Match.
inline CannedResponse json_answer(const Json& body, std::optional<std::string> etag = {}) {
    return CannedResponse{.status = 200, .body = body.dump(), .etag = std::move(etag)};
}

inline Json skill_record(std::string_view slug, std::string_view content,
                         std::string_view source = "project") {
    return Json{{"contextType", "skill:" + std::string(slug)},
                {"content", std::string(content)},
                {"source", std::string(source)},
                {"metadata", {{"name", std::string(slug)}, {"description", "d"}}}};
}

// A repository folder and a service answering every route of a full refresh.
class RefreshTest : public ::testing::Test {
  public:
    void SetUp() override {
        // A value inherited from the shell would turn on the debug log, and the stage tests expect
        // no log path.
        env.unset("KORVID_DEBUG");
        // Interactive refreshes never reach the npm registry from a test.
        env.set("KORVID_SKIP_PLATFORM_SKILLS", "1");
        // Listing a system here lets the refresh build the system context from this body; without
        // "systems" it requests CONTEXT_PATH a second time.
        serve_context(Json{{"architecture", Json::array()},
                           {"systems", Json::array({Json{{"id", 7}, {"name", "Core"}}})}});
        // Body and tag both carry the artifact's name, so korvidmap gets "korvidmap_key: v1" and a
        // swapped file or tag shows up.
        for (const auto& [name, path] : ARTIFACTS)
            serve_artifact(path, name + "_key: v1\n", "\"" + name + "-v1\"");
        service.route(
            "GET", SPECS_PATH,
            json_answer(
                Json{{"specs",
                      Json::array({Json{{"domain", "billing"}, {"content", "# Billing\n"}}})},
                     {"canonical_docs",
                      Json::array({Json{{"name", "architecture"}, {"content", "# Arch\n"}}})}},
                "\"specs-v1\""));
        // Empty but well-formed: a "rules" value that is not a list would fail the refresh at
        // write_local_caches.
        service.route("GET", GUARDRAILS_PATH, json_answer(Json{{"rules", Json::array()}}));
        service.route("GET", SKILLS_PATH, json_answer(Json::array()));
        service.route("GET", DOCS_PATH,
                      json_answer(Json{{"system", Json::array()}, {"project", Json::array()}}));
        service.route("GET", MEMORIES_PATH, json_answer(Json{{"memories", Json::array()}}));
    }

    void serve_context(const Json& body) { service.route("GET", CONTEXT_PATH, json_answer(body)); }
    void serve_artifact(const std::string& path, const std::string& yaml,
                        std::optional<std::string> etag = {}) {
        service.route("GET", path,
                      CannedResponse{.status = 200,
                                     .body = yaml,
                                     .content_type = "application/yaml",
                                     .etag = std::move(etag)});
    }

    // Repeated calls in one test share the repository folder, so a later call sends the tags an
    // earlier one stored.
    RefreshResult refresh(bool mutate_workspace = false) {
        return refresh_context_cache_detailed(KEY, service.base_url(), root(), PROJECT,
                                              {.mutate_workspace = mutate_workspace});
    }

    [[nodiscard]] const stdfs::path& root() const { return repo.path(); }
    [[nodiscard]] stdfs::path platform() const { return paths::platform_dir(root()); }
    [[nodiscard]] Json config() const { return local_config::load_local_config(root()); }

    // Matches the whole path and returns copies, which outlive clear_requests(). The result is
    // empty when nothing was sent.
    [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (auto& request : service.requests())
            if (request.path == path)
                found.push_back(request);
        return found;
    }

    // These are public because the stage cases arrange them from lambdas and a free function
    // outside the class. Being declared first, env is destroyed last, after the folder and the
    // service.
    ScopedEnv env;
    FakeService service;
    TempDir repo{"korvid-refresh"};
};

} // namespace korvid::project_sync::testing
