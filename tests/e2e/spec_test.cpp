// `korvid spec`: the real binary in temporary git repositories with a throwaway HOME, and the
// fake hosted service on loopback for the remote paths.

#include "fakeservice/fake_service.hpp"
#include "testkit.hpp"
#include "testkit/cockpit_line.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/services/spec_templates.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stubs = korvid::spec_templates;
namespace stdfs = std::filesystem;

// The tests cover `spec new`, which builds a change folder from templates, and `spec show` with
// its alias `spec list`, which reads domain specs in two ways. At a terminal the specs come from
// the service; with --json they come from the cache, and a miss may lead to an attempt to fill it,
// noted in a marker file. SpecShow adds the fake service to a Workspace, and SpecJson builds on
// SpecShow with a helper that checks the form of each JSON answer. The cache, the marker and the
// request count carry over between runs, so the order of steps inside a test matters.
const std::string SLUG_ERROR =
    "Error: FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores";

// Starts without a linked project: `spec new` works that way, but the tests that fetch specs have
// to call link_project first.
struct Workspace {
    GitRepo repo;
    TempDir home{"korvid-home"};

    RunOutput korvid(std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}) const {
        return run_korvid({.args = std::move(args),
                           .cwd = repo.root(),
                           .env = std::move(env),
                           .home = home.path()});
    }
    stdfs::path changes() const { return paths::changes_dir(repo.root()); }
    void link_project(std::string_view id = "7") const {
        write_file(paths::config_yaml(repo.root()), "project_id: " + std::string(id) + "\n");
    }
    // The stamp becomes the file's modification time, which the JSON output reports as updated_at.
    // The touch has to follow the write, because writing sets the time anew.
    void cache_spec(const std::string& domain, std::string_view content,
                    std::string_view stamp = "2026-01-02T03:04:05Z") const {
        const stdfs::path file = paths::specs_dir(repo.root()) / domain / "spec.md";
        write_file(file, content);
        (void)must_run({"touch", "-d", std::string(stamp), file.string()});
    }
};

// A set makes the comparison independent of the order in which the folder is read. A missing
// folder throws and so fails the test, where an empty set could hide the cause.
std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// ---- spec new ------------------------------------------------------------------------------

