/*
 * Checks the wrappers that turn a typed call into one HTTP request. A table pairs each call with
 * the request it should produce, and it is run twice: against the fake service to compare method,
 * path, query and body, and against a closed port to compare the wording of the error. The base
 * URL is passed to each call rather than stored in the row, which is what lets one table serve
 * both runs. The remaining tests cover what a table row cannot show: input refused before sending,
 * 404 wording, reshaping of answers and narrowed status lists.
 */
#include "fixture.hpp"

#include <functional>

namespace korvid::api::testing {
namespace {

// One row of the table: a call and the single request expected from it. The members are filled by
// position, so adding or moving one means touching every row.
struct WrapperCase {
    std::string name;
    // Receives the base URL when it is run. It must be repeatable and must discard its result,
    // since both table tests look only at the request or the error.
    std::function<void(const std::string& base)> call;
    std::string method;
    // Compared in its encoded form, so the key "a key" is written here as "a%20key".
    std::string path;
    // Decoded name and value pairs, in the order in which they are sent. An empty list also
    // demands that the target has no question mark.
    Pairs query;
    std::optional<Json> body; // absent: no body expected
    // Starts with a space because it follows "Network error" directly. The wording is fixed per
    // wrapper and can differ by scope: a project memory is "saving", a team memory "writing".
    std::string error_context;
};

// Throws on malformed text, so a slip in an expected value stops the test instead of being
// compared as some other value.
Json J(const char* text) {
    return Json::parse(text);
}

// Builds the table anew for each test that asks for it. Each call must send exactly one request
// and use only valid path values, because the network error test needs it to get as far as
// connecting. A new wrapper needs at least one row here to be covered by both runs.
std::vector<WrapperCase> wrapper_cases() {
    // The lambdas capture this by value: they are called after the function has returned, when a
    // reference to the local would dangle.
    const Json memory = J(R"({"key":"k1","content":"c"})");
    // The rows pin down what is left out and what is not. Empty optional filters vanish, such as
    // source_agent = "", but the required intent of fetch_guidance is sent even when empty. Zero
    // is a real value: teamId 0 and cloneFromProjectId 0 appear in the body. Flags left at their
    // default are not sent, while an explicit false such as resolved or include_changes is. A team
    // scope without an id uses the path without "/teams/<id>".
    return {
        {"fetch_memories",
         [](auto& u) { (void)fetch_memories(Id(12), KEY, u); },
         "GET",
         "/api/agent/projects/12/memories",
         {},
         std::nullopt,
         " fetching memories"},
        {"fetch_memories_with_facets filters",
         [](auto& u) {
             (void)fetch_memories_with_facets(Id("12"), KEY, u,
                                              {.category = "c", .source_agent = "", .tag = "t"});
         },
         "GET",
         "/api/agent/projects/12/memories",
         {{"category", "c"}, {"tag", "t"}},
         std::nullopt,
         " fetching memories"},
        {"upload_memory",
         [memory](auto& u) { (void)upload_memory(Id(12), KEY, u, memory); },
         "POST",
         "/api/agent/projects/12/memories",
         {},
         memory,
         " saving project memory"},
        {"upload_memories",
         [memory](auto& u) { (void)upload_memories(Id(12), KEY, u, Json::array({memory})); },
         "POST",
         "/api/agent/projects/12/memories/bulk",
         {},
         Json{{"memories", Json::array({memory})}},
         " uploading memories"},
        {"upload_scoped_memory project",
         [memory](auto& u) { (void)upload_scoped_memory("project", Id(12), KEY, u, memory); },
         "POST",
         "/api/agent/projects/12/memories",
         {},
         memory,
         " saving project memory"},
        {"upload_scoped_memory team",
         [memory](auto& u) { (void)upload_scoped_memory("team", Id(7), KEY, u, memory); },
         "POST",
         "/api/agent/teams/7/memories",
         {},
         memory,
         " writing team memory"},
        {"archive system memory",
         [](auto& u) { (void)set_scoped_memory_archived("system", Id(3), "a key", true, KEY, u); },
         "DELETE",
         "/api/agent/systems/3/memories/a%20key",
         {},
         std::nullopt,
         " archiving system memory"},
        {"restore team memory",
         [](auto& u) {
             (void)set_scoped_memory_archived("team", std::nullopt, "k", false, KEY, u);
         },
         "POST",
         "/api/agent/memories/k/restore",
         {},
         Json::object(),
         " restoring team memory"},
        {"fetch_scoped_memories_with_facets",
         [](auto& u) {
             (void)fetch_scoped_memories_with_facets("team", Id(7), KEY, u,
                                                     {.category = "a",
                                                      .source_agent = "b",
                                                      .tag = "c",
                                                      .key = "d",
                                                      .search = "e f",
                                                      .resolved = false,
                                                      .status = "active"});
         },
         "GET",
         "/api/agent/teams/7/memories",
         {{"category", "a"},
          {"source_agent", "b"},
          {"tag", "c"},
          {"key", "d"},
          {"search", "e f"},
          {"resolved", "false"},
          {"status", "active"}},
         std::nullopt,
         " fetching team memories"},
        {"fetch_project_state",
         [](auto& u) {
             (void)fetch_project_state(
                 Id(12), KEY, u,
                 {.path = "p", .include = "i", .lifecycle_state = "l", .metadata_only = true});
         },
         "GET",
         "/api/agent/projects/12/state",
         {{"path", "p"}, {"include", "i"}, {"lifecycle_state", "l"}, {"metadata_only", "true"}},
         std::nullopt,
         " fetching project state"},
        {"fetch_project_state defaults",
         [](auto& u) { (void)fetch_project_state(Id(12), KEY, u, {.path = ""}); },
         "GET",
         "/api/agent/projects/12/state",
         {},
         std::nullopt,
         " fetching project state"},
        {"fetch_source_of_truth_doc",
         [](auto& u) { (void)fetch_source_of_truth_doc(Id(12), KEY, u, "adr"); },
         "GET",
         "/api/agent/projects/12/context",
         {{"type", "adr"}, {"format", "compact_markdown"}},
         std::nullopt,
         " fetching adr doc"},
        {"fetch_architecture_spec",
         [](auto& u) { (void)fetch_architecture_spec(Id(12), KEY, u); },
         "GET",
         "/api/agent/projects/12/context",
         {{"type", "architecture_spec"}, {"format", "compact_markdown"}},
         std::nullopt,
         " fetching architecture_spec doc"},
        {"fetch_element_details",
         [](auto& u) { (void)fetch_element_details(Id(12), KEY, u, "svc.api"); },
         "GET",
         "/api/agent/projects/12/architecture/elements/svc.api",
         {},
         std::nullopt,
         " fetching element details"},
        {"fetch_data_flows",
         [](auto& u) { (void)fetch_data_flows(Id(12), KEY, u, "t1"); },
         "GET",
         "/api/agent/projects/12/data-flows",
         {{"traceId", "t1"}},
         std::nullopt,
         " fetching data flows"},
        {"fetch_capabilities",
         [](auto& u) {
             (void)fetch_capabilities(
                 Id(12), KEY, u, {.category = "a", .feature = "b", .status = "c", .search = "d"});
         },
         "GET",
         "/api/agent/projects/12/capabilities",
         {{"category", "a"}, {"feature", "b"}, {"status", "c"}, {"search", "d"}},
         std::nullopt,
         " fetching capabilities"},
        {"fetch_rules",
         [](auto& u) { (void)fetch_rules(Id(12), KEY, u, {.rule_type = "constraint"}); },
         "GET",
         "/api/agent/projects/12/rules",
         {{"type", "constraint"}},
         std::nullopt,
         " fetching project rules"},
        {"fetch_tech_stack",
         [](auto& u) { (void)fetch_tech_stack(Id(12), KEY, u); },
         "GET",
         "/api/agent/projects/12/tech-stack",
         {},
         std::nullopt,
         " fetching tech stack"},
        {"fetch_skills",
         [](auto& u) { (void)fetch_skills(Id(12), KEY, u, {.category = "c"}); },
         "GET",
         "/api/agent/projects/12/skills",
         {{"category", "c"}},
         std::nullopt,
         " fetching project skills"},
        {"fetch_guidance",
         [](auto& u) {
             (void)fetch_guidance(KEY, u, "",
                                  {.category = "", .keywords = {"a", "b", "c"}, .fmt = "md"});
         },
         "GET",
         "/api/agent/guidance",
         {{"intent", ""}, {"keywords", "a,b,c"}, {"format", "md"}},
         std::nullopt,
         " fetching guidance"},
        {"fetch_guardrails",
         [](auto& u) { (void)fetch_guardrails(Id(12), KEY, u); },
         "GET",
         "/api/agent/projects/12/govern/rules/resolved",
         {},
         std::nullopt,
         " fetching guardrails"},
        {"fetch_custom_docs",
         [](auto& u) { (void)fetch_custom_docs(Id(12), KEY, u); },
         "GET",
         "/api/agent/projects/12/custom-docs",
         {},
         std::nullopt,
         " fetching custom docs"},
        {"fetch_system_detail",
         [](auto& u) { (void)fetch_system_detail(Id(3), KEY, u, "context"); },
         "GET",
         "/api/agent/systems/3/context",
         {},
         std::nullopt,
         " fetching system context"},
        {"resolve_project",
         [](auto& u) { (void)resolve_project(KEY, u, "git@h:o/r.git", 0); },
         "POST",
         "/api/agent/projects/resolve",
         {},
         J(R"({"repositoryRemote":"git@h:o/r.git","teamId":0})"),
         " resolving project"},
        {"create_project",
         [](auto& u) {
             (void)create_project(KEY, u, "T",
                                  {.description = "",
                                   .clone_from_project_id = 0,
                                   .clone_customization_hint = "",
                                   .repository_remote = ""});
         },
         "POST",
         "/api/agent/projects",
         {},
         J(R"({"title":"T","description":"","connectionType":"cli","cloneFromProjectId":0})"),
         " creating project"},
        {"create_project all options",
         [](auto& u) {
             (void)create_project(KEY, u, "T",
                                  {.description = "d",
                                   .clone_from_project_id = 4,
                                   .clone_customization_hint = "h",
                                   .repository_remote = "git@h:o/r.git"});
         },
         "POST",
         "/api/agent/projects",
         {},
         J(R"({"title":"T","description":"d","connectionType":"cli",
               "repositoryRemote":"git@h:o/r.git","cloneFromProjectId":4,
               "cloneCustomizationHint":"h"})"),
         " creating project"},
        {"fetch_public_catalog",
         [](auto& u) { (void)fetch_public_catalog(KEY, u); },
         "GET",
         "/api/projects/public/catalog",
         {},
         std::nullopt,
         " fetching public catalog"},
        {"write_scoped_skill team",
         [](auto& u) { (void)write_scoped_skill("team", std::nullopt, KEY, u, J(R"({"s":1})")); },
         "POST",
         "/api/agent/skills",
         {},
         J(R"({"s":1})"),
         " writing team skill"},
        {"create_rule",
         [](auto& u) { (void)create_rule(Id(12), KEY, u, J(R"({"r":1})")); },
         "POST",
         "/api/agent/projects/12/rules",
         {},
         J(R"({"r":1})"),
         " writing project rule"},
        {"fetch_scoped_rules system",
         [](auto& u) { (void)fetch_scoped_rules("system", Id(3), KEY, u, {.status = "active"}); },
         "GET",
         "/api/agent/systems/3/rules",
         {{"status", "active"}},
         std::nullopt,
         " fetching system rules"},
        {"fetch_scoped_skills system",
         [](auto& u) {
             (void)fetch_scoped_skills("system", Id(3), KEY, u, {.category = "c", .persona = "p"});
         },
         "GET",
         "/api/agent/systems/3/skills",
         {{"category", "c"}, {"persona", "p"}},
         std::nullopt,
         " fetching system skills"},
        {"fetch_specs_list",
         [](auto& u) { (void)fetch_specs_list(KEY, u, Id(12)); },
         "GET",
         "/api/state/12/specs",
         {},
         std::nullopt,
         " fetching specs list"},
        {"fetch_spec_content",
         [](auto& u) { (void)fetch_spec_content(KEY, u, Id(12), "auth"); },
         "GET",
         "/api/state/12/specs/auth",
         {},
         std::nullopt,
         " fetching spec for domain 'auth'"},
        {"fetch_change_specs",
         [](auto& u) { (void)fetch_change_specs(KEY, u, Id(12), ""); },
         "GET",
         "/api/state/12/specs/changes",
         {},
         std::nullopt,
         " fetching change specs"},
        {"fetch_change_specs status",
         [](auto& u) { (void)fetch_change_specs(KEY, u, Id(12), "merged"); },
         "GET",
         "/api/state/12/specs/changes",
         {{"status", "merged"}},
         std::nullopt,
         " fetching change specs"},
        {"upload_change_spec_deltas",
         [](auto& u) {
             (void)upload_change_spec_deltas(KEY, u, Id(12), "slug-a",
                                             J(R"({"deltas":[1],"feature_slug":"slug-b"})"));
         },
         "POST",
         "/api/agent/projects/12/specs/deltas",
         {},
         J(R"({"feature_slug":"slug-b","deltas":[1]})"),
         " uploading spec deltas"},
        {"upload_attestations",
         [](auto& u) { (void)upload_attestations(KEY, u, Id(12), Json::array()); },
         "POST",
         "/api/agent/projects/12/attestations",
         {},
         J(R"({"attestations":[]})"),
         " uploading attestations"},
        {"fetch_attestation_stats",
         [](auto& u) { (void)fetch_attestation_stats(KEY, u, Id(12)); },
         "GET",
         "/api/agent/projects/12/attestations/stats",
         {{"days", "30"}},
         std::nullopt,
         " fetching attestation stats"},
        {"get_changes",
         [](auto& u) {
             (void)get_changes(Id(12), KEY, u,
                               {.history = {.since = "7d", .primitive_type = {"rule"}},
                                .include_findings = true,
                                .include_attestations = true,
                                .include_changes = false,
                                .category = {"rules", "security"},
                                .severity = "high"});
         },
         "GET",
         "/api/agent/projects/12/changes",
         {{"limit", "50"},
          {"since", "7d"},
          {"type", "rule"},
          {"include_findings", "true"},
          {"include_attestations", "true"},
          {"include_changes", "false"},
          {"category", "rules,security"},
          {"severity", "high"}},
         std::nullopt,
         " fetching change history"},
        {"get_system_changes",
         [](auto& u) {
             (void)get_system_changes(Id("auto"), KEY, u,
                                      {.include_surface = true, .project_id = Id(0)});
         },
         "GET",
         "/api/agent/systems/auto/changes",
         {{"limit", "50"}, {"include_surface", "true"}, {"project_id", "0"}},
         std::nullopt,
         " fetching system change history"},
        {"get_system_changes defaults",
         [](auto& u) { (void)get_system_changes(Id(3), KEY, u); },
         "GET",
         "/api/agent/systems/3/changes",
         {{"limit", "50"}},
         std::nullopt,
         " fetching system change history"},
        {"get_findings all filters",
         [](auto& u) {
             (void)get_findings(Id(12), KEY, u,
                                {.severity = "high",
                                 .category = "sec",
                                 .feature_slug = "f",
                                 .source = "ci",
                                 .since = "7d",
                                 .limit = 5,
                                 .offset = 10});
         },
         "GET",
         "/api/agent/projects/12/findings",
         {{"limit", "5"},
          {"offset", "10"},
          {"severity", "high"},
          {"category", "sec"},
          {"feature_slug", "f"},
          {"source", "ci"},
          {"since", "7d"}},
         std::nullopt,
         " fetching findings"},
        {"get_findings",
         [](auto& u) { (void)get_findings(Id(12), KEY, u, {.category = "sec"}); },
         "GET",
         "/api/agent/projects/12/findings",
         {{"limit", "50"}, {"offset", "0"}, {"category", "sec"}},
         std::nullopt,
         " fetching findings"},
    };
}

class WrappersTest : public ApiTest {
  protected:
    // Answers whatever a test has not routed. The body carries projectId and title because the
    // resolve and create wrappers throw without them; the other wrappers in the table accept an
    // object of this shape too.
    void SetUp() override { service.set_fallback({.body = R"({"projectId":1,"title":"t"})"}); }
};

TEST_F(WrappersTest, EachWrapperSendsExactlyItsRequest) {
    for (const WrapperCase& c : wrapper_cases()) {
        // The count and the first entry below must belong to this row alone, so the requests of
        // the previous row are dropped.
        service.clear_requests();
        c.call(url());
        // A local copy of the list; the reference taken below stays valid until the end of this
        // round.
        auto requests = service.requests();
        // ASSERT rather than EXPECT, because indexing an empty list would be undefined. It ends
        // the whole test, so later rows are not checked once a row sends nothing or sends twice.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const RecordedRequest& r = requests[0];
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.path, c.path) << c.name;
        // Order counts. For get_changes the shared history filters come first, then the include
        // flags, then category and severity.
        EXPECT_EQ(r.query, c.query) << c.name;
        if (c.query.empty()) {
            EXPECT_EQ(r.target, r.path) << c.name; // no query string at all, not even "?"
        }
        EXPECT_EQ(r.header("x-api-key"), KEY) << c.name;
        if (c.body) {
            // Compares text, not parsed values, so the order of keys matters as well. In the spec
            // deltas row the payload lists "deltas" first, yet "feature_slug" leads the body, and
            // the payload's "slug-b" wins over the argument "slug-a".
            EXPECT_EQ(r.body, json::dump_compact(*c.body)) << c.name; // key order kept
        } else {
            // No body means an empty one. Archiving sends none, whereas restoring posts an empty
            // object, which its row states as Json::object().
            EXPECT_EQ(r.body, "") << c.name;
        }
    }
}

