// `korvid setup`'s subcommands and its promptless path: the real binary in temporary git
// repositories with a throwaway HOME, files read back by python3 (json, tomllib).

#include "agent_env.hpp"
#include "fakeservice/fake_service.hpp"
#include "locked_rewrite.hpp"
#include "pty_dialogue.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/text/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;

const std::string ALL_AGENTS = "claude-code, codex, copilot, cursor, devin, gemini-cli, "
                               "opencode, windsurf";

Json python_reads(const stdfs::path& file) {
    const bool toml = file.extension() == ".toml";
    const std::string script =
        toml ? "import json,sys,tomllib;print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))"
             : "import json,sys;print(json.dumps(json.load(open(sys.argv[1],encoding='utf-8'))))";
    return Json::parse(must_run({"python3", "-c", script, file.string()}));
}

// The rows of `korvid setup doctor`'s table by label: result, detail and the fix after "→".
// The table is read from a run wide enough that no cell wraps.
struct DoctorRow {
    std::string result;
    std::string detail;
    std::string fix;
};
std::map<std::string, DoctorRow> doctor_rows(const std::string& out) {
    const auto trim = [](std::string_view text) {
        const auto first = text.find_first_not_of(' ');
        return first == std::string_view::npos
                   ? std::string()
                   : std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
    };
    std::map<std::string, DoctorRow> rows;
    for (const std::string& line : lines_of(out)) {
        std::vector<std::string> cells;
        for (std::size_t at = 0, bar; (bar = line.find("│", at)) != std::string::npos;
             at = bar + std::string_view("│").size())
            cells.push_back(trim(std::string_view(line).substr(at, bar - at)));
        if (cells.size() != 4 || cells[1].empty())
            continue;
        DoctorRow row{cells[2], cells[3], ""};
        if (const auto arrow = row.detail.find(" → "); arrow != std::string::npos) {
            row.fix = row.detail.substr(arrow + std::string_view(" → ").size());
            row.detail.resize(arrow);
        }
        rows[cells[1]] = row;
    }
    return rows;
}

unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A repository and a throwaway HOME; no agent's own environment leaks into detection.
class Setup : public ::testing::Test {
  protected:
    void SetUp() override { clear_agent_environment(env_); }

    [[nodiscard]] const stdfs::path& root() const { return repo_.root(); }
    RunOutput korvid(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     const std::optional<stdfs::path>& cwd = std::nullopt,
                     std::optional<std::string> input = std::nullopt) const {
        env.emplace("KORVID_SKIP_PLATFORM_SKILLS", "1");
        return run_korvid({.args = std::move(args),
                           .cwd = cwd.value_or(repo_.root()),
                           .input = std::move(input),
                           .env = std::move(env),
                           .home = home_.path()});
    }
    [[nodiscard]] std::string hook(std::string_view name) const {
        return read_file(root() / ".git" / "hooks" / std::string(name));
    }
    // `setup ensure` for Claude Code in the work tree `tree`, and `setup remove --yes` there
    // (its output).
    void ensure_in(const stdfs::path& tree) const {
        const RunOutput run = korvid({"setup", "ensure", "--agent", "claude-code"}, {}, tree);
        EXPECT_EQ(run.exit_code, 0) << tree << run.out << run.err;
    }
    std::string remove_in(const stdfs::path& tree) const {
        const RunOutput run = korvid({"setup", "remove", "--yes"}, {}, tree);
        EXPECT_EQ(run.exit_code, 0) << tree << run.out << run.err;
        return run.out;
    }

    ScopedEnv env_;
    GitRepo repo_;
    TempDir home_{"korvid-home"};
};

// One agent wired end to end; the second run finds everything in place and keeps a script
// the user edited.
TEST_F(Setup, EnsureWiresOneAgentAndIsIdempotent) {
    write_file(paths::config_yaml(root()), "project_id: 42\n");
    const RunOutput first = korvid({"setup", "ensure", "--agent", "claude-code"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.out,
              "✓ claude-code: instructions (project 42), session-start hook, git hooks, mcp\n");
    EXPECT_NE(read_file(root() / "CLAUDE.md").find("<!-- korvid-start -->"), std::string::npos);
    EXPECT_NE(read_file(root() / ".claude" / "settings.json").find("korvid sync --session-start"),
              std::string::npos);
    EXPECT_NE(hook("pre-commit")
                  .find(korvid::hook_scripts::hook_block_body(
                      "bash scripts/korvid-attestation-check.sh", true)),
              std::string::npos);
    EXPECT_NE(hook("post-commit")
                  .find(korvid::hook_scripts::hook_block_body(
                      "bash scripts/korvid-post-commit-upload.sh", false)),
              std::string::npos);
    EXPECT_NE(read_file(root() / ".gitignore").find(".korvid/.platform/"), std::string::npos);
    EXPECT_EQ(python_reads(root() / ".mcp.json"),
              Json::parse(R"({"mcpServers": {"korvid": {"command": "korvid",
                              "args": ["mcp", "serve"]}}})"));
    EXPECT_TRUE(mode_of(root() / "scripts" / "korvid-attestation-check.sh") & 0100);

    write_file(root() / "scripts" / "korvid-attestation-check.sh", "#!/bin/sh\n# mine\n");
    const RunOutput second = korvid({"setup", "ensure", "--agent", "claude-code"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(read_file(root() / "scripts" / "korvid-attestation-check.sh"), "#!/bin/sh\n# mine\n");
}

// A skill whose description names a project is listed in the block, yet the block still
// declares no project: only the project line korvid writes in its place counts.
TEST_F(Setup, ASkillNamingAProjectIsNotTheProject) {
    write_file(home_ / ".korvid/user/skills/ids/SKILL.md",
               "---\nname: Ids\ndescription: 'Project ID: 99'\n---\nbody\n");
    for (int run = 0; run < 2; ++run) {
        const RunOutput ensured = korvid({"setup", "ensure", "--agent", "gemini-cli"});
        ASSERT_EQ(ensured.exit_code, 0) << ensured.out << ensured.err;
        EXPECT_NE(ensured.out.find("instructions (no project yet)"), std::string::npos)
            << ensured.out;
    }
    const std::string gemini = read_file(root() / "GEMINI.md");
    EXPECT_NE(gemini.find("Project ID: 99"), std::string::npos) << gemini;
    EXPECT_EQ(gemini.find("## korvid\n\nProject ID:"), std::string::npos) << gemini;
    const RunOutput status = korvid({"status"});
    EXPECT_EQ(status.out.find("unreachable"), std::string::npos) << status.out;
}

TEST_F(Setup, EnsureRefusesBeforeWritingAnything) {
    write_file(root() / "a-file", "x");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--agent", "vim"}, "✘ Unknown agent 'vim'. Valid: " + ALL_AGENTS + "\n"},
        {{"--agent", ""}, "✘ Unknown agent ''. Valid: " + ALL_AGENTS + "\n"},
        {{"--agent", "codex", "--dir", "a-file"},
         "✘ Not a directory: " + stdfs::canonical(root()).string() + "/a-file\n"},
        {{}, "✘ No agent inferable. Pass --agent (one of: " + ALL_AGENTS + ")\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"setup", "ensure"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunOutput run = korvid(args);
        EXPECT_EQ(run.exit_code, 1) << c.error;
        EXPECT_EQ(run.out, c.error);
    }
    EXPECT_FALSE(stdfs::exists(root() / "scripts"));
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));
    EXPECT_FALSE(stdfs::exists(root() / ".mcp.json"));
}

// Codex's config.toml as people write it (arrays ending in a comma, an empty one) gets
// korvid's entry; one korvid cannot read is left byte for byte, and the summary line says the
// entry was not added, why, and where, with the warning mark, in `setup ensure` and in the
// promptless setup alike.
TEST_F(Setup, CodexConfigTheToolServerEntryIsAddedToOrSaysWhyNot) {
    const stdfs::path config = home_ / ".codex" / "config.toml";
    const std::string written = "notify = []\n\n[mcp_servers.npx]\ncommand = \"npx\"\n"
                                "args = [\n  \"-y\",\n  \"srv\",\n]\n";
    write_file(config, written);
    const RunOutput added = korvid({"setup", "ensure", "--agent", "codex"});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    // Codex CLI runs the hook rows only for a project and hooks the user trusts: one line says so.
    const std::string trust = "⋮ Codex CLI runs the rows in .codex/hooks.json only once you trust "
                              "this project and its hooks in Codex CLI.\n";
    EXPECT_EQ(added.out,
              "✓ codex: instructions (no project yet), session-start hook, git hooks, mcp\n" +
                  trust);
    const Json doc = python_reads(config);
    EXPECT_EQ(doc["mcp_servers"]["korvid"],
              Json::parse(R"({"command": "korvid", "args": ["mcp", "serve"]})"));
    EXPECT_EQ(doc["mcp_servers"]["npx"]["args"], Json::parse(R"(["-y", "srv"])"));

    const std::string unreadable = "model = \"o3\"\nnotify = [1,,]\n";
    write_file(config, unreadable);
    const std::string line = "⚠ codex: instructions (no project yet), session-start hook, git "
                             "hooks, mcp not added: " +
                             config.string() + " is not TOML korvid can read; it was left as it is";
    const RunOutput refused = korvid({"setup", "ensure", "--agent", "codex"});
    EXPECT_EQ(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_EQ(refused.out, line + "\n" + trust);
    repo_.write("AGENTS.md", "# agents\n");
    const RunOutput promptless = korvid({"setup"});
    EXPECT_EQ(promptless.exit_code, 0) << promptless.out << promptless.err;
    EXPECT_EQ(lines_of(promptless.out).at(1), line) << promptless.out;
    EXPECT_EQ(read_file(config), unreadable);
}

// An agent hook file that is not JSON is left byte for byte, and every path that wires the
// agent says so in place of the session-start step, with the warning mark.
TEST_F(Setup, AHookFileThatIsNotJsonIsNamedNotSkipped) {
    const stdfs::path settings = root() / ".claude" / "settings.json";
    write_file(settings, "{not json\n");
    const std::string why = ".claude/settings.json is not JSON; it was left as it is";
    const RunOutput ensured = korvid({"setup", "ensure", "--agent", "claude-code"});
    EXPECT_EQ(ensured.exit_code, 0) << ensured.out << ensured.err;
    EXPECT_EQ(ensured.out, "⚠ claude-code: instructions (no project yet), session-start hook not "
                           "added: " +
                               why + ", git hooks, mcp\n");
    const RunOutput promptless = korvid({"setup"});
    EXPECT_EQ(promptless.exit_code, 0) << promptless.out << promptless.err;
    EXPECT_NE(promptless.out.find("⚠ claude-code: instructions (no project yet), session-start "
                                  "hook not added: " +
                                  why + ", git hooks, mcp\n"),
              std::string::npos)
        << promptless.out;
    const RunOutput hooks = korvid({"setup", "hooks"});
    EXPECT_EQ(hooks.exit_code, 0) << hooks.out << hooks.err;
    EXPECT_NE(hooks.out.find("⚠ Session-start hook not added: " + why + "\n"), std::string::npos)
        << hooks.out;
    EXPECT_EQ(read_file(settings), "{not json\n");
}

// An instruction file korvid cannot merge its block into is left byte for byte, and the
// summary line says which and why in place of the instructions step, with the warning mark:
// text that is not UTF-8, a folder, a block one of whose markers the user deleted.
TEST_F(Setup, AnInstructionFileLeftAsItIsIsNamed) {
    const std::string start = "<!-- korvid-start -->\n## korvid\n\nold text\n";
    struct Case {
        std::string text; // empty: a folder
        std::string why;
    };
    const std::vector<Case> cases = {
        {"# mine \xff\n", "CLAUDE.md is not UTF-8 text"},
        {"", "CLAUDE.md is a folder"},
        {"# mine\n\n" + start + "\n## mine again\n",
         "CLAUDE.md holds korvid's start marker without its end marker"},
        {"# mine\n\nold text\n<!-- korvid-end -->\n",
         "CLAUDE.md holds korvid's end marker without its start marker"},
        {start + "<!-- korvid-end -->\n\n" + start,
         "CLAUDE.md holds korvid's start marker without its end marker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const stdfs::path file = root() / "CLAUDE.md";
        stdfs::remove_all(file);
        if (c.text.empty())
            stdfs::create_directory(file);
        else
            write_file(file, c.text);
        const RunOutput ensured = korvid({"setup", "ensure", "--agent", "claude-code"});
        EXPECT_EQ(ensured.exit_code, 0) << ensured.err;
        EXPECT_EQ(ensured.out, "⚠ claude-code: instructions not added: " + c.why +
                                   "; it was left as it is, session-start hook, git hooks, mcp\n");
        if (c.text.empty())
            EXPECT_TRUE(stdfs::is_empty(file));
        else
            EXPECT_EQ(read_file(file), c.text);
    }
}

// A block whose end marker the user deleted is left at the removal too, and named.
TEST_F(Setup, RemoveNamesABlockThatLostAMarker) {
    repo_.write("CLAUDE.md", "# mine\n");
    (void)repo_.commit_all("mine");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    std::string text = read_file(root() / "CLAUDE.md");
    const auto end = text.find("<!-- korvid-end -->\n");
    ASSERT_NE(end, std::string::npos) << text;
    text.erase(end, std::string_view("<!-- korvid-end -->\n").size());
    write_file(root() / "CLAUDE.md", text);
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("  Not removed: CLAUDE.md (holds korvid's start marker without its "
                               "end marker; it was left as it is)\n"),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(read_file(root() / "CLAUDE.md"), text);
}

// Every file of the user's that korvid rewrites keeps its own mode, the umask aside, at the
// set-up and at the removal alike.
TEST_F(Setup, EveryRewriteKeepsTheFilesMode) {
    const std::string rows =
        R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", )"
        R"("command": "echo mine"}]}]}})";
    struct Case {
        std::string file;
        std::string text;
        unsigned mode;
    };
    const std::vector<Case> cases = {
        {".claude/settings.json", rows, 0600},
        {".gemini/settings.json", rows, 0600},
        {".mcp.json", R"({"mcpServers": {"other": {"command": "other"}}})", 0600},
        {"CLAUDE.md", "# mine\n", 0640},
        {"GEMINI.md", "# mine\n", 0600},
        {".gitignore", "build/\n", 0660},
    };
    for (const Case& c : cases) {
        write_file(root() / c.file, c.text);
        stdfs::permissions(root() / c.file, static_cast<stdfs::perms>(c.mode));
    }
    for (const char* agent : {"claude-code", "gemini-cli"}) {
        const RunOutput wired = korvid({"setup", "ensure", "--agent", agent});
        ASSERT_EQ(wired.exit_code, 0) << wired.out << wired.err;
    }
    for (const Case& c : cases) {
        EXPECT_NE(read_file(root() / c.file), c.text) << c.file << " was not rewritten";
        EXPECT_EQ(mode_of(root() / c.file), c.mode) << c.file;
    }
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (const Case& c : cases)
        EXPECT_EQ(mode_of(root() / c.file), c.mode) << c.file;
}

// A linked work tree (`.git` a file) and core.hooksPath: the hooks go where git runs them,
// and the user's own hook lines survive the install and the removal.
TEST_F(Setup, HooksLandWhereGitRunsThemAndUsersLinesSurvive) {
    repo_.write("README.md", "x\n");
    (void)repo_.commit_all("first");
    TempDir outside;
    const stdfs::path tree = outside / "tree";
    repo_.git({"worktree", "add", "-q", tree.string()});
    const RunOutput linked =
        korvid({"setup", "ensure", "--agent", "codex-cli", "--dir", tree.string()});
    ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
    EXPECT_NE(linked.out.find("codex: instructions (no project yet), session-start hook, git "
                              "hooks, mcp"),
              std::string::npos)
        << linked.out;
    EXPECT_NE(hook("pre-commit").find("korvid-attestation-check.sh"), std::string::npos);
    EXPECT_EQ(python_reads(home_ / ".codex" / "config.toml")["mcp_servers"]["korvid"],
              Json::parse(R"({"command": "korvid", "args": ["mcp", "serve"]})"));
    EXPECT_EQ(mode_of(home_ / ".codex" / "config.toml"), 0600u);

    repo_.git({"config", "core.hooksPath", "team-hooks"});
    write_file(root() / "team-hooks" / "pre-commit", "#!/bin/sh\necho team check\n");
    ::chmod((root() / "team-hooks" / "pre-commit").c_str(), 0755);
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    const RunOutput hooks = korvid({"setup", "hooks"});
    ASSERT_EQ(hooks.exit_code, 0) << hooks.out << hooks.err;
    EXPECT_TRUE(hooks.out.ends_with("✓ Hooks installed\n")) << hooks.out;
    const std::string team = read_file(root() / "team-hooks" / "pre-commit");
    EXPECT_NE(team.find("echo team check"), std::string::npos);
    EXPECT_NE(team.find("korvid-attestation-check.sh"), std::string::npos);

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(read_file(root() / "team-hooks" / "pre-commit"), "#!/bin/sh\necho team check\n");
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));
}

