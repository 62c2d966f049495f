/*
 * Exercises how cache files are fetched from the server and how failed attempts are throttled. A
 * failed attempt leaves a UTC stamp under its own key in a YAML file of the project directory;
 * while that stamp is fresh, the guard answers false without running the attempt, unless the
 * caller forces it. One fixture calls the guard directly with a counting callback, the other calls
 * the public hydrate functions against a fake HTTP service. The tests then compare three traces:
 * how often the attempt or request happened, which markers remain, and which cache files changed.
 */
#include "fakeservice/fake_service.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/time.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace context_cache = korvid::context_cache;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::CannedResponse;
using korvid::testkit::FakeService;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// Gives a stamp in the text form the marker file uses, so a test can age a marker without
// sleeping. A negative argument lies in the future: -3600 is one hour ahead.
std::string stamp_ago(double seconds) {
    const auto now = korvid::time::to_epoch_seconds(korvid::time::now());
    return korvid::time::format_utc_z(korvid::time::from_epoch_seconds(now - seconds));
}

struct Guard : ::testing::Test {
    TempDir dir{"korvid-guard"};
    std::filesystem::path file() const { return paths::hydrate_attempts_yaml(dir.path()); }
    int calls = 0;
    // False is ambiguous here: the callback ran and failed, or the guard suppressed it. The calls
    // counter tells the two apart, since it moves only when the callback runs.
    bool run(std::string_view key, bool result, bool force = false) {
        return context_cache::detail::guarded_hydrate(dir.path(), key, force, [&] {
            ++calls;
            return result;
        });
    }
};

// Members are destroyed in reverse order, so env goes before the service whose URL it holds and
// before the two directories.
struct Hydrate : ::testing::Test {
    TempDir dir{"korvid-hydrate"};
    TempDir home{"korvid-home"};
    FakeService service;
    korvid::testkit::ScopedEnv env;
    // HOME points at an empty temporary directory so that the developer's own settings stay out of
    // the test. The project_id of 7 is what puts the 7 into the routes below.
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("KORVID_API_KEY", "k-test");
        env.set("KORVID_API_URL", service.base_url());
        korvid::local_config::save_local_config(dir.path(), Json{{"project_id", 7}});
    }
    std::filesystem::path platform() const { return paths::platform_dir(dir.path()); }
    Json markers() const { return context_cache::detail::read_hydrate_attempts(dir.path()); }
    // Tables call this once per row, so they rely on a later route for the same path replacing the
    // earlier one.
    void diagram(CannedResponse r) { service.route("GET", "/api/state/7/diagram", std::move(r)); }
    // Specs and canonical docs both come from this one response, which is why a test can check
    // that each hydrate function takes its own list and leaves the other.
    void batch(std::string body, int status = 200) {
        service.route("GET", "/api/state/7/specs", {.status = status, .body = std::move(body)});
    }
};

bool python_yaml_available() {
    return korvid::process::run({"python3", "-c", "import yaml"}).exit_code == 0;
}

} // namespace

TEST_F(Guard, MarkersSuppressForAMinute) {
    EXPECT_TRUE(run("declarative:korvidmap", true));
    EXPECT_FALSE(std::filesystem::exists(file())); // success without a marker writes nothing
    // This failure is the second callback run and writes the marker. The next call would succeed
    // if it ran, so its false result and the count staying at 2 both show the suppression.
    EXPECT_FALSE(run("declarative:korviddiagram", false));
    EXPECT_FALSE(run("declarative:korviddiagram", true)); // suppressed
    EXPECT_EQ(calls, 2);
    const std::string first = read_file(file());
    // If a suppressed call renewed the stamp, a caller retrying more often than once a minute
    // would never get through again.
    EXPECT_FALSE(run("declarative:korviddiagram", false));
    EXPECT_EQ(read_file(file()), first);               // the suppressed call keeps the first stamp
    EXPECT_TRUE(run("declarative:korvidstate", true)); // other keys are separate
    EXPECT_EQ(calls, 3);
    // The korvidstate success adds no entry and leaves the korviddiagram marker byte for byte as
    // it was.
    EXPECT_EQ(read_file(file()), first);
}

