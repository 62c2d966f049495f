/*
 * Runs run_sync on a real Git repository against a fake service and compares the result flags, the
 * files left behind and the requests made. The local steps come first: the pending attestation is
 * filed under its commit, and the example file, .gitignore and agent settings are refreshed. With
 * both a key and a usable project the sync then uploads attestations and fetches the context, and
 * each of the two has its own flag in SyncResult. SyncRepo prepares the state these steps expect.
 */
#include "fakeservice/fake_service.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/project_sync/full_sync.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace rr = korvid::project_sync;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::testkit::FakeService;
using korvid::testkit::GitRepo;
using korvid::testkit::read_file;
using korvid::testkit::ScopedEnv;
using korvid::testkit::write_file;

namespace {

// A linked repository with one commit, a pending attestation and the agents it is wired for.
struct SyncRepo {
    GitRepo repo;
    SyncRepo(const std::string& config = "project_id: 7\nagents:\n  - claude-code\n") {
        repo.write("README.md", "hello\n");
        // The commit has to exist before the attestation is written, because the attestation
        // stores the hash of HEAD's change and is matched to the commit by it. The config is
        // written afterwards and so stays out of that change.
        repo.commit_all("first");
        write_file(paths::config_yaml(repo.root()), config);
        // Written for the change the commit holds.
        write_file(paths::commit_attestation(repo.root()),
                   "---\nstaged_diff_hash: '" +
                       *korvid::staged_hash::commit_diff_hash(repo.root(), "HEAD") +
                       "'\ntimestamp: '2025-01-31T09:05:07Z'\n"
                       "agent_model: m1\nsummary: first change\n---\n");
    }
    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
};

// Gives 0 when the path cannot be read, so a missing file compares as different from an existing
// one.
ino_t inode(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(RunSync, WithoutAKeyOrAProjectOnlyTheLocalStepsRun) {
    struct Case {
        std::string name;
        std::string key;
        std::optional<korvid::api::Id> project;
    };
    // An id of zero and an empty id count as no project, just like an absent one. Each case lacks
    // the key, the project or both.
    const std::vector<Case> cases = {
        {"no key", "", korvid::api::Id(7)},
        {"no project", "kv-key", std::nullopt},
        {"project zero", "kv-key", korvid::api::Id(0)},
        {"empty project", "kv-key", korvid::api::Id("")},
        {"neither", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korvid::testkit::LogCapture debug;
        // The service is running and its address is passed in, so the request count of zero below
        // means that no call was tried, not that none could arrive.
        FakeService service;
        SyncRepo repo;
        const rr::SyncResult result =
            rr::run_sync(repo.root(), c.key, service.base_url(), c.project);
        EXPECT_EQ(result, (rr::SyncResult{false, false}));
        EXPECT_EQ(result.to_json().dump(),
                  R"({"attestations_uploaded":false,"cache_refreshed":false})");
        EXPECT_EQ(service.request_count(), 0u);
        // The pending attestation was filed under HEAD, whose change it was written for, and
        // its file consumed.
        EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root())));
        // The log names the full id of HEAD, which shows that the attestation was tied to the
        // commit and not merely removed.
        EXPECT_NE(read_file(paths::log_jsonl(repo.root())).find(repo.repo.head()),
                  std::string::npos);
        EXPECT_EQ(read_file(paths::example_attestation(repo.root())),
                  korvid::hook_scripts::example_attestation());
        const std::string ignore = read_file(repo.root() / ".gitignore");
        EXPECT_NE(ignore.find(".korvid/.platform/"), std::string::npos);
        // The configured agent's session-start row and its tool-server entry.
        EXPECT_NE(read_file(repo.root() / ".claude" / "settings.json")
                      .find("korvid sync --session-start"),
                  std::string::npos);
        // Compared as parsed values, so spacing and member order in the file do not matter.
        EXPECT_EQ(Json::parse(read_file(repo.root() / ".mcp.json"))["mcpServers"]["korvid"],
                  Json::parse(R"({"command": "korvid", "args": ["mcp", "serve"]})"));
        // A failure in this step is logged and does not show in the result, so the log is where
        // the test has to look.
        EXPECT_EQ(debug.count("Agent MCP self-heal skipped (best-effort)"), 0);
    }
}