TEST_F(WrappersTest, EachWrapperNamesItsOperationInNetworkErrors) {
    // Fetched once, so all rows aim at the same closed port.
    const std::string closed = closed_url();
    for (const WrapperCase& c : wrapper_cases()) {
        try {
            // The path values in the table are valid, so the call passes its own checks and fails
            // only when it tries to connect.
            c.call(closed);
            ADD_FAILURE() << c.name;
        } catch (const NetworkError& e) {
            // For the first row the expected start is "Network error fetching memories: ". The
            // text after the colon comes from the transport and is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Network error" + c.error_context + ": ", 0), 0u)
                << c.name << ": " << e.what();
        }
    }
}

TEST_F(WrappersTest, BadPathValuesSendNothing) {
    const std::string u = url();
    // The calls are bad in one of three ways: an id that does not fit, a path segment with a
    // separator or dots, or a scope that is unknown or lacks its id. What counts as a bad id
    // depends on the wrapper: get_system_changes takes the word "auto" in the table above, so here
    // it is tried with a backslash instead of letters. The lambdas refer to the local URL and must
    // run within this test.
    std::vector<std::function<void()>> calls = {
        [&] { (void)fetch_memories(Id("1/../2"), KEY, u); },
        [&] { (void)upload_memory(Id(""), KEY, u, Json::object()); },
        [&] { (void)set_scoped_memory_archived("team", Id(7), "a/b", true, KEY, u); },
        // "." would be squashed out of the path: the DELETE would reach the memories list.
        [&] { (void)set_scoped_memory_archived("team", Id(7), ".", true, KEY, u); },
        [&] { (void)fetch_element_details(Id("."), KEY, u, "x"); },
        [&] { (void)set_scoped_memory_archived("team", Id("7a"), "k", true, KEY, u); },
        [&] { (void)fetch_element_details(Id(12), KEY, u, "x\\y"); },
        [&] { (void)fetch_system_detail(Id(3), KEY, u, ".."); },
        [&] { (void)fetch_system_detail(Id("3/"), KEY, u, "context"); },
        [&] { (void)fetch_spec_content(KEY, u, Id(12), "a/../b"); },
        [&] { (void)fetch_specs_list(KEY, u, Id("1/2")); },
        [&] { (void)get_changes(Id("../x"), KEY, u); },
        [&] { (void)get_system_changes(Id("a\\b"), KEY, u); },
        [&] { (void)write_scoped_rule("personal", Id(1), KEY, u, Json::object()); },
        [&] { (void)fetch_scoped_skills("project", std::nullopt, KEY, u); },
        [&] { (void)upload_scoped_memory("personal", Id(1), KEY, u, Json::object()); },
        [&] { (void)fetch_scoped_memories_with_facets("system", Id("-1"), KEY, u); },
    };
    // The index is printed on failure because the entries have no names; it counts from 0 in the
    // order of the list.
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_THROW(calls[i](), ValueError) << i;
    // Checked once for the whole list. A wrapper that sent first and validated afterwards would
    // still throw, and only this count would show it.
    EXPECT_EQ(service.request_count(), 0u);
    // Both the scope and the key are bad here. The message must be about the scope, which shows
    // that it is checked before the key.
    try {
        (void)set_scoped_memory_archived("personal", Id(1), "a/b", true, KEY, u);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        // Says "memory scope", while detail::scope_path says "context scope" for the same mistake,
        // so archiving words this error differently.
        EXPECT_STREQ(e.what(), "Invalid hosted memory scope: personal");
    }
    // Both the id and the domain are bad, so the message tells which of them is looked at first.
    try {
        (void)fetch_spec_content(KEY, u, Id("1/2"), "a/b");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("project_id ", 0), 0u); // the id is checked first
    }
    // The payload must be an object, since feature_slug is added to it. An array is the wrong kind
    // of value rather than a bad value, hence TypeError and not ValueError.
    EXPECT_THROW((void)upload_change_spec_deltas(KEY, u, Id(1), "s", Json::array()), TypeError);
}