TEST_F(Guard, StampTable) {
    struct Case {
        std::string yaml_value;
        bool suppressed;
    };
    // A value suppresses only as quoted text holding a full date-time with an offset. The ages of
    // 10 and 61 seconds fall on either side of the one-minute window; every value that cannot be
    // read as such a stamp counts as no marker, so a damaged entry costs one extra attempt and
    // blocks nothing.
    const std::vector<Case> cases = {
        {"'" + stamp_ago(10) + "'", true},
        {"'" + stamp_ago(61) + "'", false},
        {"'" + stamp_ago(-3600) + "'", true}, // in the future: suppressed until it has passed
        {stamp_ago(10), false},               // unquoted: a date-time, not text
        {"'yesterday'", false},
        {"42", false},
        {"'2026-01-01'", false}, // no offset
        {"[1]", false},
    };
    for (const auto& c : cases) {
        // The second entry is no stamp at all and must not disturb the lookup of the first.
        write_file(file(), "specs:billing: " + c.yaml_value + "\nother: 1\n");
        EXPECT_EQ(context_cache::detail::recently_attempted(dir.path(), "specs:billing"),
                  c.suppressed)
            << c.yaml_value;
    }
    // Empty text, a list, an unclosed bracket and a byte that is not UTF-8 all read as a file
    // without markers. The failing run is therefore not suppressed, and it replaces the broken
    // text with a mapping that holds just its own key.
    for (const std::string broken : {"", "- a\n", "a: [\n", "\xff: 1\n"}) {
        write_file(file(), broken);
        EXPECT_FALSE(context_cache::detail::recently_attempted(dir.path(), "specs:billing"));
        EXPECT_FALSE(run("specs:billing", false));
        EXPECT_EQ(context_cache::detail::read_hydrate_attempts(dir.path()).size(), 1u);
    }
}