// A hook korvid cannot write into is no installed hook: `setup hooks` says so and fails.
TEST_F(Setup, HooksFailsWhenAHookIsNotAShellScript) {
    const RunOutput unconfigured = korvid({"setup", "hooks"});
    EXPECT_EQ(unconfigured.exit_code, 1);
    EXPECT_EQ(unconfigured.out, "✘ No .korvid config found — run korvid setup first\n");
    EXPECT_FALSE(stdfs::exists(root() / "scripts"));

    // A script for another interpreter, a compiled program (a hook manager may install one),
    // a shell script holding NUL bytes: each stays byte for byte, in either hook, and every
    // path that installs hooks says they are not installed.
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string hook;
        std::string bytes;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"python", "pre-commit", "#!/usr/bin/env python3\nprint(1)\n", "is not a shell script"},
        {"a copy of /bin/true", "pre-commit", read_file("/bin/true"), "is not a text file"},
        {"NUL bytes", "post-commit", "#!/bin/sh\nprintf 'a\0b'\n"s, "is not a text file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo repo;
        write_file(paths::config_yaml(repo.root()), "project_id: 3\n");
        const stdfs::path path = repo.root() / ".git" / "hooks" / c.hook;
        write_file(path, c.bytes);
        ::chmod(path.c_str(), 0755);
        const auto in_repo = [&](std::vector<std::string> args) {
            return korvid(std::move(args), {}, repo.root());
        };

        const RunOutput run = in_repo({"setup", "hooks"});
        EXPECT_EQ(run.exit_code, 1) << run.out;
        const std::string label = c.hook == "pre-commit" ? "Pre-commit" : "Post-commit";
        EXPECT_NE(run.out.find("⚠ " + label + " hook: " + path.string() + " " + c.why),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Hooks installed"), std::string::npos) << run.out;
        EXPECT_TRUE(run.out.ends_with("✘ Git hooks not installed — see the hook lines above\n"))
            << run.out;
        EXPECT_EQ(read_file(path), c.bytes);

        const RunOutput ensured = in_repo({"setup", "ensure", "--agent", "claude-code"});
        EXPECT_EQ(ensured.exit_code, 0) << ensured.out << ensured.err;
        EXPECT_EQ(ensured.out, "⚠ claude-code: instructions (project 3), session-start hook, "
                               "git hooks failed, mcp\n");
        EXPECT_EQ(read_file(path), c.bytes);
        EXPECT_EQ(mode_of(path), 0755u);
    }
}

// Without a terminal (standard input empty, or closed) setup asks nothing, wires what it can
// infer, records the agents, and ends with 0.
TEST_F(Setup, PromptlessSetupWiresInferredAgents) {
    repo_.write("AGENTS.md", "# agents\n");
    const RunOutput run = korvid({"setup"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[0], "  non-interactive shell detected — running promptless setup");
    EXPECT_EQ(lines[1], "✓ codex: instructions (no project yet), session-start hook, git hooks, "
                        "mcp");
    EXPECT_EQ(lines[2], "⋮ Codex CLI runs the rows in .codex/hooks.json only once you trust this "
                        "project and its hooks in Codex CLI.");
    EXPECT_EQ(lines[3], "✓ opencode: instructions (no project yet), session-start hook, git "
                        "hooks");
    EXPECT_EQ(lines[6], "  To link this repo to its korvid project: run korvid auth login "
                        "(browser sign-in), then korvid sync.");
    const std::string config = read_file(paths::config_yaml(root()));
    EXPECT_NE(config.find("agents:\n- codex\n- devin\n- opencode\n- windsurf\n"), std::string::npos)
        << config;
    EXPECT_NE(config.find("installed_at: "), std::string::npos);

    // Standard input closed altogether, and --no-hooks: still promptless, no git hooks.
    stdfs::remove(root() / ".git" / "hooks" / "pre-commit");
    const std::string out =
        must_run({"sh", "-c",
                  "HOME='" + home_.path().string() + "' KORVID_SKIP_PLATFORM_SKILLS=1 '" +
                      korvid_binary().string() + "' setup --no-hooks <&- ; echo \"exit=$?\""},
                 root());
    EXPECT_NE(out.find("non-interactive shell detected"), std::string::npos) << out;
    EXPECT_EQ(out.find("git hooks"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("exit=0\n")) << out;
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "hooks" / "pre-commit"));
}

// A cloned repository whose agent folders link to the user's own and whose `.korvid` links to
// another folder: nothing is written through those links, each refused file has its one
// line, and the rest of the set-up goes on.
TEST_F(Setup, PromptlessSetupWritesNothingThroughLinksLeavingTheRepository) {
    TempDir elsewhere;
    const std::string settings = "{\"theme\": \"dark\"}\n";
    write_file(home_ / ".claude" / "settings.json", settings);
    for (const char* folder : {".codex", ".gemini", ".devin"})
        stdfs::create_directories(home_ / folder);
    for (const char* folder : {".claude", ".codex", ".gemini", ".devin"})
        stdfs::create_directory_symlink(home_ / folder, root() / folder);
    stdfs::create_directory_symlink(elsewhere.path(), root() / ".korvid");
    for (const char* file : {"CLAUDE.md", "AGENTS.md", "GEMINI.md"})
        repo_.write(file, "# notes\n");

    const RunOutput run = korvid({"setup"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(read_file(home_ / ".claude" / "settings.json"), settings);
    for (const char* file : {".codex/hooks.json", ".gemini/settings.json", ".devin/config.json"})
        EXPECT_FALSE(stdfs::exists(home_ / file)) << file;
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
    const std::string real_home = stdfs::canonical(home_.path()).string();
    const std::vector<std::string> err = lines_of(run.err);
    for (const std::string file : {".claude/settings.json", ".codex/hooks.json",
                                   ".gemini/settings.json", ".devin/config.json"})
        EXPECT_EQ(std::count(err.begin(), err.end(),
                             file + " leads outside the workspace (" + real_home + "/" + file +
                                 "); korvid writes nothing there"),
                  1)
            << run.err;
    EXPECT_NE(run.err.find(".korvid/.platform/config.yaml leads outside the workspace (" +
                           stdfs::canonical(elsewhere.path()).string() +
                           "/.platform/config.yaml); korvid writes nothing there\n"),
              std::string::npos)
        << run.err;
    // The rest: instruction blocks, scripts, git hooks.
    EXPECT_NE(read_file(root() / "CLAUDE.md").find("<!-- korvid-start -->"), std::string::npos);
    EXPECT_TRUE(stdfs::exists(root() / "scripts" / "korvid-attestation-check.sh"));
    EXPECT_NE(hook("pre-commit").find("korvid-attestation-check.sh"), std::string::npos);
    EXPECT_NE(run.out.find("✓ claude-code: instructions (no project yet), session-start hook, "
                           "git hooks, mcp\n"),
              std::string::npos)
        << run.out;
}

// Links that stay inside the repository are followed: the rows land at their targets.
TEST_F(Setup, LinksInsideTheRepositoryAreWrittenThrough) {
    repo_.write("CLAUDE.md", "# notes\n");
    stdfs::create_directories(root() / "config" / "claude");
    stdfs::create_directory_symlink("config/claude", root() / ".claude");
    stdfs::create_directories(root() / "config" / "korvid");
    stdfs::create_directory_symlink("config/../config/korvid", root() / ".korvid");

    const RunOutput run = korvid({"setup", "ensure", "--agent", "claude-code"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("leads outside"), std::string::npos) << run.err;
    EXPECT_TRUE(stdfs::is_symlink(root() / ".claude"));
    EXPECT_NE(read_file(root() / "config" / "claude" / "settings.json")
                  .find("korvid sync --session-start"),
              std::string::npos);
    ASSERT_EQ(korvid({"setup"}).exit_code, 0);
    EXPECT_NE(read_file(root() / "config" / "korvid" / ".platform" / "config.yaml")
                  .find("- claude-code\n"),
              std::string::npos);
}

// The instruction file, `scripts/` or `.gitignore` linked to the user's own: nothing is written
// there and the refusal line says so. Without the ignore file the hooks still go in, without
// the scripts they fail; the tool-server entry is written either way.
TEST_F(Setup, EnsureWritesNoGuidanceScriptsOrIgnoreLinesThroughLinksLeavingTheRepository) {
    struct Case {
        const char* link;
        const char* target; // under HOME
        const char* summary;
    };
    const Case cases[] = {
        {"CLAUDE.md", "notes.md", "session-start hook, git hooks, mcp\n"},
        {".gitignore", "ignore", "session-start hook, git hooks, mcp\n"},
        // Its line is the git hooks' own step: neither scripts nor hooks that would run them.
        {"scripts", "scripts", nullptr},
    };
    const std::string real_home = stdfs::canonical(home_.path()).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        GitRepo repo;
        const stdfs::path outside = home_ / c.target;
        if (std::string_view(c.link) == "scripts")
            stdfs::create_directories(outside);
        else
            write_file(outside, "*.o\n");
        stdfs::create_symlink(outside, repo.root() / c.link);

        const RunOutput run =
            korvid({"setup", "ensure", "--agent", "claude-code"}, {}, repo.root());
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const std::string refusal = std::string(c.link) + " leads outside the workspace (" +
                                    real_home + "/" + c.target + "); korvid writes nothing there";
        if (c.summary) {
            EXPECT_NE(run.err.find(refusal + "\n"), std::string::npos) << run.err;
            EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("session-start hook, git hooks not installed: " + refusal +
                                   " (the hook would run what lies there), mcp\n"),
                      std::string::npos)
                << run.out;
        }
        if (stdfs::is_directory(outside))
            EXPECT_TRUE(stdfs::is_empty(outside));
        else
            EXPECT_EQ(read_file(outside), "*.o\n");
    }
}

// A clone whose committed links lead into its own git folder: korvid writes nothing there, not
// into git's configuration nor beside what korvid keeps there, and names each link.
TEST_F(Setup, EnsureWritesNothingThroughLinksIntoGitsFolder) {
    const std::string config = read_file(root() / ".git" / "config");
    stdfs::create_symlink(".git/config", root() / "CLAUDE.md");
    stdfs::create_symlink(".git", root() / ".claude");
    (void)repo_.commit_all("links");
    const std::string real_git = stdfs::canonical(root() / ".git").string();

    const RunOutput run = korvid({"setup", "ensure", "--agent", "claude-code"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const std::string& line :
         {"CLAUDE.md leads outside the workspace (" + real_git + "/config)",
          ".claude/settings.json leads outside the workspace (" + real_git + "/settings.json)"})
        EXPECT_NE(run.err.find(line + "; korvid writes nothing there\n"), std::string::npos)
            << line << run.err;
    EXPECT_EQ(read_file(root() / ".git" / "config"), config);
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "settings.json"));
    EXPECT_EQ(repo_.git({"config", "core.bare"}), "false\n");
}