TEST_F(WrappersTest, NotFoundNamesTheProjectOnlyInProjectScope) {
    // Replaces the fallback from SetUp, so every call in this test gets a 404 whatever its path.
    service.set_fallback({.status = 404});
    // Returns the text of the service error that a call raises. Exceptions of other kinds pass
    // through and fail the test.
    auto message = [](auto&& fn) -> std::string {
        try {
            fn();
        } catch (const CrewgateError& e) {
            return e.what();
        }
        // Reached when the call succeeds. An empty text starts with none of the expected words, so
        // the comparison then fails.
        return "";
    };
    const std::string u = url();
    // In project scope the id in the path is a project id, so the message can name it.
    EXPECT_EQ(message([&] {
                  (void)set_scoped_memory_archived("project", Id(12), "k", true, KEY, u);
              }).rfind("Project 12 not found", 0),
              0u);
    // Here 7 is a team id. Passing it on as a project id would produce a message about a project 7
    // that nobody asked for.
    EXPECT_EQ(message([&] {
                  (void)set_scoped_memory_archived("team", Id(7), "k", true, KEY, u);
              }).rfind("Resource not found", 0),
              0u);
    // Guidance belongs to no project, so there is no id to name.
    EXPECT_EQ(message([&] { (void)fetch_guidance(KEY, u, "x"); }).rfind("Resource", 0), 0u);
    EXPECT_EQ(
        message([&] { (void)fetch_system_detail(Id(3), KEY, u, "context"); }).rfind("Resource", 0),
        0u);
    // The scoped fetches follow the same rule as the archive call: a system id is not reported as
    // a project.
    EXPECT_EQ(
        message([&] { (void)fetch_scoped_rules("system", Id(3), KEY, u); }).rfind("Resource", 0),
        0u);
    // Wrappers that take a project id directly name it, without a scope argument being involved.
    EXPECT_EQ(message([&] { (void)fetch_tech_stack(Id(12), KEY, u); }).rfind("Project 12", 0), 0u);
    // Resolving looks a project up by its remote, so no id is known yet when it fails.
    EXPECT_EQ(message([&] { (void)resolve_project(KEY, u, "r"); }).rfind("Resource", 0), 0u);
}

