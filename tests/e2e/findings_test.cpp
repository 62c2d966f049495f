// `korvid findings`: the real binary against the fake hosted service: the query it sends, the
// payload passed through as indented JSON, the ordered and escaped list, the detail view and
// the failures with their exit codes.

#include "fakeservice/fake_service.hpp"
#include "testkit.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;

// The 12 is the project_id that FindingsWorkspace writes into the config. Change one without the
// other and the command asks for a path that has no route here.
constexpr std::string_view FINDINGS_PATH = "/api/agent/projects/12/findings";

// One linked project per test: a repository, a throwaway home and a service of its own, so routes
// and recorded requests do not carry over between tests.
struct FindingsWorkspace {
    GitRepo repo;
    TempDir home{"korvid-home"};
    FakeService service;

    FindingsWorkspace() {
        write_file(korvid::paths::config_yaml(repo.root()), "project_id: '12'\n");
    }
    RunOutput run(std::vector<std::string> args, bool with_key = true) {
        args.insert(args.begin(), "findings");
        // The two extra slashes are deliberate. The list test compares the received path with
        // FINDINGS_PATH exactly, so the command has to drop trailing slashes before it appends the
        // path.
        std::map<std::string, std::string> env{{"KORVID_API_URL", service.base_url() + "//"}};
        if (with_key)
            env["KORVID_API_KEY"] = "test-key";
        return run_korvid({.args = std::move(args),
                           .cwd = repo.root(),
                           .env = std::move(env),
                           .home = home.path()});
    }
    // Copies the last request's parameters, in the order they are iterated, into a vector.
    // Comparing vectors makes order and repeats count, which a map would hide.
    std::vector<std::pair<std::string, std::string>> query() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : service.last_request().query)
            out.emplace_back(k, v);
        return out;
    }
};

using Query = std::vector<std::pair<std::string, std::string>>;

std::string python_indent(const std::string& document) {
    return must_run({"python3", "-c",
                     "import json,sys\n"
                     "doc = json.loads(sys.argv[1])\n"
                     "sys.stdout.write(json.dumps(doc, indent=2) + '\\n')\n",
                     document});
}

// Each entry carries one oddity: a numeric id, both spellings of the slug, an unknown severity
// without an id, creation dates under two key names, and a missing severity. At the top, "total"
// disagrees with the six entries and the two drift counts disagree with each other, so a test can
// tell which value was used.
const std::string PAYLOAD = R"({"findings": [
  {"id": "f-info", "severity": "info", "category": "quality", "title": "later info"},
  {"id": 42, "severity": "error", "category": "security", "title": "[red]leak[/red] & co",
   "featureSlug": "auth", "feature_slug": "ignored"},
  {"severity": "critical", "category": "rules", "title": "odd severity"},
  {"id": "f-new", "severity": "error", "category": "architecture", "title": "new",
   "createdAt": "2024-05-02"},
  {"id": "f-old", "severity": "error", "category": "architecture", "title": "old",
   "created_at": "2024-05-01"},
  {"id": "f-none", "category": "quality", "title": "no severity", "feature_slug": "pay"}
], "total": 40, "syntheticDriftCount": 3, "synthetic_drift_count": 9, "é": [1, 2.5, null]})";

} // namespace

