// `korvid log`: the real binary against the fake hosted service: the request it sends, JSON
// passed through as received, the system ambiguity guidance and the findings gate.

#include "fakeservice/fake_service.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;

// Each test builds its own workspace, registers routes on its fake service, runs the binary
// through log(), then checks the output and the recorded request. The query helpers read only the
// service's last request, so they must be called after the run they check and before the next one.
struct LogWorkspace {
    GitRepo repo;
    TempDir home{"korvid-home"};
    FakeService service;

    // The id is written as a quoted YAML string, yet the tests expect it in the path as plain 12.
    // Routes for runs without --project-id must use that same number.
    LogWorkspace() {
        write_file(korvid::paths::config_yaml(repo.root()),
                   "project_id: '12'\nproject_name: shop\n");
    }
    RunOutput log(std::vector<std::string> args, bool with_key = true) {
        args.insert(args.begin(), "log");
        // Two trailing slashes are added on purpose. The tests compare the path with exactly
        // "/api/agent/...", so the client has to drop them when it joins the two.
        std::map<std::string, std::string> env{{"KORVID_API_URL", service.base_url() + "//"}};
        if (with_key)
            env["KORVID_API_KEY"] = "test-key";
        return run_korvid({.args = std::move(args),
                           .cwd = repo.root(),
                           .env = std::move(env),
                           .home = home.path()});
    }
    // Returns the first value recorded for the key. The "<absent>" marker keeps a parameter that
    // was never sent apart from one sent with an empty value.
    std::string query_value(const std::string& key) const {
        for (const auto& [k, v] : service.last_request().query)
            if (k == key)
                return v;
        return "<absent>";
    }
    // Keeps order and duplicates, so comparing the whole vector also proves that a repeated option
    // became one parameter and that nothing extra was sent.
    std::vector<std::string> query_keys() const {
        std::vector<std::string> keys;
        for (const auto& [k, v] : service.last_request().query)
            keys.push_back(k);
        return keys;
    }
};

// The finding sits under runs while changes is empty, so the gate has to look into runs. The extra
// member is there for the pass-through check: a non-ASCII key, an integer, a fraction and a null.
const std::string RUN_WITH_ERROR = R"({"changes": [], "runs": [{"commit_sha": "abc",
  "findings": [{"severity": "error", "category": "rules", "title": "t"}]}],
  "extra": {"é": [1, 2.5, null]}, "truncated": false})";

} // namespace

