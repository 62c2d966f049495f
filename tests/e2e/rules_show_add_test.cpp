// `korvid rules show` and `korvid rules add`: the real binary with a throwaway HOME, offline
// from the rules cache and the personal file, and against the fake hosted service for the
// hosted scopes. Every --json line is read back by python3's json module.

#include "fakeservice/fake_service.hpp"
#include "testkit.hpp"
#include "unit/cmdsupport/json_oracle.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;
using json::Json;

const std::string KEY = "sk-test-123456789";
const std::string RULES_PATH = "/api/agent/projects/7/rules";

struct Workspace {
    GitRepo repo;
    TempDir home{"korvid-home"};
    FakeService service;
    mutable std::vector<std::string> json_lines;

    Workspace() = default;
    Workspace(const Workspace&) = delete;
    ~Workspace() {
        if (!json_lines.empty())
            korvid::testing::expect_python_reads_back(json_lines,
                                                      korvid::testing::OracleForm::Compact);
    }

    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
    // Runs korvid; with `signed_in` the API key and the fake service's URL are set. Every
    // stdout line of a --json run is kept for the read-back.
    RunOutput korvid(std::vector<std::string> args, bool signed_in = false) const {
        std::map<std::string, std::string> env;
        env["KORVID_API_URL"] = service.base_url();
        if (signed_in)
            env["KORVID_API_KEY"] = KEY;
        const bool as_json = std::find(args.begin(), args.end(), "--json") != args.end();
        auto run = run_korvid({.args = std::move(args),
                               .cwd = root(),
                               .input = std::string(),
                               .env = env,
                               .home = home.path()});
        if (as_json && !run.out.empty())
            for (const auto& line : lines_of(run.out))
                json_lines.push_back(line);
        return run;
    }
    void link() const { write_file(paths::config_yaml(root()), "project_id: 7\n"); }
    void config(std::string_view yaml) const { write_file(paths::config_yaml(root()), yaml); }
    void cache(std::string_view yaml) const { write_file(paths::rules_yaml(root()), yaml); }
    void personal(std::string_view yaml) const {
        write_file(home.path() / ".korvid" / "user" / "rules.yaml", yaml);
    }
    [[nodiscard]] std::string personal_file() const {
        return read_file(home.path() / ".korvid" / "user" / "rules.yaml");
    }
};

Json data_of(const RunOutput& run) {
    const auto parsed = json::parse(run.out);
    EXPECT_TRUE(parsed.has_value()) << run.out;
    if (!parsed)
        return Json();
    EXPECT_EQ((*parsed)["v"], 1);
    return (*parsed)["data"];
}

std::vector<std::string> ids_of(const RunOutput& run) {
    std::vector<std::string> ids;
    const Json data = data_of(run);
    for (const auto& rule : data["rules"])
        ids.push_back(rule["id"]);
    return ids;
}

// ---- show: the offline listing ------------------------------------------------------------

