// `korvid rules check`: the real binary on real repositories with staged changes, a throwaway
// HOME, and git stubs first on PATH where git must fail.

#include "testkit.hpp"

#include "korvid/platform/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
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

// Used in two ways: as part of a full expected output, and as the text to search for when a case
// just needs to know whether the reminder was printed.
const std::string REMINDER_HEAD =
    "⚠ These rules need judgment in your attestation (not covered by constraint checks):\n";
// Also a marker in the case table below: a case whose first expected line equals this text has its
// whole stdout compared, so a partial report beside the failure line fails it.
const std::string DIFF_FAILED = "✘ Failed to get staged diff.\n";

// An error-severity diff check, a warning-severity size check, and one that is not configured.
const char* CONSTRAINTS = "constraints:\n"
                          "  no-todo:\n"
                          "    condition:\n"
                          "      check_type: diff_must_not_contain\n"
                          "      patterns: [TODO]\n"
                          "      severity: error\n"
                          "  short-files:\n"
                          "    config: '{\"check_type\": \"max_file_lines\", \"max_lines\": 3}'\n"
                          "  unconfigured:\n"
                          "    description: Not configured yet\n"
                          "principles:\n"
                          "  small-diffs:\n"
                          "    title: Small diffs\n";

// One repository, HOME and stub directory per test. The stub directory joins PATH once `stub_git`
// has run, so tests that do not call it leave `env` empty.
struct Workspace {
    GitRepo repo;
    TempDir home{"korvid-home"};
    TempDir bin{"korvid-bin"};
    bool stubbed = false;

    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }
    // The stub directory goes in front of the inherited PATH instead of replacing it, because a
    // stub body still needs tools such as `sleep`. PATH must be set in the test process, since the
    // result of `getenv` is appended as a C string.
    RunOutput check() const {
        std::map<std::string, std::string> env;
        if (stubbed)
            env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
        return run_korvid(
            {.args = {"rules", "check"}, .cwd = root(), .env = env, .home = home.path()});
    }
    void cache(std::string_view yaml) const { write_file(paths::rules_yaml(root()), yaml); }
    void config(std::string_view yaml) const { write_file(paths::config_yaml(root()), yaml); }
    // Leaves the change staged and uncommitted, which is the state the command examines. `--`
    // keeps git from taking a path that starts with a dash for an option.
    void stage(const std::string& rel, std::string_view content) const {
        repo.write(rel, content);
        repo.git({"add", "--", rel});
    }
    // A `git` first on PATH that runs `body` (a shell snippet) for the calls it catches and
    // the real git for the others.
    void stub_git(std::string_view catches, std::string_view body) {
        // Looked up in the test process, whose own PATH does not gain the stub directory. The stub
        // has to call git by this path: a plain `git` inside it would find the stub again and
        // loop.
        const std::string real = must_run({"sh", "-c", "command -v git"});
        const stdfs::path stub = bin / "git";
        // `$*` joins the arguments into one string, so the glob `*diff*` catches a call with
        // `diff` anywhere in them. A body that does not exit falls through `esac` to the real git
        // with its arguments unchanged. The path is cut at its line break so that `"$@"` stays on
        // the `exec` line.
        write_file(stub, "#!/bin/sh\ncase \"$*\" in\n  " + std::string(catches) + ") " +
                             std::string(body) + ";;\nesac\nexec " +
                             real.substr(0, real.find('\n')) + " \"$@\"\n");
        ::chmod(stub.c_str(), 0755);
        stubbed = true;
    }
};

TEST(RulesCheck, ReportsEachConstraintThenTheReminder) {
    Workspace ws;
    ws.cache(CONSTRAINTS);
    ws.stage("notes.txt", "one\ntwo\nthree\nfour\n# TODO: later\n");
    const auto run = ws.check();
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "✘ no-todo · Found forbidden patterns: TODO\n"
                       "⚠ short-files · Files exceed 3 lines: notes.txt (5 lines)\n"
                       "⚠ unconfigured · unevaluated · no evaluable config — this constraint is "
                       "not checked\n"
                       "  1 unevaluated — not counted as passed\n"
                       "\n"
                       "  1 error(s) · 1 warning(s) · 0 passed\n"
                       "\n" +
                           REMINDER_HEAD + "    · small-diffs (principle) · Small diffs\n");
    EXPECT_EQ(run.err, "");
}

