#include "korvid/services/agent_hooks.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

namespace korvid::agent_hooks {
namespace {

using json::Json;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

Json load(const stdfs::path& file) {
    return Json::parse(read_file(file));
}

// Every entry of the file, in the nested schema, as (event, entry).
std::vector<std::pair<std::string, Json>> entries(const Json& doc) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [event, list] : doc["hooks"].items())
        for (const auto& group : list) {
            if (group.contains("hooks"))
                for (const auto& e : group["hooks"])
                    out.emplace_back(event, e);
            else
                out.emplace_back(event, group);
        }
    return out;
}

TEST(HookInstallerRows, SessionRowsBesideTheUsersOwn) {
    TempDir repo;
    auto claude = repo / ".claude/settings.json";
    write_file(claude, R"({"permissions": {"allow": ["Bash"]},
      "hooks": {"SessionStart": [
        {"matcher": "", "hooks": [{"type": "command", "command": "echo mine"}]},
        {"matcher": "", "hooks": [{"type": "command",
          "command": "korvid rules context --phase session_start --event SessionStart"}]}],
        "Stop": [{"hooks": [{"type": "command", "command": "korvid loop gate --agent claude-code"}]}]}})");
    auto report = install_session_start_hooks(repo.path(), {"claude-code", "cursor"});
    EXPECT_TRUE(report.invalid.empty());

    auto doc = load(claude);
    EXPECT_EQ(doc["permissions"], Json::parse(R"({"allow": ["Bash"]})"));
    auto all = entries(doc);
    int mine = 0, session_start = 0;
    for (const auto& [event, e] : all) {
        if (e["command"] == "echo mine")
            ++mine;
        if (e.value(std::string(hook_rows::KORVID_PHASE_KEY), "") == "session_start")
            ++session_start;
        EXPECT_NE(e["command"], "korvid loop gate --agent claude-code"); // retired, swept
        if (e["command"] == "korvid rules context --phase session_start --event SessionStart") {
            EXPECT_TRUE(e.contains(std::string(hook_rows::KORVID_PHASE_KEY))); // legacy replaced
        }
    }
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(session_start, 1);
    EXPECT_TRUE(repo_has_session_start_row(repo.path(), "claude-code"));
    EXPECT_TRUE(repo_has_session_start_row(repo.path(), " Cursor "));

    auto cursor = load(repo / ".cursor/hooks.json");
    EXPECT_EQ(cursor["version"], 1);
    ASSERT_EQ(cursor["hooks"]["sessionStart"].size(), 1u);
    EXPECT_EQ(cursor["hooks"]["sessionStart"][0][std::string(hook_rows::KORVID_PHASE_KEY)],
              "session_start");

    // a second run changes nothing
    auto before = read_file(claude);
    (void)install_session_start_hooks(repo.path(), {"claude-code"});
    EXPECT_EQ(read_file(claude), before);

    // removal takes korvid's rows and leaves the user's
    (void)remove_session_start_hooks(repo.path());
    EXPECT_FALSE(repo_has_session_start_row(repo.path(), "claude-code"));
    auto left = entries(load(claude));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second["command"], "echo mine");
}

// How many of korvid's rows a hook file holds.
int korvid_rows(const stdfs::path& file) {
    int n = 0;
    for (const auto& [event, e] : entries(load(file)))
        if (e.contains(std::string(hook_rows::KORVID_PHASE_KEY)))
            ++n;
    return n;
}