TEST(RulesShow, JsonWithNothingAnywhereIsOneEmptyDocument) {
    Workspace ws;
    const auto run = ws.korvid({"rules", "show", "--json"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "{\"v\":1,\"data\":{\"rules\":[]}}\n");
    EXPECT_EQ(run.err, "");
    // In text mode the same state gives a hint, and nothing fails.
    const auto text = ws.korvid({"rules", "show"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find("korvid rules add"), std::string::npos) << text.out;
}

TEST(RulesShow, OfflineListingMergesCacheUnderPersonalWithProvenance) {
    Workspace ws;
    ws.personal("checks:\n  shared: {title: Mine}\n  mine-only: {title: Only mine}\n"
                "principles: [not, a, map]\n");
    ws.cache("checks:\n  shared: {title: Theirs}\n"
             "adrs:\n  own-scope: {title: A, source: team, scopeId: 3}\n");
    // Unlinked: the cache is not read; the personal rules are listed.
    auto run = ws.korvid({"rules", "show", "--json"});
    EXPECT_EQ(ids_of(run),
              (std::vector<std::string>{"personal:check:shared", "personal:check:mine-only"}));

    ws.link();
    run = ws.korvid({"rules", "show", "--json"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // Linked: personal rules stay out of the document; cache entries carry their provenance.
    EXPECT_EQ(ids_of(run),
              (std::vector<std::string>{"team:adr:own-scope", "project:check:shared"}));
    const Json rules = data_of(run)["rules"];
    EXPECT_EQ(rules[0]["scopeId"], 3);
    EXPECT_EQ(rules[1]["scopeId"], 7);
    EXPECT_EQ(rules[1]["source"], "project");

    // Text mode lists both, the repository's entry in the personal one's place.
    const auto text = ws.korvid({"rules", "show"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out, "ADRs (1)\n  • own-scope — A\n\nChecks (2)\n  • shared — Theirs\n"
                        "  • mine-only — Only mine\n");
}

TEST(RulesShow, CacheStatesOfALinkedRepository) {
    struct Case {
        const char* what;
        std::optional<std::string> cache;
        std::string config;
        int exit_code;
        std::string line; // the status line, without its symbol
    };
    const std::vector<Case> cases = {
        {"no cache", std::nullopt, "project_id: 7\n", 1, "No rules cached. Run korvid sync."},
        {"an unreadable cache", "checks: [\n", "project_id: 7\n", 1,
         "Rules cache is unreadable. Run korvid sync to repair it."},
        {"a failed last fetch", "checks:\n  c: {title: C}\n",
         "project_id: 7\ncache:\n  fetch_status:\n    korvidrules: 502\n", 0,
         "The last sync could not reach korvid — these rules may be out of date."},
        {"a stale cache", "checks:\n  c: {title: C}\n",
         "project_id: 7\ncache:\n  last_synced: '2020-01-01T00:00:00Z'\n", 0,
         "The local cache is out of date. Run korvid sync to refresh it."},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.config(c.config);
        if (c.cache)
            ws.cache(*c.cache);
        ws.personal("checks:\n  p: {title: P}\n");
        // JSON: the line goes to stderr as plain text; stdout holds the document or nothing.
        const auto run = ws.korvid({"rules", "show", "--json"});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(run.err, c.line + "\n") << c.what;
        if (c.exit_code == 0)
            EXPECT_EQ(ids_of(run), std::vector<std::string>{"project:check:c"}) << c.what;
        else
            EXPECT_EQ(run.out, "") << c.what;
        // Text: the same line on stdout, with its symbol.
        const auto text = ws.korvid({"rules", "show"});
        EXPECT_EQ(text.exit_code, c.exit_code) << c.what;
        const std::string symbol = c.exit_code == 0 ? "⚠ " : "✘ ";
        EXPECT_TRUE(text.out.starts_with(symbol + c.line + "\n")) << c.what << "\n" << text.out;
    }
}

TEST(RulesShow, RuleIdAndCategoryViews) {
    Workspace ws;
    ws.link();
    ws.cache("checks:\n  dup: {title: From checks}\n"
             "invariants:\n  dup: {title: From invariants}\n  inv: {title: Invariant}\n"
             "adrs:\n  local-first:\n    title: Local first\n    description: Keep data local.\n"
             "    rationale: '[red]Offline[/red] matters'\n");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"local-first"},
         0,
         "Local first\ntype adr · status active\n\nKeep data local.\n\n"
         "Rationale: [red]Offline[/red] matters\n"},
        {{"dup"}, 0, "From checks\ntype check · status active\n"},
        {{"Local-First"},
         1,
         "✘ Rule not found: 'Local-First'\n⋮ Run korvid rules show to list available rules.\n"},
        {{"-c", "ADR"}, 0, "ADRs (1)\n  • local-first — Local first\n"},
        {{"-c", "invariants"}, 0, "Checks (2)\n  • dup — From invariants\n  • inv — Invariant\n"},
        {{"-c", "principle"}, 0, "⋮ No principle rules defined.\n"},
        {{"-c", "principals"},
         1,
         "✘ Unknown category: principals\n"
         "⋮ Available categories: principle, process, adr, check, constraint\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"rules", "show"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back();
        EXPECT_EQ(run.out, c.out) << c.args.back();
    }
    // JSON with a rule id: every item whose id or slug matches, nothing reported missing.
    auto run = ws.korvid({"rules", "show", "dup", "--json"});
    EXPECT_EQ(ids_of(run), (std::vector<std::string>{"project:check:dup", "project:check:dup"}));
    run = ws.korvid({"rules", "show", "nothing", "--json"});
    EXPECT_EQ(run.out, "{\"v\":1,\"data\":{\"rules\":[]}}\n");
    // The category does not narrow the offline JSON.
    EXPECT_EQ(ids_of(ws.korvid({"rules", "show", "-c", "adr", "--json"})).size(), 4u);

    for (const bool as_json : {false, true}) {
        std::vector<std::string> args{"rules", "show", "dup", "-c", "check"};
        if (as_json)
            args.push_back("--json");
        run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Error: Cannot combine a rule id with --category."),
                  std::string::npos);
    }
}

TEST(RulesShow, PersonalScopeFiltersByStatusAndCategory) {
    Workspace ws;
    ws.personal("principles:\n  p1: {title: P1}\nchecks:\n  c1: {title: C1, status: draft}\n");
    EXPECT_EQ(ids_of(ws.korvid({"rules", "show", "--local", "--json", "-c", "principle"})),
              std::vector<std::string>{"personal:principle:p1"});
    EXPECT_EQ(
        ids_of(ws.korvid({"rules", "show", "--scope", "personal", "--json", "--status", "draft"})),
        std::vector<std::string>{"personal:check:c1"});
    // A status no rule has: "No rules found."; one that some have: the whole listing.
    auto run = ws.korvid({"rules", "show", "--local", "--status", "retired"});
    EXPECT_EQ(run.out, "⋮ No rules found.\n");
    run = ws.korvid({"rules", "show", "--local", "--status", "active"});
    EXPECT_EQ(run.out, "Principles (1)\n  • p1 — P1\n\nChecks (1)\n  • c1 — C1 (draft)\n");
    EXPECT_EQ(ws.service.request_count(), 0u);
}

// ---- show: hosted scopes ------------------------------------------------------------------

TEST(RulesShow, HostedScopeAsksTheServiceWithTheFilters) {
    Workspace ws;
    ws.link();
    ws.service.route("GET", RULES_PATH,
                     {.body = R"({"rules":[{"id":"r1","slug":"no-orm","ruleType":"adr",)"
                              R"("name":"No ORM","status":"active","owningScope":"project",)"
                              R"("extra":{"k":1}},"not a rule",)"
                              R"({"slug":"other","ruleType":"check","status":"draft"}]})"});
    auto run = ws.korvid(
        {"rules", "show", "--scope", "project", "-c", "adr", "--status", "active", "--json"}, true);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto request = ws.service.last_request();
    EXPECT_EQ(request.path, RULES_PATH);
    EXPECT_EQ(request.query, (Pairs{{"type", "adr"}, {"status", "active"}}));
    EXPECT_EQ(request.header("x-api-key"), KEY);
    // The service's answer is filtered again here.
    const Json rules = data_of(run)["rules"];
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(json::dump_compact(rules[0]),
              R"({"id":"r1","owningScope":"project","scopeId":7,"status":"active",)"
              R"("metadata":{"slug":"no-orm"},"ruleType":"adr","name":"No ORM","description":"",)"
              R"("rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],)"
              R"("applicableFilePatterns":[],"checkType":null,"slug":"no-orm","extra":{"k":1}})");

    // Auto resolves to the project once signed in, only through --scope: plain `show` stays
    // offline.
    ws.service.clear_requests();
    ws.cache("checks: {}\n");
    EXPECT_EQ(ws.korvid({"rules", "show", "--json"}, true).exit_code, 0);
    EXPECT_EQ(ws.service.request_count(), 0u);

    // Text mode renders the sections of everything the service sent.
    run = ws.korvid({"rules", "show", "--scope", "project"}, true);
    EXPECT_EQ(run.out, "ADRs (1)\n  • no-orm — No ORM\n\nChecks (1)\n  • other — other (draft)\n");
}

