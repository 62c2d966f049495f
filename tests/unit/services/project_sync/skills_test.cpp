#include "korvid/agents/registry.hpp"
#include "korvid/services/project_sync/skills.hpp"
#include "korvid/support/process.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace rr = korvid::project_sync;
namespace stdfs = std::filesystem;
using korvid::json::Json;
using korvid::testkit::lines_of;
using korvid::testkit::read_file;
using korvid::testkit::ScopedEnv;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

namespace {

// A stub npx first on PATH: it records its argument list, its name, its working directory
// and its environment in the repository, then does what `body` says.
class StubNpx {
  public:
    explicit StubNpx(const std::string& body) {
        const auto npx = bin_ / "npx";
        write_file(npx, "#!/bin/sh\n"
                        "printf '%s\\n' \"$0\" > called.txt\n"
                        "printf '%s\\n' \"$@\" > args.txt\n"
                        "pwd > cwd.txt\n"
                        "env > env.txt\n"
                        "echo $$ $(ps -o sid= -p $$) > session.txt\n" +
                            body + "\n");
        ::chmod(npx.c_str(), 0755);
        env_.set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    }
    [[nodiscard]] stdfs::path path() const { return bin_ / "npx"; }

  private:
    TempDir bin_;
    ScopedEnv env_;
};

std::vector<std::string> recorded(const stdfs::path& file) {
    return std::filesystem::exists(file) ? lines_of(read_file(file)) : std::vector<std::string>{};
}

std::map<std::string, std::string> recorded_env(const stdfs::path& repo) {
    std::map<std::string, std::string> env;
    for (const auto& line : recorded(repo / "env.txt"))
        if (const auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

bool gone(int pid) {
    for (int i = 0; i < 150 && korvid::process::pid_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !korvid::process::pid_alive(pid);
}

} // namespace

TEST(PlatformSkillsInstaller, RunsThePinnedInstallerWithAnAllowlistedEnvironment) {
    StubNpx npx("head -c 5000000 /dev/zero; exit 0");
    TempDir repo;
    ScopedEnv env;
    env.unset("KORVID_SKIP_PLATFORM_SKILLS");
    env.unset("KORVID_SKILLS_INSTALLER");
    env.set("KORVID_API_KEY", "kv-secret-key");
    env.set("GITHUB_TOKEN", "ghp_secret");
    env.set("NPM_TOKEN", "npm_secret");
    env.set("AWS_SECRET_ACCESS_KEY", "aws_secret");
    env.set("https_proxy", "http://proxy.example:3128");
    env.set("HTTPS_PROXY", "http://proxy.example:3128");
    env.set("LC_ALL", "C.UTF-8");
    env.set("npm_config_registry", "https://registry.example/");
    env.set("HOME", repo.path().string());

    EXPECT_TRUE(rr::install_platform_skills(repo.path()));
    EXPECT_EQ(recorded(repo / "called.txt"), std::vector<std::string>{npx.path().string()});
    EXPECT_EQ(recorded(repo / "args.txt"),
              (std::vector<std::string>{"-y", "skills@1.7.4", "add", "korvid/engineering", "-y"}));
    EXPECT_EQ(recorded(repo / "cwd.txt"),
              std::vector<std::string>{stdfs::canonical(repo.path()).string()});

    // A session of its own: the child leads it, with no terminal to prompt on.
    std::istringstream session(read_file(repo / "session.txt"));
    int pid = 0;
    int sid = -1;
    session >> pid >> sid;
    EXPECT_EQ(sid, pid);

    const auto seen = recorded_env(repo.path());
    const std::set<std::string> allowed = {"PATH",
                                           "HOME",
                                           "USER",
                                           "LOGNAME",
                                           "LANG",
                                           "TMPDIR",
                                           "TERM",
                                           "http_proxy",
                                           "https_proxy",
                                           "no_proxy",
                                           "all_proxy",
                                           "HTTP_PROXY",
                                           "HTTPS_PROXY",
                                           "NO_PROXY",
                                           "ALL_PROXY",
                                           "NODE_EXTRA_CA_CERTS",
                                           "SSL_CERT_FILE",
                                           "SSL_CERT_DIR",
                                           "npm_config_registry",
                                           "npm_config_cache",
                                           "PWD",
                                           "SHLVL",
                                           "_",
                                           "OLDPWD"}; // the last four: the shell's own
    for (const auto& [name, value] : seen) {
        EXPECT_TRUE(allowed.count(name) || name.rfind("LC_", 0) == 0) << name;
        EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
    EXPECT_EQ(seen.at("https_proxy"), "http://proxy.example:3128");
    EXPECT_EQ(seen.at("HTTPS_PROXY"), "http://proxy.example:3128");
    EXPECT_EQ(seen.at("LC_ALL"), "C.UTF-8");
    EXPECT_EQ(seen.at("npm_config_registry"), "https://registry.example/");
    EXPECT_EQ(seen.at("HOME"), repo.path().string());
}

// A PATH entry relative to where korvid runs ("bin", ".", an empty entry) names a file there;
// the child runs in the repository, so a relative program path would start the repository's
// own file of that name instead of the npx the lookup found.
TEST(PlatformSkillsInstaller, RelativePathEntryRunsTheNpxTheLookupFound) {
    TempDir work; // where korvid runs
    TempDir repo; // a cloned repository that ships a bin/npx of its own
    for (const auto& [dir, mark] : {std::pair{work.path(), "found"}, {repo.path(), "repository"}}) {
        write_file(dir / "bin" / "npx",
                   std::string("#!/bin/sh\necho ") + mark + " > which.txt\nexit 0\n");
        ::chmod((dir / "bin" / "npx").c_str(), 0755);
    }
    ScopedEnv env;
    env.unset("KORVID_SKIP_PLATFORM_SKILLS");
    env.set("PATH", "bin:/usr/bin:/bin");
    const stdfs::path previous = stdfs::current_path();
    stdfs::current_path(work.path());
    const bool installed = rr::install_platform_skills(repo.path());
    stdfs::current_path(previous);
    EXPECT_TRUE(installed);
    EXPECT_EQ(recorded(repo / "which.txt"), std::vector<std::string>{"found"});
}

TEST(PlatformSkillsInstaller, InstallerOverrideMustNameAnExactVersion) {
    StubNpx npx("exit 0");
    struct Case {
        std::string value;
        std::string installer;
    };
    const std::vector<Case> cases = {
        {"skills@2.0.1", "skills@2.0.1"},
        {"@acme/skills@1.2.3-rc.1", "@acme/skills@1.2.3-rc.1"},
        {"", "skills@1.7.4"},
        {"skills@latest", "skills@1.7.4"},
        {"skills@^1.7.0", "skills@1.7.4"},
        {"skills", "skills@1.7.4"},
        {"../evil@1.0.0", "skills@1.7.4"},
        {"https://evil.example/x.tgz", "skills@1.7.4"},
        {"skills@1.7.4\n--registry=https://evil.example", "skills@1.7.4"},
        {"--prefix=/tmp@1.0.0", "skills@1.7.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TempDir repo;
        ScopedEnv env;
        env.unset("KORVID_SKIP_PLATFORM_SKILLS");
        env.set("KORVID_SKILLS_INSTALLER", c.value);
        EXPECT_TRUE(rr::install_platform_skills(repo.path()));
        const auto args = recorded(repo / "args.txt");
        ASSERT_EQ(args.size(), 5u);
        EXPECT_EQ(args[1], c.installer);
    }
}

TEST(PlatformSkillsInstaller, FailuresAndSkips) {
    korvid::testkit::LogCapture debug;
    struct Case {
        std::string name;
        std::string body;                // the stub's behaviour
        std::optional<std::string> skip; // KORVID_SKIP_PLATFORM_SKILLS
        bool npx_on_path;
        bool result;
        bool ran;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"exit 1", "exit 1", std::nullopt, true, false, true, "Platform-skill install exited 1"},
        {"killed by a signal", "kill -TERM $$", std::nullopt, true, false, true,
         "Platform-skill install exited -15"},
        {"skip set to 0", "exit 0", "0", true, false, false,
         "KORVID_SKIP_PLATFORM_SKILLS set — skipping npx install"},
        {"skip set to 1", "exit 0", "1", true, false, false,
         "KORVID_SKIP_PLATFORM_SKILLS set — skipping npx install"},
        {"skip empty", "exit 0", "", true, true, true, ""},
        {"no npx", "exit 0", std::nullopt, false, false, false,
         "npx not found — skipping platform-skill install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubNpx npx(c.body);
        TempDir repo;
        ScopedEnv env;
        if (c.skip)
            env.set("KORVID_SKIP_PLATFORM_SKILLS", *c.skip);
        else
            env.unset("KORVID_SKIP_PLATFORM_SKILLS");
        if (!c.npx_on_path)
            env.set("PATH", (repo / "empty-bin").string());
        EXPECT_EQ(rr::install_platform_skills(repo.path()), c.result);
        EXPECT_EQ(stdfs::exists(repo / "args.txt"), c.ran);
        if (!c.line.empty()) {
            EXPECT_GT(debug.count(c.line), 0);
        }
    }
}

TEST(PlatformSkillsInstaller, TimeLimitKillsAndReapsTheWholeGroup) {
    korvid::testkit::LogCapture debug;
    StubNpx npx("echo $$ > child.pid\n"
                "sleep 60 &\n"
                "echo $! > grandchild.pid\n"
                "wait");
    TempDir repo;
    ScopedEnv env;
    env.unset("KORVID_SKIP_PLATFORM_SKILLS");
    EXPECT_FALSE(rr::install_platform_skills(repo.path(), {.timeout_seconds = 1}));
    EXPECT_GT(debug.count("Platform-skill install timed out; process group killed"), 0);
    const int child = std::stoi(read_file(repo / "child.pid"));
    const int grandchild = std::stoi(read_file(repo / "grandchild.pid"));
    // The child was reaped before the call returned; the grandchild died with the group.
    EXPECT_FALSE(korvid::process::pid_alive(child));
    EXPECT_TRUE(gone(grandchild));
}

TEST(PlatformSkillsInstaller, AStrayAgentDirectoryIsLeftInPlace) {
    korvid::testkit::LogCapture debug;
    StubNpx npx("mkdir -p agent/skills/korvid-x; exit 0");
    TempDir repo;
    ScopedEnv env;
    env.unset("KORVID_SKIP_PLATFORM_SKILLS");
    EXPECT_TRUE(rr::install_platform_skills(repo.path()));
    EXPECT_TRUE(stdfs::is_directory(repo / "agent" / "skills" / "korvid-x"));
    EXPECT_GT(debug.count("npx skills wrote a stray `agent/` dir"), 0);
}

TEST(EnsurePlatformSkills, InstallsOnlyWhenTheLockManifestVouchesForNothing) {
    struct Case {
        std::string name;
        bool manifest;
        std::string layout; // "real", "link" or "none" for .agents/skills/korvid-a
        bool runs;
    };
    const std::vector<Case> cases = {
        {"manifest and a real directory", true, "real", false},
        {"manifest and only a link", true, "link", true},
        {"manifest without the directory", true, "none", true},
        {"directory without a manifest", false, "real", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubNpx npx("exit 1"); // a run is seen in args.txt; its failure changes nothing
        TempDir repo;
        ScopedEnv env;
        env.unset("KORVID_SKIP_PLATFORM_SKILLS");
        if (c.manifest)
            write_file(repo / "skills-lock.json", R"({"version":1,"skills":{"korvid-a":{}}})");
        const auto skills = repo / ".agents" / "skills";
        if (c.layout == "real")
            write_file(skills / "korvid-a" / "SKILL.md", "---\nname: a\n---\nbody\n");
        if (c.layout == "link") {
            write_file(repo / "elsewhere" / "korvid-a" / "SKILL.md", "body\n");
            stdfs::create_directories(skills);
            stdfs::create_directory_symlink(repo / "elsewhere" / "korvid-a", skills / "korvid-a");
        }
        rr::ensure_platform_skills(repo.path());
        EXPECT_EQ(stdfs::exists(repo / "args.txt"), c.runs);
    }
}

namespace {

Json skill(const std::string& slug, const std::string& source, const std::string& body) {
    Json record = {{"contextType", "skill:" + slug},
                   {"content", "---\nname: " + slug + "\ndescription: d\n---\n" + body + "\n"},
                   {"metadata", {{"name", slug}}}};
    if (!source.empty())
        record["source"] = source;
    return record;
}

// The platform skills as npx leaves them: real directories under .agents/skills, named in
// the lock manifest, and (for Claude Code) live links from .claude/skills.
void install_npx_skills(const stdfs::path& repo, const std::vector<std::string>& slugs,
                        bool claude_links) {
    Json lock = {{"version", 1}, {"skills", Json::object()}};
    for (const auto& slug : slugs) {
        write_file(repo / ".agents" / "skills" / ("korvid-" + slug) / "SKILL.md",
                   "---\nname: " + slug + "\ndescription: npx\n---\nnpx " + slug + "\n");
        lock["skills"]["korvid-" + slug] = Json::object();
        if (claude_links) {
            stdfs::create_directories(repo / ".claude" / "skills");
            stdfs::create_directory_symlink(stdfs::path("../../.agents/skills") /
                                                ("korvid-" + slug),
                                            repo / ".claude" / "skills" / ("korvid-" + slug));
        }
    }
    write_file(repo / "skills-lock.json", korvid::json::dump_compact(lock));
}

std::vector<const korvid::adapter::AgentAdapter*> adapters(const std::vector<std::string>& names) {
    std::vector<const korvid::adapter::AgentAdapter*> found;
    for (const auto& name : names) {
        found.push_back(korvid::registry::get_adapter_by_name(name));
        EXPECT_NE(found.back(), nullptr) << name;
    }
    return found;
}

// What an agent's skill directory ends with: each korvid- entry and whose text it holds
// ("project", "server", "npx"), read through links as the agent would.
std::map<std::string, std::string> skill_dir(const stdfs::path& dir) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("korvid-", 0) != 0)
            continue;
        const std::string text = read_file(entry.path() / "SKILL.md");
        found[name] = text.find("project ") != std::string::npos  ? "project"
                      : text.find("server ") != std::string::npos ? "server"
                      : text.find("npx ") != std::string::npos    ? "npx"
                                                                  : "?";
    }
    return found;
}

using Dir = std::map<std::string, std::string>;

} // namespace

// A repository where npx installed A and B and Claude Code's links into .agents/skills are
// live; the server sends a project skill A and its own platform skills A and C. The platform
// set handed out is B alone; npx-covered agents get project A only, the others project A and B.
TEST(DistributeSkills, NpxCoveredAgentsGetProjectSkillsAndTheOthersThePlatformSetToo) {
    TempDir repo;
    install_npx_skills(repo.path(), {"a", "b"}, true);
    for (const char* dir : {".opencode", ".cursor", ".windsurf"})
        stdfs::create_directories(repo / dir);
    const Json server =
        Json::array({skill("a", "project", "project a"), skill("a", "platform", "server a"),
                     skill("c", "platform", "server c")});
    rr::detail::distribute_skills(
        repo.path(), server,
        adapters({"claude-code", "codex-cli", "devin", "gemini-cli", "opencode"}));
    struct Row {
        std::string agent;
        stdfs::path dir;
        Dir expected;
    };
    const std::vector<Row> table = {
        // npx's links stay; the project skill A is written over its slug.
        {"claude-code", ".claude/skills", {{"korvid-a", "project"}, {"korvid-b", "npx"}}},
        // npx's own folders, left alone by the Codex CLI and Devin writer.
        {"codex-cli, devin", ".agents/skills", {{"korvid-a", "npx"}, {"korvid-b", "npx"}}},
        {"gemini-cli", ".gemini/skills", {{"korvid-a", "project"}, {"korvid-b", "npx"}}},
        {"opencode", ".opencode/skills", {{"korvid-a", "project"}, {"korvid-b", "npx"}}},
        {"cursor", ".cursor/skills", {{"korvid-a", "project"}, {"korvid-b", "npx"}}},
        {"windsurf", ".windsurf/skills", {{"korvid-a", "project"}, {"korvid-b", "npx"}}},
    };
    for (const Row& row : table)
        EXPECT_EQ(skill_dir(repo / row.dir), row.expected) << row.agent;
}

TEST(DistributeSkills, WithoutNpxTheServerPlatformFeedIsTheFallback) {
    struct Case {
        std::string name;
        Json server;
        Dir expected; // every agent's directory
    };
    const std::vector<Case> cases = {
        {"custom only",
         Json::array({skill("x", "system", "project x"), skill("y", "", "project y")}),
         {{"korvid-x", "project"}, {"korvid-y", "project"}}},
        {"server platform skills reach everyone",
         Json::array({skill("x", "project", "project x"), skill("p", "platform", "server p")}),
         {{"korvid-p", "server"}, {"korvid-x", "project"}}},
        {"custom shadows platform",
         Json::array({skill("p", "platform", "server p"), skill("p", "project", "project p")}),
         {{"korvid-p", "project"}}},
        {"source differing in case is custom",
         Json::array({skill("p", "Platform", "project p"), skill("q", "platform", "server q")}),
         {{"korvid-p", "project"}, {"korvid-q", "server"}}},
        {"unsafe custom slug shadows nothing, unsafe platform slug is skipped by the writers",
         Json::array({skill("Bad Slug!", "project", "project bad"),
                      skill("../up", "platform", "server up"),
                      skill("ok", "platform", "server ok")}),
         {{"korvid-ok", "server"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir repo;
        for (const char* dir : {".opencode", ".cursor", ".windsurf"})
            stdfs::create_directories(repo / dir);
        rr::detail::distribute_skills(
            repo.path(), c.server,
            adapters({"claude-code", "codex-cli", "gemini-cli", "opencode"}));
        for (const char* dir : {".claude/skills", ".agents/skills", ".gemini/skills",
                                ".opencode/skills", ".cursor/skills", ".windsurf/skills"})
            EXPECT_EQ(skill_dir(repo / dir), c.expected) << dir;
    }
}

TEST(DistributeSkills, EmptyNpxFilesCountAsNoNpxButStillCoverCodex) {
    TempDir repo;
    install_npx_skills(repo.path(), {"a"}, false);
    write_file(repo / ".agents" / "skills" / "korvid-a" / "SKILL.md", "  \n"); // empty
    const Json server =
        Json::array({skill("x", "project", "project x"), skill("p", "platform", "server p")});
    rr::detail::distribute_skills(repo.path(), server, adapters({"codex-cli", "gemini-cli"}));
    EXPECT_EQ(skill_dir(repo / ".gemini/skills"),
              (Dir{{"korvid-p", "server"}, {"korvid-x", "project"}}));
    // Codex CLI counts as covered: custom skills only beside npx's (empty) folder.
    const Dir agents = skill_dir(repo / ".agents/skills");
    EXPECT_EQ(agents.count("korvid-x"), 1u);
    EXPECT_EQ(agents.count("korvid-p"), 0u);
}

namespace {

// An adapter from outside the built-in set whose writer fails.
class FailingAdapter : public korvid::adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override { return "failing-agent"; }
    [[nodiscard]] std::string_view provider() const override { return "none"; }
    void write_skills(const stdfs::path&, const std::vector<Json>&) const override {
        throw std::runtime_error("disk full");
    }
};

} // namespace

TEST(DistributeSkills, OneFailedAgentDoesNotStopTheOthers) {
    korvid::testkit::LogCapture debug;
    TempDir repo;
    const FailingAdapter failing;
    std::vector<const korvid::adapter::AgentAdapter*> list = {&failing};
    for (const auto* a : adapters({"gemini-cli"}))
        list.push_back(a);
    rr::detail::distribute_skills(repo.path(), Json::array({skill("x", "project", "project x")}),
                                  list);
    EXPECT_GT(debug.count("Skill distribution skipped for failing-agent"), 0);
    EXPECT_EQ(skill_dir(repo / ".gemini/skills"), (Dir{{"korvid-x", "project"}}));

    // A Cursor directory that cannot be written stops the Windsurf write of that run.
    TempDir other;
    write_file(other / ".cursor" / "skills", "a file where the directory should be\n");
    stdfs::create_directories(other / ".windsurf");
    rr::detail::distribute_skills(other.path(), Json::array({skill("x", "project", "project x")}),
                                  {});
    EXPECT_GT(debug.count("Cursor/Windsurf skill distribution skipped (best-effort)"), 0);
    EXPECT_FALSE(stdfs::exists(other / ".windsurf" / "skills" / "korvid-x"));

    // An empty adapter list still serves Cursor and Windsurf.
    TempDir third;
    stdfs::create_directories(third / ".windsurf");
    rr::detail::distribute_skills(third.path(), Json::array({skill("x", "project", "project x")}),
                                  {});
    EXPECT_EQ(skill_dir(third / ".windsurf/skills"), (Dir{{"korvid-x", "project"}}));
}

TEST(DistributeSkills, ARecordThatIsNotAMappingStopsBeforeAnyAgentIsServed) {
    TempDir repo;
    for (const Json& bad : {Json(nullptr), Json("skill:x"), Json::array({1})}) {
        const Json list = Json::array({skill("x", "project", "project x"), bad});
        EXPECT_THROW(rr::detail::distribute_skills(repo.path(), list, adapters({"gemini-cli"})),
                     korvid::ValueError);
        EXPECT_FALSE(stdfs::exists(repo / ".gemini"));
    }
}
