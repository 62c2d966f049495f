// `korvid diagram show`: the real binary, the context cache in a temporary repository and the
// fake hosted service on loopback for the fetch on a miss.

#include "hosted_workspace.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
using korvid::e2e::cockpit;
using korvid::json::Json;
using Workspace = korvid::e2e::HostedWorkspace;

// The 7 in both paths is the project id that `SetUp` writes to the config.
constexpr const char* DIAGRAM_PATH = "/api/state/7/diagram";
constexpr const char* STATE_PATH = "/api/state/7/declarative";

// Mixes usable entries with ones of the wrong shape. "broken" is text where a mapping belongs,
// "db" has a number for a name and a quoted x, "api" has a width but no height, one connection has
// a number as its target, another is plain text, and the index maps "Odd" to a number. The tests
// below state what becomes of them.
const char* const DIAGRAM = R"(metadata:
  geometry_available: true
elements:
  api:
    name: API
    type: service
    position: {x: 10, y: 2.5, z: 9}
    dimensions: {width: 100}
    parent: root
    is_boundary: yes
  broken: just text
  db:
    name: 42
    position: {x: "10", y: 3}
  later: {}
connections:
  - {source: api, target: db, type: sql}
  - {source: api, target: 5, protocol: https}
  - not a mapping
data_flow_element_index:
  API service: api
  Odd: 7
)";

// Of the five steps in "checkout", the plain text one is dropped and four remain. Of the flows,
// "empty" stays with no steps, while "skipped" is text and goes.
const char* const STATE = R"(data_flows:
  checkout:
    steps:
      - {element: API service, description: takes the order}
      - {element: Unknown}
      - {element: Odd}
      - {description: no element}
      - plain text
  empty: {}
  skipped: text
)";

class Diagram : public ::testing::Test {
  protected:
    void SetUp() override { ws.write_config("project_id: 7\n"); }
    // Runs the command in one mode and returns the `data` part of its JSON answer.
    Json run(const std::string& mode) const {
        return cockpit(ws.korvid({"diagram", "show", mode, "--json"}))["data"];
    }
    Workspace ws;
};

TEST_F(Diagram, ArchitectureFromTheCacheWithoutAFetch) {
    write_file(paths::diagram_yaml(ws.repo.root()), DIAGRAM);
    write_file(paths::state_yaml(ws.repo.root()), STATE);
    const Json data = run("architecture");
    EXPECT_EQ(ws.service.request_count(), 0u);
    EXPECT_EQ(data["available"], true);
    EXPECT_EQ(data["geometry_available"], true);
    EXPECT_TRUE(data["reason"].is_null());
    // The cached state does hold flows, but this mode leaves them out.
    EXPECT_EQ(data["flows"], Json::array());
    const Json& elements = data["elements"];
    // Four entries are listed in the YAML; "broken" isn't a mapping and is dropped.
    ASSERT_EQ(elements.size(), 3u) << elements;
    EXPECT_EQ(elements[0]["slug"], "api");
    // The z value in the YAML isn't passed on.
    EXPECT_EQ(elements[0]["position"], (Json{{"x", 10.0}, {"y", 2.5}}));
    // A width without a height doesn't make a size, so the whole value is null.
    EXPECT_TRUE(elements[0]["dimensions"].is_null());
    EXPECT_EQ(elements[0]["parent"], "root");
    // The YAML says `yes`, which is read as a boolean here.
    EXPECT_EQ(elements[0]["is_boundary"], true);
    // A number where text belongs, or text where a number belongs, counts as absent.
    EXPECT_EQ(elements[1]["slug"], "db");
    EXPECT_TRUE(elements[1]["name"].is_null());
    // Here y is a proper number, but the quoted x counts as absent, and half a position is
    // reported as none.
    EXPECT_TRUE(elements[1]["position"].is_null());
    EXPECT_EQ(elements[2]["slug"], "later");
    // "later" is an empty mapping: it stays in the list, and a missing boundary flag reads as
    // false.
    EXPECT_EQ(elements[2]["is_boundary"], false);
    // Absent values differ by field: a missing `type` and the numeric target 5 become empty
    // strings, while a missing `protocol` becomes null. The entry that isn't a mapping is dropped.
    EXPECT_EQ(
        data["connections"],
        (Json::array({{{"source", "api"}, {"target", "db"}, {"type", "sql"}, {"protocol", nullptr}},
                      {{"source", "api"}, {"target", ""}, {"type", ""}, {"protocol", "https"}}})));
}

