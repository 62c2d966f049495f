// Which agent a commit is recorded for: the real binary behind the hooks korvid's set-up
// installs, and the catch-up walk over the stores the real agents wrote.

#include "captured_console.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/guardrails.hpp"
#include "korvid/support/json.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/yaml.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace process = korvid::process;
namespace registry = korvid::registry;
namespace stdfs = std::filesystem;

// Every variable by which the registry or an adapter recognises an agent, and the settings
// and credentials people export for them.
std::vector<std::string> agent_variables() {
    std::vector<std::string> names{
        "KORVID_AGENT",     "GEMINI_API_KEY",      "GEMINI_TELEMETRY_OUTFILE", "CODEX_HOME",
        "AIDER_MODEL",      "AIDER_ANALYTICS_LOG", "CLAUDE_CODE_SESSION_ID",   "AGENT_SESSION_ID",
        "KORVID_SESSION_ID"};
    for (const auto& marker : registry::PROCESS_MARKERS)
        names.emplace_back(marker.variable);
    return names;
}

// The agent each log line of the repository names, by commit.
std::map<std::string, std::string> agents_logged(const stdfs::path& root) {
    std::map<std::string, std::string> agents;
    const stdfs::path log = paths::log_jsonl(root);
    if (!stdfs::exists(log))
        return agents;
    for (const std::string& line : lines_of(read_file(log)))
        if (!line.empty()) {
            const json::Json record = json::parse_or_throw(line);
            agents[record.value("commit", "")] = record.value("agent", "");
        }
    return agents;
}

// A repository as `korvid setup` leaves it for a person who uses every agent: the guardrail
// (hook scripts, git hooks, every agent's rows and guidance) and skills for every agent. A home
// in which Codex and Gemini CLI have been used, and a `korvid` on PATH whose background sync
// does nothing (it would outlive the test).
class SetUpRepository : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};
    TempDir bin{"korvid-bin"};

    void SetUp() override {
        repo.write("README.md", "shop\n");
        (void)repo.commit_all("initial");
        ScopedEnv env;
        env.set("HOME", home.path().string());
        for (const auto& name : agent_variables())
            env.unset(name);
        {
            CapturedConsole quiet;
            korvid::guardrails::install_guardrails(repo.root(), true, true);
            const json::Json skill = {{"contextType", "skill:review"},
                                      {"content", "Review the change."},
                                      {"metadata", {{"name", "review"}}}};
            for (const auto* adapter : registry::iter_adapters())
                adapter->write_skills(repo.root(), {skill});
        }
        stdfs::create_directories(repo.root() / ".opencode");
        write_file(home / ".codex/config.toml", "model = \"gpt-5.5\"\n");
        write_file(home / ".codex/sessions/2026/12/17/"
                          "rollout-2026-12-17T20-14-03-01a285a3-f046-7671-8cce-cf1ef167994d.jsonl",
                   "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/elsewhere\"}}\n");
        write_file(home / ".gemini/settings.json", "{}\n");
        write_file(bin / "korvid", "#!/bin/sh\n[ \"$*\" = \"sync --hook\" ] && exit 0\nexec '" +
                                       korvid_binary().string() + "' \"$@\"\n");
        stdfs::permissions(bin / "korvid", stdfs::perms::owner_all);
    }

    // `git commit` of one new file, run with `agent_env` added to a person's shell, which
    // holds Gemini's key, Aider's model and Codex's home.
    std::string commit(const std::string& name,
                       const std::map<std::string, std::string>& agent_env) {
        repo.write(name, name + "\n");
        repo.git({"add", name});
        process::RunOptions options;
        options.cwd = repo.root();
        options.timeout_seconds = 60;
        options.env_unset = agent_variables();
        options.env_set = {{"HOME", home.path().string()},
                           {"PATH", bin.path().string() + ":" + std::getenv("PATH")},
                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"KORVID_SKIP_PLATFORM_SKILLS", "1"},
                           {"GEMINI_API_KEY", "test-key"},
                           {"AIDER_MODEL", "gpt-5.5"},
                           {"CODEX_HOME", (home / ".codex").string()}};
        for (const auto& [key, value] : agent_env)
            options.env_set[key] = value;
        const auto done = process::run({"git", "commit", "-q", "-m", name}, options);
        EXPECT_TRUE(done.ok()) << done.err;
        return repo.head();
    }
};

