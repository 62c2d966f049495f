// Which agent a commit is recorded for: the real binary behind the hooks korvid's set-up
// installs, and the catch-up walk over the stores the real agents wrote.

#include "agent_env.hpp"
#include "captured_console.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace process = korvid::process;
namespace registry = korvid::registry;
namespace stdfs = std::filesystem;

// The agent table's variables, and those by which an adapter alone recognises its agent or its
// session, and the settings and credentials people export for them.
std::vector<std::string> every_agent_variable() {
    std::vector<std::string> names = korvid::testkit::agent_variables();
    names.insert(names.end(), {"GEMINI_API_KEY", "GEMINI_TELEMETRY_OUTFILE", "AIDER_ANALYTICS_LOG",
                               "CLAUDE_CODE_SESSION_ID", "AGENT_SESSION_ID", "KORVID_SESSION_ID"});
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
        for (const auto& name : every_agent_variable())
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
        options.env_unset = every_agent_variable();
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

// Why the real stores cannot be walked here, or nothing when they can.
std::optional<std::string> real_stores_unusable() {
    const auto stores = real_agent_stores();
    if (!stores || !stdfs::exists(*stores / "repo.bundle"))
        return "../shared/fixtures/agents is absent";
    if (!process::run({"unshare", "--mount", "--propagation", "private", "true"}).ok())
        return "no mount namespace can be made here (unshare --mount needs root)";
    return std::nullopt;
}

// The project the real agents committed to, cloned at the path they recorded,
// /home/dev/project, at `head`, in a home holding copies of the given parts of their stores
// (paths below the stores' folder, whose first part names the agent). That path is given to
// each walk's own mount namespace, so nothing outside the test sees it.
class RealStoreProject {
  public:
    RealStoreProject(const std::vector<std::string>& parts, const std::string& head) {
        const stdfs::path stores = *real_agent_stores();
        for (const std::string& part : parts) {
            const stdfs::path from = stores / part;
            const stdfs::path to =
                home_ / stdfs::path(part).lexically_relative(*stdfs::path(part).begin());
            stdfs::create_directories(stdfs::is_directory(from) ? to : to.parent_path());
            stdfs::copy(from, to, stdfs::copy_options::recursive);
        }
        must_run({"git", "clone", "-q", (stores / "repo.bundle").string(), project_.string()});
        must_run({"git", "reset", "-q", "--hard", head}, project_);
        write_file(paths::config_yaml(project_), "installed_at: 2000-01-01T00:00:00Z\n");
    }

    [[nodiscard]] const stdfs::path& project() const { return project_; }

    // `korvid sync --catch-up` in the project, as the agents' user.
    void catch_up() const { sync("--catch-up"); }

    // `korvid sync <mode>` in the project, as the agents' user.
    void sync(const std::string& mode) const {
        process::RunOptions options;
        options.timeout_seconds = 120;
        options.env_unset = every_agent_variable();
        options.env_set = {{"HOME", "/home/dev"}, {"KORVID_SKIP_PLATFORM_SKILLS", "1"}};
        const auto walked = process::run(
            {"unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount --bind \"$1\" /home && cd /home/dev/project && exec \"$2\" sync $3", "sh",
             root_.path().string(), korvid_binary().string(), mode},
            options);
        ASSERT_TRUE(walked.ok()) << walked.err;
    }

    // A person's commit of one new file, stamped `seconds` after the commit `after`, made with
    // the hooks off, so that nothing records it until the next walk. Its sha.
    std::string person_commits(int seconds, const std::string& after = "HEAD") const {
        const long stamp =
            std::stol(must_run({"git", "log", "-1", "--format=%ct", after}, project_));
        write_file(project_ / "person.txt", "by hand\n");
        process::RunOptions options;
        options.cwd = project_;
        options.env_unset = every_agent_variable();
        const std::string date = "@" + std::to_string(stamp + seconds) + " +0000";
        options.env_set = {
            {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_DATE", date},          {"GIT_COMMITTER_DATE", date},
            {"GIT_AUTHOR_NAME", "Person"},      {"GIT_AUTHOR_EMAIL", "p@example.com"},
            {"GIT_COMMITTER_NAME", "Person"},   {"GIT_COMMITTER_EMAIL", "p@example.com"}};
        must_run({"git", "add", "person.txt"}, project_);
        const auto done = process::run(
            {"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "By hand"}, options);
        EXPECT_TRUE(done.ok()) << done.err;
        return must_run({"git", "rev-parse", "HEAD"}, project_).substr(0, 40);
    }

    // Which agent and session the commit is recorded for ("" for no session).
    [[nodiscard]] std::pair<std::string, std::string> recorded_for(const std::string& sha) const {
        const stdfs::path file = paths::attestations_dir(project_) / (sha + ".yaml");
        if (!stdfs::exists(file))
            return {"not recorded", ""};
        const json::Json record = korvid::yaml::load_all(read_file(file)).at(0);
        return {record.value("agent", ""), record.value("agent_session_id", "")};
    }

  private:
    TempDir root_{"korvid-real-home"};
    stdfs::path home_ = root_ / "dev";
    stdfs::path project_ = home_ / "project";
};

const std::string INITIAL = "71d7983373fa6ce9f94a63ced8b8a91361925e6f";

// Notes `sha` as a commit whose own record did not complete, for `agent`, at the commit's time
// as the post-commit record writes it.
void note_at_its_commit(const stdfs::path& project, const std::string& sha,
                        const std::string& agent) {
    const stdfs::path note = project / ".git/korvid/unrecorded" / sha;
    write_file(note, "commit_unattested\n" + agent + "\n");
    const long stamp = std::stol(must_run({"git", "log", "-1", "--format=%ct", sha}, project));
    const struct timespec times[2] = {{stamp + 2, 0}, {stamp + 2, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, 0), 0);
}
const std::string UNKNOWN = "unknown";
// The Claude Code session that made the second commit and the Codex CLI session that made
// the fourth, each with one `git commit` call.
const std::string CLAUDE_GREET_STORE =
    "claude/.claude/projects/-home-dev-project/ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a.jsonl";
const std::string CODEX_NAME_STORE =
    "codex/.codex/sessions/2026/12/17/"
    "rollout-2026-12-17T20-14-03-01a285a3-f046-7671-8cce-cf1ef167994d.jsonl";

TEST(CatchUpOnRealStores, EachCommitGoesToTheSessionThatMadeIt) {
    if (const auto why = real_stores_unusable())
        GTEST_SKIP() << *why;
    const RealStoreProject real({"claude", "codex", "gemini", "opencode"},
                                "bdc89a26d3b5eb5d4e788bb51c8aa85499e22541");
    real.catch_up();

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
        {"c51433a84767832dadc556d9118fe20b3b4d6ef9", UNKNOWN, ""},
        {"172873a9a82a2b84a1da715eecb80c5d2649feff", UNKNOWN, ""},
        {"c7ffabf46f3fab19889eb824eab39263f0d915a5", UNKNOWN, ""},
        {"bdc89a26d3b5eb5d4e788bb51c8aa85499e22541", UNKNOWN, ""},
        {INITIAL, UNKNOWN, ""},
    };
    for (const Expected& one : expected) {
        SCOPED_TRACE(one.sha);
        EXPECT_EQ(real.recorded_for(one.sha), std::make_pair(one.agent, one.session));
    }

    // Every agent's call inside the window of a person's later commit is spent on its own.
    const std::string by_hand = real.person_commits(30);
    real.catch_up();
    EXPECT_EQ(real.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
}

// A commit whose own record did not complete, noted for the agent its environment named, is
// recorded as that record would have been, whichever record takes it: the sync a person's next
// commit starts or a catch-up gives it the session of that agent the scan finds for it,
// and the agent alone when none of that agent's sessions made it.
TEST(CatchUpOnRealStores, ANotedCommitGetsTheSessionOfTheAgentItsNoteNames) {
    if (const auto why = real_stores_unusable())
        GTEST_SKIP() << *why;
    const std::string greet = "3cddb1d0284728e07b05d9e903ec405cf7e249e7";
    const std::string codex_made = "cff82987e3da105e400fcfa727aa71761be20209";
    for (const std::string mode : {"--record-commit unattested", "--catch-up"}) {
        SCOPED_TRACE(mode);
        const RealStoreProject real({"claude"}, codex_made);
        const bool by_the_hook = mode != "--catch-up";
        note_at_its_commit(real.project(), greet, "claude-code");
        note_at_its_commit(real.project(), codex_made, "codex-cli");
        (void)real.person_commits(30);
        real.sync(mode);
        // The post-commit record takes its own commit alone; the sync its hook starts the noted.
        if (by_the_hook)
            real.sync("--hook");
        EXPECT_EQ(real.recorded_for(greet),
                  std::make_pair(std::string("claude-code"),
                                 std::string("ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a")));
        EXPECT_EQ(real.recorded_for(codex_made),
                  std::make_pair(std::string("codex-cli"), std::string()));
    }
}

// One session's store alone, so that no second claim hides a wrong one: its commit is
// recorded, then a person commits within its call's window in a way no hook records. The
// call made one commit, already recorded; the person's commit is nobody's. Nor is the first
// commit, which the session saw only in the status its agent attached by itself.
TEST(CatchUpOnRealStores, APersonsCommitAfterAnAgentsRecordedOneIsNotTheAgents) {
    if (const auto why = real_stores_unusable())
        GTEST_SKIP() << *why;
    struct Case {
        const char* what;
        std::string store;
        std::string head;
        std::string agent;
        std::string session;
        int later;
    };
    const std::string& claude = CLAUDE_GREET_STORE;
    const std::string& codex = CODEX_NAME_STORE;
    const Case cases[] = {
        {"Claude Code, 30 s on", claude, "3cddb1d0284728e07b05d9e903ec405cf7e249e7", "claude-code",
         "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a", 30},
        {"Claude Code, 90 s on", claude, "3cddb1d0284728e07b05d9e903ec405cf7e249e7", "claude-code",
         "ab30f9e5-4c85-4a63-bdb3-31f78f19fc4a", 90},
        {"Codex CLI, 30 s on", codex, "cff82987e3da105e400fcfa727aa71761be20209", "codex-cli",
         "01a285a3-f046-7671-8cce-cf1ef167994d", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RealStoreProject real({c.store}, c.head);
        real.catch_up();
        EXPECT_EQ(real.recorded_for(c.head), std::make_pair(c.agent, c.session));
        EXPECT_EQ(real.recorded_for(INITIAL), std::make_pair(UNKNOWN, std::string()));

        const std::string by_hand = real.person_commits(c.later);
        real.catch_up();
        EXPECT_EQ(real.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        EXPECT_EQ(real.recorded_for(c.head), std::make_pair(c.agent, c.session));
    }
}

// The session's commit call made its commit on `feature`; the person went back to `main` and
// committed there 30 s later in a way no hook records. The walk of `main` does not hold the
// call's commit, which `feature` still holds, or no ref once `feature` and the clone's remote
// are deleted; the call's output names it either way: the person's commit is nobody's.
TEST(CatchUpOnRealStores, ACallsCommitOnAnotherBranchLeavesAPersonsCommitUnknown) {
    if (const auto why = real_stores_unusable())
        GTEST_SKIP() << *why;
    struct Case {
        const char* what;
        std::string store;
        std::string head;
        bool branch_deleted;
    };
    const Case cases[] = {
        {"Claude Code", CLAUDE_GREET_STORE, "3cddb1d0284728e07b05d9e903ec405cf7e249e7", false},
        {"Codex CLI", CODEX_NAME_STORE, "cff82987e3da105e400fcfa727aa71761be20209", false},
        {"Claude Code, the branch deleted", CLAUDE_GREET_STORE,
         "3cddb1d0284728e07b05d9e903ec405cf7e249e7", true},
        {"Codex CLI, the branch deleted", CODEX_NAME_STORE,
         "cff82987e3da105e400fcfa727aa71761be20209", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RealStoreProject real({c.store}, c.head);
        must_run({"git", "branch", "feature"}, real.project());
        must_run({"git", "reset", "-q", "--hard", "HEAD~1"}, real.project());
        const std::string by_hand = real.person_commits(30, "feature");
        if (c.branch_deleted) {
            // The clone's remote-tracking branches hold the call's commit as well.
            must_run({"git", "branch", "-q", "-D", "feature"}, real.project());
            must_run({"git", "remote", "remove", "origin"}, real.project());
        }
        real.catch_up();
        EXPECT_EQ(real.recorded_for(by_hand), std::make_pair(UNKNOWN, std::string()));
        EXPECT_EQ(real.recorded_for(c.head).first, "not recorded");
    }
}

} // namespace