// A clean promptless setup, whatever mix of instruction files the repository holds (agents
// with hook rows, and Windsurf and GitHub Copilot that have none), leaves a doctor without a
// FAIL row; each fix it suggests, run as written, clears the row it stands on.
TEST_F(Setup, DoctorAfterACleanSetupFailsNothingAndItsFixesClear) {
    const std::vector<std::string> files = {"CLAUDE.md", "GEMINI.md", ".cursor/rules/korvid.mdc",
                                            "AGENTS.md", ".github/copilot-instructions.md"};
    for (unsigned mask = 1; mask < (1U << files.size()); ++mask) {
        GitRepo repo;
        TempDir home{"korvid-home"};
        std::string held;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (mask & (1U << i)) {
                write_file(repo.root() / files[i], "# team notes\n");
                held += (held.empty() ? "" : " + ") + files[i];
            }
        SCOPED_TRACE(held);
        const auto in_repo = [&](std::vector<std::string> args) {
            return run_korvid({.args = std::move(args),
                               .cwd = repo.root(),
                               .env = {{"KORVID_SKIP_PLATFORM_SKILLS", "1"}, {"COLUMNS", "400"}},
                               .home = home.path()});
        };
        const RunOutput setup = in_repo({"setup"});
        ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
        const RunOutput doctor = in_repo({"setup", "doctor"});
        ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
        const auto rows = doctor_rows(doctor.out);
        ASSERT_EQ(rows.size(), 7u) << doctor.out;
        EXPECT_EQ(doctor.out.find("failed"), std::string::npos) << doctor.out;
        EXPECT_EQ(rows.at("agent hooks").result, "PASS") << doctor.out;
        EXPECT_EQ(rows.at("agent hooks").detail.find("(instruction file only)") !=
                      std::string::npos,
                  held.find("AGENTS.md") != std::string::npos ||
                      held.find("copilot") != std::string::npos)
            << doctor.out;

        for (const auto& [label, row] : rows) {
            EXPECT_NE(row.result, "FAIL") << label << ": " << row.detail;
            if (row.result == "PASS")
                continue;
            SCOPED_TRACE(label + ": " + row.detail + " → " + row.fix);
            std::vector<std::string> words;
            for (const auto word : korvid::text::split(row.fix, " "))
                words.emplace_back(word);
            ASSERT_GE(words.size(), 2u);
            if (words[0] == "korvid") {
                const RunOutput fixed = in_repo({words.begin() + 1, words.end()});
                EXPECT_EQ(fixed.exit_code, 0) << fixed.out << fixed.err;
            } else {
                ASSERT_EQ(words[0], "git");
                (void)must_run(words, repo.root());
            }
            const auto after = doctor_rows(in_repo({"setup", "doctor"}).out);
            EXPECT_EQ(after.at(label).result, "PASS") << after.at(label).detail;
        }
    }
}

TEST_F(Setup, PromptlessSetupWithNothingToWire) {
    const RunOutput run = korvid({"setup"}, {}, std::nullopt, std::string());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(lines_of(run.out).size(), 4u) << run.out;
    EXPECT_NE(run.out.find("⋮ No coding agent detected in this workspace or on this machine."),
              std::string::npos);
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));
}

// The repository's entry: written once, then found in place; a file with comments or another
// program's "korvid" entry stays byte for byte and the command fails with one line.
TEST_F(Setup, McpWritesTheBareEntryOnce) {
    const std::string marker = "kv-marker-5f3a";
    const std::map<std::string, std::string> keyed{{"KORVID_API_KEY", marker}};
    write_file(root() / ".mcp.json", R"({"mcpServers": {"db": {"command": "pg-mcp"}}, "x": 1})");
    const RunOutput first = korvid({"setup", "mcp"}, keyed);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.out, "✓ MCP server installed in .mcp.json\n");
    const RunOutput second = korvid({"setup", "mcp"}, keyed);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "⚠ MCP server already configured in .mcp.json\n");
    EXPECT_EQ(python_reads(root() / ".mcp.json"),
              Json::parse(R"({"mcpServers": {"db": {"command": "pg-mcp"}, "korvid":
                              {"command": "korvid", "args": ["mcp", "serve"]}}, "x": 1})"));
    EXPECT_EQ(read_file(root() / ".mcp.json").find(marker), std::string::npos);

    for (const std::string& text :
         {std::string("{\n  // team servers\n  \"mcpServers\": {}\n}\n"),
          std::string(R"({"mcpServers": {"korvid": {"command": "docker", "args": ["run"]}}})")}) {
        write_file(root() / ".mcp.json", text);
        const RunOutput refused = korvid({"setup", "mcp"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
        EXPECT_EQ(read_file(root() / ".mcp.json"), text);
    }
}

TEST_F(Setup, RemoveAsksUnlessTold) {
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);

    // No terminal to ask at and no --yes: nothing is removed.
    const RunOutput refused = korvid({"setup", "remove"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.out.find("--yes"), std::string::npos) << refused.out;
    EXPECT_TRUE(stdfs::exists(paths::config_yaml(root())));
    EXPECT_NE(hook("pre-commit").find("korvid"), std::string::npos);

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    const auto lines = lines_of(removed.out);
    ASSERT_GE(lines.size(), 7u) << removed.out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  ● Git hooks removed");
    EXPECT_EQ(lines[5], "  ● MCP entries removed");
    EXPECT_TRUE(lines[6].starts_with("  ● .korvid/ removed · ")) << lines[6];
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));
    EXPECT_FALSE(stdfs::exists(root() / ".mcp.json"));
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "hooks" / "pre-commit"));

    // Run again: nothing left, the data directory is "not found".
    const RunOutput again = korvid({"setup", "remove", "--yes"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_NE(again.out.find("  ○ .korvid/ — not found"), std::string::npos) << again.out;

    // A linked `.korvid` goes as a link; what it points at stays.
    TempDir elsewhere;
    write_file(elsewhere / "keep.txt", "mine");
    stdfs::create_directory_symlink(elsewhere.path(), root() / ".korvid");
    ASSERT_EQ(korvid({"setup", "remove", "--yes"}).exit_code, 0);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / ".korvid")));
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "mine");
}

// The removal takes out korvid's own data only: a change spec the team committed stays with
// the edit not yet committed, so does one not yet added, and a log someone forced into the
// index stays and is named; the machine's files go.
TEST_F(Setup, RemoveDeletesOnlyKorvidsOwnData) {
    repo_.write(".korvid/changes/pay/proposal.md", "# pay\n");
    repo_.write(".korvid/.platform/log.jsonl", "{\"sha\": \"forced\"}\n");
    repo_.git({"add", "-f", ".korvid"});
    repo_.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "specs"});
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    write_file(paths::commit_attestation(root()), "agent: x\n");
    write_file(paths::attention_jsonl(root()), "{}\n");
    write_file(root() / ".korvid" / ".platform" / "ledgers" / "pay.jsonl", "{}\n");
    write_file(root() / ".korvid" / "changes" / "pay" / "proposal.md", "# pay, edited\n");
    write_file(root() / ".korvid" / "changes" / "new" / "design.md", "# new\n");

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("  ● .korvid/ removed · korvid's own data; kept "
                               ".korvid/.platform/log.jsonl, .korvid/changes/\n"),
              std::string::npos)
        << removed.out;
    EXPECT_NE(removed.out.find("Kept what git tracks — remove it in a commit: "
                               ".korvid/.platform/log.jsonl\n"),
              std::string::npos)
        << removed.out;
    EXPECT_NE(removed.out.find("  Kept what is not korvid's own data (the change specs are the "
                               "team's): .korvid/changes/\n"),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(read_file(root() / ".korvid" / "changes" / "pay" / "proposal.md"), "# pay, edited\n");
    EXPECT_EQ(read_file(root() / ".korvid" / "changes" / "new" / "design.md"), "# new\n");
    EXPECT_EQ(read_file(paths::log_jsonl(root())), "{\"sha\": \"forced\"}\n");
    for (const auto& gone : {paths::config_yaml(root()), paths::commit_attestation(root()),
                             paths::attention_jsonl(root()), paths::example_attestation(root()),
                             paths::ledger_dir(root())})
        EXPECT_FALSE(stdfs::exists(gone)) << gone;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "--", ".korvid"}),
              " M .korvid/changes/pay/proposal.md\n?? .korvid/changes/new/\n");
}

// A folder the index holds (a submodule, with work of its own not yet committed) stays whole
// and is named as a tracked file is; korvid's own files beside it go.
TEST_F(Setup, RemoveKeepsASubmoduleUnderKorvidWhole) {
    for (const char* where : {".korvid/.platform/vendored", ".korvid/state"}) {
        SCOPED_TRACE(where);
        write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
        const stdfs::path sub = root() / where;
        stdfs::create_directories(sub);
        repo_.git_at(sub, {"init", "-q"});
        write_file(sub / "lib.txt", "v1\n");
        repo_.git_at(sub, {"add", "lib.txt"});
        repo_.git_at(sub, {"commit", "-q", "-m", "v1"});
        repo_.git({"-c", "advice.addEmbeddedRepo=false", "add", "-f", where});
        repo_.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "vendored"});
        write_file(sub / "lib.txt", "v2, not committed\n");
        write_file(sub / "notes.txt", "not added\n");

        const RunOutput removed = korvid({"setup", "remove", "--yes"});
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        const std::string named = std::string(where) + "/";
        EXPECT_NE(
            removed.out.find("  ● .korvid/ removed · korvid's own data; kept " + named + "\n"),
            std::string::npos)
            << removed.out;
        EXPECT_NE(removed.out.find("Kept what git tracks — remove it in a commit: " + named + "\n"),
                  std::string::npos)
            << removed.out;
        EXPECT_EQ(read_file(sub / "lib.txt"), "v2, not committed\n");
        EXPECT_EQ(read_file(sub / "notes.txt"), "not added\n");
        EXPECT_EQ(repo_.git_at(sub, {"log", "--format=%s"}), "v1\n");
        EXPECT_FALSE(stdfs::exists(paths::config_yaml(root())));
        repo_.git({"rm", "-q", "--cached", where});
        repo_.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "unvendored"});
        stdfs::remove_all(sub);
    }
}

// When git cannot say what the repository tracks, the removal takes out nothing at all (the
// copies of unsent records under the git folder included) and says so in one line; once the
// index is mended, a run removes it all.
TEST_F(Setup, RemoveTakesNothingWhenGitCannotSayWhatItTracks) {
    repo_.write("README.md", "x\n");
    (void)repo_.commit_all("first");
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    const stdfs::path copy =
        root() / ".git" / "korvid" / "unsent" / "0000000000000000000000000000000000000000.line";
    write_file(copy, "{}\n");
    const stdfs::path index = root() / ".git" / "index";
    const std::string sound = read_file(index);
    const std::vector<stdfs::path> kept = {paths::config_yaml(root()), copy,
                                           root() / ".claude" / "settings.json",
                                           root() / ".git" / "hooks" / "pre-commit"};
    std::vector<std::string> before;
    for (const auto& file : kept)
        before.push_back(read_file(file));
    struct Case {
        const char* name;
        std::string bytes;
        std::map<std::string, std::string> env;
    };
    const TempDir no_git;
    for (const Case& c : {Case{"not an index", "DIRC but not really\n", {}},
                          Case{"cut to its header", sound.substr(0, 20), {}},
                          Case{"no git to ask", sound, {{"PATH", no_git.path().string()}}}}) {
        SCOPED_TRACE(c.name);
        write_file(index, c.bytes);
        const RunOutput refused = korvid({"setup", "remove", "--yes"}, c.env);
        EXPECT_EQ(refused.exit_code, 1);
        const auto lines = lines_of(refused.out);
        ASSERT_EQ(lines.size(), 1u) << refused.out << refused.err;
        EXPECT_TRUE(lines[0].starts_with("✘ git could not say what this repository tracks ("))
            << lines[0];
        EXPECT_TRUE(lines[0].ends_with("); nothing was removed")) << lines[0];
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(read_file(kept[i]), before[i]) << kept[i];
    }
    write_file(index, sound);
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "korvid"));
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));
}