TEST_F(WrappersTest, ResponseShapes) {
    const std::string u = url();
    // Sets the answer for a path. Each use replaces the one before, so the checks that follow
    // depend on the latest call for their path.
    auto answer = [&](const char* path, const char* body) {
        service.route("GET", path, {.body = body});
    };
    // The service may answer with a bare array. The plain fetch returns it as it is, and the one
    // with facets wraps it and adds three empty facet lists.
    answer("/api/agent/projects/1/memories", "[1,2]");
    EXPECT_EQ(fetch_memories(Id(1), KEY, u), J("[1,2]"));
    EXPECT_EQ(fetch_memories_with_facets(Id(1), KEY, u),
              J(R"({"memories":[1,2],"facets":{"categories":[],"sourceAgents":[],"tags":[]}})"));
    // A facets key that is present but null is passed on as null, while the missing memories
    // become an empty array. Callers must therefore be ready for null facets.
    answer("/api/agent/projects/1/memories", R"({"facets":null})");
    EXPECT_EQ(fetch_memories(Id(1), KEY, u), Json::array());
    EXPECT_EQ(fetch_memories_with_facets(Id(1), KEY, u), J(R"({"memories":[],"facets":null})"));
    // Now the facets key is absent, and only then are the empty lists filled in.
    answer("/api/agent/projects/1/memories", R"({"memories":[{"k":1}]})");
    EXPECT_EQ(
        fetch_memories_with_facets(Id(1), KEY, u),
        J(R"({"memories":[{"k":1}],"facets":{"categories":[],"sourceAgents":[],"tags":[]}})"));
    // A valid JSON value of an unexpected kind gives an empty list, not an error.
    answer("/api/agent/projects/1/memories", "\"text\"");
    EXPECT_EQ(fetch_memories(Id(1), KEY, u), Json::array());

    // The scope named by the server wins: the call asks for a team, the answer says "project", and
    // "project" is what comes back.
    answer("/api/agent/teams/7/memories", R"({"memories":[1],"scope":"project"})");
    EXPECT_EQ(fetch_scoped_memories_with_facets("team", Id(7), KEY, u),
              J(R"({"memories":[1],"facets":{"categories":[],"sourceAgents":[],"tags":[]},
                    "scope":"project"})"));
    // A bare array carries no scope, so the requested one is filled in.
    answer("/api/agent/teams/7/memories", "[3]");
    EXPECT_EQ(fetch_scoped_memories_with_facets("team", Id(7), KEY, u)["scope"], "team");

    // Null and missing lists both become empty arrays, so the result has both keys in any case.
    // The unknown key "other" is dropped.
    answer("/api/agent/projects/1/custom-docs", R"({"system":null,"other":1})");
    EXPECT_EQ(fetch_custom_docs(Id(1), KEY, u), J(R"({"system":[],"project":[]})"));
    answer("/api/agent/projects/1/custom-docs", R"({"project":[{"slug":"a"}],"system":[]})");
    EXPECT_EQ(fetch_custom_docs(Id(1), KEY, u), J(R"({"system":[],"project":[{"slug":"a"}]})"));
    // An answer that is not an object at all gives the same two empty lists.
    answer("/api/agent/projects/1/custom-docs", "[1]");
    EXPECT_EQ(fetch_custom_docs(Id(1), KEY, u), J(R"({"system":[],"project":[]})"));

    // These two promise a list. An object without the expected content turns into an empty array,
    // so callers can loop over the result without checking its kind.
    answer("/api/projects/public/catalog", "{}");
    EXPECT_EQ(fetch_public_catalog(KEY, u), Json::array());
    answer("/api/state/1/specs/changes", "{}");
    EXPECT_EQ(fetch_change_specs(KEY, u, Id(1)), Json::array());
}