TEST_F(Guard, ForceRunsAndRecordsTheOutcome) {
    EXPECT_FALSE(run("specs:*", false));
    // Both stamps are inside the window, so an unforced call for specs:* would be suppressed. The
    // count reaching 2 shows that force got past the marker.
    write_file(file(), "specs:*: '" + stamp_ago(30) + "'\nkeep: '" + stamp_ago(5) + "'\n");
    EXPECT_FALSE(run("specs:*", false, true));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(context_cache::detail::recently_attempted(dir.path(), "specs:*"));
    // A forced success removes its own key and must leave the fresh stamp of the other key in the
    // file.
    EXPECT_TRUE(run("specs:*", true, true));
    EXPECT_FALSE(context_cache::detail::read_hydrate_attempts(dir.path()).contains("specs:*"));
    EXPECT_TRUE(context_cache::detail::recently_attempted(dir.path(), "keep"));
    // An attempt that throws leaves the file as it was.
    const std::string before = read_file(file());
    // The exception passes through the guard to the caller. It counts as neither success nor
    // failure, so the existing marker is neither cleared nor renewed.
    EXPECT_THROW(context_cache::detail::guarded_hydrate(
                     dir.path(), "keep", true, []() -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(read_file(file()), before);
    context_cache::clear_all_hydrate_attempts(dir.path());
    EXPECT_FALSE(std::filesystem::exists(file()));
    context_cache::clear_all_hydrate_attempts(dir.path()); // nothing there: fine
}

// A plain timestamp is loaded by PyYAML as a datetime object. The stamps have to be quoted for
// other YAML readers to see text, which the type names printed here check.
TEST_F(Guard, FileReadsBackAsTextThroughPythonYaml) {
    if (!python_yaml_available())
        GTEST_SKIP() << "python3 with yaml is not available";
    EXPECT_FALSE(run("specs:billing", false));
    EXPECT_FALSE(run("canonical_docs:*", false));
    const auto out =
        korvid::process::run({"python3", "-c",
                              "import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
                              "print(sorted((k, type(v).__name__) for k, v in d.items()))",
                              file().string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "[('canonical_docs:*', 'str'), ('specs:billing', 'str')]\n");
    // Python sorted its own output, so the order in the file is checked separately:
    // canonical_docs:* comes first although it was recorded second, with its key bare and its
    // stamp in single quotes.
    EXPECT_EQ(read_file(file()).rfind("canonical_docs:*: '", 0), 0u) << read_file(file());
}

TEST_F(Hydrate, DeclarativeArtifactTable) {
    write_file(platform() / "architecture.txt", "untouched");
    write_file(paths::state_yaml(dir.path()), "state: old\n");
    struct Case {
        CannedResponse response;
        bool result;
    };
    // The successful rows come last because the checks after the loop read what the final row left
    // behind. Only a 200 whose body is a YAML mapping succeeds; a 304 counts as a failure, and so
    // do an empty body, broken YAML and a list.
    const std::vector<Case> cases = {
        {{.status = 404}, false},
        {{.status = 304, .body = ""}, false},
        {{.status = 200, .body = "", .content_type = "application/yaml"}, false},
        {{.status = 200, .body = "a: [\n", .content_type = "application/yaml"}, false},
        {{.status = 200, .body = "- a\n", .content_type = "application/yaml"}, false},
        {{.status = 200, .body = "nodes: []\n", .content_type = "application/yaml"}, true},
        {{.status = 200,
          .body = "nodes: [x]\n",
          .content_type = "application/yaml",
          .headers = {{"ETag", "\"v2\""}}},
         true},
    };
    for (const auto& c : cases) {
        diagram(c.response);
        service.clear_requests();
        // Force is needed because a failing row leaves a marker that would keep the next row from
        // sending its request.
        EXPECT_EQ(context_cache::hydrate_declarative_cache(dir.path(), "korviddiagram", true),
                  c.result)
            << c.response.status << " " << c.response.body;
        EXPECT_EQ(service.request_count(), 1u);
        // The marker follows the latest outcome: present after the five failing rows, gone after
        // the first success.
        EXPECT_EQ(markers().contains("declarative:korviddiagram"), !c.result);
    }
    EXPECT_EQ(service.last_request().header("x-api-key"), "k-test");
    EXPECT_EQ(read_file(paths::diagram_yaml(dir.path())), "nodes: [x]\n");
    // The ETag is stored with its quotation marks, exactly as the header carried it.
    EXPECT_EQ(korvid::local_config::load_local_config(dir.path())["cache"]["etags"],
              (Json{{"korviddiagram", "\"v2\""}}));
    // Fetching one artifact must not touch the files of the others.
    EXPECT_EQ(read_file(platform() / "architecture.txt"), "untouched");
    EXPECT_EQ(read_file(paths::state_yaml(dir.path())), "state: old\n");
}

TEST_F(Hydrate, GuardAndCredentialsSpareTheNetwork) {
    diagram({.status = 404});
    EXPECT_FALSE(context_cache::hydrate_declarative_cache(dir.path(), "korviddiagram"));
    EXPECT_FALSE(context_cache::hydrate_declarative_cache(dir.path(), "korviddiagram"));
    // The first call got the 404 and left a marker, so the second returned false without a
    // request.
    EXPECT_EQ(service.request_count(), 1u);
    // A failed diagram does not suppress the state.
    service.route("GET", "/api/state/7/declarative",
                  {.status = 200, .body = "a: 1\n", .content_type = "application/yaml"});
    EXPECT_TRUE(context_cache::hydrate_declarative_cache(dir.path(), "korvidstate"));
    EXPECT_EQ(service.request_count(), 2u);
    // Names outside the four never reach a marker, a request or a file.
    EXPECT_FALSE(context_cache::hydrate_declarative_cache(dir.path(), "../../x", true));
    EXPECT_FALSE(context_cache::hydrate_declarative_cache(dir.path(), "korvidother", true));
    EXPECT_EQ(service.request_count(), 2u);
    // The one marker is still that of korviddiagram: the korvidstate success left none, and the
    // refused names added none even with force.
    EXPECT_EQ(markers().size(), 1u);

    // An empty key fails before a request is sent, yet it still counts as a failed attempt and
    // leaves a marker.
    env.set("KORVID_API_KEY", "");
    EXPECT_FALSE(context_cache::hydrate_declarative_cache(dir.path(), "korvidmap"));
    EXPECT_TRUE(markers().contains("declarative:korvidmap"));
    env.set("KORVID_API_KEY", "k-test");
    // The key is restored first, so that the project_id, lost with this empty config, is the only
    // thing missing for the next call.
    korvid::local_config::save_local_config(dir.path(), Json::object());
    EXPECT_FALSE(context_cache::hydrate_specs_cache(dir.path(), "billing"));
    EXPECT_TRUE(markers().contains("specs:billing"));
    EXPECT_EQ(service.request_count(), 2u);
}

TEST_F(Hydrate, SpecsAndDocsTakeOnlyTheirOwnHalf) {
    // The batch mixes usable entries with a path-like domain, empty content, a numeric domain and
    // a bare string. Bad entries are skipped without failing the rest, and of the two billing
    // entries the later one wins.
    batch(R"({"specs": [
                {"domain": "billing", "content": "old"},
                {"domain": "auth", "content": "# Auth"},
                {"domain": "../x", "content": "evil"},
                {"domain": "empty", "content": ""},
                {"domain": 3, "content": "x"},
                "junk",
                {"domain": "billing", "content": "# Billing"}],
              "canonical_docs": [{"name": "architecture", "content": "# Doc"},
                                 {"name": "a/b", "content": "evil"}]})");
    write_file(platform() / "architecture.txt", "untouched");
    EXPECT_TRUE(context_cache::hydrate_specs_cache(dir.path(), "billing"));
    EXPECT_EQ(read_file(paths::specs_dir(dir.path()) / "billing/spec.md"), "# Billing");
    EXPECT_EQ(read_file(paths::specs_dir(dir.path()) / "auth/spec.md"), "# Auth");
    EXPECT_FALSE(std::filesystem::exists(paths::specs_dir(dir.path()) / "empty"));
    EXPECT_FALSE(std::filesystem::exists(paths::canonical_docs_dir(dir.path())));
    // Joined to the specs folder, the domain ../x would land here.
    EXPECT_FALSE(std::filesystem::exists(platform() / "x"));
    EXPECT_EQ(read_file(platform() / "architecture.txt"), "untouched");
    EXPECT_EQ(service.last_request().query, (korvid::testkit::Pairs{{"include_content", "true"}}));

    // A wanted domain the batch lacks: false and its own marker, even though others stored.
    EXPECT_FALSE(context_cache::hydrate_specs_cache(dir.path(), "payments"));
    EXPECT_TRUE(markers().contains("specs:payments"));
    const auto requests = service.request_count();
    EXPECT_FALSE(context_cache::hydrate_specs_cache(dir.path(), "payments"));
    EXPECT_EQ(service.request_count(), requests);
    // An empty name is not looked up as a domain, which would fail for this batch. It asks for the
    // batch as a whole, and the fresh specs:payments marker does not stand in its way.
    EXPECT_TRUE(context_cache::hydrate_specs_cache(dir.path(), std::string()));
    EXPECT_FALSE(markers().contains("specs:*"));

    // Docs: from "canonical_docs" only, never from "specs".
    EXPECT_FALSE(context_cache::hydrate_canonical_docs_cache(dir.path(), "billing"));
    EXPECT_TRUE(context_cache::hydrate_canonical_docs_cache(dir.path(), "architecture"));
    EXPECT_EQ(read_file(paths::canonical_docs_dir(dir.path()) / "architecture.md"), "# Doc");
    EXPECT_FALSE(std::filesystem::exists(paths::canonical_docs_dir(dir.path()) / "billing.md"));
}

TEST_F(Hydrate, BatchesThatHoldNothingUsable) {
    // The last two rows carry a usable entry, so the status alone makes them fail. The others
    // answer 200 but hold no list of specs to store.
    const std::vector<std::pair<std::string, int>> cases = {
        {"not json", 200},
        {"{}", 200},
        {R"({"specs": []})", 200},
        {R"({"specs": "x"})", 200},
        {R"([1, 2])", 200},
        {R"({"specs": [{"domain": "a", "content": "x"}]})", 500},
        {R"({"specs": [{"domain": "a", "content": "x"}]})", 304},
    };
    for (const auto& [body, status] : cases) {
        batch(body, status);
        EXPECT_FALSE(context_cache::hydrate_specs_cache(dir.path(), std::nullopt, true)) << body;
        // Without a domain the marker key is specs:*, separate from the key of any single domain.
        EXPECT_TRUE(markers().contains("specs:*"));
    }
    // Not even the folder may appear when there is nothing to store.
    EXPECT_FALSE(std::filesystem::exists(paths::specs_dir(dir.path())));
}