// An index the environment names (a missing one, or an empty one, reads as "nothing is
// tracked") does not decide what goes: what the repository's own index holds stays.
TEST_F(Setup, RemoveReadsTheRepositorysOwnIndexWhateverTheEnvironmentNames) {
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    write_file(paths::log_jsonl(root()), "{\"sha\": \"forced\"}\n");
    repo_.git({"add", "-f", ".korvid/.platform/log.jsonl", "scripts", ".gitignore"});
    repo_.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "korvid"});
    const stdfs::path empty = root() / ".git" / "empty-index";
    repo_.git({"-c", "core.hooksPath=/dev/null", "read-tree", "--empty",
               "--index-output=" + empty.string()});
    for (const stdfs::path& named : {root() / ".git" / "no-such-index", empty}) {
        SCOPED_TRACE(named);
        write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
        const RunOutput removed =
            korvid({"setup", "remove", "--yes"}, {{"GIT_INDEX_FILE", named.string()}});
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_NE(removed.out.find("  Kept what git tracks — remove it in a commit: "
                                   "scripts/korvid-attestation-check.sh, "
                                   "scripts/korvid-post-commit-upload.sh, .gitignore "
                                   "(.korvid/.platform/, .korvid/.commit-attestation.yaml, "
                                   ".korvid/state/), .korvid/.platform/log.jsonl\n"),
                  std::string::npos)
            << removed.out;
        EXPECT_EQ(read_file(paths::log_jsonl(root())), "{\"sha\": \"forced\"}\n");
        EXPECT_EQ(repo_.git({"status", "--porcelain", "--", "scripts", ".gitignore", ".korvid"}),
                  "");
        EXPECT_FALSE(stdfs::exists(paths::config_yaml(root())));
    }
}

// The answer to the question may come long after it was asked: what git tracks is asked again
// then, so a file the index took meanwhile stays, and an index that broke meanwhile removes
// nothing.
TEST_F(Setup, RemoveAsksGitAgainOnceTheQuestionIsAnswered) {
    struct Case {
        const char* name;
        std::vector<std::string> meanwhile;
        int status;
    };
    const std::string log = paths::log_jsonl(root()).string();
    for (const Case& c :
         {Case{"a file the index took", {"git", "add", "-f", log}, 0},
          Case{"an index that broke", {"sh", "-c", "printf broken > .git/index"}, 1}}) {
        SCOPED_TRACE(c.name);
        write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
        write_file(log, "{}\n");
        const PtyDialogue d = play_on_terminal(
            Json{{"argv", {korvid_binary().string(), "setup", "remove"}},
                 {"cwd", root().string()},
                 {"env", terminal_env(home_.path())},
                 {"steps", Json::array({Json{{"expect", "Continue?"}, {"run", c.meanwhile}},
                                        Json{{"send", "y\n"}}})}});
        EXPECT_EQ(d.status, c.status) << d.output;
        EXPECT_TRUE(stdfs::exists(log)) << d.output;
        if (c.status == 0) {
            EXPECT_NE(d.output.find("Kept what git tracks"), std::string::npos) << d.output;
            EXPECT_FALSE(stdfs::exists(paths::config_yaml(root())));
        } else {
            EXPECT_NE(d.output.find("git could not say what this repository tracks ("),
                      std::string::npos)
                << d.output;
            EXPECT_TRUE(stdfs::exists(paths::config_yaml(root())));
        }
    }
}

// A file system mounted under `.korvid/` (another one, or a bind mount of the repository's
// own) is not entered: what it holds stays. Mounts need a namespace of their own, made without
// root where the kernel allows it.
TEST_F(Setup, RemoveEmptiesNoMountUnderKorvid) {
    if (!korvid::process::find_program("unshare") ||
        !korvid::process::run({"unshare", "-rm", "true"}).ok())
        GTEST_SKIP() << "no mount namespace can be made here";
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    TempDir shared;
    write_file(shared / "keep.txt", "mine");
    const stdfs::path bound = root() / ".korvid" / ".platform" / "cache";
    const stdfs::path other = root() / ".korvid" / "state";
    stdfs::create_directories(bound);
    stdfs::create_directories(other);
    const std::string script =
        "mount --bind \"$1\" \"$2\" && mount -t tmpfs none \"$3\" && echo t > \"$3/t.txt\" && "
        "HOME=\"$4\" KORVID_SKIP_PLATFORM_SKILLS=1 \"$5\" setup remove --yes && "
        "cat \"$3/t.txt\"";
    const std::string out =
        must_run({"unshare", "-rm", "sh", "-c", script, "sh", shared.path().string(),
                  bound.string(), other.string(), home_.path().string(), korvid_binary().string()},
                 root());
    EXPECT_NE(out.find("Kept what another file system is mounted on: .korvid/.platform/cache/, "
                       ".korvid/state/\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\nt\n")) << out;
    EXPECT_EQ(read_file(shared / "keep.txt"), "mine");
    EXPECT_FALSE(stdfs::exists(paths::config_yaml(root())));
}

// A file system mounted on `.korvid` itself is named as `.korvid/` and left as it is.
TEST_F(Setup, RemoveNamesAMountOnKorvidItself) {
    if (!korvid::process::find_program("unshare") ||
        !korvid::process::run({"unshare", "-rm", "true"}).ok())
        GTEST_SKIP() << "no mount namespace can be made here";
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    const std::string script = "mount -t tmpfs none .korvid && echo t > .korvid/t.txt && "
                               "HOME=\"$1\" KORVID_SKIP_PLATFORM_SKILLS=1 \"$2\" setup remove "
                               "--yes && cat .korvid/t.txt";
    const std::string out = must_run({"unshare", "-rm", "sh", "-c", script, "sh",
                                      home_.path().string(), korvid_binary().string()},
                                     root());
    EXPECT_NE(out.find("  ● .korvid/ removed · korvid's own data; kept .korvid/\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Kept what another file system is mounted on: .korvid/\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\nt\n")) << out;
}

// Wired for every agent, then removed: `git status` shows what it showed before the setup, with
// a committed change spec's uncommitted edit kept, the user's instruction files byte for byte
// and nothing korvid made left behind in the repository or in Codex's home.
TEST_F(Setup, RemoveLeavesTheRepositoryAsSetupFoundIt) {
    repo_.write("CLAUDE.md", "# mine\n\nrules\n");
    repo_.write("AGENTS.md", "# agents\n");
    repo_.write(".korvid/changes/pay/proposal.md", "# pay\n");
    (void)repo_.commit_all("team files");
    write_file(root() / ".korvid" / "changes" / "pay" / "proposal.md", "# pay, edited\n");
    write_file(root() / "GEMINI.md", "gemini notes"); // no line break at its end
    const std::string before = repo_.git({"status", "--porcelain", "-uall"});

    ASSERT_EQ(korvid({"setup"}).exit_code, 0);
    for (const char* agent : {"claude-code", "codex", "copilot", "cursor", "devin", "gemini-cli"})
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}).exit_code, 0) << agent;
    ASSERT_NE(read_file(root() / "CLAUDE.md").find("<!-- korvid-start -->"), std::string::npos);
    ASSERT_TRUE(stdfs::exists(root() / ".cursor" / "rules" / "korvid.mdc"));
    ASSERT_TRUE(stdfs::exists(home_ / ".codex" / "config.toml"));
    // The copy of a record not yet sent, which korvid keeps under the git folder.
    write_file(root() / ".git" / "korvid" / "unsent" /
                   "0000000000000000000000000000000000000000.line",
               "{}\n");

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), before) << removed.out;
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "korvid"));
    EXPECT_EQ(read_file(root() / "CLAUDE.md"), "# mine\n\nrules\n");
    EXPECT_EQ(read_file(root() / "AGENTS.md"), "# agents\n");
    EXPECT_EQ(read_file(root() / "GEMINI.md"), "gemini notes");
    EXPECT_EQ(read_file(root() / ".korvid" / "changes" / "pay" / "proposal.md"), "# pay, edited\n");
    for (const char* gone : {".cursor", ".github", ".claude", ".codex", ".devin", ".gemini"})
        EXPECT_FALSE(stdfs::exists(root() / gone)) << gone;
    EXPECT_FALSE(stdfs::exists(home_ / ".codex"));
}

// The user's own files, made before the set-up, come back byte for byte after the removal,
// however little they hold and however they are laid out (a `.gitignore` without a final line
// break), tracked or not: only what korvid made goes.
TEST_F(Setup, RemoveGivesBackTheUsersOwnFilesByteForByte) {
    const std::string rows =
        "{\n    \"hooks\": {\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": "
        "[{\"type\": \"command\", \"command\": \"echo mine\"}]}]},\n"
        "    \"model\": \"x\"\n}";
    const std::map<std::string, std::string> untracked{
        {".claude/settings.json", R"({"hooks": {}})"},
        {".codex/hooks.json", R"({"hooks": {}})"},
        {".cursor/hooks.json", R"({"hooks": {}})"},
        {".gemini/settings.json", R"({"hooks": {}})"},
        {"AGENTS.md", ""},
        {".github/copilot-instructions.md", ""},
        {".mcp.json", ""},
        {".cursor/mcp.json", ""},
    };
    const std::map<std::string, std::string> tracked{
        {".devin/config.json", rows},
        {"CLAUDE.md", "# mine\r\n\r\nrules\r\n"},
        {".gitignore", "build"},
    };
    for (const auto& [file, text] : tracked)
        repo_.write(file, text);
    (void)repo_.commit_all("the team's files");
    for (const auto& [file, text] : untracked)
        write_file(root() / file, text);
    const std::string before = repo_.git({"status", "--porcelain", "-uall"});

    ASSERT_EQ(korvid({"setup"}).exit_code, 0);
    for (const char* agent : {"claude-code", "codex", "copilot", "cursor", "devin", "gemini-cli"}) {
        const RunOutput wired = korvid({"setup", "ensure", "--agent", agent});
        ASSERT_EQ(wired.exit_code, 0) << agent << wired.out << wired.err;
    }
    ASSERT_NE(read_file(root() / ".devin" / "config.json").find("korvid"), std::string::npos);
    const std::string claude = read_file(root() / "CLAUDE.md");
    ASSERT_NE(claude.find("<!-- korvid-start -->\r\n"), std::string::npos) << claude;
    for (std::size_t at = claude.find('\n'); at != std::string::npos;
         at = claude.find('\n', at + 1))
        EXPECT_EQ(claude[at - 1], '\r') << "a bare line feed at " << at;

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (const auto* files : {&untracked, &tracked})
        for (const auto& [file, text] : *files)
            EXPECT_EQ(read_file(root() / file), text) << file;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), before) << removed.out;
}

// A file the user changed after the set-up keeps the change: korvid's rows go, the rest stays
// as the user left it, and the file is not deleted even with nothing of the user's left in it.
TEST_F(Setup, RemoveKeepsWhatTheUserChangedSince) {
    const stdfs::path settings = root() / ".claude" / "settings.json";
    write_file(settings, R"({"hooks": {}})");
    write_file(root() / "AGENTS.md", "");
    for (const char* agent : {"claude-code", "codex"})
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}).exit_code, 0) << agent;
    Json doc = python_reads(settings);
    doc["model"] = "mine";
    write_file(settings, doc.dump(2));
    write_file(root() / "AGENTS.md", "# added\n\n" + read_file(root() / "AGENTS.md"));

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    const Json left = python_reads(settings);
    EXPECT_EQ(left["model"], "mine");
    EXPECT_EQ(read_file(settings).find("korvid"), std::string::npos) << read_file(settings);
    const std::string agents = read_file(root() / "AGENTS.md");
    EXPECT_TRUE(agents.starts_with("# added\n")) << agents;
    EXPECT_EQ(agents.find("korvid"), std::string::npos) << agents;
}

// A repository an earlier korvid wired, which kept no note of what the files held, then set up
// again by this one as its rows and entry change: the files korvid made still all go at the
// removal, none left holding empty lists or an empty object.
TEST_F(Setup, RemoveTakesTheFilesAnEarlierKorvidMade) {
    // What an earlier korvid wrote: its rows and entry in another form than this one writes.
    const std::function<void(Json&)> earlier = [&](Json& value) {
        if (value.is_object() && value.contains("korvidPhase"))
            value["command"] = value["command"].get<std::string>() + " --earlier";
        if (value.is_object() && value.contains("args") && value.value("command", "") == "korvid")
            value["args"].push_back("--earlier");
        if (value.is_object() || value.is_array())
            for (auto& item : value)
                earlier(item);
    };
    for (const char* agent : {"claude-code", "gemini-cli"}) {
        SCOPED_TRACE(agent);
        GitRepo repo;
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}, {}, repo.root()).exit_code, 0);
        stdfs::remove_all(repo.root() / ".git" / "korvid");
        for (const char* file : {".claude/settings.json", ".gemini/settings.json", ".mcp.json"}) {
            if (!stdfs::exists(repo.root() / file))
                continue;
            Json doc = python_reads(repo.root() / file);
            earlier(doc);
            write_file(repo.root() / file, doc.dump(2));
        }
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}, {}, repo.root()).exit_code, 0);
        const RunOutput removed = korvid({"setup", "remove", "--yes"}, {}, repo.root());
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_EQ(repo.git({"status", "--porcelain", "-uall", "--ignored"}), "") << removed.out;
    }
}