TEST(LogCommand, ProjectRequestCarriesTheWindowFiltersAndScopes) {
    LogWorkspace w;
    w.service.route("GET", "/api/agent/projects/12/changes", {.body = R"({"changes": []})"});
    auto run = w.log({"--since", "24h", "--type", "rule", "--type", "element", "--category",
                      "security", "--commit", "deadbeef", "--source", "live", "--limit", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(w.service.last_request().path, "/api/agent/projects/12/changes");
    EXPECT_EQ(w.service.last_request().header("x-api-key"), "test-key");
    EXPECT_EQ(w.query_keys(),
              (std::vector<std::string>{"limit", "since", "type", "source", "commit",
                                        "include_findings", "include_attestations", "category"}));
    EXPECT_EQ(w.query_value("type"), "rule,element");
    // --commit turns on every scope, attestations included.
    EXPECT_EQ(w.query_value("include_attestations"), "true");
    // The relative "24h" must arrive as an absolute UTC time. Seconds precision plus the offset
    // takes 25 characters, 19 + 6; anything shorter is compared whole, so "<absent>" shows up in
    // the failure instead of substr throwing on a wrapped position.
    const std::string since = w.query_value("since");
    EXPECT_EQ(since.size() >= 25 ? since.substr(since.size() - 6) : since, "+00:00");
    // Checks the raw target rather than the decoded query: a bare plus in a query string is
    // commonly decoded as a space, which would spoil the offset.
    EXPECT_NE(w.service.last_request().target.find("%2B00%3A00"), std::string::npos)
        << w.service.last_request().target;
    EXPECT_EQ(run.out, "No semantic changes in window. Try `--since 30d`.\n");

    // With no options a window and a limit are still sent, but include_attestations is gone, since
    // it came from --commit.
    auto plain = w.log({});
    ASSERT_EQ(plain.exit_code, 0);
    EXPECT_EQ(w.query_keys(), (std::vector<std::string>{"limit", "since", "include_findings"}));
}

// Every repeatable filter takes each value given, in order, and the request joins them.
TEST(LogCommand, RepeatedFiltersAreJoinedInOrder) {
    LogWorkspace w;
    w.service.route("GET", "/api/agent/projects/12/changes", {.body = R"({"changes": []})"});
    struct Case {
        std::vector<std::string> args;
        std::string key;
        std::string joined;
    };
    // The source pair is tried both ways round, which rules out sorting or a fixed order of
    // choices: "live,attestation" and "attestation,live" must each come back as typed.
    const std::vector<Case> cases = {
        {{"--source", "live", "--source", "attestation"}, "source", "live,attestation"},
        {{"--source", "attestation", "--source", "live"}, "source", "attestation,live"},
        {{"--category", "security", "--category", "rules"}, "category", "security,rules"},
        {{"--type", "rule", "--type", "element"}, "type", "rule,element"},
    };
    for (const Case& c : cases) {
        auto run = w.log(c.args);
        ASSERT_EQ(run.exit_code, 0) << c.joined << ": " << run.err;
        EXPECT_EQ(w.query_value(c.key), c.joined);
    }
    // A value outside the choices is still refused, whichever occurrence carries it.
    auto bad = w.log({"--source", "live", "--source", "nope"});
    // Exit code 2 marks a usage error; the gate and failed requests end with 1.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("nope"), std::string::npos) << bad.err;
}

TEST(LogCommand, JsonIsTheDocumentAsReceivedAndTheGateFollowsIt) {
    LogWorkspace w;
    w.service.route("GET", "/api/agent/projects/12/changes", {.body = RUN_WITH_ERROR});
    // The tripped gate changes only the exit code: the document is still printed in full and
    // standard error stays empty.
    auto run = w.log({"--json", "--fail-on", "error"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    auto python = must_run({"python3", "-c",
                            "import json,sys\n"
                            "doc = json.loads(sys.argv[1])\n"
                            "sys.stdout.write(json.dumps(doc, indent=2) + '\\n')\n",
                            RUN_WITH_ERROR});
    EXPECT_EQ(run.out, python);

    // The threshold is a minimum: the document holds only an error finding, and that trips the
    // warning gate too.
    auto warnings_only = w.log({"--fail-on", "warning", "--project-id", "12"});
    EXPECT_EQ(warnings_only.exit_code, 1);
    // Registering the same method and path again replaces the answer for later runs. The single
    // warning now stays below the error gate (0) but meets the warning gate (1).
    w.service.route(
        "GET", "/api/agent/projects/12/changes",
        {.body = R"({"runs": [{"commit_sha": "abc", "findings": [{"severity": "warning"}]}]})"});
    EXPECT_EQ(w.log({"--fail-on", "error"}).exit_code, 0);
    EXPECT_EQ(w.log({"--fail-on", "warning"}).exit_code, 1);
}

// A number no double or 64-bit integer holds comes back as the service wrote it, in both
// modes, and the output is JSON a strict reader takes whole; the view reads the same answer.
TEST(LogCommand, JsonKeepsTheNumbersNoReaderHolds) {
    LogWorkspace w;
    // A double ends near 1.8e308, so 1.5e400 would overflow and -1e-400 would collapse to zero;
    // 100000000000000000000 is past the unsigned 64-bit limit of about 1.8e19. Reading any of them
    // into a native number and printing it again would change the text.
    const std::string body = R"({"error": 1.5e400, "count": 1000000000000000000000000000000,
        "small": -1e-400, "word": NaN, "runs": [{"commit_sha": "abc",
        "findings_summary": {"error": 1e400, "warning": 100000000000000000000}}]})";
    // Numbers keep their exact spelling; only the bare NaN, which is not valid JSON, changes, into
    // the string "NaN".
    const std::string printed = "{\n  \"error\": 1.5e400,\n"
                                "  \"count\": 1000000000000000000000000000000,\n"
                                "  \"small\": -1e-400,\n  \"word\": \"NaN\",\n  \"runs\": [\n"
                                "    {\n      \"commit_sha\": \"abc\",\n"
                                "      \"findings_summary\": {\n        \"error\": 1e400,\n"
                                "        \"warning\": 100000000000000000000\n      }\n"
                                "    }\n  ]\n}\n";
    w.service.route("GET", "/api/agent/projects/12/changes", {.body = body});
    w.service.route("GET", "/api/agent/systems/9/changes", {.body = body});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json"},
          std::vector<std::string>{"--system", "9", "--json"}}) {
        SCOPED_TRACE(args.front());
        const auto run = w.log(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, printed);
        // Python's reader refuses the NaN and Infinity words when asked to.
        must_run({"python3", "-c",
                  "import json,sys\n"
                  "def refuse(word):\n    raise ValueError(word)\n"
                  "json.loads(sys.argv[1], parse_constant=refuse)\n",
                  run.out});
    }
    // The plain view must also cope with the huge counts in findings_summary without failing.
    EXPECT_EQ(w.log({}).exit_code, 0);
}