TEST(SpecNew, ScaffoldsEveryFileFromItsTemplateAndReports) {
    Workspace ws;
    const auto run = ws.korvid({"spec", "new", "add-payments"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "✓ Created change spec: .korvid/changes/add-payments\n"
              "  proposal.md — what and why\n"
              "  design.md — architectural approach\n"
              "  tasks.md — implementation checklist\n"
              "  deltas/<primitive-type>.md — declared intent per primitive type\n"
              "  deltas/add-payments.md — capabilities for this domain\n"
              "\n"
              "  Tip: delete deltas/<file>.md for primitive types this change doesn't touch. "
              "Rename add-payments.md or add more <domain>.md files for capability domains "
              "beyond 'add-payments'.\n");
    EXPECT_EQ(run.err, "");

    const stdfs::path spec = ws.changes() / "add-payments";
    EXPECT_EQ(names_in(spec),
              (std::set<std::string>{"proposal.md", "design.md", "tasks.md", "deltas"}));
    EXPECT_EQ(read_file(spec / "proposal.md"), stubs::PROPOSAL_TEMPLATE);
    // No architecture is cached in this repository, so the design gets the template without
    // context; a later test covers the seeded one.
    EXPECT_EQ(read_file(spec / "design.md"), stubs::DESIGN_TEMPLATE_NO_CONTEXT);
    EXPECT_EQ(read_file(spec / "tasks.md"), stubs::TASKS_TEMPLATE);
    // Built from the template table, so a type added there is expected here without an edit.
    // Comparing whole sets then also catches files that should not be there.
    std::set<std::string> expected_deltas{"add-payments.md"};
    for (const auto& [type, text] : stubs::TECHNICAL_DELTA_TEMPLATES) {
        expected_deltas.insert(std::string(type) + ".md");
        EXPECT_EQ(read_file(spec / "deltas" / (std::string(type) + ".md")), text);
    }
    EXPECT_EQ(names_in(spec / "deltas"), expected_deltas);
    const std::string capability = read_file(spec / "deltas/add-payments.md");
    EXPECT_EQ(capability.substr(0, capability.find('\n')), "# Capability deltas — add-payments");
    EXPECT_NE(capability.find("(add-payments.md)"), std::string::npos);
    // What was scaffolded is, by the sync's rule, still untouched.
    EXPECT_TRUE(stubs::is_stub("add-payments", capability));
    // Whether a text is untouched depends on the domain: what was generated for add-payments
    // differs from what billing would have been given.
    EXPECT_FALSE(stubs::is_stub("billing", capability));
}

TEST(SpecNew, RefusesBadSlugsAsUsageErrorsAndCreatesNothing) {
    // The slug becomes a folder name, so separators, parent steps and leading dots have to be
    // refused along with capitals, spaces and letters outside ASCII. The last entry is one
    // character over the limit; the run after the loop shows that 100 are accepted.
    Workspace ws;
    for (const std::string& slug :
         std::vector<std::string>{"Add-Payments", "", "_leading-underscore", "a/b", "..",
                                  ".archived", "has space", "añadir", std::string(101, 'a')}) {
        SCOPED_TRACE(slug);
        const auto run = ws.korvid({"spec", "new", slug});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Usage: korvid spec new [OPTIONS] FEATURE_SLUG\n" + SLUG_ERROR + "\n");
    }
    // Must be checked before the next line, whose accepted slug creates this folder.
    EXPECT_FALSE(stdfs::exists(ws.repo.root() / ".korvid"));
    EXPECT_EQ(ws.korvid({"spec", "new", std::string(100, 'a')}).exit_code, 0);
}

TEST(SpecNew, AnythingAlreadyAtTheTargetIsLeftAsItIs) {
    Workspace ws;
    // This run also creates the changes folder, which the plain file and the link below are put
    // into.
    ASSERT_EQ(ws.korvid({"spec", "new", "add-payments"}).exit_code, 0);
    write_file(ws.changes() / "add-payments/proposal.md", "my edits");
    write_file(ws.changes() / "billing", "a plain file");
    // exists() follows links and calls a dangling one absent, so a check built on it alone would
    // let the scaffold go ahead. The last line of the test checks that nothing was created at the
    // link's target.
    stdfs::create_symlink(ws.repo.root() / "nowhere", ws.changes() / "dangling");

    for (const std::string slug : {"add-payments", "billing", "dangling"}) {
        SCOPED_TRACE(slug);
        const auto run = ws.korvid({"spec", "new", slug});
        EXPECT_EQ(run.exit_code, 1);
        // The same message is given for a folder, a file and a link: it matters only that the name
        // is taken.
        EXPECT_EQ(run.out, "✘ Change spec already exists: .korvid/changes/" + slug + "\n");
    }
    EXPECT_EQ(read_file(ws.changes() / "add-payments/proposal.md"), "my edits");
    EXPECT_EQ(read_file(ws.changes() / "billing"), "a plain file");
    EXPECT_FALSE(stdfs::exists(ws.repo.root() / "nowhere"));
}

TEST(SpecNew, ASlugNamedLikeAPrimitiveTypeGetsTheCapabilityText) {
    Workspace ws;
    ASSERT_EQ(ws.korvid({"spec", "new", "architecture"}).exit_code, 0);
    const stdfs::path deltas = ws.changes() / "architecture/deltas";
    // The slug and the primitive type want the same file name, so there is one file fewer than for
    // an ordinary slug, and the capability text is the one that has to be in it.
    EXPECT_EQ(names_in(deltas).size(), 7u);
    EXPECT_EQ(read_file(deltas / "architecture.md"),
              stubs::fill(stubs::CAPABILITY_DELTA_TEMPLATE, "domain", "architecture"));
}

TEST(SpecNew, SeedsTheDesignWithCachedArchitectureElements) {
    Workspace ws;
    // The second element has no type, which the design has to show as "(unknown)".
    write_file(paths::resolve(ws.repo.root(), "korvidstate.yaml"),
               "architecture:\n  Auth Service:\n    type: service\n    description: Handles "
               "sign-in\n  Rate Limit Store:\n    description: Per-user request budgets\n");
    // Running from a subfolder checks that the cached state is found and the change folder is
    // created at the root of the repository, not below the current folder.
    stdfs::create_directories(ws.repo.root() / "src/deep");
    const auto run = run_korvid({.args = {"spec", "new", "add-throttle"},
                                 .cwd = ws.repo.root() / "src/deep",
                                 .home = ws.home.path()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    // Eight lines are the ordinary report, from the created line to the tip; a blank line and the
    // note about the context follow. The ASSERT guards the two reads by index.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "⋮ Architectural context injected into design.md from cached state");

    const std::string design = read_file(ws.changes() / "add-throttle/design.md");
    EXPECT_EQ(design, stubs::fill(stubs::DESIGN_TEMPLATE, "affected_elements",
                                  "The following architecture elements may be affected:\n\n"
                                  "- **Auth Service** (service): Handles sign-in\n"
                                  "- **Rate Limit Store** (unknown): Per-user request budgets"));
    // The comparison above is built from the same template as the design, so a fault in that
    // template would pass it. These two searches fix the text just before and just after the
    // inserted list.
    EXPECT_NE(design.find("### Affected Elements\n\nThe following architecture elements may be "
                          "affected:\n\n- **Auth"),
              std::string::npos);
    EXPECT_NE(design.find("budgets\n\n### Approach\n"), std::string::npos);
}

TEST(SpecNew, OutsideARepositoryEndsWithOneErrorLine) {
    TempDir home("korvid-home");
    TempDir plain;
    const auto run =
        run_korvid({.args = {"spec", "new", "x"}, .cwd = plain.path(), .home = home.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Error: Not in a git repository.\n");
    // The refusal has to come before anything is written.
    EXPECT_FALSE(stdfs::exists(plain / ".korvid"));
}

TEST(SpecGroup, HelpKeepsTheExamplesAndHidesList) {
    Workspace ws;
    // The bare group and --help both print the help and exit 0, so one check serves for both.
    for (const auto& args :
         {std::vector<std::string>{"spec"}, std::vector<std::string>{"spec", "--help"}}) {
        const auto run = ws.korvid(args);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.out.find("Manage behavioral specs.\n\n"
                               "  Examples:\n"
                               "      korvid spec new add-payments       # Scaffold a change spec\n"
                               "      korvid spec show                   # Index of domain specs "
                               "from platform\n"
                               "      korvid spec show auth              # One domain spec in "
                               "full\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("  new "), std::string::npos);
        EXPECT_NE(run.out.find("  show "), std::string::npos);
        // The two leading spaces pick out a row of the command list. `list` has no row there, yet
        // it can still be run and has help of its own.
        EXPECT_EQ(run.out.find("  list"), std::string::npos);
    }
    const auto list_help = ws.korvid({"spec", "list", "--help"});
    EXPECT_EQ(list_help.exit_code, 0);
    EXPECT_NE(list_help.out.find("Deprecated alias for `korvid spec show`."), std::string::npos);
    const auto root_help = ws.korvid({"--help"});
    EXPECT_NE(root_help.out.find("  spec "), std::string::npos);
}

// ---- spec show at a terminal (the hosted service) ------------------------------------------

class SpecShow : public ::testing::Test {
  protected:
    // Gives the key and the address together. Tests take them apart to see what a run does with an
    // address but no key, or with a key and a port where nothing listens.
    std::map<std::string, std::string> keyed() const {
        return {{"KORVID_API_KEY", "k-secret"}, {"KORVID_API_URL", service.base_url()}};
    }
    // The 7 in the path is the id that link_project writes by default. Calling this again changes
    // the answer for the runs that follow.
    void index(int status, std::string body) {
        service.route("GET", "/api/state/7/specs", {.status = status, .body = std::move(body)});
    }
    Workspace ws;
    FakeService service;
};

TEST_F(SpecShow, WithoutAKeyOrAProjectNothingIsFetched) {
    ws.link_project();
    for (const auto& args : {std::vector<std::string>{"spec", "show"},
                             std::vector<std::string>{"spec", "show", "auth"},
                             std::vector<std::string>{"spec", "list"}}) {
        // The address is set, so the missing key is the only thing that keeps the command from
        // asking the service.
        const auto run = ws.korvid(args, {{"KORVID_API_URL", service.base_url()}});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "✘ No API key found — run korvid setup or set KORVID_API_KEY\n");
    }
    // Now the key is there and the project is gone. This failure is told on stderr with stdout
    // left empty, where the missing key was told on stdout.
    stdfs::remove(paths::config_yaml(ws.repo.root()));
    const auto run = ws.korvid({"spec", "show"}, keyed());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Specs: no project is linked"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("korvid setup"), std::string::npos);
    // Counts all four runs above.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SpecShow, IndexListsEntriesInTheServicesOrderAsWritten) {
    ws.link_project();
    // Five members give four entries: the string is not an object and is neither listed nor
    // counted. An entry without a domain is shown as "unknown", the number 5 is printed as it is,
    // and a null or absent time leaves nothing after the two spaces.
    index(200, R"({"specs": [
        {"domain": "billing", "updated_at": "2026-02-01T10:00:00Z"},
        {"updated_at": 5},
        {"domain": "[red]api_catalog", "updated_at": null},
        "not an entry",
        {"domain": "auth"}]})");
    const auto expected = "\n"
                          "  Domain Specs  (4 domains)\n"
                          "\n"
                          "    billing  2026-02-01T10:00:00Z\n"
                          "    unknown  5\n"
                          "    [red]api_catalog  \n"
                          "    auth  \n"
                          "\n"
                          "  korvid spec show <domain> to view full spec\n";
    for (const auto& args :
         {std::vector<std::string>{"spec", "show"}, std::vector<std::string>{"spec", "list"}}) {
        const auto run = ws.korvid(args, keyed());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, expected);
    }
    const auto request = service.last_request();
    EXPECT_EQ(request.header("x-api-key"), "k-secret");

    index(200, R"({"specs": [{"domain": "auth", "updated_at": "t"}]})");
    EXPECT_NE(ws.korvid({"spec", "show"}, keyed()).out.find("  Domain Specs  (1 domains)\n"),
              std::string::npos);
}

TEST_F(SpecShow, IndexOutcomesTable) {
    ws.link_project();
    const std::string none =
        "⋮ No domain specs found. Run an analysis to generate initial specs.\n";
    // Only the start of the output is compared, since the rest of a parse error is not fixed here;
    // the check for a single line keeps the remainder in bounds.
    struct Case {
        const char* what;
        int status;
        std::string body;
        int exit_code;
        std::string out_prefix;
    };
    // An empty, null or absent list all mean "no specs yet": a notice and exit 0. A body that is
    // no object at all is a failure with exit 1, the same as a refused request.
    const std::vector<Case> cases = {
        {"empty list", 200, R"({"specs": []})", 0, none},
        {"no specs member", 200, R"({"other": 1})", 0, none},
        {"null specs", 200, R"({"specs": null})", 0, none},
        {"refused status", 404, "{}", 1,
         "✘ Failed to fetch specs: Project 7 not found or not accessible"},
        {"not JSON", 200, "<html>", 1,
         "✘ Failed to fetch specs: Invalid JSON response fetching specs list: "},
        {"not an object", 200, "[1, 2]", 1, "✘ Failed to fetch specs: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        index(c.status, c.body);
        const auto run = ws.korvid({"spec", "show"}, keyed());
        EXPECT_EQ(run.exit_code, c.exit_code);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // output begins with the prefix.
        EXPECT_EQ(run.out.rfind(c.out_prefix, 0), 0u) << run.out;
        EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
    }

    // A port without a listener gives a failure with no status, which has to be worded as a
    // network error.
    auto env = keyed();
    env["KORVID_API_URL"] = "http://127.0.0.1:" + std::to_string(FakeService::closed_port());
    const auto run = ws.korvid({"spec", "show"}, env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out.rfind("✘ Failed to fetch specs: Network error fetching specs list: ", 0), 0u)
        << run.out;
}

TEST_F(SpecShow, OneSpecPrintsItsContentAsWritten) {
    ws.link_project();
    // Brackets, a link tag and an escaped bracket would all be changed if the content were treated
    // as markup.
    const std::string content = "# Auth\n\nUse [bold]tokens[/bold] and [link=x]this[/link]; "
                                "a \\[ backslash.\n";
    service.route("GET", "/api/state/7/specs/auth",
                  {.body = korvid::json::dump_default(korvid::json::Json{{"content", content}})});
    const auto run = ws.korvid({"spec", "show", "auth"}, keyed());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The command puts a line end before the content and one after it. The content ends with its
    // own, so the output closes with a blank line.
    EXPECT_EQ(run.out, "\n" + content + "\n");
}

TEST_F(SpecShow, OneSpecFailuresTable) {
    ws.link_project();
    struct Case {
        const char* what;
        std::string domain;
        std::optional<std::string> body; // absent: no route, the service answers 404
        std::string out;
        bool requested;
    };
    // A spec that arrives without content is "not found", which is a different message from a
    // failed request. Names with a parent step, a slash or a backslash are refused before any
    // request, because the name becomes part of the path; the message quotes a\b with its
    // backslash doubled.
    const std::vector<Case> cases = {
        {"empty content", "auth", R"({"content": ""})", "✘ No spec found for domain: auth\n", true},
        {"no content", "auth", R"({"title": "x"})", "✘ No spec found for domain: auth\n", true},
        {"refused status", "gone", std::nullopt,
         "✘ Failed to fetch spec: Project 7 not found or not accessible", true},
        {"a parent step and a slash", "../x", std::nullopt,
         "✘ Failed to fetch spec: domain contains invalid characters: '../x'\n", false},
        {"a backslash", "a\\b", std::nullopt,
         "✘ Failed to fetch spec: domain contains invalid characters: 'a\\\\b'\n", false},
        {"an empty domain is a domain, not the index", "", std::nullopt,
         "✘ Failed to fetch spec: domain must not be empty\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.body)
            service.route("GET", "/api/state/7/specs/" + c.domain, {.body = *c.body});
        // Cleared for each row, so the count at the end belongs to this run alone.
        service.clear_requests();
        const auto run = ws.korvid({"spec", "show", c.domain}, keyed());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        EXPECT_EQ(service.request_count() > 0, c.requested);
    }
}

// ---- spec show --json / spec list --json (the cockpit) -------------------------------------

class SpecJson : public SpecShow {
  protected:
    // Runs the command and checks what every cockpit path promises: exit 0, one line on
    // stdout that python reads back to the same bytes, nothing on stderr.
    std::string
    cockpit(std::vector<std::string> args,
            const std::optional<std::map<std::string, std::string>>& env = std::nullopt) {
        // No environment given means the keyed one. An empty map is a choice of its own, a run
        // without a key, which is why the parameter is optional and not just an empty map by
        // default.
        const auto run = ws.korvid(std::move(args), env.value_or(keyed()));
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
        // A missing python3 counts as a failure, not a skip, so the check cannot drop out
        // unnoticed.
        if (const auto again = python_roundtrip(run.out))
            EXPECT_EQ(*again, run.out);
        else
            ADD_FAILURE() << "python3 is needed to read the cockpit lines";
        return run.out;
    }
};

TEST_F(SpecJson, CachedSpecsAnswerWithoutTheNetwork) {
    ws.link_project();
    // billing is cached before auth, yet the expected list starts with auth: it does not follow
    // the order of writing.
    ws.cache_spec("billing", "# Billing\n", "2026-01-02T03:04:05Z");
    ws.cache_spec("auth", "# Auth — ünïcode [x]\n", "2025-12-31T23:59:59Z");
    const std::string list =
        R"({"v":1,"data":{"available":true,"specs":[{"domain":"auth","updated_at":"2025-12-31T23:59:59Z"},)"
        R"({"domain":"billing","updated_at":"2026-01-02T03:04:05Z"}],"reason":null}})"
        "\n";
    EXPECT_EQ(cockpit({"spec", "show", "--json"}), list);
    EXPECT_EQ(cockpit({"spec", "list", "--json"}), list);
    EXPECT_EQ(cockpit({"spec", "show", "auth", "--json"}),
              R"({"v":1,"data":{"available":true,"domain":"auth","content":"# Auth \u2014 )"
              R"(\u00fcn\u00efcode [x]\n","updated_at":"2025-12-31T23:59:59Z","reason":null}})"
              "\n");
    // An empty spec is found, not missing.
    ws.cache_spec("empty", "");
    EXPECT_EQ(cockpit({"spec", "show", "empty", "--json"}),
              R"({"v":1,"data":{"available":true,"domain":"empty","content":"",)"
              R"("updated_at":"2026-01-02T03:04:05Z","reason":null}})"
              "\n");
    // A key was set for every run, so it is the cache that made requests needless.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SpecJson, NothingCachedDegradesWithAReason) {
    const std::string no_project =
        R"({"v":1,"data":{"available":false,"specs":[],"reason":"no_project"}})"
        "\n";
    // No project and no key: nothing is asked of the service.
    EXPECT_EQ(cockpit({"spec", "show", "--json"}, std::map<std::string, std::string>{}),
              no_project);
    EXPECT_EQ(cockpit({"spec", "show", "--json"}), no_project);
    EXPECT_EQ(cockpit({"spec", "show", "auth", "--json"}),
              R"({"v":1,"data":{"available":false,"domain":"auth","content":null,)"
              R"("updated_at":null,"reason":"no_project"}})"
              "\n");
    EXPECT_EQ(service.request_count(), 0u);

    // Linked, but the service has nothing: one fill attempt, then 60 s of quiet. (The keyed
    // attempts above were marked as failed; a fresh start forgets them.)
    stdfs::remove(paths::hydrate_attempts_yaml(ws.repo.root()));
    ws.link_project();
    index(200, R"({"specs": []})");
    const std::string not_synced =
        R"({"v":1,"data":{"available":false,"specs":[],"reason":"not_synced"}})"
        "\n";
    EXPECT_EQ(cockpit({"spec", "list", "--json"}), not_synced);
    EXPECT_EQ(service.request_count(), 1u);
    // `list` left the marker and `show` respects it, so both share one quiet period. This run has
    // to follow within that minute, or a second request would be right.
    EXPECT_EQ(cockpit({"spec", "show", "--json"}), not_synced);
    EXPECT_EQ(service.request_count(), 1u);
}

// The fill-attempt marker's place as a clone may commit it: a link at its own name, replaced
// by the marker and never read or written through, or a platform folder that leads out, where
// no marker is kept, so that every read tries the fill again. Either way the answer is printed
// as ever, and the link or the refusal said once, on standard error.
TEST_F(SpecJson, AMarkerThatLeadsOutIsSaidAndTheAnswerStillPrinted) {
    ws.link_project();
    index(200, R"({"specs": []})");
    const stdfs::path marker = paths::hydrate_attempts_yaml(ws.repo.root());
    const stdfs::path platform = marker.parent_path();
    // The marker's round comes first because it can be undone by removing one file. The folder's
    // round swaps the whole platform folder for a link, so nothing can follow it.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "the platform folder" : "the marker");
        TempDir outside{"korvid-outside"};
        std::string line;
        if (folder) {
            // The entries are moved out first because remove() deletes only an empty folder.
            // Through the link put in its place, the binary still finds them under their old
            // paths.
            for (const auto& entry : stdfs::directory_iterator(platform))
                stdfs::rename(entry.path(), outside.path() / entry.path().filename());
            stdfs::remove(platform);
            stdfs::create_directory_symlink(outside.path(), platform);
            line = ".korvid/.platform leads outside the workspace (" +
                   stdfs::canonical(outside.path()).string() + "); korvid writes nothing there\n";
        } else {
            stdfs::create_symlink(outside.path() / "attempts.yaml", marker);
            // The target file does not exist and canonical() fails on such a path, so the folder
            // alone is resolved and the name is added to it.
            line = ".korvid/.platform/hydrate-attempts.yaml leads outside the workspace (" +
                   (stdfs::canonical(outside.path()) / "attempts.yaml").string() +
                   "); korvid writes nothing there\n";
        }
        // Sorted because a folder is read in no fixed order; the list taken before the runs is
        // compared with the one after each run.
        const auto outside_before = [&] {
            std::vector<std::string> names;
            for (const auto& entry : stdfs::directory_iterator(outside.path()))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto before = outside_before();
        // The count is never reset in this test, so every check is against the number reached so
        // far.
        std::size_t asked = service.request_count();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"spec", "show", "nosuch", "--json"},
              std::vector<std::string>{"spec", "list", "--json"}}) {
            SCOPED_TRACE(args[1]);
            const auto run = ws.korvid(args, keyed());
            EXPECT_EQ(run.exit_code, 0) << run.err;
            // Equality makes sure that the line is said once and that nothing else is on stderr.
            EXPECT_EQ(run.err, line);
            EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
            EXPECT_EQ(run.out.rfind(R"({"v":1,"data":{"available":false,)", 0), 0u) << run.out;
            // Checked for the folder only: no marker can be kept there, so each run has to ask
            // again. In the other round the first run leaves a real marker, which may hold the
            // second one back.
            if (folder) {
                EXPECT_GT(service.request_count(), asked);
            }
            asked = service.request_count();
            // Shows that nothing was created behind the link, neither the marker nor a cached
            // spec.
            EXPECT_EQ(outside_before(), before);
            // The first run replaced the marker's link: the next has nothing to say.
            if (!folder)
                line.clear();
        }
        if (!folder) {
            // Both checks are needed: is_regular_file follows links, so a link to a real file
            // would pass it alone.
            EXPECT_FALSE(stdfs::is_symlink(marker));
            EXPECT_TRUE(stdfs::is_regular_file(marker));
            // Otherwise the marker would be moved out with the rest of the folder in the next
            // round and turn up in the listing there.
            stdfs::remove(marker);
        }
    }
}