TEST(RulesCheck, ExitStatusIsOneOnlyWhenAnErrorFails) {
    struct Case {
        const char* what;
        std::function<void(Workspace&)> setup;
        int exit_code;
        std::vector<std::string> lines; // each expected somewhere in stdout
        bool reminder;
    };
    const std::vector<Case> cases = {
        {"all pass or unevaluated",
         [](Workspace& ws) {
             ws.cache(CONSTRAINTS);
             ws.stage("a.txt", "fine\n");
         },
         0,
         {"✓ no-todo\n", "✓ short-files\n",
          "⋮ 2 constraint(s) passed; 1 unevaluated (see above)\n"},
         true},
        {"only warnings fail",
         [](Workspace& ws) {
             ws.cache(CONSTRAINTS);
             ws.stage("a.txt", "1\n2\n3\n4\n");
         },
         0,
         {"⚠ short-files · Files exceed 3 lines: a.txt (4 lines)\n",
          "\n  1 warning(s) · 1 passed\n"},
         true},
        {"a severity that is not exactly error",
         [](Workspace& ws) {
             // `Error` with a capital is not matched as `error`, so the failure counts as a
             // warning. The section here is `guardrails`, whose entries are checked like those
             // under `constraints`. No reminder is due, because the cache holds nothing but this
             // check.
             ws.cache("guardrails:\n  g:\n    condition: {check_type: diff_must_not_contain, "
                      "patterns: [x], severity: Error}\n");
             ws.stage("a.txt", "x\n");
         },
         0,
         {"⚠ g · Found forbidden patterns: x\n", "  1 warning(s) · 0 passed\n"},
         false},
        {"no constraints",
         [](Workspace& ws) {
             ws.cache("principles:\n  p: {description: Keep it small}\n");
             ws.stage("a.txt", "TODO\n");
         },
         0,
         {"⋮ No constraints configured.\n", "    · p (principle) · Keep it small\n"},
         true},
        {"nothing staged",
         [](Workspace& ws) { ws.cache(CONSTRAINTS); },
         0,
         {"⋮ No staged changes to check.\n"},
         true},
        {"retired constraints give no result",
         [](Workspace& ws) {
             // The staged `x` would break this constraint if a draft were evaluated. The result is
             // the "All 0" summary, not the "No constraints configured" line, because a constraint
             // does exist.
             ws.cache("constraints:\n  c:\n    status: draft\n    condition: {check_type: "
                      "diff_must_not_contain, patterns: [x], severity: error}\n");
             ws.stage("a.txt", "x\n");
         },
         0,
         {"✓ All 0 constraints passed\n"},
         false},
        {"a corrupt index",
         [](Workspace& ws) {
             ws.cache(CONSTRAINTS);
             ws.stage("a.txt", "TODO\n");
             // Overwritten after staging, because `git add` itself needs a readable index.
             write_file(ws.root() / ".git" / "index", "not an index");
         },
         1,
         {DIFF_FAILED},
         false},
        {"git exits 128 for the diff",
         [](Workspace& ws) {
             ws.cache(CONSTRAINTS);
             ws.stage("a.txt", "TODO\n");
             ws.stub_git("*diff*", "echo 'fatal: broken' >&2; exit 128");
         },
         1,
         {DIFF_FAILED},
         false},
        {"git exits 128 for the names only",
         [](Workspace& ws) {
             ws.cache(CONSTRAINTS);
             ws.stage("a.txt", "1\n2\n3\n4\n5\n");
             // The diff call still reaches the real git; just the listing of names fails. One
             // failed call has to be enough to give up, since a report without the names could not
             // say that this five-line file is over the limit.
             ws.stub_git("*--name-only*", "exit 128");
         },
         1,
         {DIFF_FAILED},
         false},
        {"git sleeps past its time limit",
         [](Workspace& ws) {
             ws.cache(CONSTRAINTS);
             ws.stage("a.txt", "TODO\n");
             ws.stub_git("*diff*", "sleep 30");
         },
         1,
         {DIFF_FAILED},
         false},
    };
    for (const auto& c : cases) {
        Workspace ws;
        c.setup(ws);
        const auto run = ws.check();
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.out << run.err;
        for (const auto& line : c.lines)
            EXPECT_NE(run.out.find(line), std::string::npos) << c.what << ": " << line << "\n"
                                                             << run.out;
        EXPECT_EQ(run.out.find(REMINDER_HEAD) != std::string::npos, c.reminder) << c.what << "\n"
                                                                                << run.out;
        if (c.lines.front() == DIFF_FAILED) {
            EXPECT_EQ(run.out, DIFF_FAILED) << c.what;
        }
    }
}

TEST(RulesCheck, StagedContentOfEveryKind) {
    Workspace ws;
    ws.cache("constraints:\n"
             "  no-secret:\n"
             "    condition: {check_type: diff_must_not_contain, patterns: ['s3cr3t'], "
             "severity: error}\n"
             "  short-files:\n"
             "    condition: {check_type: max_file_lines, max_lines: 2, severity: error}\n");
    // The first commit: nothing to compare against but the empty tree.
    ws.stage("dir with space/long name.txt", "a\nb\nc\n");
    auto run = ws.check();
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("✘ short-files · Files exceed 2 lines: dir with space/long name.txt "
                           "(3 lines)\n"),
              std::string::npos)
        << run.out;
    (void)ws.repo.commit_all("first");

    // A rename is read under its new name; binary and non-UTF-8 content do not stop the run.
    ws.repo.git({"mv", "dir with space/long name.txt", "renamed file.txt"});
    // The length is given because the literal starts with a NUL, which would otherwise end the
    // string at once: 3 control bytes, 6 for `s3cr3t` and the final 0xff make 10. The NUL makes
    // git treat the file as binary and leave its content out of the diff, so the word inside does
    // not fail `no-secret`.
    ws.stage("blob.bin", std::string("\x00\x01\x02s3cr3t\xff", 10));
    ws.stage("latin.txt", "caf\xe9\n");
    run = ws.check();
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("✓ no-secret\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("renamed file.txt (3 lines)"), std::string::npos) << run.out;

    // The pattern now stands on the same line as the byte that is not UTF-8 and has to be found
    // there; getting past that byte by dropping the line would not do.
    ws.stage("latin.txt", "caf\xe9 s3cr3t\n");
    run = ws.check();
    EXPECT_NE(run.out.find("✘ no-secret · Found forbidden patterns: s3cr3t\n"), std::string::npos)
        << run.out;
}