TEST(RulesShow, HostedFailuresEndWithTheirMessage) {
    struct Case {
        int status;
        std::string body;
        std::string message; // a part of the line
    };
    const std::vector<Case> cases = {
        {401, "{}", "API key was rejected (HTTP 401)."},
        {403, "{}", "Access denied (HTTP 403)."},
        {404, "{}", "Project 7 not found or not accessible with current API key (HTTP 404)."},
        {409, R"({"message":"[bold]conflict[/bold]"})", "[bold]conflict[/bold]"},
        {503, R"({"message":"down"})", "Server error (HTTP 503)"},
        {200, "<html>not json</html>", "Invalid JSON response"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.link();
        ws.service.route("GET", RULES_PATH, {.status = c.status, .body = c.body});
        const auto run = ws.korvid({"rules", "show", "--scope", "project", "--json"}, true);
        EXPECT_EQ(run.exit_code, 1) << c.status;
        EXPECT_EQ(run.out, "") << c.status;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.status << ": " << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        const auto text = ws.korvid({"rules", "show", "--scope", "project"}, true);
        EXPECT_EQ(text.exit_code, 1) << c.status;
        EXPECT_TRUE(text.out.starts_with("✘ ")) << text.out;
        EXPECT_NE(text.out.find(c.message), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find(KEY), std::string::npos);
    }
    // Answers that hold no rules are no failure.
    for (const std::string body : {R"([1,2])", R"({"items":[]})", R"({"rules":"x"})"}) {
        Workspace ws;
        ws.link();
        ws.service.route("GET", RULES_PATH, {.body = body});
        EXPECT_EQ(ws.korvid({"rules", "show", "--scope", "project"}, true).out,
                  "⋮ No rules found.\n");
    }
}

TEST(RulesShow, ScopeRefusalsAreUsageErrors) {
    Workspace ws;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--local", "--scope", "team"}, "--local cannot be combined with a hosted --scope"},
        {{"--scope", "project"}, "scope 'project' requires a connected project"},
        {{"--scope", "system"}, "scope 'system' requires a system id"},
        {{"--scope", "Project"}, ""},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> args{"rules", "show"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, 2) << message;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    EXPECT_EQ(ws.service.request_count(), 0u);
}

// ---- add ----------------------------------------------------------------------------------

TEST(RulesAdd, PersonalRuleAsJsonThenRefusedThenForced) {
    Workspace ws;
    const std::vector<std::string> args{"rules", "add",         "-n",      "No ORM",
                                        "-d",    "Use raw SQL", "--local", "--json"};
    auto run = ws.korvid(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, R"({"v":1,"data":{"primitive":"rule","operation":"created","item":{)"
                       R"("id":"personal:check:no-orm","owningScope":"personal","scopeId":null,)"
                       R"("status":"active","metadata":{"slug":"no-orm"},"ruleType":"check",)"
                       R"("name":"No ORM","description":"Use raw SQL","rationale":null,)"
                       R"("commandPattern":null,"enforcement":null,"appliesAt":[],)"
                       R"("applicableFilePatterns":[],"checkType":null,"slug":"no-orm"}}})"
                       "\n");
    EXPECT_EQ(run.err, "");

    run = ws.korvid(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "a check rule 'no-orm' already exists — use --force to overwrite\n");

    auto forced = args;
    forced.push_back("--force");
    run = ws.korvid(forced);
    EXPECT_EQ(data_of(run)["operation"], "updated");

    run = ws.korvid({"rules", "add", "-t", "adr", "-n", "No ORM", "-d", "Other", "--local",
                     "--json", "--applies-at", "PRE-commit", "--applies-at", "PRE-commit"});
    EXPECT_EQ(data_of(run)["operation"], "created");
    EXPECT_EQ(data_of(run)["item"]["appliesAt"], Json::array({"PRE-commit", "PRE-commit"}));
    EXPECT_NE(ws.personal_file().find("adrs:\n  no-orm:\n"), std::string::npos);
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST(RulesAdd, NoticesAndTheTextLines) {
    Workspace ws;
    ws.link(); // linked but signed out: auto falls back to the personal file, with a notice
    auto run = ws.korvid({"rules", "add", "-t", "constraint", "-n", "[Size]", "-d", "d"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("⚠ constraint rules need an evaluable config"));
    EXPECT_EQ(lines[1], "⚠ No API key found — saved to your personal (local) context only. Sign "
                        "in to save it to the project.");
    EXPECT_EQ(lines[2], "✓ Rule saved: [Size] (size)");
    EXPECT_TRUE(lines[3].starts_with("  saved to your personal (local) context — "));

    // JSON: the notices go to stderr, in the same order; an explicit --local gives none.
    run = ws.korvid({"rules", "add", "-t", "constraint", "-n", "Other", "-d", "d", "--json"});
    EXPECT_EQ(lines_of(run.err).size(), 2u) << run.err;
    EXPECT_EQ(data_of(run)["item"]["owningScope"], "personal");
    run = ws.korvid({"rules", "add", "-n", "Third", "-d", "d", "--local", "--json"});
    EXPECT_EQ(run.err, "");

    run = ws.korvid({"rules", "add", "-n", "x", "-d", "d", "--local", "--scope", "team"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
}

TEST(RulesAdd, HostedWriteSendsOnlyWhatWasGiven) {
    Workspace ws;
    ws.link();
    ws.service.route("POST", RULES_PATH,
                     {.status = 201,
                      .body = R"({"id":"r9","slug":"no-orm","ruleType":"check","name":"No ORM",)"
                              R"("operation":"updated"})"});
    auto run = ws.korvid({"rules", "add", "-n", "No ORM", "-d", "Use raw SQL", "--rationale", "",
                          "--status", "", "--json"},
                         true);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ws.service.last_request().body,
              R"({"ruleType":"check","name":"No ORM","description":"Use raw SQL","status":""})");
    const Json data = data_of(run);
    EXPECT_EQ(data["operation"], "updated");
    EXPECT_EQ(data["item"]["id"], "r9");
    EXPECT_EQ(data["item"]["operation"], "updated");
    EXPECT_EQ(data["item"]["scopeId"], 7);

    ws.service.route("POST", RULES_PATH, {.status = 200, .body = R"({"slug":"p"})"});
    run = ws.korvid({"rules", "add", "-t", "process", "-n", "P", "-d", "D", "--rationale", "R",
                     "--command-pattern", "git\\s+push", "--enforcement", "block", "--applies-at",
                     "pre_push", "--force", "--scope", "project"},
                    true);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "⋮ Creating process: P\n✓ Rule created: P\n"
                       "  korvid sync to update your local cache\n");
    EXPECT_EQ(ws.service.last_request().body,
              R"({"ruleType":"process","name":"P","description":"D","status":"active",)"
              R"("rationale":"R","commandPattern":"git\\s+push","enforcement":"block",)"
              R"("appliesAt":["pre_push"],"force":true})");
    run = ws.korvid({"rules", "add", "-n", "P", "-d", "D", "--scope", "project", "--json"}, true);
    EXPECT_EQ(data_of(run)["operation"], "created");
}

TEST(RulesAdd, HostedFailuresKeepTheirPrefix) {
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {401, "{}", "Failed to create rule: API key was rejected (HTTP 401)."},
        {403, "{}", "Failed to create rule: Access denied (HTTP 403)."},
        {404, "{}", "Failed to create rule: Project 7 not found"},
        {409, R"({"message":"rule exists"})", "Failed to create rule: rule exists"},
        {500, "{}", "Failed to create rule: Server error (HTTP 500)"},
        {201, "not json", "Failed to create rule: Invalid JSON response"},
        {201, "[1]", "Failed to create rule: "},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.link();
        ws.service.route("POST", RULES_PATH, {.status = c.status, .body = c.body});
        auto run = ws.korvid({"rules", "add", "-n", "N", "-d", "D", "--json"}, true);
        EXPECT_EQ(run.exit_code, 1) << c.status;
        EXPECT_EQ(run.out, "") << c.status;
        EXPECT_TRUE(run.err.starts_with(c.message)) << c.status << ": " << run.err;
        run = ws.korvid({"rules", "add", "-n", "N", "-d", "D"}, true);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.out.starts_with("⋮ Creating check: N\n✘ " + c.message)) << run.out;
    }
}

// ---- the command line ---------------------------------------------------------------------

TEST(RulesCommandLine, HelpAlignsTheExampleComments) {
    Workspace ws;
    const auto run = ws.korvid({"rules"});
    EXPECT_EQ(run.exit_code, 0);
    const auto lines = lines_of(run.out);
    std::size_t indent = std::string::npos;
    int comments = 0;
    for (const auto& line : lines) {
        if (line.find("Examples:") != std::string::npos)
            indent = line.find("Examples:");
        const auto hash = line.find("# ");
        if (indent == std::string::npos || hash == std::string::npos)
            continue;
        // Column 49 of the example as written, whatever indentation the help adds.
        EXPECT_EQ(hash - indent + 1, 49u) << line;
        ++comments;
    }
    EXPECT_EQ(comments, 4);
    for (const char* command : {"show ", "add ", "check ", "context "})
        EXPECT_NE(run.out.find(std::string("  ") + command), std::string::npos) << command;
}

TEST(RulesCommandLine, UsageErrorsComeBeforeAnyBody) {
    Workspace ws;
    const std::vector<std::vector<std::string>> refused = {
        {"check", "--json"},
        {"check", "extra"},
        {"show", "a", "b"},
        {"show", "--team-id", "abc"},
        {"add", "-d", "no name", "--local"},
        {"add", "-n", "no description", "--local"},
        {"add", "-n", "x", "-d", "y", "-t", "invariant", "--local"},
        {"add", "-n", "x", "-d", "y", "--enforcement", "warn", "--local"},
        {"add", "-n", "x", "-d", "y", "--scope", "Project"},
        {"context", "extra"},
        {"nothing"},
    };
    for (auto args : refused) {
        args.insert(args.begin(), "rules");
        const auto run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, 2) << args[1] << " " << args.back();
        EXPECT_EQ(run.out, "") << args.back();
    }
    EXPECT_FALSE(stdfs::exists(ws.home.path() / ".korvid" / "user" / "rules.yaml"));
    // The last of a repeated option counts; a team id of 0 is an id, not an absent one.
    auto run =
        ws.korvid({"rules", "add", "-n", "first", "-n", "second", "-d", "d", "--local", "--json"});
    EXPECT_EQ(data_of(run)["item"]["name"], "second");
    run = ws.korvid({"rules", "show", "--scope", "team", "--team-id", "0", "--json"}, true);
    EXPECT_EQ(run.exit_code, 1); // the service has no route: the request was made
    EXPECT_EQ(ws.service.last_request().path, "/api/agent/teams/0/rules");
}

} // namespace