TEST_F(SpecJson, OneDomainReasonsAndTheFillAttempt) {
    ws.link_project();
    // The list carries the content of the spec itself, so a single request is enough to fill the
    // cache.
    index(200, R"({"specs": [{"domain": "billing", "content": "# Billing from the service"}]})");
    auto missing = [](std::string_view domain, std::string_view reason) {
        return R"({"v":1,"data":{"available":false,"domain":")" + std::string(domain) +
               R"(","content":null,"updated_at":null,"reason":")" + std::string(reason) + "\"}}\n";
    };
    // Held by the service: fetched once, then read from the cache.
    const std::string fetched = cockpit({"spec", "show", "billing", "--json"});
    // The time is that of the fill just made, so it cannot be known beforehand; the comparison
    // stops after the "20" of the year.
    EXPECT_EQ(fetched.rfind(R"({"v":1,"data":{"available":true,"domain":"billing","content":)"
                            R"("# Billing from the service","updated_at":"20)",
                            0),
              0u)
        << fetched;
    EXPECT_EQ(service.request_count(), 1u);
    // The cached file holds the content byte for byte, with no line end added.
    EXPECT_EQ(read_file(paths::specs_dir(ws.repo.root()) / "billing/spec.md"),
              "# Billing from the service");

    // Not held by the service, with a key: not found; without one: not synced.
    EXPECT_EQ(cockpit({"spec", "show", "auth", "--json"}), missing("auth", "not_found"));
    EXPECT_EQ(cockpit({"spec", "show", "ledger", "--json"},
                      std::map<std::string, std::string>{{"KORVID_API_URL", service.base_url()}}),
              missing("ledger", "not_synced"));

    // Names that cannot be a cache folder are never read from the disk.
    write_file(ws.repo.root() / ".korvid/.platform/secret/spec.md", "do not read");
    EXPECT_EQ(cockpit({"spec", "show", "../secret", "--json"}), missing("../secret", "not_found"));
    EXPECT_EQ(cockpit({"spec", "show", "", "--json"}), missing("", "not_found"));
    // Bytes that are not UTF-8 cannot be written as JSON text: the answer still comes, with
    // each stray byte as U+FFFD.
    EXPECT_EQ(cockpit({"spec", "show", "a\xff\xfe", "--json"}),
              missing("a\\ufffd\\ufffd", "not_found"));
}