TEST_F(WrappersTest, ProjectResultUnwrapping) {
    const std::string u = url();
    // The project can come wrapped in "data". The wrapper is removed, the 201 is accepted, and
    // further fields such as "created" are kept.
    service.route(
        "POST", "/api/agent/projects/resolve",
        {.status = 201, .body = R"({"data":{"projectId":7,"title":"x","created":true}})"});
    EXPECT_EQ(resolve_project(KEY, u, "r"), J(R"({"projectId":7,"title":"x","created":true})"));
    // Without a team the teamId key is left out altogether. That differs from passing 0, which the
    // table shows being sent as "teamId":0.
    EXPECT_EQ(Json::parse(service.last_request().body), J(R"({"repositoryRemote":"r"})"));
    // The same fields without the "data" wrapper are accepted as well, here with the route's
    // default status.
    service.route("POST", "/api/agent/projects/resolve",
                  {.body = R"({"projectId":7,"title":"x"})"});
    EXPECT_EQ(resolve_project(KEY, u, "r")["projectId"], 7);
    // The title is there but projectId is missing, and one missing field is enough for the error.
    service.route("POST", "/api/agent/projects", {.body = R"({"data":{"title":"x"}})"});
    try {
        (void)create_project(KEY, u, "x");
        ADD_FAILURE();
    } catch (const UnexpectedResponseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Unexpected API response (missing projectId or title): ", 0),
                  0u);
    }
    // The request went out before its answer was judged, so the service has recorded it although
    // the call threw. A caller must not take this error to mean that nothing was sent. The body
    // also shows that description and connectionType are present by default, while the other
    // options are omitted.
    EXPECT_EQ(Json::parse(service.last_request().body),
              J(R"({"title":"x","description":"","connectionType":"cli"})"));
}

