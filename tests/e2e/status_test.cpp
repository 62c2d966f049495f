// `korvid status`: the real binary in real repositories with a throwaway HOME.

#include "testkit.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace stdfs = std::filesystem;
using korvid::json::Json;

// Forty hexadecimal digits, the form of a full commit id. They differ so that each log entry
// stands for a commit of its own.
const std::string SHA_A(40, 'a');
const std::string SHA_B(40, 'b');
const std::string SHA_C(40, 'c');
const std::string SHA_D(40, 'd');
const std::string SHA_E(40, 'e');

// A repository and a home directory for one test, both bare until the test adds to them. The tests
// build up or damage the files through wire(), the path helpers and plain writes, then call
// status() and compare the rows of its table. Nothing is kept in memory between runs, so each
// status() reports the files as they are at that moment.
struct Workspace {
    GitRepo repo;
    TempDir home{"korvid-home"};

    // Variables given in env reach only this run, and an empty cwd means the repository root.
    RunOutput status(std::map<std::string, std::string> env = {},
                     const stdfs::path& cwd = {}) const {
        env.emplace("COLUMNS", "300"); // one table line per row
        return run_korvid({.args = {"status"},
                           .cwd = cwd.empty() ? repo.root() : cwd,
                           .env = std::move(env),
                           .home = home.path()});
    }
    stdfs::path global_config() const { return home.path() / ".korvid/config.yaml"; }
    stdfs::path log() const { return paths::log_jsonl(repo.root()); }
    // A repository wired as `korvid setup` leaves it: configuration, mapping, scripts, hooks.
    void wire(std::string_view project_id = "7") const {
        korvid::hook_installer::install_hooks(repo.root(), korvid::guardrails::PRE_COMMIT_COMMAND,
                                              korvid::guardrails::POST_COMMIT_COMMAND);
        write_file(paths::config_yaml(repo.root()),
                   "project_id: " + std::string(project_id) + "\n");
        // The mapping is keyed by the real path: canonical() resolves symbolic links, which
        // matters where the temporary directory is itself reached through one. The id is quoted
        // here and bare in the repository's file, so a default of 7 is text in one and a number in
        // the other.
        write_file(global_config(), "projects:\n  " + stdfs::canonical(repo.root()).string() +
                                        ": '" + std::string(project_id) + "'\n");
        // The scripts do nothing, and the Guardrails row still reports them as installed.
        write_file(repo.root() / "scripts/korvid-attestation-check.sh", "#!/bin/sh\n");
        write_file(repo.root() / "scripts/korvid-post-commit-upload.sh", "#!/bin/sh\n");
    }
};

// The cells of the table row whose first cell is `check`; empty when there is none.
std::vector<std::string> row(const std::string& out, std::string_view check) {
    for (const std::string& line : lines_of(out)) {
        std::vector<std::string> cells;
        // Only lines with the table's column bar can give cells; for other lines the loop does not
        // run and the line is passed over.
        std::size_t pos = line.find("│");
        while (pos != std::string::npos) {
            // The bar takes three bytes in UTF-8. A search from the next byte cannot find the same
            // bar again, because a match has to begin with the character's first byte.
            const std::size_t next = line.find("│", pos + 1);
            if (next == std::string::npos)
                break;
            // The cell starts after the three bytes of its left bar and ends before the next one.
            // From "│ API Key │ Missing │" come the two cells "API Key" and "Missing", once the
            // padding is cut off.
            std::string cell = line.substr(pos + 3, next - pos - 3);
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            // A cell of nothing but spaces is kept as an empty text, so the columns after it do
            // not move.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            // The right bar of this cell is the left bar of the next.
            pos = next;
        }
        if (!cells.empty() && cells[0] == check)
            return cells;
    }
    // Tests use the empty result to check that a row is not printed at all.
    return {};
}

std::string last_line(const std::string& out) {
    const auto lines = lines_of(out);
    return lines.empty() ? std::string() : lines.back();
}