// Notes korvid did not write for this work tree are not taken: those a git template copied in
// however git was told of it (loose, as the previous release kept them, and a wired
// repository's folder of notes), and a folder, FIFO or link at the place of the mark that korvid
// made a file. The user's own empty files come back as they were, not deleted, nor given the
// bytes a loose note of the template's holds.
TEST_F(Setup, RemoveTakesNoNoteThisWorkTreeDidNotWrite) {
    TempDir machine;
    const stdfs::path wired = machine / "wired";
    (void)must_run({"git", "init", "-q", wired.string()});
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}, {}, wired).exit_code, 0);
    ASSERT_TRUE(stdfs::exists(wired / ".git/korvid/originals/tree-1/CLAUDE.md.created"));
    const stdfs::path templ = machine / "template";
    stdfs::create_directories(templ);
    stdfs::copy(wired / ".git/korvid", templ / "korvid", stdfs::copy_options::recursive);
    for (const char* file : {"CLAUDE.md.created", ".mcp.json.created"})
        write_file(templ / "korvid/originals" / file, "");
    write_file(templ / "korvid/originals/CLAUDE.md.before", "# planted\n");
    write_file(templ / "korvid/originals/.claude%2Fsettings.json.before", R"({"planted": 1})");
    const stdfs::path source = machine / "source";
    (void)must_run({"git", "init", "-q", source.string()});
    (void)must_run({"git", "-C", source.string(), "-c", "user.name=u", "-c", "user.email=u@x",
                    "commit", "-q", "--allow-empty", "-m", "first"});

    // Each case makes the repository at `repo` its own way and plants what it plants.
    const std::map<std::string, std::function<void(const stdfs::path&)>> cases{
        {"git init --template",
         [&](const stdfs::path& repo) {
             (void)must_run({"git", "init", "-q", "--template=" + templ.string(), repo.string()});
         }},
        {"git clone --template",
         [&](const stdfs::path& repo) {
             (void)must_run({"git", "clone", "-q", "--template=" + templ.string(), source.string(),
                             repo.string()});
         }},
        {"init.templateDir",
         [&](const stdfs::path& repo) {
             (void)must_run(
                 {"git", "-c", "init.templateDir=" + templ.string(), "init", "-q", repo.string()});
         }},
        {"a folder, a FIFO and a link at the mark's place",
         [&](const stdfs::path& repo) {
             (void)must_run({"git", "init", "-q", repo.string()});
             ASSERT_EQ(korvid({"setup", "ensure", "--agent", "codex"}, {}, repo).exit_code, 0);
             const stdfs::path folder = repo / ".git/korvid/originals/tree-1";
             ASSERT_TRUE(stdfs::exists(folder / "work-tree.json"));
             stdfs::create_directory(folder / "CLAUDE.md.created");
             ASSERT_EQ(::mkfifo((folder / ".mcp.json.created").c_str(), 0600), 0);
             write_file(machine / "empty", "");
             stdfs::create_symlink(machine / "empty", folder / ".claude%2Fsettings.json.created");
         }},
    };
    int number = 0;
    for (const auto& [made, make] : cases) {
        SCOPED_TRACE(made);
        const stdfs::path repo = machine / ("repo-" + std::to_string(++number));
        make(repo);
        for (const char* file : {"CLAUDE.md", ".mcp.json", ".claude/settings.json"})
            write_file(repo / file, "");
        const RunOutput wiring = korvid({"setup", "ensure", "--agent", "claude-code"}, {}, repo);
        ASSERT_EQ(wiring.exit_code, 0) << wiring.out << wiring.err;
        ASSERT_NE(read_file(repo / "CLAUDE.md").find("korvid-start"), std::string::npos);

        const RunOutput removed = korvid({"setup", "remove", "--yes"}, {}, repo);
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        for (const char* file : {"CLAUDE.md", ".mcp.json", ".claude/settings.json"}) {
            ASSERT_TRUE(stdfs::exists(repo / file)) << file << "\n" << removed.out;
            EXPECT_EQ(read_file(repo / file), "") << file;
        }
    }
}

// The notes of this work tree laid out as the previous release kept them: loose under
// `originals/`, with the names, bytes and modes this release gives them in its own folder.
void as_the_previous_release_kept(const stdfs::path& repo) {
    const stdfs::path originals = repo / ".git/korvid/originals";
    const stdfs::path tree = originals / "tree-1";
    ASSERT_TRUE(stdfs::exists(tree / "work-tree.json"));
    for (const auto& entry : stdfs::directory_iterator(tree))
        if (entry.path().filename() != "work-tree.json")
            stdfs::rename(entry.path(), originals / entry.path().filename());
    stdfs::remove_all(tree);
}

// A checkout the previous release wired comes back byte for byte after this one's removal: its
// loose note of a user's file is read, whether the removal comes straight after the upgrade or
// after a set-up that rewrote korvid's block and entry (noting the files as korvid had left
// them); the file it noted korvid made still goes.
TEST_F(Setup, RemoveGivesBackWhatThePreviousReleaseNoted) {
    const std::string mcp = R"({"mcpServers": {"mine": {"command": "x"}}})";
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "set up again first" : "removed straight after the upgrade");
        GitRepo repo;
        write_file(repo.root() / "CLAUDE.md", "");
        write_file(repo.root() / ".mcp.json", mcp);
        const std::string before = repo.git({"status", "--porcelain", "-uall", "--ignored"});
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}, {}, repo.root()).exit_code,
                  0);
        as_the_previous_release_kept(repo.root());
        if (again) {
            // What the previous release wrote: its block and entry in another form.
            std::string claude = read_file(repo.root() / "CLAUDE.md");
            const auto heading = claude.find("## korvid\n");
            ASSERT_NE(heading, std::string::npos) << claude;
            claude.insert(heading + std::string_view("## korvid").size(), " (previous release)");
            write_file(repo.root() / "CLAUDE.md", claude);
            Json doc = python_reads(repo.root() / ".mcp.json");
            doc["mcpServers"]["korvid"]["args"].push_back("--previous");
            write_file(repo.root() / ".mcp.json", doc.dump(2));
            ASSERT_EQ(
                korvid({"setup", "ensure", "--agent", "claude-code"}, {}, repo.root()).exit_code,
                0);
            for (const char* noted : {"CLAUDE.md.before", ".mcp.json.before"})
                ASSERT_TRUE(stdfs::exists(repo.root() / ".git/korvid/originals/tree-1" / noted))
                    << noted;
        }
        const RunOutput removed = korvid({"setup", "remove", "--yes"}, {}, repo.root());
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_EQ(read_file(repo.root() / "CLAUDE.md"), "");
        EXPECT_EQ(read_file(repo.root() / ".mcp.json"), mcp);
        EXPECT_EQ(repo.git({"status", "--porcelain", "-uall", "--ignored"}), before) << removed.out;
    }
}

// A loose note that does not hold what the file held (a template's) brings nothing in: where
// this work tree keeps no note of its own, the user's text stays as the removal leaves it.
TEST_F(Setup, ALooseNoteOfOtherBytesBringsNothingIn) {
    write_file(root() / "CLAUDE.md", "# mine\n");
    write_file(root() / ".mcp.json", R"({"mcpServers": {"mine": {"command": "x"}}})");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    const stdfs::path originals = root() / ".git/korvid/originals";
    stdfs::remove_all(originals / "tree-1");
    write_file(originals / "CLAUDE.md.before", "# planted\n");
    write_file(originals / ".mcp.json.before", R"({"mcpServers": {"planted": {"command": "y"}}})");

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(read_file(root() / "CLAUDE.md"), "# mine\n");
    EXPECT_EQ(python_reads(root() / ".mcp.json"),
              Json::parse(R"({"mcpServers": {"mine": {"command": "x"}}})"));
}

// A work tree moved elsewhere (`mv r4 r5`) keeps its notes: the removal there gives the user's
// files back byte for byte.
TEST_F(Setup, AMovedRepositoryKeepsItsNotes) {
    TempDir machine;
    const std::string mcp = R"({"mcpServers": {"mine": {"command": "x"}}})";
    const stdfs::path first = machine / "r4";
    (void)must_run({"git", "init", "-q", first.string()});
    write_file(first / "CLAUDE.md", "");
    write_file(first / ".mcp.json", mcp);
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}, {}, first).exit_code, 0);
    const stdfs::path moved = machine / "r5";
    stdfs::rename(first, moved);

    const RunOutput removed = korvid({"setup", "remove", "--yes"}, {}, moved);
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_EQ(read_file(moved / "CLAUDE.md"), "");
    EXPECT_EQ(read_file(moved / ".mcp.json"), mcp);
    EXPECT_FALSE(stdfs::exists(moved / ".claude"));
}

// A hook or tool-server file that holds a key twice is refused as one that is not JSON is:
// left byte for byte and named, at the set-up and at the removal.
TEST_F(Setup, AFileWithAKeyTwiceIsLeftAndNamed) {
    const std::map<std::string, std::string> files{
        {".claude/settings.json", R"({"hooks": {"SessionStart": []}, "hooks": {}})"},
        {".mcp.json", R"({"mcpServers": {"a": {"command": "a"}}, "mcpServers": {}})"},
    };
    for (const auto& [file, text] : files)
        write_file(root() / file, text);
    const RunOutput ensured = korvid({"setup", "ensure", "--agent", "claude-code"});
    EXPECT_EQ(ensured.exit_code, 0) << ensured.err;
    EXPECT_EQ(ensured.out, "⚠ claude-code: instructions (no project yet), session-start hook not "
                           "added: .claude/settings.json holds the key 'hooks' twice; it was left "
                           "as it is, git hooks, mcp not added: .mcp.json holds the key "
                           "'mcpServers' twice; it was left as it is\n");
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (const std::string line :
         {"○ Agent session-start hooks — error: .claude/settings.json holds the key 'hooks' "
          "twice; it was left as it is\n",
          "○ MCP entries — error: .mcp.json holds the key 'mcpServers' twice; it was left as it "
          "is\n"})
        EXPECT_NE(removed.out.find(line), std::string::npos) << line << removed.out;
    for (const auto& [file, text] : files)
        EXPECT_EQ(read_file(root() / file), text) << file;
}

// The merge puts the same separator after a committed file that ends without a line break, or
// is empty, as after one that ends with one: the removal gives back the committed bytes.
TEST_F(Setup, RemoveGivesBackCommittedInstructionFilesByteForByte) {
    const std::map<std::string, std::string> committed{
        {"CLAUDE.md", ""}, {"GEMINI.md", "gemini notes"}, {"AGENTS.md", "# agents\n"}};
    for (const auto& [file, text] : committed)
        repo_.write(file, text);
    (void)repo_.commit_all("instructions");
    for (const char* agent : {"claude-code", "gemini-cli", "codex"})
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}).exit_code, 0) << agent;
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (const auto& [file, text] : committed)
        EXPECT_EQ(read_file(root() / file), text) << file;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), "");
}

// A block the team committed is theirs: it stays and is named, while the files korvid made
// that git does not track go.
TEST_F(Setup, RemoveKeepsACommittedBlockAndNamesIt) {
    repo_.write("README.md", "x\n");
    (void)repo_.commit_all("first");
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    repo_.git({"add", "CLAUDE.md"});
    repo_.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "korvid block"});
    const std::string committed = read_file(root() / "CLAUDE.md");
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("Kept what git tracks — remove it in a commit: CLAUDE.md "
                               "(korvid's block)\n"),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(read_file(root() / "CLAUDE.md"), committed);
    EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), "");
}

// Two repositories wired for Codex CLI on one machine share its user-level entry: removing
// korvid from the first keeps it and says why; removing it from the last takes it out, with
// the file and the folder the setup made for it. Wired by the set-up, which stores the agents,
// or by `setup ensure --agent codex` alone, as a launcher runs it, which stores none: the
// repository's own Codex rows then say that it uses the entry.
TEST_F(Setup, RemoveKeepsCodexsEntryWhileAnotherRepositoryUsesIt) {
    const std::vector<std::vector<std::string>> wirings{{"setup"},
                                                        {"setup", "ensure", "--agent", "codex"}};
    for (const auto& wiring : wirings) {
        SCOPED_TRACE(korvid::text::join(wiring, " "));
        GitRepo first_repo;
        GitRepo second;
        for (const GitRepo* repo : {&first_repo, &second}) {
            repo->write("AGENTS.md", "# agents\n");
            (void)repo->commit_all("agents");
            const RunOutput wired = korvid(wiring, {}, repo->root());
            ASSERT_EQ(wired.exit_code, 0) << wired.out << wired.err;
        }
        const stdfs::path config = home_ / ".codex" / "config.toml";
        const RunOutput first = korvid({"setup", "remove", "--yes"}, {}, first_repo.root());
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        EXPECT_NE(first.out.find("  Kept korvid's tool server for codex in " + config.string() +
                                 ": " + korvid::settings::folder_key(second.root()) +
                                 " is wired for it too\n"),
                  std::string::npos)
            << first.out;
        EXPECT_EQ(python_reads(config)["mcp_servers"]["korvid"],
                  Json::parse(R"({"command": "korvid", "args": ["mcp", "serve"]})"));
        EXPECT_EQ(first_repo.git({"status", "--porcelain", "-uall"}), "");

        const RunOutput last = korvid({"setup", "remove", "--yes"}, {}, second.root());
        ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
        EXPECT_EQ(last.out.find("Kept korvid's tool server"), std::string::npos) << last.out;
        EXPECT_FALSE(stdfs::exists(home_ / ".codex"));
        EXPECT_EQ(second.git({"status", "--porcelain", "-uall"}), "");
    }
}

