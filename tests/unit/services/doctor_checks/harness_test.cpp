// The shareable harness check: which harness files git carries, ignores or has never seen,
// and what the fix may tell the user to commit.

#include "fixture.hpp"

#include "korvid/platform/paths.hpp"

namespace korvid::doctor_checks_test {
namespace {

using doctor_checks::check_shareable_harness;
namespace hp = doctor_checks;

DoctorCheck harness_row(CheckStatus status, std::string detail, std::string fix = {}) {
    return row("shareable_harness", "shareable harness", status, std::move(detail), std::move(fix));
}
std::string not_committed(const std::string& names) {
    return "not committed: " + names + " — a fresh clone or cloud container gets no korvid harness";
}

const std::string CLEAN_MCP =
    R"({"mcpServers": {"korvid": {"command": "korvid", "args": ["mcp", "serve"], "env": {"GITHUB_TOKEN": "${GITHUB_TOKEN}"}}}})";

using HarnessTest = HealthTest;

TEST_F(HarnessTest, HarnessFilesFollowTheHookTypes) {
    const stdfs::path root("/r");
    EXPECT_EQ(hp::shareable_harness_paths(root),
              (std::vector<stdfs::path>{"/r/.mcp.json", "/r/.claude/settings.json",
                                        "/r/.codex/hooks.json", "/r/.gemini/settings.json",
                                        "/r/.cursor/hooks.json", "/r/.devin/config.json"}));
}

TEST_F(HarnessTest, NothingToLookAt) {
    TempDir plain;
    write_file(plain / ".mcp.json", CLEAN_MCP);
    EXPECT_EQ(check_shareable_harness(plain.path()),
              harness_row(CheckStatus::WARN, "not a git repository — nothing to commit into"));
    GitRepo repo;
    stdfs::create_directories(repo.root() / ".mcp.json"); // a folder of that name is no file
    EXPECT_EQ(
        check_shareable_harness(repo.root()),
        harness_row(CheckStatus::WARN, "no agent config or .mcp.json written yet", "korvid setup"));
}

// Once setup has listed only agents korvid writes no hook file for (Windsurf and GitHub
// Copilot work from their instruction files), there is nothing that could be missing from a
// clone: the row passes, where the warning's `korvid setup` could never clear it. One agent
// that should have a file, or a name that is no agent, keeps the warning.
TEST_F(HarnessTest, AgentsWithoutHookFilesHaveNothingToCommit) {
    GitRepo repo;
    write_file(paths::config_yaml(repo.root()), "agents: [copilot, windsurf]\n");
    EXPECT_EQ(check_shareable_harness(repo.root()),
              harness_row(CheckStatus::PASS, "nothing to commit: korvid writes no agent config "
                                             "for copilot, windsurf"));
    for (const std::string text :
         {"agents: [copilot, claude-code]\n", "agents: [copilot, vim]\n", "agents: []\n"}) {
        write_file(paths::config_yaml(repo.root()), text);
        EXPECT_EQ(check_shareable_harness(repo.root()),
                  harness_row(CheckStatus::WARN, "no agent config or .mcp.json written yet",
                              "korvid setup"))
            << text;
    }
}

TEST_F(HarnessTest, TrackedMeansInTheIndex) {
    GitRepo repo;
    repo.write(".mcp.json", CLEAN_MCP);
    repo.write(".cursor/hooks.json", "{}");
    repo.write(".gitignore", ".cursor/\n");
    repo.git({"add", "-f", ".mcp.json", ".cursor/hooks.json", ".gitignore"});
    // Staged, never committed; and tracked though .gitignore matches it.
    EXPECT_EQ(check_shareable_harness(repo.root()),
              harness_row(CheckStatus::PASS, "committed: .cursor/hooks.json, .mcp.json"));
    (void)repo.commit_all();
    // A link to a regular file is a harness file too.
    write_file(repo.root() / "settings.real", "{}");
    stdfs::create_directories(repo.root() / ".claude");
    stdfs::create_symlink(repo.root() / "settings.real", repo.root() / ".claude/settings.json");
    EXPECT_EQ(check_shareable_harness(repo.root()),
              harness_row(CheckStatus::WARN, not_committed(".claude/settings.json"),
                          "git add .claude/settings.json"));
}

TEST_F(HarnessTest, UntrackedAndIgnored) {
    GitRepo repo;
    repo.write(".gitignore", ".claude/\n");
    (void)repo.commit_all();
    repo.write(".mcp.json", CLEAN_MCP);
    repo.write(".claude/settings.json", "{}");
    EXPECT_EQ(check_shareable_harness(repo.root()),
              harness_row(CheckStatus::WARN,
                          not_committed(".claude/settings.json, .mcp.json") +
                              "; .gitignore excludes .claude/settings.json",
                          "un-ignore them in .gitignore, then git add them"));
    repo.write(".gitignore", "");
    repo.write(".devin/config.json", "{}");
    repo.write(".codex/hooks.json", "{}");
    EXPECT_EQ(check_shareable_harness(repo.root()),
              harness_row(CheckStatus::WARN,
                          not_committed(".claude/settings.json, .codex/hooks.json, "
                                        ".devin/config.json, .mcp.json"),
                          "git add .claude/settings.json .codex/hooks.json .devin/config.json "
                          ".mcp.json"));
}

TEST_F(HarnessTest, FilesHoldingCredentialsAreNeverToldToBeAdded) {
    GitRepo repo;
    repo.write(".claude/settings.json", "{}");
    struct Case {
        std::string name;
        std::string mcp;
        bool secret;
    };
    const Case cases[] = {
        {"a reference in env", CLEAN_MCP, false},
        {"a literal token in env",
         R"({"mcpServers": {"gh": {"command": "gh-mcp", "env": {"GITHUB_TOKEN": "ghp_abc123"}}}})",
         true},
        {"any literal in env", R"({"mcpServers": {"x": {"command": "x", "env": {"DEBUG": "1"}}}})",
         true},
        {"a literal header",
         R"({"mcpServers": {"api": {"type": "http", "url": "https://x", "headers": {"Authorization": "Bearer abc"}}}})",
         true},
        {"a header from a reference",
         R"({"mcpServers": {"api": {"type": "http", "url": "https://x", "headers": {"Authorization": "Bearer ${API_TOKEN}"}}}})",
         false},
        {"a credential key anywhere",
         R"({"mcpServers": {"x": {"command": "x", "args": [{"apiKey": "sk-1"}]}}})", true},
        {"an empty credential",
         R"({"mcpServers": {"x": {"command": "x", "env": {}}}, "token": ""})", false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        repo.write(".mcp.json", c.mcp);
        const std::string fix = c.secret ? "git add .claude/settings.json; remove the credentials "
                                           "from .mcp.json before committing them"
                                         : "git add .claude/settings.json .mcp.json";
        EXPECT_EQ(
            check_shareable_harness(repo.root()),
            harness_row(CheckStatus::WARN, not_committed(".claude/settings.json, .mcp.json"), fix))
            << c.name;
    }
    // A hook file with a literal secret under a credential key; both files hold one.
    repo.write(".mcp.json", cases[1].mcp);
    repo.write(".claude/settings.json", R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-1"}})");
    EXPECT_EQ(check_shareable_harness(repo.root()).fix,
              "remove the credentials from .claude/settings.json, .mcp.json before committing "
              "them");
    // Ignored ones are to be added after un-ignoring: the credentials still come out first.
    repo.write(".gitignore", ".mcp.json\n");
    EXPECT_EQ(check_shareable_harness(repo.root()).fix,
              "un-ignore them in .gitignore, then git add them; remove the credentials from "
              ".claude/settings.json, .mcp.json before committing them");
}

TEST_F(HarnessTest, GitThatCannotTellLeavesEveryFileUncommitted) {
    GitRepo repo;
    repo.write(".mcp.json", CLEAN_MCP);
    repo.write(".gitignore", ".mcp.json\n");
    repo.git({"add", "-f", ".mcp.json"});
    const DoctorCheck cannot_tell =
        harness_row(CheckStatus::WARN, not_committed(".mcp.json"), "git add .mcp.json");
    without_git();
    EXPECT_EQ(check_shareable_harness(repo.root()), cannot_tell);
    stub_git("exit 128");
    EXPECT_EQ(check_shareable_harness(repo.root()), cannot_tell);
}

TEST_F(HarnessTest, LsFilesThatHangsIsGivenUpOn) {
    GitRepo repo;
    repo.write(".mcp.json", CLEAN_MCP);
    (void)repo.commit_all();
    stub_git("case \"$1\" in ls-files) exec sleep 60;; esac\nexec \"$REAL_GIT\" \"$@\"");
    EXPECT_EQ(check_shareable_harness(repo.root()),
              harness_row(CheckStatus::WARN, not_committed(".mcp.json"), "git add .mcp.json"));
}

} // namespace
} // namespace korvid::doctor_checks_test