TEST_F(WrappersTest, UploadsAccepting200Only) {
    const std::string u = url();
    // A plain post_json takes 201 as success. These two uploads narrow the accepted statuses to
    // 200, so the same answer is an error for them.
    service.route("POST", "/api/agent/projects/1/attestations", {.status = 201});
    service.route("POST", "/api/agent/projects/1/specs/deltas", {.status = 201});
    // Both calls pass valid arguments, so the status is the only thing that can make them fail.
    for (auto call : std::vector<std::function<void()>>{
             [&] { (void)upload_attestations(KEY, u, Id(1), Json::array()); },
             [&] { (void)upload_change_spec_deltas(KEY, u, Id(1), "s", Json::object()); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const CrewgateError& e) {
            EXPECT_EQ(e.status(), 201);
            EXPECT_EQ(std::string(e.what()).rfind("Unexpected response (HTTP 201)", 0), 0u);
            // A status outside the accepted list gets this generic code, the same one that
            // get_json gives for a 201.
            EXPECT_EQ(e.code(), "unexpected");
        }
    }
    // Swaps in the one accepted status. The call below is not wrapped in a try, so any exception
    // from it fails the test.
    service.route("POST", "/api/agent/projects/1/attestations", {.status = 200});
    (void)upload_attestations(KEY, u, Id(1), Json::array(), Headers{{"X-Agent-Session", "s1"}});
    // The optional last argument reaches the service as a request header, which shows that the
    // wrapper passes it on to the request.
    EXPECT_EQ(service.last_request().header("X-Agent-Session"), "s1");
}

} // namespace
} // namespace korvid::api::testing