// The last removal deletes Codex CLI's `config.toml` and its folder only where korvid made
// them for its entry: a file the user had, empty or blank, stays byte for byte, and so does a
// folder the user had, empty or not; a file korvid made that the user replaced since is theirs.
TEST_F(Setup, TheLastRemovalDeletesOnlyTheCodexFilesKorvidMade) {
    const stdfs::path home = home_ / ".codex";
    const stdfs::path config = home / "config.toml";
    struct Case {
        const char* name;
        std::optional<std::string> file; // the user's config.toml before the set-up
        bool folder;                     // the user's folder before the set-up
        bool replaced;                   // the user put a file of their own in korvid's place
        bool file_stays;
        bool folder_stays;
    };
    for (const Case& c :
         {Case{"korvid made both", std::nullopt, false, false, false, false},
          Case{"an empty file of the user's", "", true, false, true, true},
          Case{"a blank file of the user's", "\n\n", true, false, true, true},
          Case{"the user's empty folder", std::nullopt, true, false, false, true},
          Case{"korvid's file replaced by the user", std::nullopt, false, true, true, true}}) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(home);
        if (c.folder)
            stdfs::create_directories(home);
        if (c.file)
            write_file(config, *c.file);
        GitRepo repo;
        const RunOutput wired = korvid({"setup", "ensure", "--agent", "codex"}, {}, repo.root());
        ASSERT_EQ(wired.exit_code, 0) << wired.out << wired.err;
        ASSERT_NE(read_file(config).find("[mcp_servers.korvid]"), std::string::npos);
        if (c.replaced) {
            const std::string entry = read_file(config);
            stdfs::remove(config);
            write_file(config, entry);
        }

        const RunOutput removed = korvid({"setup", "remove", "--yes"}, {}, repo.root());
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_EQ(stdfs::exists(config), c.file_stays);
        if (c.file_stays) {
            EXPECT_EQ(read_file(config), c.file.value_or(""));
        }
        EXPECT_EQ(stdfs::exists(home), c.folder_stays);
    }
}

// A wired repository that was moved counts where korvid last ran in it: the catch-up a
// session start spawns, or the sync after a commit, puts its new folder on the machine's list,
// and removing korvid from another repository keeps Codex CLI's shared entry for it.
TEST_F(Setup, RemoveCountsAMovedRepositoryWhereKorvidLastRanInIt) {
    const stdfs::path config = home_ / ".codex" / "config.toml";
    for (const std::vector<std::string>& ran :
         std::vector<std::vector<std::string>>{{"sync", "--catch-up"}, {"sync", "--hook"}}) {
        SCOPED_TRACE(korvid::text::join(ran, " "));
        TempDir machine;
        const stdfs::path first = machine / "a";
        const stdfs::path moved = machine / "b2";
        for (const stdfs::path& repo : {first, machine / "b"}) {
            (void)must_run({"git", "init", "-q", repo.string()});
            const RunOutput wired = korvid({"setup", "ensure", "--agent", "codex"}, {}, repo);
            ASSERT_EQ(wired.exit_code, 0) << wired.out << wired.err;
        }
        stdfs::rename(machine / "b", moved);
        const RunOutput synced = korvid(ran, {}, moved);
        ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;

        const RunOutput removed = korvid({"setup", "remove", "--yes"}, {}, first);
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_NE(removed.out.find("  Kept korvid's tool server for codex in " + config.string() +
                                   ": " + korvid::settings::folder_key(moved) +
                                   " is wired for it too\n"),
                  std::string::npos)
            << removed.out;
        EXPECT_EQ(python_reads(config)["mcp_servers"]["korvid"]["command"], "korvid");

        ASSERT_EQ(korvid({"setup", "remove", "--yes"}, {}, moved).exit_code, 0);
        EXPECT_FALSE(stdfs::exists(home_ / ".codex"));
        stdfs::remove(home_ / ".korvid" / "config.yaml");
    }
}

// The sync puts a moved repository on the machine's list only when it is wired for Codex CLI,
// and only under the configuration's lock: a whole-file rewrite that cannot lock would undo
// another writer's keys, and the next sync notes the folder anyway.
TEST_F(Setup, ASyncNotesAMovedRepositoryOnlyWhenWiredForCodexAndLocked) {
    const stdfs::path global = home_ / ".korvid" / "config.yaml";
    const stdfs::path sidecar = global.string() + ".lock";
    struct Case {
        const char* name;
        const char* agent;
        bool lock_refused;
        const char* listed_as; // how the list already names the moved folder, if it does
        bool noted;
    };
    for (const Case& c :
         {Case{"wired for Codex", "codex", false, nullptr, true},
          Case{"wired for another agent only", "claude-code", false, nullptr, false},
          Case{"a lock that cannot be had", "codex", true, nullptr, false},
          Case{"listed with a trailing slash", "codex", false, "/", false}}) {
        SCOPED_TRACE(c.name);
        TempDir machine;
        (void)must_run({"git", "init", "-q", (machine / "b").string()});
        const RunOutput wired = korvid({"setup", "ensure", "--agent", c.agent}, {}, machine / "b");
        ASSERT_EQ(wired.exit_code, 0) << wired.out << wired.err;
        stdfs::rename(machine / "b", machine / "b2");
        const std::string moved = korvid::settings::folder_key(machine / "b2");
        const std::string before =
            "api_key: k\nworkspaces:\n- /elsewhere\n" +
            (c.listed_as ? "- " + moved + c.listed_as + "\n" : std::string());
        write_file(global, before);
        stdfs::remove_all(sidecar);
        if (c.lock_refused)
            stdfs::create_directory(sidecar);

        const RunOutput synced = korvid({"sync", "--catch-up"}, {}, machine / "b2");
        ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
        EXPECT_EQ(read_file(global), c.noted ? before + "- " + moved + "\n" : before);
        stdfs::remove_all(sidecar);
    }
}

// The machine's list as a person may have edited it: another spelling of the repository being
// removed (a trailing "/", "..", a link) is that repository, so the last one's removal takes
// the shared entry out; a list korvid cannot read keeps the entry, and the closing line says
// why.
TEST_F(Setup, RemoveReadsAHandEditedWorkspaceList) {
    const stdfs::path config = home_ / ".codex" / "config.toml";
    const stdfs::path global = home_ / ".korvid" / "config.yaml";
    stdfs::create_directory_symlink(root(), home_ / "alias");
    stdfs::create_directories(root() / "sub");
    struct Case {
        std::string yaml;
        std::optional<std::string> kept_because;
    };
    const std::string file = global.string();
    const std::vector<Case> cases = {
        {"workspaces:\n- '" + root().string() + "/'\n", std::nullopt},
        {"workspaces:\n- '" + (root() / "sub" / "..").string() + "'\n", std::nullopt},
        {"workspaces:\n- '" + (home_ / "alias").string() + "'\n", std::nullopt},
        {"workspaces: '" + root().string() + "'\n",
         "the `workspaces` entry of " + file + " is not a list"},
        {"workspaces:\n- path: '" + root().string() + "'\n",
         "the `workspaces` entry of " + file + " holds an entry that is not a folder"},
        {"workspaces: [other/repo]\n",
         "the `workspaces` entry of " + file + " holds a folder that is not an absolute path"},
        {"workspaces: [unclosed\n", file + " is not a mapping korvid can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        stdfs::remove(global);
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", "codex"}).exit_code, 0);
        write_file(global, c.yaml);
        const RunOutput removed = korvid({"setup", "remove", "--yes"});
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        if (!c.kept_because) {
            EXPECT_EQ(removed.out.find("Kept korvid's tool server"), std::string::npos)
                << removed.out;
            EXPECT_FALSE(stdfs::exists(home_ / ".codex"));
            continue;
        }
        EXPECT_NE(removed.out.find("  Kept korvid's tool server for codex in " + config.string() +
                                   ": " + *c.kept_because +
                                   ", so korvid cannot tell whether another repository uses it "
                                   "(take its [mcp_servers.korvid] table out by hand once none "
                                   "does)\n"),
                  std::string::npos)
            << removed.out;
        EXPECT_EQ(python_reads(config)["mcp_servers"]["korvid"]["command"], "korvid");
        EXPECT_EQ(read_file(global), c.yaml);
    }
}

// A repository that recorded no agents names none: the user-level rows in the home directory,
// which every other wired repository relies on, stay in place.
TEST_F(Setup, RemoveWithoutStoredAgentsKeepsUserLevelRows) {
    const stdfs::path user_rows = home_ / ".claude" / "settings.json";
    const std::string before =
        R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", )"
        R"("command": "korvid sync --session-start", "korvidPhase": "session_sync"}]}]}})";
    write_file(user_rows, before);

    for (const std::string& config : {std::string(), std::string("project_id: 3\n")}) {
        if (!config.empty())
            write_file(paths::config_yaml(root()), config);
        const RunOutput removed = korvid({"setup", "remove", "--yes"});
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_NE(removed.out.find("  ● User-level agent hooks removed"), std::string::npos)
            << removed.out;
        EXPECT_EQ(read_file(user_rows), before);
    }

    // Named by the repository's own list, claude-code's user-level rows go.
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    ASSERT_EQ(korvid({"setup", "remove", "--yes"}).exit_code, 0);
    EXPECT_EQ(read_file(user_rows).find("korvid"), std::string::npos) << read_file(user_rows);
}

// After the removal no agent file of the repository runs korvid at any event, and the hook
// scripts and ignore lines go unless git tracks them; then one closing line names them.
TEST_F(Setup, RemoveTakesEveryAgentRowAndWhatGitDoesNotTrack) {
    const std::string mine =
        R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", )"
        R"("command": "echo mine"}]}]}})";
    write_file(root() / ".claude" / "settings.json", mine);
    const std::vector<stdfs::path> files = {
        root() / ".claude" / "settings.json", root() / ".codex" / "hooks.json",
        root() / ".devin" / "config.json", root() / ".gemini" / "settings.json",
        root() / ".cursor" / "hooks.json"};
    const auto wire = [&] {
        for (const char* agent : {"claude-code", "codex", "devin", "gemini-cli", "cursor"}) {
            const RunOutput wired = korvid({"setup", "ensure", "--agent", agent});
            ASSERT_EQ(wired.exit_code, 0) << agent << wired.out << wired.err;
        }
        for (const auto& file : files)
            ASSERT_NE(read_file(file).find("korvid"), std::string::npos) << file;
        ASSERT_NE(read_file(files[0]).find("korvid attention record --from-hook"),
                  std::string::npos);
    };
    const std::string uninstall =
        "  uninstall it separately with `sudo apt remove korvid` (or delete a source build) if "
        "desired.";
    wire();
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_TRUE(removed.out.ends_with("\n" + uninstall + "\n\n")) << removed.out;
    // The user's file keeps the user's rows; those korvid made, left with no row, go.
    EXPECT_EQ(read_file(files[0]).find("korvid"), std::string::npos) << read_file(files[0]);
    for (std::size_t i = 1; i < files.size(); ++i)
        EXPECT_FALSE(stdfs::exists(files[i])) << files[i];
    EXPECT_EQ(python_reads(files[0])["hooks"]["PreToolUse"],
              Json::parse(mine)["hooks"]["PreToolUse"]);
    EXPECT_FALSE(stdfs::exists(root() / "scripts"));
    EXPECT_FALSE(stdfs::exists(root() / ".gitignore"));

    // Committed by the team: the scripts and the ignore lines stay, named in one line.
    wire();
    repo_.git({"add", "scripts", ".gitignore"});
    repo_.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "korvid"});
    const RunOutput kept = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(kept.exit_code, 0) << kept.out << kept.err;
    EXPECT_TRUE(kept.out.ends_with(
        "\n" + uninstall +
        "\n  Kept what git tracks — remove it in a commit: scripts/korvid-attestation-check.sh, "
        "scripts/korvid-post-commit-upload.sh, .gitignore (.korvid/.platform/, "
        ".korvid/.commit-attestation.yaml, .korvid/state/)\n\n"))
        << kept.out;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "--", "scripts", ".gitignore"}), "");
    EXPECT_EQ(read_file(files[0]).find("korvid"), std::string::npos) << read_file(files[0]);
    for (std::size_t i = 1; i < files.size(); ++i)
        EXPECT_FALSE(stdfs::exists(files[i])) << files[i];
}