// A repository's hook file whose links lead out is left alone; the other agents' files are
// still written, and a link that stays inside is written at its target.
TEST(HookInstallerRows, RowsGoOnlyWhereTheRepositorysLinksStayInside) {
    TempDir base;
    const stdfs::path repo = base / "repo";
    const stdfs::path home = base / "home";
    write_file(home / ".claude" / "settings.json", "{}\n");
    stdfs::create_directories(repo / "shared" / "devin");
    stdfs::create_directory_symlink(home / ".claude", repo / ".claude");
    stdfs::create_directory_symlink("shared/devin", repo / ".devin");

    const auto report = install_session_start_hooks(repo, {"claude-code", "devin"});
    EXPECT_EQ(read_file(home / ".claude" / "settings.json"), "{}\n");
    EXPECT_EQ(report.written, std::vector<stdfs::path>{repo / ".devin" / "config.json"});
    EXPECT_TRUE(report.invalid.empty());
    EXPECT_TRUE(stdfs::is_symlink(repo / ".devin"));
    EXPECT_FALSE(entries(load(repo / "shared" / "devin" / "config.json")).empty());
}

// The sweep of retired rows and the removal of session-start rows follow the same rule: a
// repository's file whose links lead out keeps its bytes, and a link that stays inside loses
// korvid's rows.
TEST(HookInstallerRows, RowsLeaveOnlyWhereTheRepositorysLinksStayInside) {
    TempDir base;
    const stdfs::path repo = base / "repo";
    const stdfs::path home = base / "home";
    const std::string retired =
        R"({"hooks": {"Stop": [{"hooks": [{"type": "command", )"
        R"("command": "korvid loop gate", "korvidPhase": "stop_gate"}]}]}})";
    write_file(home / ".claude" / "settings.json", retired);
    stdfs::create_directories(repo / "shared" / "devin");
    stdfs::create_directory_symlink(home / ".claude", repo / ".claude");
    stdfs::create_directory_symlink("shared/devin", repo / ".devin");
    (void)install_session_start_hooks(repo, {"devin"});
    ASSERT_GT(korvid_rows(repo / "shared" / "devin" / "config.json"), 0);

    const auto swept = sweep_retired_rows(repo);
    EXPECT_EQ(swept.written, std::vector<stdfs::path>{repo / ".devin" / "config.json"});
    EXPECT_TRUE(swept.invalid.empty());
    EXPECT_EQ(read_file(home / ".claude" / "settings.json"), retired);
    const auto removed = remove_session_start_hooks(repo);
    EXPECT_EQ(removed.written, std::vector<stdfs::path>{repo / ".devin" / "config.json"});
    EXPECT_EQ(read_file(home / ".claude" / "settings.json"), retired);
    EXPECT_TRUE(stdfs::is_symlink(repo / ".devin"));
    EXPECT_EQ(korvid_rows(repo / "shared" / "devin" / "config.json"), 0);
}

TEST(HookInstallerRows, RemovalKeepsToTheListedAgents) {
    TempDir repo;
    TempDir home;
    testkit::ScopedEnv env;
    env.set("HOME", home.path().string());
    const std::vector<std::string> both = {"claude-code", "cursor"};
    (void)install_session_start_hooks(repo.path(), both);
    (void)install_agent_rows(home.path(), both, false, false);
    const auto repo_claude = repo / ".claude/settings.json";
    const auto repo_cursor = repo / ".cursor/hooks.json";
    const auto home_claude = home / ".claude/settings.json";
    const auto home_cursor = home / ".cursor/hooks.json";
    for (const auto& file : {repo_claude, repo_cursor, home_claude, home_cursor})
        ASSERT_GT(korvid_rows(file), 0) << file;

    // only cursor's files lose their rows; an unknown agent touches nothing
    auto report = remove_session_start_hooks(repo.path(), {"cursor"});
    EXPECT_EQ(report.written, std::vector<stdfs::path>{repo_cursor});
    EXPECT_EQ(korvid_rows(repo_cursor), 0);
    EXPECT_GT(korvid_rows(repo_claude), 0);
    EXPECT_TRUE(remove_user_level_hooks({"nobody"}).written.empty());
    (void)remove_user_level_hooks({"cursor"});
    EXPECT_EQ(korvid_rows(home_cursor), 0);
    EXPECT_GT(korvid_rows(home_claude), 0);

    // no list: every agent
    (void)remove_session_start_hooks(repo.path());
    (void)remove_user_level_hooks();
    EXPECT_EQ(korvid_rows(repo_claude), 0);
    EXPECT_EQ(korvid_rows(home_claude), 0);
}