TEST(Status, AWiredRepositoryFromASubdirectory) {
    Workspace ws;
    // Git keeps no empty directories, but the run below needs src/deep to exist, as it starts
    // there and has to find the repository above it.
    ws.repo.write("src/deep/file.txt", "x");
    ws.repo.commit_all();
    ws.wire();
    // The entry has a commit and no mark of an upload, so it counts as both attested and pending
    // in the log row.
    korvid::commit_record::detail::append_log_entry(ws.log(), Json{{"commit", SHA_A}});

    const auto run = ws.status({{"KORVID_API_KEY", "0123456789abcdefghijklmnopqrstuv"}},
                               ws.repo.root() / "src/deep");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("korvid status"), std::string::npos);
    EXPECT_NE(run.out.find("korvid Status"), std::string::npos);
    // The branch is asked of git, since the name of the first branch depends on the git
    // configuration.
    const std::string branch = ws.repo.git({"symbolic-ref", "--short", "HEAD"});
    // The output of git ends with a newline, which is cut off before the comparison.
    EXPECT_EQ(row(run.out, "Git Repository"),
              (std::vector<std::string>{"Git Repository", "Yes",
                                        "Branch: " + branch.substr(0, branch.size() - 1)}));
    EXPECT_EQ(row(run.out, "Global Config"),
              (std::vector<std::string>{"Global Config", "Found", ws.global_config().string()}));
    EXPECT_EQ(row(run.out, "API Key"),
              (std::vector<std::string>{"API Key", "Configured", "0123...stuv"}));
    EXPECT_EQ(row(run.out, "Project Mapping"),
              (std::vector<std::string>{"Project Mapping", "Configured", "Project ID: 7"}));
    EXPECT_EQ(row(run.out, "Project Config"),
              (std::vector<std::string>{"Project Config", "Found",
                                        ".korvid/.platform/config.yaml (project 7)"}));
    EXPECT_EQ(
        row(run.out, "Guardrails"),
        (std::vector<std::string>{"Guardrails", "Installed", "Attestation scripts in scripts/"}));
    // The legacy row appears only when something is left over, so a normal repository does not
    // have it.
    EXPECT_TRUE(row(run.out, "Tessel (legacy)").empty());
    EXPECT_EQ(row(run.out, "Telemetry"),
              (std::vector<std::string>{"Telemetry", "Disabled",
                                        "Set telemetry: true in config or KORVID_TELEMETRY=1"}));
    EXPECT_EQ(
        row(run.out, "Attestation Log"),
        (std::vector<std::string>{"Attestation Log", "Tracked", "1 attested, 1 pending upload"}));
    EXPECT_EQ(last_line(run.out), "✓ korvid is fully configured for this repository");
}

TEST(Status, OutsideARepositoryEveryRowIsStillShown) {
    Workspace ws;
    // A directory of its own outside the repository; the home directory is empty too, so every row
    // shows its "nothing there" form.
    TempDir plain("korvid-plain");
    const auto run = ws.status({}, plain.path());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(row(run.out, "Git Repository"),
              (std::vector<std::string>{"Git Repository", "No", "Not a git repository"}));
    EXPECT_EQ(
        row(run.out, "Global Config"),
        (std::vector<std::string>{"Global Config", "Missing", "Run 'korvid setup' to create"}));
    EXPECT_EQ(row(run.out, "API Key"),
              (std::vector<std::string>{"API Key", "Missing",
                                        "Set KORVID_API_KEY or run 'korvid setup'"}));
    EXPECT_EQ(row(run.out, "Project Mapping")[1], "Not Mapped");
    EXPECT_EQ(
        row(run.out, "Project Config"),
        (std::vector<std::string>{"Project Config", "Missing",
                                  "Run 'korvid setup' to create .korvid/.platform/config.yaml"}));
    EXPECT_EQ(
        row(run.out, "Guardrails"),
        (std::vector<std::string>{"Guardrails", "Not Installed", "Run 'korvid setup' to install"}));
    EXPECT_EQ(row(run.out, "Attestation Log"),
              (std::vector<std::string>{"Attestation Log", "No history", "No commits logged yet"}));
    // Only the first closing line that holds is printed.
    EXPECT_EQ(last_line(run.out), "✘ Not in a git repository");
    EXPECT_EQ(run.out.find("korvid not initialized"), std::string::npos);
}