TEST(FindingsCommand, ListQueryCarriesLimitOffsetThenTheNonEmptyFiltersInOrder) {
    FindingsWorkspace w;
    w.service.route("GET", FINDINGS_PATH, {.body = R"({"findings": []})"});
    struct Case {
        std::vector<std::string> args;
        Query query;
    };
    // With no options, since defaults to 30d. An explicit empty --since removes the parameter
    // instead of restoring the default, and "DRIFT" and "Error" go out in lower case. A limit of 0
    // is a real value and is still sent. The order of the pairs is fixed by the command, not by
    // the order of the options.
    const std::vector<Case> cases = {
        {{}, {{"limit", "50"}, {"offset", "0"}, {"since", "30d"}}},
        {{"--source", "drift-classifier", "--category", "DRIFT", "--severity", "Error",
          "--feature-slug", "a&b c", "--since", "", "--limit", "500"},
         {{"limit", "500"},
          {"offset", "0"},
          {"severity", "error"},
          {"category", "drift"},
          {"feature_slug", "a&b c"},
          {"source", "drift-classifier"}}},
        {{"--category", "Architecture", "--limit", "0", "--since", "7d"},
         {{"limit", "0"}, {"offset", "0"}, {"category", "architecture"}, {"since", "7d"}}},
    };
    // Each case makes one request on the same service, so index 1 of the recorded requests, read
    // after the loop, is the second case, the one with "a&b c".
    for (const auto& c : cases) {
        auto r = w.run([&] {
            std::vector<std::string> a{"list"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "✓ No findings.\n");
        EXPECT_EQ(w.service.last_request().path, FINDINGS_PATH);
        EXPECT_EQ(w.service.last_request().header("x-api-key"), "test-key");
        EXPECT_EQ(w.query(), c.query);
    }
    // The encoded form on the wire: "&" and the space do not split or end the value.
    EXPECT_NE(w.service.requests()[1].target.find("feature_slug=a%26b"), std::string::npos)
        << w.service.requests()[1].target;
}

TEST(FindingsCommand, ListJsonIsThePayloadIndentedAsReceived) {
    FindingsWorkspace w;
    w.service.route("GET", FINDINGS_PATH, {.body = PAYLOAD});
    auto r = w.run({"list", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both drift counts and both slug spellings must survive here. The choice between them belongs
    // to the readable list, not to the JSON output.
    EXPECT_EQ(r.out, python_indent(PAYLOAD));
}

// The payload's numbers that no double or 64-bit integer holds are printed as the service
// wrote them, by the list and by one finding.
TEST(FindingsCommand, JsonKeepsTheNumbersNoReaderHolds) {
    FindingsWorkspace w;
    // 1.5e400 and 1e999 lie beyond the largest double (about 1.8e308), and the 31-digit integer
    // lies beyond 64 bits. NaN is not valid JSON, so it is the one value whose form changes: it
    // comes out as the string "NaN".
    w.service.route("GET", FINDINGS_PATH,
                    {.body = R"({"findings": [{"id": 42, "severity": "error", "score": 1.5e400,
                       "hits": 1000000000000000000000000000000, "ratio": NaN}], "total": 1e999})"});
    auto list = w.run({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // Written out by hand because python_indent cannot serve here: Python would read 1.5e400 as a
    // float and print Infinity.
    EXPECT_EQ(list.out, "{\n  \"findings\": [\n    {\n      \"id\": 42,\n"
                        "      \"severity\": \"error\",\n      \"score\": 1.5e400,\n"
                        "      \"hits\": 1000000000000000000000000000000,\n"
                        "      \"ratio\": \"NaN\"\n    }\n  ],\n  \"total\": 1e999\n}\n");
    // The same finding through show: the numbers must survive being taken out of the list, and the
    // finding becomes the top-level object with less indentation.
    auto one = w.run({"show", "42", "--json"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, "{\n  \"id\": 42,\n  \"severity\": \"error\",\n  \"score\": 1.5e400,\n"
                       "  \"hits\": 1000000000000000000000000000000,\n  \"ratio\": \"NaN\"\n}\n");
}

TEST(FindingsCommand, ListOrdersBySeverityCategoryAndAgeAndPrintsServiceTextLiterally) {
    FindingsWorkspace w;
    w.service.route("GET", FINDINGS_PATH, {.body = PAYLOAD});
    auto r = w.run({"list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The heading counts the six entries, not the payload's total of 40, and takes 3 from
    // syntheticDriftCount over the 9 of the other spelling. Within error and architecture the
    // older date comes first. A missing severity is listed as info, while the unknown "critical"
    // sorts after info and, at eight letters, pushes its row one column past the seven-wide field.
    // It has no id, so no id line follows.
    const std::string expected = "\n"
                                 "  Findings  (6 total)  (3 synthetic drift)\n"
                                 "\n"
                                 "  error    architecture   old\n"
                                 "            id: f-old\n"
                                 "  error    architecture   new\n"
                                 "            id: f-new\n"
                                 "  error    security       [red]leak[/red] & co  auth\n"
                                 "            id: 42\n"
                                 "  info     quality        later info\n"
                                 "            id: f-info\n"
                                 "  info     quality        no severity  pay\n"
                                 "            id: f-none\n"
                                 "  critical  rules          odd severity\n"
                                 "\n";
    EXPECT_EQ(r.out, expected);
}

TEST(FindingsCommand, ListDriftNoteTitleCutAndEmptyList) {
    FindingsWorkspace w;
    // The two lengths sit on either side of the title limit: 90 characters are printed whole,
    // while 91 become 87 plus "...", which is 90 again.
    const std::string t90(90, 'a');
    const std::string t91(91, 'b');
    struct Case {
        std::string body;
        std::string expected;
    };
    // A syntheticDriftCount that is present but null still wins, so the 4 under the other spelling
    // is not shown. The 17 spaces are the empty category: 2 of separator, 13 of column, 2 of
    // separator. A category wider than 13 is printed whole. Null or absent findings count as an
    // empty list, and then the drift note is dropped too.
    const std::vector<Case> cases = {
        {R"({"findings": [{"title": ")" + t90 + R"(", "severity": "warning"}],
            "syntheticDriftCount": null, "synthetic_drift_count": 4})",
         "\n  Findings  (1 total)\n\n  warning" + std::string(17, ' ') + t90 + "\n\n"},
        {R"({"findings": [{"title": ")" + t91 + R"(", "category": "capabilities-x"}],
            "synthetic_drift_count": 2})",
         "\n  Findings  (1 total)  (2 synthetic drift)\n\n  info     capabilities-x  " +
             std::string(87, 'b') + "...\n\n"},
        {R"({"findings": null, "syntheticDriftCount": 3})", "✓ No findings.\n"},
        {R"({"total": 0})", "✓ No findings.\n"},
    };
    for (const auto& c : cases) {
        w.service.route("GET", FINDINGS_PATH, {.body = c.body});
        auto r = w.run({"list"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << c.body;
    }
}

TEST(FindingsCommand, FailuresEndWithOneLineAndTheirExitCode) {
    FindingsWorkspace w;
    w.service.route("GET", FINDINGS_PATH, {.status = 500, .body = "{}"});
    auto refused = w.run({"list"});
    EXPECT_EQ(refused.exit_code, 1);
    // rfind with position 0 is a prefix test. The rest of the line depends on the cause and is
    // left open.
    EXPECT_EQ(refused.out.rfind("✘ Failed to fetch findings: ", 0), 0u) << refused.out;

    // This goes through show, so both subcommands are seen to report a fetch failure with the same
    // opening words.
    w.service.route("GET", FINDINGS_PATH, {.body = "not json <html>"});
    auto garbled = w.run({"show", "x"});
    EXPECT_EQ(garbled.exit_code, 1);
    EXPECT_EQ(garbled.out.rfind("✘ Failed to fetch findings: Invalid JSON response fetching "
                                "findings: ",
                                0),
              0u)
        << garbled.out;

    // The four runs that follow must fail before anything is sent, so the count has to be the same
    // after them.
    const auto before = w.service.request_count();
    auto no_key = w.run({"list"}, false);
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "✘ No API key configured. Run 'korvid auth login' or set KORVID_API_KEY.\n");
    // The missing-key message differs between the subcommands: show does not mention the
    // environment variable.
    auto no_key_show = w.run({"show", "x"}, false);
    EXPECT_EQ(no_key_show.exit_code, 1);
    EXPECT_EQ(no_key_show.out, "✘ No API key configured. Run 'korvid auth login'.\n");

    // A value outside the choices or a limit that is no number is a usage error with exit code 2,
    // while failures at run time end with 1.
    auto bad_choice = w.run({"list", "--category", "style"});
    EXPECT_EQ(bad_choice.exit_code, 2);
    auto bad_limit = w.run({"list", "--limit", "ten"});
    EXPECT_EQ(bad_limit.exit_code, 2);
    EXPECT_EQ(w.service.request_count(), before);

    // Without a linked project the project's failure wins, even without a key.
    write_file(korvid::paths::config_yaml(w.repo.root()), "project_name: x\n");
    // The config now has no project_id and the run has no key, so both checks would fail. The
    // absence of "API key" in the output shows which one is made first.
    auto no_project = w.run({"list"}, false);
    EXPECT_EQ(no_project.exit_code, 1);
    EXPECT_EQ(no_project.out.find("API key"), std::string::npos) << no_project.out;
    EXPECT_EQ(w.service.request_count(), before);
}

TEST(FindingsCommand, ShowFindsByTextFormOfIdWithOneRequest) {
    FindingsWorkspace w;
    w.service.route("GET", FINDINGS_PATH, {.body = PAYLOAD});
    struct Case {
        std::string id;
        int exit_code;
        Query query;
    };
    // The id is compared as typed: 42 matches the numeric id, while " 42" is not trimmed and finds
    // nothing. A "drift:" prefix in lower case adds the category filter to the request, and
    // "Drift:42" does not.
    const std::vector<Case> cases = {
        {"42", 0, {{"limit", "100"}, {"offset", "0"}}},
        {" 42", 1, {{"limit", "100"}, {"offset", "0"}}},
        {"drift:42:element:auth-service",
         1,
         {{"limit", "100"}, {"offset", "0"}, {"category", "drift"}}},
        {"Drift:42", 1, {{"limit", "100"}, {"offset", "0"}}},
    };
    for (const auto& c : cases) {
        auto r = w.run({"show", c.id});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.id << r.out;
        EXPECT_EQ(w.query(), c.query) << c.id;
        if (c.exit_code == 1) {
            EXPECT_EQ(r.out, "⚠ No finding with id '" + c.id + "' in the last 30 days.\n");
        }
    }
    // The printed object keeps both slug spellings, as sent, although the readable list shows just
    // "auth".
    auto json = w.run({"show", "42", "--json"});
    ASSERT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out, python_indent(R"({"id": 42, "severity": "error", "category": "security",
        "title": "[red]leak[/red] & co", "featureSlug": "auth", "feature_slug": "ignored"})"));
    // A miss prints the plain warning even with --json, so a caller has to check the exit code
    // before parsing the output.
    auto missing_json = w.run({"show", "nope", "--json"});
    EXPECT_EQ(missing_json.exit_code, 1);
    EXPECT_EQ(missing_json.out, "⚠ No finding with id 'nope' in the last 30 days.\n");
}

// An id is shown as the service sent it, as its text or its digits, or not at all: a float in
// its place (an infinity, digits past 64 bits) would name another finding.
TEST(FindingsCommand, IdsAreTheirDigitsOrNotShown) {
    FindingsWorkspace w;
    struct Case {
        const char* id;   // as the service writes it
        std::string line; // the id line under the finding; empty when there is none
    };
    // The accepted integers end at 18446744073709551615, which is 2^64 - 1, and one more is
    // dropped. 9223372036854775808 is 2^63 and needs the unsigned reading, while the negative case
    // is one below the signed minimum. A fraction or a boolean is no id either.
    const std::vector<Case> cases = {
        {"42", "            id: 42"},
        {"\"f-7\"", "            id: f-7"},
        {"9223372036854775808", "            id: 9223372036854775808"},
        {"18446744073709551615", "            id: 18446744073709551615"},
        {"-9223372036854775809", ""},
        {"18446744073709551616", ""},
        {"1e400", ""},
        {"4.5", ""},
        {"true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The id is spliced in unquoted, so a string id brings its own quotes from the table.
        w.service.route("GET", FINDINGS_PATH,
                        {.body = std::string(R"({"findings": [{"id": )") + c.id +
                                 R"(, "severity": "error", "category": "rules", "title": "t"}]})"});
        const auto r = w.run({"list"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // An unusable id removes the id line alone: the finding itself is still listed and
        // counted.
        EXPECT_EQ(r.out, "\n  Findings  (1 total)\n\n  error    rules          t\n" +
                             (c.line.empty() ? "" : c.line + "\n") + "\n");
    }
}

TEST(FindingsCommand, ShowDetailViewLines) {
    FindingsWorkspace w;
    // Twelve entries, two more than the detail view prints, so the cut after e10 is visible.
    std::string evidence;
    for (int i = 1; i <= 12; ++i)
        evidence += (i > 1 ? "," : "") + std::string("\"e") + std::to_string(i) + "\"";
    // Two findings share the id "bare", and the first must win. In "full" the empty featureSlug
    // gives way to feature_slug. In "half" a primitiveType without an elemkey and evidence that is
    // not a list both leave their lines out.
    w.service.route("GET", FINDINGS_PATH, {.body = R"({"findings": [
          {"id": "bare"},
          {"id": "bare", "title": "second of the same id"},
          {"id": "full", "title": "Full [b]", "severity": "ERROR", "category": "architecture",
           "source": "drift-classifier", "featureSlug": "", "feature_slug": "auth",
           "primitiveType": "element", "elemkey": "auth-service", "synthetic": true,
           "detail": "Line one\nline [two]", "suggestion": "Split it.",
           "evidence": [)" + evidence + R"(]},
          {"id": "half", "primitiveType": "element", "evidence": "text", "severity": "warning"}
        ]})"});
    struct Case {
        std::string id;
        std::string expected;
    };
    // A missing severity shows as info, and "ERROR" keeps the case it was sent in. The four spaces
    // before source= are the separators on both sides of an empty category.
    const std::vector<Case> cases = {
        {"bare", "\n  (untitled)\n  info    source=(unknown)\n\n"},
        {"half", "\n  (untitled)\n  warning    source=(unknown)\n\n"},
        {"full", "\n  Full [b]\n  ERROR  architecture  source=drift-classifier\n"
                 "  feature_slug: auth\n  primitive: element / auth-service\n"
                 "  synthetic drift finding (computed from Vexbrin classification)\n\n"
                 "Line one\nline [two]\n\n  Suggestion: Split it.\n\n  Evidence:\n"
                 "    - e1\n    - e2\n    - e3\n    - e4\n    - e5\n    - e6\n    - e7\n"
                 "    - e8\n    - e9\n    - e10\n\n"},
    };
    for (const auto& c : cases) {
        auto r = w.run({"show", c.id});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << c.id;
    }
}