// A folder where a domain's cached spec belongs: the fill leaves it as it is and says so in one
// line on standard error, and the cockpit still gets its one JSON line, the spec not cached;
// the other domains the fill brings are cached as ever.
TEST_F(SpecJson, AFolderWhereTheSpecBelongsIsSaidAndTheAnswerStillPrinted) {
    ws.link_project();
    index(200, R"({"specs": [{"domain": "billing", "content": "# Billing"},
                             {"domain": "auth", "content": "# Auth"}]})");
    const stdfs::path in_the_way = paths::specs_dir(ws.repo.root()) / "billing/spec.md";
    // The inner folder makes the one in the way non-empty, so its later presence proves that the
    // fill did not clear the place to make room for its file.
    stdfs::create_directories(in_the_way / "notes");
    // Runs the binary directly because the cockpit helper requires an empty stderr, and here one
    // line is expected on it.
    const auto run = ws.korvid({"spec", "show", "billing", "--json"}, keyed());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, ".korvid/.platform/specs/billing/spec.md is a folder, not a file; korvid "
                       "writes nothing there\n");
    EXPECT_EQ(run.out, R"({"v":1,"data":{"available":false,"domain":"billing","content":null,)"
                       R"("updated_at":null,"reason":"not_found"}})"
                       "\n");
    EXPECT_TRUE(stdfs::is_directory(in_the_way / "notes"));
    // auth comes after billing in the answer, so it is cached only if the fill goes on past the
    // one it could not write.
    EXPECT_EQ(read_file(paths::specs_dir(ws.repo.root()) / "auth/spec.md"), "# Auth");
}

} // namespace