TEST_F(Diagram, IntegralCoordinatesAreWrittenAsFloats) {
    write_file(paths::diagram_yaml(ws.repo.root()), DIAGRAM);
    const auto out = ws.korvid({"diagram", "show", "architecture", "--json"});
    // Looks at the raw text, because comparing parsed numbers need not tell 10 from 10.0.
    EXPECT_NE(out.out.find(R"("position":{"x":10.0,"y":2.5})"), std::string::npos) << out.out;
}

TEST_F(Diagram, DataFlowResolvesStepsThroughTheIndex) {
    write_file(paths::diagram_yaml(ws.repo.root()), DIAGRAM);
    write_file(paths::state_yaml(ws.repo.root()), STATE);
    const Json data = run("data-flow");
    EXPECT_EQ(ws.service.request_count(), 0u);
    // The index turns "API service" into "api". "Unknown" isn't in it and "Odd" leads to a number,
    // so both resolve to null but keep their raw text. The step without an element has null for
    // both and still shows its description.
    const Json want = Json::array(
        {{{"name", "checkout"},
          {"steps",
           Json::array(
               {{{"element", "api"},
                 {"raw_element", "API service"},
                 {"description", "takes the order"}},
                {{"element", nullptr}, {"raw_element", "Unknown"}, {"description", nullptr}},
                {{"element", nullptr}, {"raw_element", "Odd"}, {"description", nullptr}},
                {{"element", nullptr}, {"raw_element", nullptr}, {"description", "no element"}}})}},
         {{"name", "empty"}, {"steps", Json::array()}}});
    EXPECT_EQ(data["flows"], want);
}

TEST_F(Diagram, AMissFetchesOnceThenSuppressesForAMinute) {
    ws.service.route("GET", DIAGRAM_PATH, {.status = 404});
    // The full answer for a missing diagram: the lists are there but empty, so a reader needn't
    // check whether they exist.
    const Json expected = {{"available", false},           {"mode", "architecture"},
                           {"geometry_available", false},  {"elements", Json::array()},
                           {"connections", Json::array()}, {"flows", Json::array()},
                           {"reason", "no_analysis"}};
    EXPECT_EQ(run("architecture"), expected);
    EXPECT_EQ(ws.service.request_count(), 1u);
    EXPECT_EQ(run("architecture"), expected);
    // Each `run` is a new process, so the memory of the miss has to outlive the process that made
    // it.
    EXPECT_EQ(ws.service.request_count(), 1u);
}

TEST_F(Diagram, AMissIsHydratedFromTheService) {
    ws.service.route(
        "GET", DIAGRAM_PATH,
        {.body = "elements:\n  a: {position: {x: 1, y: 2}}\n", .content_type = "application/yaml"});
    ws.service.route("GET", STATE_PATH,
                     {.body = "data_flows:\n  f: {steps: [{element: a}]}\n",
                      .content_type = "application/yaml"});
    const Json data = run("data-flow");
    EXPECT_EQ(data["available"], true);
    // The positions are there, but the YAML has no `geometry_available` flag, and the reason
    // follows the flag.
    EXPECT_EQ(data["reason"], "geometry_unavailable");
    EXPECT_EQ(data["elements"][0]["position"], (Json{{"x", 1.0}, {"y", 2.0}}));
    ASSERT_EQ(data["flows"].size(), 1u);
    EXPECT_EQ(data["flows"][0]["steps"][0]["raw_element"], "a");
    // One request for the diagram and one for the state, which holds the flows.
    EXPECT_EQ(ws.service.request_count(), 2u);
}

TEST_F(Diagram, AnEmptyOrCorruptCacheIsPresentAndNeverFetched) {
    write_file(paths::diagram_yaml(ws.repo.root()), "{}\n");
    // The list is never closed, so this isn't valid YAML. The file still counts as present: the
    // answer has no flows, and nothing is fetched to replace it.
    write_file(paths::state_yaml(ws.repo.root()), "data_flows: [\n");
    const Json data = run("data-flow");
    EXPECT_EQ(data["available"], true);
    EXPECT_EQ(data["reason"], "geometry_unavailable");
    EXPECT_EQ(data["flows"], Json::array());
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(Diagram, UsageErrors) {
    // The first call lacks `--json`; the second has a capital letter in the mode, which is matched
    // with regard to case.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"diagram", "show", "architecture"},
             {"diagram", "show", "Architecture", "--json"},
         }) {
        const auto run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_NE(ws.korvid({"diagram", "show", "architecture"})
                  .err.find("korvid diagram show currently requires --json."),
              std::string::npos);
    EXPECT_EQ(ws.service.request_count(), 0u);
}

} // namespace
