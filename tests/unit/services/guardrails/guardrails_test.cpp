#include "korvid/services/guardrails/guardrails.hpp"

#include "agent_env.hpp"
#include "captured_console.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::guardrails {
namespace {

using testkit::GitRepo;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A throwaway home, so machine-level detection and personal skills see nothing of the user's.
struct Home {
    TempDir home{"korvid-home"};
    testkit::ScopedEnv env;
    Home() {
        env.set("HOME", home.path().string());
        testkit::clear_agent_environment(env);
    }
};

json::Json agents_of(const stdfs::path& root) {
    return local_config::load_local_config(root).value("agents", json::Json());
}

TEST(GuardrailsSelection, AnswersPickMenuEntries) {
    struct Case {
        std::string answer;
        std::vector<std::size_t> picked;
    };
    std::vector<Case> cases = {
        {"3, 1", {3, 1}}, {"2,2", {2, 2}},     {"none,2", {2}}, {"0,9,-1,+2,1.5,a", {}},
        {"1 2", {}},      {"1,,3", {1, 3}},    {"\u00b2", {}},  {"99999999999999999999", {}},
        {"0008", {8}},    {" 4 , 5 ", {4, 5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parse_choices(c.answer, 8), c.picked) << c.answer;
}

TEST(GuardrailsSelection, ProposesAsksStoresAndSeeds) {
    Home home;
    GitRepo repo;
    repo.write("CLAUDE.md", "# notes\n");
    repo.write(".cursor/rules/korvid.mdc", "x\n");
    std::string asked_default;
    auto reply = [&](std::string answer) {
        return [&, answer](std::string_view, std::string_view def) {
            asked_default = std::string(def);
            return answer.empty() ? std::string(def) : answer;
        };
    };
    auto picked = detail::select_agents(repo.root(), false, reply(""));
    EXPECT_EQ(asked_default, "1,3");
    EXPECT_EQ(picked, (std::vector<std::string>{"claude-code", "cursor"}));
    EXPECT_EQ(agents_of(repo.root()), json::Json({"claude-code", "cursor"}));
    EXPECT_NE(read_file(repo.root() / "CLAUDE.md").find("korvid"), std::string::npos);

    // a decline or an answer without a valid number stores nothing
    EXPECT_TRUE(detail::select_agents(repo.root(), false, reply("  NONE ")).empty());
    EXPECT_TRUE(detail::select_agents(repo.root(), false, reply("0,9")).empty());
    EXPECT_EQ(agents_of(repo.root()), json::Json({"claude-code", "cursor"}));

    // away from a terminal the default answer is taken without a menu
    EXPECT_EQ(detail::select_agents(repo.root(), false, {}),
              (std::vector<std::string>{"claude-code", "cursor"}));
}

TEST(GuardrailsSelection, NothingDetectedAnywhere) {
    Home home;
    GitRepo repo;
    EXPECT_TRUE(detail::select_agents(repo.root(), false, {}).empty());
    EXPECT_FALSE(stdfs::exists(paths::config_yaml(repo.root())));
    auto all = detail::select_agents(repo.root(), true, {});
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(agents_of(repo.root()).size(), 8u);
}

TEST(GuardrailsInstall, WiresTheRepositoryAndCommitsThroughIt) {
    Home home;
    GitRepo repo;
    repo.write("AGENTS.md", "# agents\n");
    repo.write(".korvid/example-attestation.md", "old");
    testkit::write_file(repo.root() / ".git/hooks/pre-commit", "#!/bin/sh\necho mine\n");
    ::chmod((repo.root() / ".git/hooks/pre-commit").c_str(), 0755);

    testkit::CapturedConsole console;
    EXPECT_TRUE(hooks_in_place(install_guardrails(repo.root(), true, true)));
    EXPECT_NE(console.text().find("MCP server registered for configured agents"),
              std::string::npos);
    // codex is among the agents AGENTS.md names: its tool-server entry is in Codex's home
    EXPECT_NE(read_file(home.home.path() / ".codex" / "config.toml").find("[mcp_servers.korvid]"),
              std::string::npos);
    EXPECT_TRUE(stdfs::exists(paths::example_attestation(repo.root())));
    EXPECT_FALSE(stdfs::exists(repo.root() / ".korvid/example-attestation.md"));
    for (auto name : {"korvid-attestation-check.sh", "korvid-post-commit-upload.sh"}) {
        struct stat st {};
        ASSERT_EQ(::stat((repo.root() / "scripts" / name).c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);
    }
    EXPECT_NE(read_file(repo.root() / ".gitignore").find(".korvid/.platform/"), std::string::npos);
    EXPECT_EQ(agents_of(repo.root()), json::Json({"codex", "opencode", "windsurf", "devin"}));
    auto pre = read_file(repo.root() / ".git/hooks/pre-commit");
    EXPECT_NE(pre.find(hook_scripts::hook_block_body(PRE_COMMIT_COMMAND, true)), std::string::npos);
    EXPECT_NE(pre.find("echo mine"), std::string::npos);
    EXPECT_NE(read_file(repo.root() / ".git/hooks/post-commit")
                  .find(hook_scripts::hook_block_body(POST_COMMIT_COMMAND, false)),
              std::string::npos);

    // a second run leaves the hooks as they are
    auto before = read_file(repo.root() / ".git/hooks/pre-commit");
    install_guardrails(repo.root(), true, true);
    EXPECT_EQ(read_file(repo.root() / ".git/hooks/pre-commit"), before);

    // the installed gate runs on a real commit
    repo.write(".korvid/.commit-attestation.yaml",
               "staged_diff_hash: " + std::string(64, 'd') + "\n");
    repo.write("code.txt", "x\n");
    repo.git({"add", "code.txt", "AGENTS.md"});
    EXPECT_THROW(repo.git({"commit", "-q", "-m", "blocked"}), std::runtime_error);
}

TEST(GuardrailsInstall, RefusesDirectoriesThatLeadOutside) {
    Home home;
    GitRepo repo;
    TempDir elsewhere;
    // A `scripts` that leads out: no script, and no git hook to run what lies there, each
    // hook's outcome saying why.
    stdfs::create_directory_symlink(elsewhere.path(), repo.root() / "scripts");
    const auto result = install_guardrails(repo.root(), true, true);
    for (const auto& outcome : {result.pre_commit, result.post_commit}) {
        EXPECT_EQ(outcome.status, hook_installer::HookStatus::Skipped);
        EXPECT_NE(outcome.message.find("scripts leads outside the workspace"), std::string::npos)
            << outcome.message;
    }
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
    EXPECT_FALSE(stdfs::exists(repo.root() / ".git" / "hooks" / "pre-commit"));
    EXPECT_FALSE(stdfs::exists(repo.root() / ".git" / "hooks" / "post-commit"));

    GitRepo other;
    stdfs::create_directory_symlink(elsewhere.path(), other.root() / ".korvid");
    EXPECT_THROW(install_guardrails(other.root(), false, true), std::exception);
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

// A hook korvid cannot put its block into is reported, not taken for an installed one; a
// tool-server registration refused for one agent is a warning, and the rest goes on.
TEST(GuardrailsInstall, ReportsHooksAndRegistrationsThatDidNotHappen) {
    Home home;
    GitRepo repo;
    repo.write("CLAUDE.md", "# notes\n");
    repo.write(".mcp.json", "{ // my servers\n}\n");
    testkit::write_file(repo.root() / ".git/hooks/pre-commit", "#!/usr/bin/env python3\n");
    testkit::CapturedConsole console;
    const auto result = install_guardrails(repo.root(), true, true);
    EXPECT_FALSE(hook_in_place(result.pre_commit));
    EXPECT_TRUE(hook_in_place(result.post_commit));
    EXPECT_FALSE(hooks_in_place(result));
    EXPECT_NE(console.text().find("MCP registration skipped (best-effort)\n"
                                  "⚠ MCP server entry not added: .mcp.json is not a JSON object "
                                  "korvid can read (comments are not JSON); it was left as it "
                                  "is\n"),
              std::string::npos)
        << console.text();
    EXPECT_EQ(read_file(repo.root() / ".mcp.json"), "{ // my servers\n}\n");
    EXPECT_EQ(read_file(repo.root() / ".git/hooks/pre-commit"), "#!/usr/bin/env python3\n");
}

TEST(GuardrailsInstall, NoHooksSkipsTheGitHooks) {
    Home home;
    GitRepo repo;
    EXPECT_FALSE(hooks_in_place(install_guardrails(repo.root(), false, true)));
    EXPECT_TRUE(stdfs::exists(repo.root() / "scripts/korvid-attestation-check.sh"));
    EXPECT_FALSE(stdfs::exists(repo.root() / ".git/hooks/pre-commit"));
}

constexpr std::string_view CHECK = "scripts/korvid-attestation-check.sh";
constexpr std::string_view UPLOAD = "scripts/korvid-post-commit-upload.sh";
const std::string ALL_ENTRIES = ".korvid/.platform/\n.korvid/.commit-attestation.yaml\n"
                                ".korvid/state/\n";

// Nothing of it tracked: both scripts, the folder they leave empty and korvid's ignore lines
// go; the user's lines stay.
TEST(GuardrailsRemoval, TakesOutWhatGitDoesNotTrack) {
    GitRepo repo;
    repo.write(std::string(CHECK), "x\n");
    repo.write(std::string(UPLOAD), "x\n");
    repo.write(".gitignore", "node_modules/\n" + ALL_ENTRIES);
    const FilesRemoval report = remove_guardrail_files(repo.root());
    EXPECT_TRUE(report.tracked_scripts.empty());
    EXPECT_TRUE(report.tracked_entries.empty());
    EXPECT_TRUE(report.failed.empty());
    EXPECT_FALSE(stdfs::exists(repo.root() / "scripts"));
    EXPECT_EQ(read_file(repo.root() / ".gitignore"), "node_modules/\n");

    // a folder holding the user's own script stays
    repo.write(std::string(CHECK), "x\n");
    repo.write("scripts/build.sh", "x\n");
    (void)remove_guardrail_files(repo.root());
    EXPECT_FALSE(stdfs::exists(repo.root() / CHECK));
    EXPECT_EQ(read_file(repo.root() / "scripts/build.sh"), "x\n");
}

// What the index holds stays and is named: a committed script (also one reached through a
// linked folder) and a committed ignore line; what was added since goes, so the file is back
// to what git has.
TEST(GuardrailsRemoval, KeepsAndNamesWhatGitTracks) {
    GitRepo repo;
    repo.write(std::string(CHECK), "x\n");
    repo.write(".gitignore", "node_modules/\n.korvid/.platform/\n");
    (void)repo.commit_all("team");
    repo.write(std::string(UPLOAD), "x\n");
    repo.write(".gitignore", "node_modules/\n" + ALL_ENTRIES);
    const FilesRemoval report = remove_guardrail_files(repo.root());
    EXPECT_EQ(report.tracked_scripts, std::vector<std::string>{std::string(CHECK)});
    EXPECT_EQ(report.tracked_entries, std::vector<std::string>{".korvid/.platform/"});
    EXPECT_TRUE(report.failed.empty());
    EXPECT_TRUE(stdfs::exists(repo.root() / CHECK));
    EXPECT_FALSE(stdfs::exists(repo.root() / UPLOAD));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");

    GitRepo linked;
    linked.write("tools/korvid-attestation-check.sh", "x\n");
    (void)linked.commit_all("team");
    stdfs::create_directory_symlink("tools", linked.root() / "scripts");
    EXPECT_EQ(remove_guardrail_files(linked.root()).tracked_scripts,
              std::vector<std::string>{std::string(CHECK)});
    EXPECT_TRUE(stdfs::exists(linked.root() / "tools/korvid-attestation-check.sh"));

    // a tracked `.gitignore` left empty stays, as git has it
    GitRepo empty;
    empty.write(".gitignore", "");
    (void)empty.commit_all("team");
    empty.write(".gitignore", ALL_ENTRIES);
    EXPECT_TRUE(remove_guardrail_files(empty.root()).tracked_entries.empty());
    EXPECT_EQ(empty.git({"status", "--porcelain"}), "");
}

// Where git cannot say what it tracks, or `scripts/` leads out of the repository, nothing is
// removed and each file is named with why.
TEST(GuardrailsRemoval, RemovesNothingItCannotVouchFor) {
    TempDir plain;
    write_file(plain / CHECK, "x\n");
    write_file(plain / ".gitignore", ALL_ENTRIES);
    const FilesRemoval unknown = remove_guardrail_files(plain.path());
    ASSERT_EQ(unknown.failed.size(), 2u);
    EXPECT_EQ(unknown.failed[0].what, CHECK);
    EXPECT_EQ(unknown.failed[1].what, ".gitignore");
    EXPECT_TRUE(stdfs::exists(plain / CHECK));
    EXPECT_EQ(read_file(plain / ".gitignore"), ALL_ENTRIES);

    GitRepo repo;
    TempDir elsewhere;
    write_file(elsewhere / "korvid-attestation-check.sh", "mine\n");
    stdfs::create_directory_symlink(elsewhere.path(), repo.root() / "scripts");
    const FilesRemoval outside = remove_guardrail_files(repo.root());
    ASSERT_EQ(outside.failed.size(), 1u);
    EXPECT_EQ(outside.failed[0].what, CHECK);
    EXPECT_EQ(outside.failed[0].why, "scripts leads outside the workspace (" +
                                         stdfs::canonical(elsewhere.path()).string() +
                                         "); korvid writes nothing there");
    EXPECT_EQ(read_file(elsewhere / "korvid-attestation-check.sh"), "mine\n");
}

} // namespace
} // namespace korvid::guardrails