TEST(RulesCheck, EmptyRulesSayWhyFromTheStoredFetchState) {
    struct Case {
        const char* what;
        // Without a value no file is written; an empty string writes an empty file, as in the case
        // of the project that has no rules.
        std::optional<std::string> cache;
        std::optional<std::string> config;
        std::string out;
    };
    const std::string unreadable = "✘ Rules cache is unreadable. Run korvid sync to repair it.\n";
    // The stored status decides what an empty cache means: 503 and 401 report a failed sync, even
    // over an existing `{}`, whereas 304 lets the emptiness stand as a project without rules.
    // Content that is not a mapping is reported as unreadable.
    const std::vector<Case> cases = {
        {"a cache that is a scalar", "just text\n", std::nullopt, unreadable},
        {"a cache that is not YAML", "a: [\n", std::nullopt, unreadable},
        {"the last fetch failed", std::nullopt, "cache:\n  fetch_status:\n    korvidrules: 503\n",
         "✘ Rules unavailable — the last sync could not reach korvid, so this is not a "
         "statement that the project has no rules.\n"
         "  Check your API key and network, then run korvid sync.\n"},
        {"the last fetch failed over a stale empty cache", "{}\n",
         "cache:\n  fetch_status:\n    korvidrules: 401\n",
         "✘ Rules unavailable — the last sync could not reach korvid, so this is not a "
         "statement that the project has no rules.\n"
         "  Check your API key and network, then run korvid sync.\n"},
        {"the project has no rules", "", "cache:\n  fetch_status:\n    korvidrules: 304\n",
         "✘ This project has no rules to check against.\n"
         "  Add one with korvid rules add.\n"},
        {"nothing cached", std::nullopt, std::nullopt,
         "✘ No rules cached. Run korvid sync first, or add one with korvid rules add.\n"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        if (c.cache)
            ws.cache(*c.cache);
        if (c.config)
            ws.config(*c.config);
        // Something is staged so that the answer cannot be the one for an empty diff.
        ws.stage("a.txt", "x\n");
        const auto run = ws.check();
        EXPECT_EQ(run.exit_code, 1) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
    }
}

TEST(RulesCheck, PersonalRulesTakePartAndTheRepositoryWins) {
    Workspace ws;
    // The personal file sits under HOME, which is why the runs get a throwaway one: a developer's
    // real rules would otherwise join in.
    write_file(ws.home / ".korvid" / "user" / "rules.yaml",
               "constraints:\n"
               "  shared:\n"
               "    condition: {check_type: diff_must_not_contain, patterns: [mine], "
               "severity: error}\n"
               "  personal-only:\n"
               "    condition: {check_type: diff_must_not_contain, patterns: [nope], "
               "severity: error}\n"
               "checks:\n  review: {title: Ask for review}\n");
    // The repository's `shared` replaces the personal one. The staged `mine` would break the
    // personal pattern, and it passes because `theirs` is the pattern in force.
    ws.cache("constraints:\n  shared:\n    condition: {check_type: diff_must_not_contain, "
             "patterns: [theirs], severity: error}\n");
    ws.stage("a.txt", "mine\n");
    const auto run = ws.check();
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("✓ shared\n✓ personal-only\n✓ All 2 constraints passed\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("    · review (check) · Ask for review\n"), std::string::npos)
        << run.out;
}

TEST(RulesCheck, ReminderListsEightAndCountsTheRest) {
    // Without the ninth rule there are 7 + 1 = 8 and the list is complete; with it one is left
    // over, and the closing line must count it.
    for (const bool ninth : {false, true}) {
        Workspace ws;
        std::string cache = "checks:\n";
        // 61 characters, one more than a label may have, so the cut to 60 can be seen.
        for (int i = 0; i < 7; ++i)
            cache += "  c" + std::to_string(i) + ": {description: \"" + repeat("x", 61) + "\"}\n";
        cache += "  no-label: {}\n";
        if (ninth)
            cache += "  c7: {title: Ninth}\n";
        ws.cache(cache);
        const auto run = ws.check();
        EXPECT_EQ(run.exit_code, 0);
        // Labels are cut to 60 characters; a rule without one ends at its type.
        EXPECT_NE(
            run.out.find("    · c6 (check) · " + repeat("x", 60) + "\n    · no-label (check)\n"),
            std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Ninth"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("    … and 1 more (korvid rules show)\n") != std::string::npos,
                  ninth)
            << run.out;
    }
}

} // namespace