TEST_F(SetUpRepository, ACommitIsAnAgentsOnlyWhenTheAgentsProcessRunsIt) {
    ASSERT_TRUE(stdfs::exists(repo.root() / ".gemini/settings.json"));
    const std::string by_person = commit("person.txt", {});
    EXPECT_EQ(agents_logged(repo.root())[by_person], "unknown");

    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
        {{{"CLAUDECODE", "1"}}, "claude-code"},
        {{{"CODEX_THREAD_ID", "01a285a3-f046-7671-8cce-cf1ef167994d"}}, "codex-cli"},
        {{{"GEMINI_CLI", "1"}}, "gemini-cli"},
        {{{"OPENCODE", "1"}, {"OPENCODE_PID", "4242"}}, "opencode"},
        {{{"ZARODU_SESSION_DB", (home / "sessions.db").string()}}, "devin"},
        {{{"CURSOR_TRACE_ID", "trace-1"}}, "cursor"},
        {{{"KORVID_AGENT", "aider"}}, "aider"},
    };
    for (const auto& [env, agent] : cases) {
        const std::string sha = commit(agent + ".txt", env);
        EXPECT_EQ(agents_logged(repo.root())[sha], agent);
    }
}

// ---- The real agents' stores ----------------------------------------------------------------

// Copies of the stores of all four agents in one home, and the project they committed to
// cloned at the path they recorded, /home/dev/project. That path is given to the test's own
// mount namespace, so nothing outside the test sees it.
TEST(CatchUpOnRealStores, EachCommitGoesToTheSessionThatMadeIt) {
    const auto stores = real_agent_stores();
    if (!stores || !stdfs::exists(*stores / "repo.bundle"))
        GTEST_SKIP() << "../shared/fixtures/agents is absent";
    if (!process::run({"unshare", "--mount", "--propagation", "private", "true"}).ok())
        GTEST_SKIP() << "no mount namespace can be made here (unshare --mount needs root)";

    TempDir root("korvid-real-home");
    const stdfs::path home = root / "dev";
    const stdfs::path project = home / "project";
    for (const char* agent : {"claude", "codex", "gemini", "opencode"})
        stdfs::copy(*stores / agent, home, stdfs::copy_options::recursive);
    must_run({"git", "clone", "-q", (*stores / "repo.bundle").string(), project.string()});
    write_file(paths::config_yaml(project), "installed_at: 2000-01-01T00:00:00Z\n");

    process::RunOptions options;
    options.timeout_seconds = 120;
    options.env_unset = agent_variables();
    options.env_set = {{"HOME", "/home/dev"}, {"KORVID_SKIP_PLATFORM_SKILLS", "1"}};
    const auto walked = process::run(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$1\" /home && cd /home/dev/project && exec \"$2\" sync --catch-up", "sh",
         root.path().string(), korvid_binary().string()},
        options);
    ASSERT_TRUE(walked.ok()) << walked.err;

    struct Expected {
        std::string sha;
        std::string agent;
        std::string session;
    };
    const Expected expected[] = {
        {"3cddb1d0284728e07b05d9e903ec405cf7e249e7", "claude-code",
         "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a"},
        {"6e1adb8eac6cd3bb78f9938ddda60bd039540e06", "claude-code",
         "8dda2ba7-0bc8-4f6c-939c-741b70f6df97"},
        {"cff82987e3da105e400fcfa727aa71761be20209", "codex-cli",
         "01a285a3-f046-7671-8cce-cf1ef167994d"},
        {"e1c9e12211c0fa3e01a526ce94616f75b18c3b73", "codex-cli",
         "01a285a4-0cbd-7ba1-800b-ee606b18d142"},
        // OpenCode's and Gemini CLI's adapters scan no sessions for commits.
        {"c51433a84767832dadc556d9118fe20b3b4d6ef9", "unknown", ""},
        {"172873a9a82a2b84a1da715eecb80c5d2649feff", "unknown", ""},
        {"c7ffabf46f3fab19889eb824eab39263f0d915a5", "unknown", ""},
        {"bdc89a26d3b5eb5d4e788bb51c8aa85499e22541", "unknown", ""},
        {"71d7983373fa6ce9f94a63ced8b8a91361925e6f", "unknown", ""},
    };
    for (const Expected& one : expected) {
        SCOPED_TRACE(one.sha);
        const stdfs::path file = paths::attestations_dir(project) / (one.sha + ".yaml");
        ASSERT_TRUE(stdfs::exists(file));
        const json::Json record = korvid::yaml::load_all(read_file(file)).at(0);
        EXPECT_EQ(record["agent"], one.agent);
        if (one.session.empty()) {
            EXPECT_FALSE(record.contains("agent_session_id"));
        } else {
            EXPECT_EQ(record["agent_session_id"], one.session);
        }
    }
}

} // namespace