TEST(Status, GitFactsAndLegacyLeftovers) {
    Workspace ws;
    ws.repo.write("a.txt", "a");
    ws.repo.commit_all();
    // A detached HEAD is on no branch, which the row shows as N/A while still calling the
    // directory a repository.
    ws.repo.git({"checkout", "--quiet", "--detach"});
    auto run = ws.status();
    EXPECT_EQ(row(run.out, "Git Repository"),
              (std::vector<std::string>{"Git Repository", "Yes", "Branch: N/A"}));
    EXPECT_TRUE(row(run.out, "Tessel (legacy)").empty());

    ws.repo.git({"branch", "tessel/checkpoints/v1"});
    EXPECT_EQ(row(ws.status().out, "Tessel (legacy)"),
              (std::vector<std::string>{"Tessel (legacy)", "leftover data",
                                        "Safe to delete: git branch -D tessel/checkpoints/v1"}));

    // Hooks are looked for where git looks for them.
    const stdfs::path hooks = ws.repo.root() / "custom-hooks";
    // From here on git looks for hooks in this directory and no longer in .git/hooks.
    ws.repo.git({"config", "core.hooksPath", hooks.string()});
    // The name is in capitals here and in small letters in the next file, and the search has to
    // find it in either form.
    write_file(hooks / "post-commit", "#!/bin/sh\n# installed by TESSEL\n");
    write_file(hooks / "pre-push", "#!/bin/sh\ntessel push\n");
    // This decoy is in the directory git no longer uses. Were it read, the legacy row would still
    // be there in the later step that expects it to be empty.
    write_file(ws.repo.root() / ".git/hooks/pre-commit", "#!/bin/sh\ntessel\n");
    // Both findings share one cell, joined by a semicolon, and the advice about hooks appears once
    // although two hooks name tessel.
    EXPECT_EQ(row(ws.status().out, "Tessel (legacy)")[2],
              "Safe to delete: git branch -D tessel/checkpoints/v1; Run 'korvid sync' to clean "
              "up leftover git hooks");

    // With the branch gone, the advice about it has to go as well, which shows that the two probes
    // do not depend on each other.
    ws.repo.git({"branch", "-D", "tessel/checkpoints/v1"});
    EXPECT_EQ(row(ws.status().out, "Tessel (legacy)")[2],
              "Run 'korvid sync' to clean up leftover git hooks");

    // A hook file that is not UTF-8 ends the probe before the one naming tessel.
    write_file(hooks / "pre-commit", "\xff\xfe");
    EXPECT_TRUE(row(ws.status().out, "Tessel (legacy)").empty());

    // Without git on PATH: no repository facts, no branch probe, still exit 0.
    ws.repo.git({"branch", "tessel/checkpoints/v1"});
    // The branch was created again just before, so its absence from the report can only come from
    // git not being found. The unreadable pre-commit file is still in place and keeps the hook
    // probe silent.
    run = ws.status({{"PATH", "/nonexistent"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(row(run.out, "Git Repository")[1], "No");
    EXPECT_TRUE(row(run.out, "Tessel (legacy)").empty());
    EXPECT_EQ(last_line(run.out), "✘ Not in a git repository");
}

// The scripts gate nothing without the git hooks that run them: the row names what is missing
// and the mend, as `setup doctor` does.
TEST(Status, GitHooksThatAreMissingAreNamed) {
    Workspace ws;
    ws.wire();
    const auto hooks = ws.repo.root() / ".git/hooks";
    const std::string mend = " — run 'korvid setup hooks'";
    // The scripts stay in place, so this separates "Hooks missing" from the "Partial" and "Not
    // Installed" states, which are about the scripts.
    stdfs::remove(hooks / "post-commit");
    EXPECT_EQ(row(ws.status().out, "Guardrails"),
              (std::vector<std::string>{"Guardrails", "Hooks missing",
                                        "post-commit hook missing" + mend}));
    // Two missing hooks are listed in a fixed order, pre-commit first although it was removed
    // second, and the mend follows once at the end.
    stdfs::remove(hooks / "pre-commit");
    EXPECT_EQ(
        row(ws.status().out, "Guardrails"),
        (std::vector<std::string>{"Guardrails", "Hooks missing",
                                  "pre-commit hook missing; post-commit hook missing" + mend}));
    // A user's hook that korvid's block was taken out of.
    write_file(hooks / "pre-commit", "#!/bin/sh\nmake lint\n");
    // A hook file that exists without korvid's marker is not called missing, because the file is
    // there and belongs to the user.
    EXPECT_EQ(row(ws.status().out, "Guardrails")[2],
              "pre-commit missing korvid marker; post-commit hook missing" + mend);
    // The user's hook is taken away first, so that wire() installs into an empty place and the row
    // can return to its normal text.
    stdfs::remove(hooks / "pre-commit");
    ws.wire();
    EXPECT_EQ(
        row(ws.status().out, "Guardrails"),
        (std::vector<std::string>{"Guardrails", "Installed", "Attestation scripts in scripts/"}));
}

// A repository `setup ensure` wired holds no configuration, which `setup hooks` wants: the
// mend named is the one that puts the hooks back there.
TEST(Status, TheMendForMissingHooksWorksWithoutAConfiguration) {
    Workspace ws;
    const auto run = [&](const std::vector<std::string>& args) {
        return run_korvid({.args = args, .cwd = ws.repo.root(), .home = ws.home.path()});
    };
    ASSERT_EQ(run({"setup", "ensure", "--agent", "claude-code"}).exit_code, 0);
    // The whole test rests on this: with a configuration present, the mend would be 'setup hooks',
    // as in the test above.
    ASSERT_FALSE(stdfs::exists(paths::config_yaml(ws.repo.root())));
    stdfs::remove(ws.repo.root() / ".git/hooks/post-commit");
    EXPECT_EQ(row(ws.status().out, "Guardrails"),
              (std::vector<std::string>{"Guardrails", "Hooks missing",
                                        "post-commit hook missing — run 'korvid setup ensure'"}));
    // The advice is followed exactly as it is printed, without the --agent option of the first
    // run, and has to be enough to restore the hook.
    const RunOutput mended = run({"setup", "ensure"});
    ASSERT_EQ(mended.exit_code, 0) << mended.out << mended.err;
    EXPECT_EQ(row(ws.status().out, "Guardrails")[1], "Installed");
}

TEST(Status, ConfigurationRows) {
    Workspace ws;
    struct Case {
        const char* what;
        std::string config; // "-" writes none
        bool legacy_file;
        std::vector<std::string> cells;
    };
    // Three results are told apart for a file that can be read: a null or empty id means no
    // project, a missing id or one like 7.5 shows a question mark, and a text is shown as it is,
    // brackets included. An empty file is invalid and not merely without an id.
    const std::vector<Case> cases = {
        {"no project id",
         "team_id: 3\n",
         false,
         {"Project Config", "Found", ".korvid/.platform/config.yaml (project ?)"}},
        {"a null id is no project",
         "project_id: null\n",
         false,
         {"Project Config", "Found", ".korvid/.platform/config.yaml (no project)"}},
        {"an empty id is no project",
         "project_id: ''\n",
         false,
         {"Project Config", "Found", ".korvid/.platform/config.yaml (no project)"}},
        {"an id no project has",
         "project_id: 7.5\n",
         false,
         {"Project Config", "Found", ".korvid/.platform/config.yaml (project ?)"}},
        {"an empty file",
         "",
         false,
         {"Project Config", "Invalid", "Run 'korvid setup' to recreate"}},
        {"a text id with mark-up",
         "project_id: '[red]9'\n",
         false,
         {"Project Config", "Found", ".korvid/.platform/config.yaml (project [red]9)"}},
        {"the oldest layout",
         "-",
         true,
         {"Project Config", "Old Format",
          "Run 'korvid setup' to migrate korvid/ → .korvid/.platform/config.yaml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The path may hold a directory or, after the oldest layout, a plain file. remove_all()
        // takes away both and does not mind when there is nothing.
        stdfs::remove_all(ws.repo.root() / ".korvid");
        // In the oldest layout .korvid is itself the configuration file, so it cannot exist
        // together with the directory the other cases write to.
        if (c.legacy_file)
            write_file(ws.repo.root() / ".korvid", "project_id: 4\n");
        else if (c.config != "-")
            write_file(paths::config_yaml(ws.repo.root()), c.config);
        EXPECT_EQ(row(ws.status().out, "Project Config"), c.cells);
    }
    stdfs::remove_all(ws.repo.root() / ".korvid");
    // One of the two scripts is enough for "Partial", and the file counts although it is empty.
    write_file(ws.repo.root() / "scripts/korvid-post-commit-upload.sh", "");
    EXPECT_EQ(row(ws.status().out, "Guardrails"),
              (std::vector<std::string>{"Guardrails", "Partial",
                                        "Run 'korvid setup' to complete installation"}));
}

TEST(Status, ClosingLineTakesTheFirstThatHolds) {
    Workspace ws;
    const std::map<std::string, std::string> keyed{
        {"KORVID_API_KEY", "k-0123456789abcdefghijklmnop"}};
    // The steps of this test remove one obstacle after another, so that each run reaches the next
    // message. Here a key is set and there is no configuration at all, and the missing setup is
    // reported first.
    EXPECT_EQ(last_line(ws.status(keyed).out), "⚠ korvid not initialized. Run 'korvid setup'");
    write_file(ws.global_config(), "telemetry: true\n");
    // The global configuration now exists, so the missing key comes next; with a key, as in the
    // run after this one, the missing mapping is what remains.
    EXPECT_EQ(last_line(ws.status().out),
              "⚠ API key not configured. Run 'korvid setup' or set KORVID_API_KEY");
    const auto run = ws.status(keyed);
    EXPECT_EQ(last_line(run.out), "⚠ Repository not mapped. Run 'korvid setup'");
    EXPECT_EQ(row(run.out, "Telemetry"),
              (std::vector<std::string>{"Telemetry", "Enabled", "Anonymous usage stats"}));
    // The variable wins over the "telemetry: true" in the configuration file.
    EXPECT_EQ(row(ws.status({{"KORVID_TELEMETRY", "off"}}).out, "Telemetry")[1], "Disabled");

    // Everything but the repository configuration: the table ends the output.
    ws.wire();
    // wire() has set up everything, including a new global configuration with the mapping. Taking
    // away only the repository's file leaves a state for which no closing line is printed.
    stdfs::remove(paths::config_yaml(ws.repo.root()));
    const auto unconfigured = ws.status(keyed);
    EXPECT_EQ(unconfigured.exit_code, 0);
    // The table's last corner is three bytes long and two newlines follow, which makes 5: nothing
    // comes after the table.
    EXPECT_EQ(unconfigured.out.substr(unconfigured.out.size() - 5), "┘\n\n");
}

TEST(Status, KeysAreMaskedWithoutGivingAwayShortOnes) {
    Workspace ws;
    // Characters that appear nowhere else in the output.
    const std::string alphabet = "QXZJVKWYqxzjvkwyBDFGHLMNPRSTbdfghlmnprst";
    // 23 and 24 lie on the two sides of the length from which parts of a key are shown. 40 uses
    // the whole alphabet, in which no character occurs twice.
    for (const std::size_t length : {1, 8, 9, 12, 23, 24, 40}) {
        SCOPED_TRACE(length);
        const std::string key = alphabet.substr(0, length);
        const auto run = ws.status({{"KORVID_API_KEY", key}});
        const auto cells = row(run.out, "API Key");
        ASSERT_EQ(cells.size(), 3u) << run.out;
        if (length >= 24) {
            EXPECT_EQ(cells[2], key.substr(0, 4) + "..." + key.substr(length - 4));
            // These are the first four characters that must stay hidden. For the key of 24
            // characters, positions 0 to 3 and 20 to 23 are shown and the search is for 4 to 7.
            EXPECT_EQ(run.out.find(key.substr(4, 4)), std::string::npos);
            continue;
        }
        EXPECT_EQ(cells[2], "****");
        // Every run of four neighbouring characters is looked for, five of them in a key of 8.
        // Written as a sum, the condition also holds up for a length of 1, where length - 4 would
        // wrap around to a huge unsigned number and the loop would run.
        for (std::size_t i = 0; i + 4 <= length; ++i) {
            EXPECT_EQ(run.out.find(key.substr(i, 4)), std::string::npos) << i;
            EXPECT_EQ(run.err.find(key.substr(i, 4)), std::string::npos) << i;
        }
    }
}

// The key row shows the key every other command would send: a repository whose configuration
// names its own variable has that key, as `korvid context status` already knows.
TEST(Status, TheKeyIsTheOneTheResolverFinds) {
    Workspace ws;
    ws.repo.git({"remote", "add", "origin", "https://github.com/acme/shop.git"});
    // The configuration names the variable and does not hold the key itself; the value comes from
    // the environment of each run.
    write_file(paths::config_yaml(ws.repo.root()), "api_key_env: KORVID_TEAM_KEY\n");
    // The global file has neither a key nor a mapping. So the key in the row can only come from
    // the named variable, and the closing line is the one about the mapping.
    write_file(ws.global_config(), "telemetry: false\n");
    const std::map<std::string, std::string> team{
        {"KORVID_TEAM_KEY", "team-0123456789abcdefghijklmnop"}};

    // The context command serves as the reference: it has to resolve the key before it makes sense
    // to ask the same of status.
    const auto context = run_korvid({.args = {"context", "status"},
                                     .cwd = ws.repo.root(),
                                     .env = team,
                                     .home = ws.home.path()});
    ASSERT_EQ(context.exit_code, 0) << context.out << context.err;
    EXPECT_NE(context.out.find("mode: resolvable"), std::string::npos) << context.out;

    const auto run = ws.status(team);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(row(run.out, "API Key"),
              (std::vector<std::string>{"API Key", "Configured", "team...mnop"}));
    EXPECT_EQ(last_line(run.out), "⚠ Repository not mapped. Run 'korvid setup'");

    // Committed, the file decides nothing about the key, for status as for every command.
    ws.repo.commit_all("configuration committed");
    // The environment is the same as before and only the commit has been added, so the change from
    // "Configured" to "Missing" is due to the commit alone.
    EXPECT_EQ(row(ws.status(team).out, "API Key"),
              (std::vector<std::string>{"API Key", "Missing",
                                        "Set KORVID_API_KEY or run 'korvid setup'"}));
}

// Status sends nothing: a base URL the key may not be sent to leaves the report whole, with the
// key it found; the commands that would send refuse it.
TEST(Status, ARefusedBaseUrlStillReportsTheKey) {
    Workspace ws;
    // The key is valid and only the address is not accepted, so the row must look just as it does
    // without an address.
    const auto run = ws.status({{"KORVID_API_KEY", "k-0123456789abcdefghijklmnop"},
                                {"KORVID_API_URL", "http://example.com"}});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(row(run.out, "API Key"),
              (std::vector<std::string>{"API Key", "Configured", "k-01...mnop"}));
}

// ---- the attestation log -------------------------------------------------------------------

TEST(Status, LogSummaryTable) {
    Workspace ws;
    namespace rr = korvid::commit_record;
    // One entry for each kind the summary counts. The plain one has neither an event nor a mark of
    // an upload, and the last has a commit that is no commit id.
    const Json attested{{"commit", SHA_A}, {"agent", "claude-code"}};
    const Json uploaded{{"commit", SHA_B}, {"synced", true}};
    const Json skipped{{"commit", SHA_C}, {"event", "attestation_skipped"}};
    const Json unattested{{"commit", SHA_D}, {"event", "commit_unattested"}};
    const Json unaddressable{{"commit", "not-a-sha"}};
    struct Case {
        const char* what;
        std::vector<Json> entries;
        std::string raw; // appended as it stands
        std::string state;
        std::string details;
    };
    // In "every kind", the plain, the uploaded and the unaddressable entry make 3 attested. The
    // plain, the skipped and the unattested one make 3 waiting, since one is already uploaded and
    // one cannot be addressed. The broken line is the 1 unreadable. A line such as [1] is valid
    // JSON but no object, so it counts as unreadable too.
    const std::vector<Case> cases = {
        {"empty file", {}, "", "Empty", "0 attested"},
        {"every kind",
         {attested, uploaded, skipped, unattested, unaddressable},
         "{broken\n",
         "Tracked",
         "3 attested, 1 uploaded, 3 waiting for a project, 1 skipped, 1 unattested, "
         "1 unaddressable, 1 unreadable"},
        {"only unreadable lines", {}, "nope\n[1]\n", "Error", "0 attested, 2 unreadable"},
        {"skipped and unattested only: records, yet none attested",
         {skipped, unattested},
         "",
         "No attestations",
         "0 attested, 2 waiting for a project, 1 skipped, 1 unattested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(paths::platform_dir(ws.repo.root()));
        // The empty log is written on purpose: without a file the row would say "No history" and
        // not "Empty".
        write_file(ws.log(), "");
        for (const Json& entry : c.entries)
            rr::detail::append_log_entry(ws.log(), entry);
        if (!c.raw.empty()) {
            // The file is read and written back whole, which puts the raw lines after the regular
            // entries.
            std::string text = read_file(ws.log()) + c.raw;
            write_file(ws.log(), text);
        }
        EXPECT_EQ(row(ws.status().out, "Attestation Log"),
                  (std::vector<std::string>{"Attestation Log", c.state, c.details}));
    }

    // What the pending part says depends on where the project could come from.
    stdfs::remove_all(paths::platform_dir(ws.repo.root()));
    rr::detail::append_log_entry(ws.log(), attested);
    // The briefing block names a project, but there is no configuration yet. The entry is then
    // pending with the project unreachable, which differs from "waiting for a project" in the
    // table above, where no project is named anywhere.
    write_file(ws.repo.root() / "CLAUDE.md", std::string(korvid::briefing::TAG_START) +
                                                 "\nProject ID: 9\n" +
                                                 std::string(korvid::briefing::TAG_END) + "\n");
    EXPECT_EQ(row(ws.status().out, "Attestation Log")[2],
              "1 attested, 1 pending — project unreachable");
    // Once the configuration gives an id, the same entry is simply pending upload.
    write_file(paths::config_yaml(ws.repo.root()), "project_id: 7\n");
    EXPECT_EQ(row(ws.status().out, "Attestation Log")[2], "1 attested, 1 pending upload");
}

TEST(Status, ALogThatCannotBeReadIsAnError) {
    Workspace ws;
    korvid::commit_record::detail::append_log_entry(ws.log(), Json{{"commit", SHA_E}});
    ::chmod(ws.log().c_str(), 0);
    // File modes do not stop root from reading, so the check goes through unprivileged(), along
    // with the directories it has to reach. Its outcome comes back as a single bool and is
    // expected outside.
    const bool shown = unprivileged(
        [&] {
            const auto run = ws.status();
            const auto cells = row(run.out, "Attestation Log");
            // The unreadable log must not end the command: the exit code stays 0 and only this row
            // reports the error.
            return run.exit_code == 0 &&
                   cells == std::vector<std::string>{"Attestation Log", "Error",
                                                     "Could not parse log.jsonl"};
        },
        {ws.repo.root(), ws.repo.root() / ".korvid", paths::platform_dir(ws.repo.root()),
         ws.home.path()});
    EXPECT_TRUE(shown);

    // A folder in the log's place can take no record: not recording, and why.
    stdfs::remove(ws.log());
    stdfs::create_directories(ws.log());
    EXPECT_EQ(row(ws.status().out, "Attestation Log"),
              (std::vector<std::string>{
                  "Attestation Log", "Not recording",
                  ".korvid/.platform/log.jsonl is not a file; korvid writes no commit record "
                  "there"}));
}

} // namespace