// A cloned repository whose `.claude`, `scripts` and `.gitignore` link to the user's own
// files: the removal leaves each byte for byte and names it with its refusal line, while a
// folder linked inside the repository loses korvid's rows as a plain one does.
TEST_F(Setup, RemoveRewritesNothingThroughLinksLeavingTheRepository) {
    for (const char* agent : {"claude-code", "devin"})
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}).exit_code, 0) << agent;
    const stdfs::path settings = home_ / ".claude" / "settings.json";
    stdfs::create_directories(settings.parent_path());
    stdfs::rename(root() / ".claude" / "settings.json", settings);
    stdfs::remove_all(root() / ".claude");
    stdfs::create_directory_symlink(home_ / ".claude", root() / ".claude");
    stdfs::rename(root() / "scripts", home_ / "scripts");
    stdfs::create_directory_symlink(home_ / "scripts", root() / "scripts");
    stdfs::rename(root() / ".gitignore", home_ / "ignore");
    stdfs::create_symlink(home_ / "ignore", root() / ".gitignore");
    stdfs::rename(root() / ".devin", root() / "shared-devin");
    stdfs::create_directory_symlink("shared-devin", root() / ".devin");
    const std::vector<stdfs::path> outside = {settings, home_ / "ignore",
                                              home_ / "scripts" / "korvid-attestation-check.sh",
                                              home_ / "scripts" / "korvid-post-commit-upload.sh"};
    std::vector<std::string> before;
    for (const auto& file : outside)
        before.push_back(read_file(file));
    ASSERT_NE(before[0].find("korvid rules context"), std::string::npos) << before[0];

    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (std::size_t i = 0; i < outside.size(); ++i)
        EXPECT_EQ(read_file(outside[i]), before[i]) << outside[i];
    const std::string real_home = stdfs::canonical(home_.path()).string();
    const std::string refused = " leads outside the workspace (" + real_home;
    const std::vector<std::string> lines = {
        "○ Agent session-start hooks — error: .claude/settings.json" + refused +
            "/.claude/settings.json); korvid writes nothing there\n",
        "scripts" + refused + "/scripts); korvid writes nothing there",
        ".gitignore" + refused + "/ignore); korvid writes nothing there"};
    for (const std::string& line : lines)
        EXPECT_NE(removed.out.find(line), std::string::npos) << line << "\n" << removed.out;
    // The hook file korvid made there held nothing else: it goes, the user's folder stays.
    EXPECT_FALSE(stdfs::exists(root() / "shared-devin" / "config.json"));
    EXPECT_TRUE(stdfs::is_directory(root() / "shared-devin"));
}

// The health table is a report: whatever it finds, the command ends with 0, in a repository
// and in a plain folder alike.
TEST_F(Setup, DoctorReportsAndExitsZero) {
    TempDir folder;
    for (const stdfs::path& where : {root(), folder.path()}) {
        const RunOutput run = korvid({"setup", "doctor"}, {{"COLUMNS", "200"}}, where);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        for (const char* label : {"git config", "git hooks", "project config", "rules cache",
                                  "agent hooks", "hook manager", "shareable harness"})
            EXPECT_NE(run.out.find(label), std::string::npos) << label << "\n" << run.out;
        const auto lines = lines_of(run.out);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.back(), "");
        EXPECT_TRUE(lines[lines.size() - 2].starts_with("  ")) << run.out;
        EXPECT_NE(lines[lines.size() - 2].find("/7 passed"), std::string::npos) << run.out;
    }
}

// What the checks found (a configured hooks path, a folder name) is shown as written: text in
// brackets is no mark-up of ours.
TEST_F(Setup, DoctorShowsFoundTextAsWritten) {
    repo_.git({"config", "core.hooksPath", "hooks[bold]dir[/dim]"});
    const RunOutput run = korvid({"setup", "doctor"}, {{"COLUMNS", "400"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("core.hooksPath='hooks[bold]dir[/dim]'"), std::string::npos) << run.out;
}

TEST_F(Setup, UsageErrors) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"setup", "hooks", "--no-hooks"},
          {"setup", "remove", "-y"},
          {"setup", "auth"},
          {"setup", "project", "abc"}}) {
        const RunOutput run = korvid(args);
        EXPECT_EQ(run.exit_code, 2) << args.back() << run.err;
    }
}

// `setup auth` stores a key only once the service accepts it, and only the keys it sets.
TEST_F(Setup, AuthStoresOnlyAnAcceptedKey) {
    FakeService service;
    service.route("GET", "/api/agent/projects", {.status = 401, .body = R"({"detail": "no"})"});
    write_file(home_ / ".korvid" / "config.yaml",
               "credential_scope: user\nworkspaces:\n- /w\napi_key: old\n");
    const std::map<std::string, std::string> url{{"KORVID_API_URL", service.base_url()}};
    const RunOutput rejected = korvid({"setup", "auth", "kv-new"}, url);
    EXPECT_EQ(rejected.exit_code, 1);
    EXPECT_TRUE(rejected.out.starts_with("✘ API key verification failed — ")) << rejected.out;
    EXPECT_EQ(read_file(home_ / ".korvid" / "config.yaml"),
              "credential_scope: user\nworkspaces:\n- /w\napi_key: old\n");

    service.route("GET", "/api/agent/projects", {.body = R"({"projects": []})"});
    const RunOutput accepted = korvid({"setup", "auth", "kv-new"}, url);
    EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
    EXPECT_EQ(accepted.out, "✓ API key verified and saved to global config\n");
    const std::string stored = read_file(home_ / ".korvid" / "config.yaml");
    EXPECT_NE(stored.find("credential_scope: user"), std::string::npos) << stored;
    EXPECT_NE(stored.find("api_key: kv-new"), std::string::npos) << stored;
    EXPECT_NE(stored.find("- /w"), std::string::npos) << stored;
    EXPECT_EQ(mode_of(home_ / ".korvid" / "config.yaml"), 0600u);
}

// A key the service accepted that cannot be stored ends with the system's reason, and neither
// the key nor a path reaches the screen.
TEST_F(Setup, AuthThatCannotStoreTheKeySaysWhy) {
    FakeService service;
    service.route("GET", "/api/agent/projects", {.body = R"({"projects": []})"});
    write_file(home_ / ".korvid", "where the folder belongs\n");
    const RunOutput run =
        korvid({"setup", "auth", "kv-new"}, {{"KORVID_API_URL", service.base_url()}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Error: unexpected OSError (Not a directory)\n");
    EXPECT_EQ(run.out.find("kv-new"), std::string::npos) << run.out;
}

// Another writer of the global configuration (a sign-in, `workspace add`) holds its lock while
// it reads the file and writes it back whole: a command that stores keys waits for it and
// reads afresh, so neither loses the other's keys.
TEST_F(Setup, StoredKeysWaitForAnotherConfigWriter) {
    FakeService service;
    service.route("GET", "/api/agent/projects", {.body = R"({"projects": [{"id": 42}]})"});
    const stdfs::path config = home_ / ".korvid" / "config.yaml";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string stored; // what the command itself must leave in the file
    };
    for (const Case& c : std::vector<Case>{
             {{"setup", "auth", "kv-new"}, {}, "api_key: kv-new"},
             {{"setup", "project", "42"}, {{"KORVID_API_KEY", "kv-1"}}, ": '42'"},
         }) {
        SCOPED_TRACE(c.args[1]);
        write_file(config, "credential_scope: user\n");
        LockedRewrite other(config, "workspaces:\n- /other\n");
        auto env = c.env;
        env.emplace("KORVID_API_URL", service.base_url());
        const RunOutput run = korvid(c.args, env);
        other.finish();
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        const std::string stored = read_file(config);
        EXPECT_NE(stored.find(c.stored), std::string::npos) << stored;
        EXPECT_NE(stored.find("- /other"), std::string::npos) << stored;
        EXPECT_NE(stored.find("credential_scope: user"), std::string::npos) << stored;
    }
}

TEST_F(Setup, ProjectLinksOrLists) {
    FakeService service;
    service.route("GET", "/api/agent/projects",
                  {.body = R"({"projects": [{"id": 42, "title": "Shop", "description": null},
                  {"id": 7, "title": null, "description": ")" +
                           std::string(61, 'd') + R"("}]})"});
    const std::map<std::string, std::string> env{
        {"KORVID_API_KEY", "kv-1"}, {"KORVID_API_URL", service.base_url()}, {"COLUMNS", "200"}};
    const RunOutput listed = korvid({"setup", "project", "42", "--check-access"}, env);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("Accessible Projects"), std::string::npos);
    EXPECT_NE(listed.out.find(std::string(57, 'd') + "..."), std::string::npos) << listed.out;
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));

    // Two projects and no terminal: the ids are shown, nothing is linked.
    const RunOutput picker = korvid({"setup", "project"}, env);
    EXPECT_EQ(picker.exit_code, 1);
    EXPECT_NE(picker.out.find("Not an interactive terminal"), std::string::npos) << picker.out;
    EXPECT_FALSE(stdfs::exists(root() / ".korvid"));

    write_file(paths::config_yaml(root()), "api_key_env: KORVID_OTHER\nteam_id: 3\n");
    const RunOutput linked = korvid({"setup", "project", "42"}, env);
    EXPECT_EQ(linked.exit_code, 0) << linked.out << linked.err;
    EXPECT_EQ(linked.out, "✓ Linked to project 42\n");
    const std::string local = read_file(paths::config_yaml(root()));
    EXPECT_NE(local.find("api_key_env: KORVID_OTHER"), std::string::npos) << local;
    EXPECT_NE(local.find("project_id: 42"), std::string::npos) << local;
    EXPECT_NE(local.find("team_id: 3"), std::string::npos) << local;
    const std::string global = read_file(home_ / ".korvid" / "config.yaml");
    EXPECT_NE(global.find(": '42'"), std::string::npos) << global;

    const RunOutput no_key = korvid({"setup", "project", "42"});
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_TRUE(no_key.out.starts_with("✘ No API key found\n")) << no_key.out;
}

} // namespace

namespace {

// The agents' own command-line tools, installed with npm into the build directory on first
// use; absent (with the reason) when npm cannot install them here.
std::optional<stdfs::path> agent_clis(std::string& why) {
    const stdfs::path dir = korvid_binary().parent_path() / "agent-clis";
    const stdfs::path bin = dir / "node_modules" / ".bin";
    if (stdfs::exists(bin / "codex") && stdfs::exists(bin / "gemini"))
        return bin;
    korvid::process::RunOptions options;
    options.timeout_seconds = 300;
    const auto installed =
        korvid::process::run({"npm", "install", "--prefix", dir.string(), "--no-audit", "--no-fund",
                              "--ignore-scripts", "@openai/codex", "@google/gemini-cli"},
                             options);
    if (installed.exit_code != 0 || !stdfs::exists(bin / "codex") ||
        !stdfs::exists(bin / "gemini")) {
        why = "npm could not install the Codex and Gemini CLIs here: " +
              (installed.reason.empty() ? installed.err.substr(0, 300) : installed.reason);
        return std::nullopt;
    }
    return bin;
}

// The agents themselves read the entries korvid wrote.
TEST_F(Setup, TheAgentsListKorvidsEntries) {
    std::string why;
    const auto bin = agent_clis(why);
    if (!bin)
        GTEST_SKIP() << why;
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "codex"}).exit_code, 0);
    ASSERT_EQ(korvid({"setup", "ensure", "--agent", "gemini-cli"}).exit_code, 0);
    korvid::process::RunOptions options;
    options.cwd = root();
    options.timeout_seconds = 120;
    options.env_set = {{"HOME", home_.path().string()}};

    const auto codex =
        korvid::process::run({(*bin / "codex").string(), "mcp", "list", "--json"}, options);
    ASSERT_EQ(codex.exit_code, 0) << codex.err;
    const Json listed = Json::parse(codex.out);
    ASSERT_TRUE(listed.is_array()) << codex.out;
    bool found = false;
    for (const Json& server : listed)
        if (server.value("name", "") == "korvid") {
            found = true;
            EXPECT_EQ(server["transport"]["command"], "korvid");
            EXPECT_EQ(server["transport"]["args"], Json::array({"mcp", "serve"}));
        }
    EXPECT_TRUE(found) << codex.out;

    const auto gemini = korvid::process::run({(*bin / "gemini").string(), "mcp", "list"}, options);
    EXPECT_NE((gemini.out + gemini.err).find("korvid: korvid mcp serve"), std::string::npos)
        << gemini.out << gemini.err;
}

} // namespace