// The repository loses korvid's rows of every phase in every agent's file, whichever agents
// the list names, rows from before the phase key included; the user's rows stay, one whose
// command merely resembles korvid's too.
TEST(HookInstallerRows, RepositoryRemovalTakesEveryPhase) {
    TempDir repo;
    write_file(repo / ".claude/settings.json", R"({"hooks": {
      "PreToolUse": [{"matcher": "Bash", "hooks": [
        {"type": "command", "command": "echo mine"},
        {"type": "command", "command": "korvid rules context --event PreToolUse --agent claude-code --strict"}]}],
      "PostToolUse": [{"matcher": "ExitPlanMode", "hooks": [{"type": "command",
        "command": "korvid ledger mark spec-approved --from-hook --agent claude-code"}]}]}})");
    const std::vector<std::string> agents = {"claude-code", "codex-cli", "cursor", "devin",
                                             "gemini-cli"};
    (void)install_agent_rows(repo.path(), agents, false, false);
    std::vector<stdfs::path> files;
    for (const auto& entry : hook_rows::HOOK_TYPE_FILES) {
        files.push_back(repo / entry.directory / entry.file);
        ASSERT_GT(korvid_rows(files.back()), 0) << files.back();
    }

    (void)remove_repository_rows(repo.path());
    for (const auto& file : files) {
        for (const auto& [event, e] : entries(load(file))) {
            EXPECT_FALSE(e.contains(std::string(hook_rows::KORVID_PHASE_KEY))) << file;
            EXPECT_NE(e["command"], "korvid ledger mark spec-approved --from-hook --agent "
                                    "claude-code");
        }
    }
    std::vector<std::string> left;
    for (const auto& [event, e] : entries(load(repo / ".claude/settings.json")))
        left.push_back(e["command"].get<std::string>());
    EXPECT_EQ(left, (std::vector<std::string>{
                        "echo mine",
                        "korvid rules context --event PreToolUse --agent claude-code --strict"}));
}

// An agent folder or file linked out of the repository (a committed `.claude` to the user's
// `~/.claude`) keeps every row and is named; a link inside the repository is followed, and
// the other files are cleaned all the same.
TEST(HookInstallerRows, RepositoryRemovalWritesNothingThroughALinkOut) {
    TempDir repo;
    TempDir home;
    (void)install_agent_rows(home.path(), {"claude-code", "devin"}, false, false);
    (void)install_agent_rows(repo / "config", {"gemini-cli"}, false, false);
    (void)install_agent_rows(repo.path(), {"codex-cli"}, false, false);
    stdfs::create_directory_symlink(home / ".claude", repo / ".claude");
    stdfs::create_directory(repo / ".devin");
    stdfs::create_symlink(home / ".devin/config.json", repo / ".devin/config.json");
    stdfs::create_directory_symlink("config/.gemini", repo / ".gemini");
    const std::string claude = read_file(home / ".claude/settings.json");
    const std::string devin = read_file(home / ".devin/config.json");

    const std::string real_home = stdfs::canonical(home.path()).string();
    try {
        (void)remove_repository_rows(repo.path());
        ADD_FAILURE() << "no refusal";
    } catch (const confine::OutsideWorkspaceError& error) {
        EXPECT_EQ(std::string(error.what()),
                  ".claude/settings.json leads outside the workspace (" + real_home +
                      "/.claude/settings.json); korvid writes nothing there, .devin/config.json "
                      "leads outside the workspace (" +
                      real_home + "/.devin/config.json); korvid writes nothing there");
    }
    EXPECT_EQ(read_file(home / ".claude/settings.json"), claude);
    EXPECT_EQ(read_file(home / ".devin/config.json"), devin);
    EXPECT_EQ(korvid_rows(repo / ".codex/hooks.json"), 0);
    EXPECT_EQ(korvid_rows(repo / "config/.gemini/settings.json"), 0);
    EXPECT_TRUE(stdfs::is_symlink(repo / ".gemini"));
}