TEST(RunSync, ExampleAttestationIsRewrittenEveryTimeAndItsFailureIsNotFatal) {
    korvid::testkit::LogCapture debug;
    SyncRepo repo("project_id: 7\n");
    const auto example = paths::example_attestation(repo.root());
    rr::detail::refresh_local_static_files(repo.root());
    const ino_t first = inode(example);
    rr::detail::refresh_local_static_files(repo.root());
    // Writing into the existing file would keep its inode number; a new number shows that a fresh
    // file took its place.
    EXPECT_NE(inode(example), first); // replaced whole, though the text is the same
    EXPECT_EQ(read_file(example), korvid::hook_scripts::example_attestation());

    stdfs::remove(example);
    // A folder with something in it cannot be replaced by a file, which forces the refresh of the
    // example to fail.
    stdfs::create_directories(example / "in-the-way");
    const auto result = rr::run_sync(repo.root(), "", "", std::nullopt);
    EXPECT_GT(debug.count("Failed to refresh example-attestation.yaml"), 0);
    EXPECT_EQ(result, (rr::SyncResult{false, false}));
    // The .gitignore entry is there although the example could not be written, so one failed local
    // step does not stop the others.
    EXPECT_NE(read_file(repo.root() / ".gitignore").find(".korvid/state/"), std::string::npos);
}

TEST(RunSync, ConfiguredAgents) {
    struct Case {
        std::string config;
        std::optional<std::vector<std::string>> agents;
    };
    // A missing key, an empty list, a plain string and broken YAML all give no value, never an
    // empty list or an exception. In a real list the entry 3 is dropped because it is not text,
    // and "codex" is returned as written, without being resolved to another name.
    const std::vector<Case> cases = {
        {"project_id: 7\n", std::nullopt},
        {"agents: []\n", std::nullopt},
        {"agents: codex\n", std::nullopt},
        {"agents: [codex, claude-code, 3]\n", std::vector<std::string>{"codex", "claude-code"}},
        {"agents: [\n", std::nullopt},
    };
    for (const Case& c : cases) {
        korvid::testkit::TempDir dir;
        write_file(paths::config_yaml(dir.path()), c.config);
        EXPECT_EQ(rr::detail::configured_agents(dir.path()), c.agents) << c.config;
    }
}

TEST(RunSync, LinkedAndSignedInUploadsThenRefreshes) {
    ScopedEnv env;
    env.set("KORVID_SKIP_PLATFORM_SKILLS", "1");
    struct Case {
        std::string name;
        int upload_status; // 0: nothing pending, no upload request expected
        int context_status;
        rr::SyncResult expected;
    };
    // The expected pair is uploaded, then refreshed. Having nothing to upload counts as success,
    // so the first case expects true for both. The other two show that the flags are independent:
    // a 404 for the context leaves the upload flag alone, and a 500 for the upload does not hold
    // back the refresh.
    const std::vector<Case> cases = {
        {"nothing pending, context served", 0, 200, {true, true}},
        {"upload accepted, context missing", 200, 404, {true, false}},
        {"upload refused, refresh still runs", 500, 200, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        SyncRepo repo;
        // SyncRepo always leaves a pending attestation, so the case without an upload has to
        // remove it before the sync runs.
        if (c.upload_status == 0)
            stdfs::remove(paths::commit_attestation(repo.root()));
        else
            service.route("POST", "/api/agent/projects/7/attestations",
                          {.status = c.upload_status, .body = R"({"ok": true})"});
        service.route(
            "GET", "/api/agent/projects/7/context/full",
            {.status = c.context_status, .body = R"({"architecture": [], "systems": []})"});
        const auto result =
            rr::run_sync(repo.root(), "kv-key", service.base_url(), korvid::api::Id(7));
        EXPECT_EQ(result, c.expected);
        // The flag for the refresh would also be false if the context had never been asked for, so
        // the requests themselves are searched.
        bool context_asked = false;
        for (const auto& request : service.requests())
            context_asked = context_asked || request.path == "/api/agent/projects/7/context/full";
        EXPECT_TRUE(context_asked);
    }
}