TEST(LogCommand, ErrorsAndUsageInTheirOrder) {
    LogWorkspace w;
    struct Case {
        std::vector<std::string> args;
        bool key;
        int exit_code;
        std::string err_contains;
    };
    // These cases fix the order of the checks. The first breaks two rules at once and must report
    // the exclusive options. "--system abc" runs without a key and still gets the usage error, so
    // the id is checked before authentication. A bare --system followed by another option takes no
    // value.
    const std::vector<Case> cases = {
        {{"--system", "--project-id", "3", "--fail-on", "error"},
         true,
         2,
         "--system and --project-id are mutually exclusive."},
        {{"--system", "--fail-on", "error"}, true, 2, "--fail-on is not supported with --system"},
        {{"--system", "abc"}, false, 2, "got 'abc'."},
        {{"--since", "7x"}, true, 2, "Invalid duration '7x'."},
        {{"--fail-on", "info"}, true, 2, "info"},
        {{"--category", "Security"}, true, 2, "Security"},
    };
    for (const auto& c : cases) {
        auto run = w.log(c.args, c.key);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << " " << run.err;
        EXPECT_NE(run.err.find(c.err_contains), std::string::npos) << run.err;
    }
    // Without a key: the failure line on standard output, naming its mend, before the
    // options are even read.
    const auto keyless = w.log({"--since", "7x"}, false);
    EXPECT_EQ(keyless.exit_code, 1);
    EXPECT_EQ(keyless.out, "✘ This command requires authentication. Run `korvid auth login`.\n");
    EXPECT_EQ(keyless.err, "");
    // Must stay ahead of the next run, which does reach the service: it proves that every refusal
    // so far happened before a request was sent.
    EXPECT_EQ(w.service.request_count(), 0u);

    w.service.route("GET", "/api/agent/projects/12/changes",
                    {.status = 403, .body = R"({"detail": "no"})"});
    auto refused = w.log({});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Error: "), std::string::npos);
    // The key was sent with the refused request, so the error text must not repeat it.
    EXPECT_EQ(refused.err.find("test-key"), std::string::npos);

    // A project id of 0 counts as not linked, even though the config file exists.
    write_file(korvid::paths::config_yaml(w.repo.root()), "project_id: 0\n");
    auto unlinked = w.log({});
    EXPECT_EQ(unlinked.exit_code, 1);
    EXPECT_NE(unlinked.err.find("No project linked."), std::string::npos);
}

TEST(LogCommand, SystemModeAmbiguityBannerAndExplicitId) {
    LogWorkspace w;
    // A bare --system asks the "auto" address, and the 409 answer carries the candidates. The
    // second has only an id, to exercise the fallback.
    w.service.route("GET", "/api/agent/systems/auto/changes",
                    {.status = 409, .body = R"({"message": "In two systems", "candidate_systems": [
                         {"id": 4, "name": "core", "description": "Core [red]"}, {"id": 5}]})"});
    auto ambiguous = w.log({"--system"});
    EXPECT_EQ(ambiguous.exit_code, 1);
    // A missing name prints as "?" and a missing description drops the dash. "[red]" must come out
    // literally, not be taken as styling markup.
    EXPECT_EQ(ambiguous.err, "In two systems\nCandidates:\n  4: core — Core [red]\n  5: ?\n"
                             "Pass --system <id> to disambiguate.\n");
    // The linked project goes along as a parameter, since the path no longer names it.
    EXPECT_EQ(w.query_value("project_id"), "12");

    w.service.route("GET", "/api/agent/systems/9/changes",
                    {.body = R"({"changes": [{"commit_sha": "0123456789", "project_id": 1,
                        "primitive_type": "element", "source": "live"}],
                        "resolved_system": {"id": 4, "name": "core"},
                        "projects": [{"project_id": 1, "title": "api"}]})"});
    // "0009" has to be normalised to 9 to hit the route. The answer names system 4 on purpose: the
    // banner shows the resolved system, while the heading keeps the requested #9.
    auto explicit_id = w.log({"--system", "0009", "--interop"});
    ASSERT_EQ(explicit_id.exit_code, 0) << explicit_id.err;
    EXPECT_EQ(explicit_id.err, "Showing changes for system: core (id=4)\n");
    EXPECT_NE(explicit_id.out.find("SYSTEM   #9  (1 project)"), std::string::npos)
        << explicit_id.out;
    // The commit is cut to seven characters, and project_id 1 is shown by its title from the
    // projects list.
    EXPECT_NE(explicit_id.out.find("0123456  api  live"), std::string::npos);
    EXPECT_EQ(w.query_value("type"), "surface_entry,external_service");
    EXPECT_EQ(w.query_value("include_surface"), "true");

    // The same answer with --json prints no banner, leaving standard error empty.
    auto json = w.log({"--system", "9", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.err, "");
}