// A file that is not JSON, or holds a key twice, is reported and left byte for byte, at the
// install and at the removal, which names it once the other files are done.
TEST(HookInstallerRows, InvalidJsonIsReportedAndLeft) {
    const std::pair<const char*, const char*> cases[] = {
        {"{ not json", ".claude/settings.json is not JSON; it was left as it is"},
        {R"({"hooks": {"SessionStart": []}, "hooks": {}})",
         ".claude/settings.json holds the key 'hooks' twice; it was left as it is"},
    };
    for (const auto& [text, why] : cases) {
        TempDir repo;
        auto file = repo / ".claude/settings.json";
        write_file(file, text);
        auto report = install_session_start_hooks(repo.path(), {"claude-code"});
        ASSERT_EQ(report.invalid.size(), 1u);
        EXPECT_EQ(report.invalid[0], file);
        EXPECT_EQ(read_file(file), text);
        EXPECT_FALSE(repo_has_session_start_row(repo.path(), "claude-code"));
        EXPECT_EQ(not_added_reason(file, ".claude/settings.json"), why);
        (void)install_session_start_hooks(repo.path(), {"codex-cli"});
        try {
            (void)remove_repository_rows(repo.path());
            ADD_FAILURE() << "not named: " << text;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), why);
        }
        EXPECT_EQ(read_file(file), text);
        EXPECT_EQ(korvid_rows(repo / ".codex/hooks.json"), 0);
    }
}

// What the removal leaves of a file korvid made is told from a file that holds anything else.
TEST(HookInstallerRows, EmptiedFilesAreToldFromTheUsers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"hooks": {"SessionStart": [], "PreToolUse": []}})", true},
        {R"({"version": 1, "hooks": {"sessionStart": []}})", true},
        {R"({"hooks": {}})", true},
        {R"({})", false},
        {R"({"hooks": {"SessionStart": [{"hooks": []}]}})", false},
        {R"({"hooks": {"SessionStart": []}, "model": "x"})", false},
        {R"({"version": 2, "hooks": {}})", false},
        {R"({"hooks": []})", false},
        {"{ not json", false},
        {R"({"hooks": {"SessionStart": []}, "hooks": {}})", false},
    };
    for (const auto& [text, emptied] : cases)
        EXPECT_EQ(holds_only_emptied_rows(text), emptied) << text;
}

// One agent's row answers for that agent only: Cursor's repository row starts no Claude Code
// session, and an agent the registry does not know has no file to ask.
TEST(HookInstallerRows, SessionStartRowIsAskedOfTheAgentsOwnFile) {
    TempDir repo;
    (void)install_session_start_hooks(repo.path(), {"cursor"});
    EXPECT_TRUE(repo_has_session_start_row(repo.path(), "cursor"));
    for (const char* other : {"claude-code", "codex-cli", "gemini-cli", "devin", "nobody", ""})
        EXPECT_FALSE(repo_has_session_start_row(repo.path(), other)) << other;
}

TEST(HookInstallerRows, GuidanceKeysReachTheirAdapters) {
    TempDir repo;
    (void)install_agent_rows(repo.path(), {"gemini-cli", "nobody"}, false, false);
    EXPECT_TRUE(stdfs::exists(repo / ".gemini/settings.json"));
    EXPECT_TRUE(repo_has_session_start_row(repo.path(), "gemini"));
    (void)sweep_retired_rows(repo.path());
    EXPECT_TRUE(repo_has_session_start_row(repo.path(), "gemini-cli"));
}

} // namespace
} // namespace korvid::agent_hooks