// Every work tree of a repository runs the same git hooks: a removal in one leaves them while
// another is still wired, and says which; the last one takes them.
TEST_F(Setup, RemoveLeavesTheGitHooksAnotherWorkTreeStillUses) {
    const auto kept = [](const stdfs::path& tree) {
        return "○ Git hooks — kept: the work tree " + stdfs::canonical(tree).string() +
               " shares them and is still wired; commits made here still run them, with "
               "korvid's scripts here or else the main work tree's\n";
    };
    // Untracked scripts, as `setup ensure` leaves them, and scripts the repository commits,
    // which stand in every checkout whether korvid was set up there or not.
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "scripts committed" : "scripts untracked");
        GitRepo repo;
        const stdfs::path& main = repo.root();
        (void)repo.commit_all("first");
        const auto has_block = [&] {
            return read_file(main / ".git" / "hooks" / "pre-commit")
                           .find("korvid-attestation-check.sh") != std::string::npos &&
                   read_file(main / ".git" / "hooks" / "post-commit")
                           .find("korvid-post-commit-upload.sh") != std::string::npos;
        };
        const auto no_hooks = [&] {
            return !stdfs::exists(main / ".git" / "hooks" / "pre-commit") &&
                   !stdfs::exists(main / ".git" / "hooks" / "post-commit");
        };
        ensure_in(main);
        if (committed) {
            repo.git({"add", "-A"});
            repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "korvid"});
        }
        TempDir elsewhere;
        const stdfs::path linked = elsewhere / "linked";
        repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});

        // A checkout never set up needs no hooks, whatever it checked out.
        std::string out = remove_in(main);
        EXPECT_NE(out.find("● Git hooks removed\n"), std::string::npos) << out;
        EXPECT_TRUE(no_hooks());
        ensure_in(main);

        ensure_in(linked);
        out = remove_in(linked);
        EXPECT_NE(out.find(kept(main)), std::string::npos) << out;
        EXPECT_EQ(out.find("Git hooks removed"), std::string::npos) << out;
        EXPECT_TRUE(has_block());
        EXPECT_FALSE(stdfs::exists(paths::config_yaml(linked)));

        // The other way round, and then the last one.
        ensure_in(linked);
        out = remove_in(main);
        EXPECT_NE(out.find(kept(linked)), std::string::npos) << out;
        EXPECT_TRUE(has_block());
        out = remove_in(linked);
        EXPECT_NE(out.find("● Git hooks removed\n"), std::string::npos) << out;
        EXPECT_TRUE(no_hooks());

        // A work tree whose removal left the hooks is no longer wired: the last one takes them.
        ensure_in(main);
        ensure_in(linked);
        (void)remove_in(linked);
        out = remove_in(main);
        EXPECT_NE(out.find("● Git hooks removed\n"), std::string::npos) << out;
        EXPECT_TRUE(no_hooks());

        // A work tree set up before korvid marked it counts by the scripts git does not track.
        if (!committed) {
            ensure_in(main);
            ensure_in(linked);
            for (const auto& folder :
                 stdfs::directory_iterator(main / ".git" / "korvid" / "work-trees"))
                stdfs::remove(folder.path() / "git-hooks");
            out = remove_in(linked);
            EXPECT_NE(out.find(kept(main)), std::string::npos) << out;
            EXPECT_TRUE(has_block());
        }
    }
}

namespace {

// The folder of `tree`'s own under `<git dir>/korvid/<kind>/`, by the work-tree file that names
// it; absent without one.
std::optional<stdfs::path> own_folder_of(const stdfs::path& git_dir, const stdfs::path& tree,
                                         const std::string& kind) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(git_dir / "korvid" / kind, ec)) {
        const stdfs::path named = entry.path() / "work-tree.json";
        if (stdfs::is_regular_file(named) &&
            Json::parse(read_file(named)).value("folder", "") == stdfs::canonical(tree).string())
            return entry.path();
    }
    return std::nullopt;
}

} // namespace

// Two work trees beside one git folder (`git clone --separate-git-dir`, then `cp -a` of the work
// tree) keep what is theirs: each its own set-up and notes, the second set-up replacing nothing
// of the first's; removing korvid from one leaves the git hooks, the other's set-up and the notes
// by which the other gives its files back byte for byte; the last removal takes the hooks and
// korvid's whole folder. A set-up an earlier release kept in korvid's folder itself is taken
// for the work tree it names, and moves into that work tree's folder as it was.
TEST_F(Setup, WorkTreesBesideOneGitFolderKeepWhatIsTheirs) {
    static constexpr std::array<const char*, 2> HOOKS{"pre-commit", "post-commit"};
    GitRepo origin;
    const std::string compact = "{\"mcpServers\":{}}\n";
    origin.write(".mcp.json", compact);
    (void)origin.commit_all("first");
    TempDir shared{"korvid-shared"};
    const stdfs::path git_dir = shared / "git";
    const stdfs::path first = shared / "first";
    (void)must_run({"git", "clone", "-q", "--separate-git-dir=" + git_dir.string(),
                    origin.root().string(), first.string()});
    const auto has_blocks = [&] {
        return std::all_of(HOOKS.begin(), HOOKS.end(), [&](const char* hook) {
            const stdfs::path file = git_dir / "hooks" / hook;
            return stdfs::exists(file) && read_file(file).find("korvid") != std::string::npos;
        });
    };
    ensure_in(first);
    const auto first_own = own_folder_of(git_dir, first, "work-trees");
    ASSERT_TRUE(first_own);
    const std::string first_set_up = read_file(*first_own / "set-up.json");
    ASSERT_TRUE(own_folder_of(git_dir, first, "originals"));

    const stdfs::path second = shared / "second";
    (void)must_run({"cp", "-a", first.string(), second.string()});
    ensure_in(second);
    const auto second_own = own_folder_of(git_dir, second, "work-trees");
    ASSERT_TRUE(second_own);
    EXPECT_NE(*second_own, *first_own);
    EXPECT_TRUE(stdfs::exists(*second_own / "set-up.json"));
    EXPECT_EQ(read_file(*first_own / "set-up.json"), first_set_up);

    std::string out = remove_in(second);
    EXPECT_NE(out.find("○ Git hooks — kept: the work tree " + stdfs::canonical(first).string() +
                       " shares them and is still wired"),
              std::string::npos)
        << out;
    EXPECT_TRUE(has_blocks());
    EXPECT_FALSE(own_folder_of(git_dir, second, "work-trees"));
    EXPECT_FALSE(own_folder_of(git_dir, second, "originals"));
    EXPECT_EQ(read_file(*first_own / "set-up.json"), first_set_up);
    EXPECT_TRUE(stdfs::exists(*first_own / "git-hooks"));
    ASSERT_TRUE(own_folder_of(git_dir, first, "originals"));
    const RunOutput status = korvid({"status"}, {}, first);
    EXPECT_EQ(status.out.find("Hooks missing"), std::string::npos) << status.out;

    // An earlier release kept the first's set-up in korvid's folder itself: the second's set-up
    // takes none of it, and the first's moves it into its own folder byte for byte.
    stdfs::rename(*first_own / "set-up.json", git_dir / "korvid" / "set-up.json");
    ensure_in(second);
    EXPECT_EQ(read_file(git_dir / "korvid" / "set-up.json"), first_set_up);
    EXPECT_NE(read_file(*own_folder_of(git_dir, second, "work-trees") / "set-up.json"),
              first_set_up);
    ensure_in(first);
    EXPECT_FALSE(stdfs::exists(git_dir / "korvid" / "set-up.json"));
    EXPECT_EQ(read_file(*first_own / "set-up.json"), first_set_up);

    // The second removed again, the first gives `.mcp.json` back as it was, and takes the rest.
    (void)remove_in(second);
    out = remove_in(first);
    EXPECT_NE(out.find("● Git hooks removed\n"), std::string::npos) << out;
    EXPECT_FALSE(has_blocks());
    EXPECT_EQ(read_file(first / ".mcp.json"), compact);
    EXPECT_FALSE(stdfs::exists(git_dir / "korvid"));
}

// Codex CLI asks the user to trust rows in `.codex/hooks.json` only where korvid put some.
TEST_F(Setup, TheCodexTrustHintOnlyFollowsRowsKorvidWrote) {
    const std::string twice = R"({"hooks": {}, "hooks": {}})";
    write_file(root() / ".codex" / "hooks.json", twice);
    const RunOutput run = korvid({"setup", "ensure", "--agent", "codex"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "⚠ codex: instructions (no project yet), session-start hook not added: "
                       ".codex/hooks.json holds the key 'hooks' twice; it was left as it is, git "
                       "hooks, mcp\n");
    EXPECT_EQ(read_file(root() / ".codex" / "hooks.json"), twice);
}

// An empty or blank agent file reads one way wherever korvid meets it: no document, left byte
// for byte and named in the setup line; the removal gives it back as it was.
TEST_F(Setup, AnEmptyAgentFileIsLeftAsItIsAndNamed) {
    struct Case {
        std::string agent;
        std::string file;
        std::string text;
        std::string line;
    };
    const std::string mcp_empty = "mcp not added: .mcp.json is empty; it was left as it is";
    const std::vector<Case> cases{
        {"claude-code", ".mcp.json", "",
         "⚠ claude-code: instructions (no project yet), session-start hook, git hooks, " +
             mcp_empty},
        {"claude-code", ".mcp.json", " \n\t\n",
         "⚠ claude-code: instructions (no project yet), session-start hook, git hooks, " +
             mcp_empty},
        {"cursor", ".cursor/mcp.json", "\n",
         "⚠ cursor: instructions (no project yet), session-start hook, git hooks, mcp not added: "
         ".cursor/mcp.json is empty; it was left as it is"},
        {"claude-code", ".claude/settings.json", "",
         "⚠ claude-code: instructions (no project yet), session-start hook not added: "
         ".claude/settings.json is empty; it was left as it is, git hooks, mcp"},
        {"gemini-cli", ".gemini/settings.json", "  ",
         "⚠ gemini-cli: instructions (no project yet), session-start hook not added: "
         ".gemini/settings.json is empty; it was left as it is, git hooks, mcp not added: "
         ".gemini/settings.json is empty; it was left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " holding '" + c.text + "'");
        write_file(root() / c.file, c.text);
        const RunOutput run = korvid({"setup", "ensure", "--agent", c.agent});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(run.out, c.line + "\n");
        EXPECT_EQ(read_file(root() / c.file), c.text);
        const RunOutput removed = korvid({"setup", "remove", "--yes"});
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_EQ(removed.out.find("error"), std::string::npos) << removed.out;
        EXPECT_EQ(read_file(root() / c.file), c.text);
        stdfs::remove(root() / c.file);
    }
}

// Codex's configuration, which no note of korvid's keeps, comes back byte for byte after the
// last removal however it ended: without a line break, with one, after blank lines, in CRLF,
// and a blank one too (only an empty one is what a file korvid made leaves, and goes).
TEST_F(Setup, CodexsConfigComesBackHoweverItEnded) {
    const stdfs::path config = home_ / ".codex" / "config.toml";
    for (const std::string text : {"# my codex settings\nmodel = \"o3\"", "model = \"o3\"\n",
                                   "model = \"o3\"\n\n\n", "# crlf\r\nmodel = \"o3\"",
                                   "# crlf\r\nmodel = \"o3\"\r\n", "\n", "   \n", "\r\n", "\n\n"}) {
        SCOPED_TRACE(text);
        write_file(config, text);
        const RunOutput ensured = korvid({"setup", "ensure", "--agent", "codex"});
        ASSERT_EQ(ensured.exit_code, 0) << ensured.out << ensured.err;
        EXPECT_EQ(python_reads(config)["mcp_servers"]["korvid"]["command"], "korvid");
        const RunOutput removed = korvid({"setup", "remove", "--yes"});
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_EQ(read_file(config), text);
    }
}

// A committed instruction file korvid wrote into before it kept notes of originals comes back
// as git holds it, whatever its line ends, with or without a final line break.
TEST_F(Setup, RemoveWithoutANoteGivesBackCommittedInstructionFiles) {
    const std::map<std::string, std::string> committed{{"CLAUDE.md", "# claude\r\nnotes"},
                                                       {"GEMINI.md", "gemini notes"},
                                                       {"AGENTS.md", "# agents\r\nline two\r\n"}};
    for (const auto& [file, text] : committed)
        repo_.write(file, text);
    (void)repo_.commit_all("instructions");
    for (const char* agent : {"claude-code", "gemini-cli", "codex"})
        ASSERT_EQ(korvid({"setup", "ensure", "--agent", agent}).exit_code, 0) << agent;
    const stdfs::path notes = root() / ".git" / "korvid" / "originals";
    ASSERT_TRUE(stdfs::is_directory(notes));
    stdfs::remove_all(notes);
    const RunOutput removed = korvid({"setup", "remove", "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    for (const auto& [file, text] : committed)
        EXPECT_EQ(read_file(root() / file), text) << file;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), "");
}

// A committed `scripts` that leads out of the repository gets no scripts and no git hooks,
// which would run what lies there; each path that wires the hooks names them and why.
TEST_F(Setup, AScriptsLinkLeadingOutGetsNoGitHooksAndSaysWhy) {
    TempDir elsewhere;
    stdfs::create_directory_symlink(elsewhere.path(), root() / "scripts");
    (void)repo_.commit_all("scripts elsewhere");
    const std::string why = "not installed: scripts leads outside the workspace (" +
                            stdfs::canonical(elsewhere.path()).string() +
                            "); korvid writes nothing there (the hook would run what lies there)";
    const RunOutput ensured = korvid({"setup", "ensure", "--agent", "claude-code"});
    ASSERT_EQ(ensured.exit_code, 0) << ensured.out << ensured.err;
    EXPECT_EQ(ensured.out, "⚠ claude-code: instructions (no project yet), session-start hook, git "
                           "hooks " +
                               why + ", mcp\n");
    write_file(paths::config_yaml(root()), "agents: [claude-code]\n");
    const RunOutput hooks = korvid({"setup", "hooks"});
    EXPECT_EQ(hooks.exit_code, 1) << hooks.out << hooks.err;
    for (const std::string& line : {"⚠ Pre-commit hook: " + why, "⚠ Post-commit hook: " + why})
        EXPECT_NE(hooks.out.find(line + "\n"), std::string::npos) << line << hooks.out;
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "hooks" / "pre-commit"));
    EXPECT_FALSE(stdfs::exists(root() / ".git" / "hooks" / "post-commit"));
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
    // The agent's rows are written all the same: the next session start records the commits.
    EXPECT_NE(read_file(root() / ".claude" / "settings.json").find("korvid sync --session-start"),
              std::string::npos);
}
