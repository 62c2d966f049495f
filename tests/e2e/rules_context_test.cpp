// `korvid rules context`, the command agents' hook rows run: the real binary in temporary git
// repositories with a throwaway HOME, fed hook payloads on standard input. Every line it
// prints is also read back by python3's json module, byte for byte.

#include "testkit.hpp"
#include "unit/cmdsupport/json_oracle.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace paths = korvid::paths;
namespace json = korvid::json;
namespace stdfs = std::filesystem;
using json::Json;

// Reasons have the shape `korvid rule [slug]: description`. These two carry the built-in
// descriptions; a test that overrides a description spells out the same prefix with its own text.
const std::string NO_VERIFY_REASON =
    "korvid rule [no-verify]: `--no-verify` skips the attestation/rules gate \u2014 confirm "
    "this is intentional before bypassing it.";
const std::string SKIP_TESTS_REASON =
    "korvid rule [skip-tests]: Skipping tests (SKIP_TESTS/SKIP=) bypasses verification \u2014 "
    "confirm this is intentional before committing without a full test run.";
const std::string ADVISORY =
    "Korvid advisory (this agent's PreToolUse cannot request confirmation): ";
const std::string INTRO =
    "korvid is the shared memory and rules for every coding agent on this team.\n"
    "Read `korvid memory show` before you rediscover something; save what you learn\n"
    "with `korvid memory add`. `korvid rules show` lists what applies here.";
// 40 code points, the dash being one of them though it takes three bytes in UTF-8. The sizes in
// the budget test start from this number, so new wording here shifts them.
const std::string HEADING = "korvid \u2014 rules that apply at this point:";

// The expected stdout for one answer: a single line of JSON with its line break. Comparing
// serialized text instead of parsed values makes spacing and escapes part of what is tested.
std::string line_of(const Json& payload) {
    return json::dump_default(payload) + "\n";
}

Json permission(std::string_view decision, std::string_view reason) {
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    inner["permissionDecision"] = decision;
    inner["permissionDecisionReason"] = reason;
    return Json{{"hookSpecificOutput", inner}};
}

// The counterpart of `permission` for agents that cannot ask: the reason travels as context behind
// the advisory sentence, and the payload has no `permissionDecision` key.
Json advisory(std::string_view reason) {
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    inner["additionalContext"] = ADVISORY + std::string(reason);
    return Json{{"hookSpecificOutput", inner}};
}

Json context_payload(std::string_view event, std::string_view text) {
    Json inner = Json::object();
    inner["hookEventName"] = event;
    inner["additionalContext"] = text;
    return Json{{"hookSpecificOutput", inner}};
}

// A Claude Code PreToolUse event for a shell command, as its hooks receive it.
std::string bash_event(std::string_view command) {
    // The command goes through the JSON writer, so quotes in a test command arrive escaped. `cwd`
    // names a directory other than the test repository: the rules the tests expect come from the
    // directory the binary is run in, not from this field.
    Json input = Json::object();
    input["command"] = command;
    input["description"] = "Run a command";
    Json event = Json::object();
    event["session_id"] = "ab30f9e5-0000-4000-8000-000000000000";
    event["transcript_path"] = "/home/dev/.claude/projects/-home-dev-project/ab30f9e5.jsonl";
    event["cwd"] = "/home/dev/project";
    event["permission_mode"] = "default";
    event["hook_event_name"] = "PreToolUse";
    event["tool_name"] = "Bash";
    event["tool_input"] = input;
    return json::dump_compact(event);
}

// One repository and HOME per test, plus a record of what was printed, which is mutable because
// `korvid` is const. A new process is started for each call, so a test may rewrite the cache or
// the config between two calls.
struct Workspace {
    GitRepo repo;
    TempDir home{"korvid-home"};
    // Every line the command printed, read back by python3 when the test ends.
    mutable std::vector<std::string> printed;

    Workspace() = default;
    Workspace(const Workspace&) = delete;
    // Runs even when an `ASSERT_` leaves a test early, so the lines printed up to then are still
    // checked. A test whose runs were all silent skips python3.
    ~Workspace() {
        if (!printed.empty())
            korvid::testing::expect_python_reads_back(printed,
                                                      korvid::testing::OracleForm::Default);
    }

    [[nodiscard]] const stdfs::path& root() const { return repo.root(); }

    // The tests run the binary through here so that its output is recorded. A missing input
    // becomes an empty standard input, so the binary does not depend on what the test runner has
    // on its own. `cwd` defaults to the repository root; passing another directory is how a test
    // leaves the repository.
    RunOutput korvid(std::vector<std::string> args, std::optional<std::string> input = {},
                     std::optional<stdfs::path> cwd = std::nullopt) const {
        auto run = run_korvid({.args = std::move(args),
                               .cwd = cwd.value_or(root()),
                               .input = input ? input : std::optional<std::string>(""),
                               .home = home.path()});
        if (!run.out.empty())
            for (const auto& line : lines_of(run.out))
                printed.push_back(line);
        return run;
    }
    // The enforcement-only row of an agent, fed one shell command.
    RunOutput enforce(std::string_view command, std::string_view agent = "claude-code") const {
        return korvid({"rules", "context", "--event", "PreToolUse", "--agent", std::string(agent)},
                      bash_event(command));
    }
    void cache(std::string_view yaml) const { write_file(paths::rules_yaml(root()), yaml); }
    void config(std::string_view yaml) const { write_file(paths::config_yaml(root()), yaml); }
};

// Silence is a successful answer: status 0 and both streams empty. The tests expect it for
// "nothing to say" and for unusable input alike.
void expect_silent(const RunOutput& run, std::string_view what) {
    EXPECT_EQ(run.exit_code, 0) << what;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(run.err, "") << what;
}

// The status is 0 even for a refusal, since the decision is in the JSON and not in the exit
// status.
void expect_line(const RunOutput& run, const Json& payload, std::string_view what) {
    EXPECT_EQ(run.exit_code, 0) << what;
    EXPECT_EQ(run.out, line_of(payload)) << what;
    EXPECT_EQ(run.err, "") << what;
}

// ---- Command enforcement ----------------------------------------------------------------------

TEST(RulesContextEnforcement, BuiltInRulesOverShellCommands) {
    Workspace ws;
    struct Case {
        const char* command;
        const char* rule; // nullptr: no answer
    };
    // No cache is written, so the built-in rules are on their own. The option must belong to the
    // same `git commit` or `git push`: a `;` or `&&` in between breaks the match, and so does a
    // quote right before the dashes. Nothing is required after it, so `--no-verify-foo` counts,
    // while the short `-n` does not. `SKIP_TESTS` needs a value and has to start a word; `SKIP`
    // counts in front of a git commit or push. The last row breaks both rules and gets the answer
    // of `no-verify`.
    const Case cases[] = {
        {"git commit --no-verify -m x", "no-verify"},
        {"git push --no-verify", "no-verify"},
        {"cd repo && git commit --no-verify", "no-verify"},
        {"git push --no-verify-foo", "no-verify"},
        {"git commit -n", nullptr},
        {"gitk --no-verify", nullptr},
        {"git commit -m \"--no-verify\"", nullptr},
        {"echo git; ls --no-verify", nullptr},
        {"git commit -m x && echo --no-verify", nullptr},
        {"SKIP_TESTS=1 npm test", "skip-tests"},
        {"env SKIP_TESTS=1 make", "skip-tests"},
        {"make; SKIP_TESTS=1 make", "skip-tests"},
        {"SKIP=lint git commit -m x", "skip-tests"},
        {"SKIP=a,b git push origin main", "skip-tests"},
        {"SKIP_TESTS= npm test", nullptr},
        {"MY_SKIP_TESTS=1 make", nullptr},
        {"SKIP=lint make", nullptr},
        {"GIT_SKIP=1 git commit", nullptr},
        {"SKIP=lint git commit --no-verify", "no-verify"},
    };
    for (const auto& c : cases) {
        const auto run = ws.enforce(c.command);
        if (c.rule == nullptr)
            expect_silent(run, c.command);
        else
            expect_line(run,
                        permission("ask", std::string(c.rule) == "no-verify" ? NO_VERIFY_REASON
                                                                             : SKIP_TESTS_REASON),
                        c.command);
    }
}

TEST(RulesContextEnforcement, LevelByAgent) {
    Workspace ws;
    const std::string command = "git commit --no-verify -m x";
    struct Level {
        const char* cache_level; // nullptr: the built-in level
        const char* decision;    // nullptr: no answer
    };
    // Levels are compared without regard to case. `inject` gives no answer here, and neither do
    // `deny` and `warn`: a level that is not known does not fall back to the built-in `ask`.
    // `deny` is the decision that `block` leads to, not a level.
    const Level levels[] = {{nullptr, "ask"},  {"ask", "ask"},      {"Block", "deny"},
                            {"BLOCK", "deny"}, {"inject", nullptr}, {"deny", nullptr},
                            {"warn", nullptr}};
    // The empty name is answered like claude-code. The padded, mixed-case one has to be trimmed
    // and lower-cased before it is recognised as `codex-cli`.
    const char* agents[] = {"claude-code", "codex-cli", "devin",      "cursor",
                            "gemini-cli",  "",          " Codex-CLI "};
    for (const auto& level : levels) {
        if (level.cache_level)
            ws.cache(std::string("process:\n  no-verify:\n    enforcement: ") + level.cache_level +
                     "\n");
        else
            ws.cache("process: {}\n");
        for (const char* agent : agents) {
            const std::string what =
                std::string(level.cache_level ? level.cache_level : "built-in") + " / '" + agent +
                "'";
            const auto run = ws.enforce(command, agent);
            if (level.decision == nullptr) {
                expect_silent(run, what);
                continue;
            }
            const std::string key = std::string(agent) == " Codex-CLI " ? "codex-cli" : agent;
            // `ask` turns into advice for the two agents that cannot ask. `deny` does not: with
            // `Block`, codex-cli and devin get the same `permission` payload as the others.
            const bool asks_by_advice =
                std::string(level.decision) == "ask" && (key == "codex-cli" || key == "devin");
            expect_line(run,
                        asks_by_advice ? advisory(NO_VERIFY_REASON)
                                       : permission(level.decision, NO_VERIFY_REASON),
                        what);
        }
    }
}

TEST(RulesContextEnforcement, ProjectRulesOverrideRetireAndAdd) {
    Workspace ws;
    struct Case {
        const char* what;
        const char* cache;
        const char* command;
        std::optional<Json> answer;
    };
    // Project entries are merged into a built-in field by field: giving just `description` keeps
    // the pattern, giving just `command_pattern` keeps the level and the text. A new slug has
    // nothing to inherit, so it stays silent unless it has both a level and a pattern; without a
    // description its reason ends after the colon. The first rule that matches decides, even if
    // its level says nothing: `a` with `inject` hides `b` with `block`. A pattern that does not
    // compile counts as no match, so `b` is reached.
    const std::vector<Case> cases = {
        {"a retired built-in answers nothing",
         "process:\n  no-verify:\n    status: Superseded\n",
         "git commit --no-verify",
         {}},
        {"a retired built-in of the other rule leaves this one",
         "process:\n  skip-tests:\n    status: rejected\n", "git commit --no-verify",
         permission("ask", NO_VERIFY_REASON)},
        {"an override keeps the built-in pattern and replaces the description",
         "process:\n  no-verify:\n    description: Ask first.\n", "git push --no-verify",
         permission("ask", "korvid rule [no-verify]: Ask first.")},
        {"an override of the pattern",
         "process:\n  no-verify:\n    command_pattern: 'git\\s+push'\n", "git push origin",
         permission("ask", NO_VERIFY_REASON)},
        {"a new rule with a level and a pattern is tried after the built-ins",
         "process:\n  no-force:\n    enforcement: block\n    command_pattern: push\\s+--force\n",
         "git push --force", permission("deny", "korvid rule [no-force]: ")},
        {"a new rule without a level is advisory only",
         "process:\n  no-force:\n    command_pattern: push\\s+--force\n",
         "git push --force",
         {}},
        {"a new rule without a pattern is advisory only",
         "process:\n  no-force:\n    enforcement: block\n",
         "git push --force",
         {}},
        {"a new camel-case pattern is not read here",
         "process:\n  no-force:\n    enforcement: block\n    commandPattern: push\n",
         "git push --force",
         {}},
        {"the first match decides: an inject rule silences a later block rule",
         "process:\n  a:\n    enforcement: inject\n    command_pattern: deploy\n  b:\n"
         "    enforcement: block\n    command_pattern: deploy\n",
         "make deploy",
         {}},
        {"a pattern that does not compile is skipped",
         "process:\n  broken:\n    enforcement: block\n    command_pattern: '(deploy'\n  b:\n"
         "    enforcement: block\n    command_pattern: deploy\n    description: No deploys.\n",
         "make deploy", permission("deny", "korvid rule [b]: No deploys.")},
        {"a process section that is not a mapping leaves the built-ins", "process:\n- a\n- b\n",
         "git push --no-verify", permission("ask", NO_VERIFY_REASON)},
    };
    for (const auto& c : cases) {
        ws.cache(c.cache);
        const auto run = ws.enforce(c.command);
        if (c.answer)
            expect_line(run, *c.answer, c.what);
        else
            expect_silent(run, c.what);
    }
}

TEST(RulesContextEnforcement, RunawayPatternIsNoMatchAndTheWalkGoesOn) {
    Workspace ws;
    // `(a+)+$` can split a run of `a` in exponentially many ways, and the `!` at the end of the
    // command makes them all fail, so plain backtracking would not finish in practice. `later`
    // matches that `!`. Its answer shows that giving up on one pattern neither ends the walk nor
    // counts as a match, which would have blocked with the reason of `runaway`.
    ws.cache("process:\n"
             "  runaway:\n    enforcement: block\n    command_pattern: '(a+)+$'\n"
             "  later:\n    enforcement: block\n    command_pattern: '!'\n"
             "    description: The later rule.\n");
    const auto run = ws.enforce(repeat("a", 30000) + "!");
    expect_line(run, permission("deny", "korvid rule [later]: The later rule."), "runaway");
}

TEST(RulesContextEnforcement, SwitchIsOffOnlyAsBooleanFalse) {
    Workspace ws;
    struct Case {
        const char* config;
        bool answers;
    };
    // YAML 1.1 reads unquoted `off` and `no` as booleans, so they switch enforcement off like
    // `false`. The quoted word is a string and 0 a number; neither is the boolean, so the rules
    // stay on. A config without a `harness` section leaves them on too.
    const Case cases[] = {{"harness:\n  enforcement: false\n", false},
                          {"harness:\n  enforcement: off\n", false},
                          {"harness:\n  enforcement: no\n", false},
                          {"harness:\n  enforcement: 'false'\n", true},
                          {"harness:\n  enforcement: 0\n", true},
                          {"harness:\n  enforcement: true\n", true},
                          {"project_id: 7\n", true}};
    for (const auto& c : cases) {
        ws.config(c.config);
        const auto run = ws.enforce("git commit --no-verify");
        if (c.answers)
            expect_line(run, permission("ask", NO_VERIFY_REASON), c.config);
        else
            expect_silent(run, c.config);
    }
}

TEST(RulesContextEnforcement, WhatIsNotAShellCommandGetsNoAnswer) {
    Workspace ws;
    // The first payload does contain the forbidden text, but as an element of a list, and a
    // command is searched when it is a string under `tool_input.command`. None of these is an
    // error for the hook: the run ends with status 0 and no message.
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {"a command list (argv form)",
         R"({"hook_event_name":"PreToolUse","tool_name":"shell","tool_input":)"
         R"({"command":["bash","-lc","git commit --no-verify"]}})"},
        {"a number", R"({"tool_input":{"command":7}})"},
        {"no tool input", R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})"},
        {"a tool input that is not a mapping", R"({"tool_input":"git commit --no-verify"})"},
        {"not JSON", "git commit --no-verify"},
        {"nothing", ""},
    };
    for (const auto& [what, payload] : payloads)
        expect_silent(ws.korvid({"rules", "context", "--event", "PreToolUse"}, payload), what);
    // Any other event leaves standard input unread.
    expect_silent(ws.korvid({"rules", "context", "--event", "PostToolUse"},
                            bash_event("git commit --no-verify")),
                  "PostToolUse");
    // The default agent is claude-code; a Codex event carrying a text command is answered.
    expect_line(ws.korvid({"rules", "context", "--event", "PreToolUse", "--agent", "codex-cli"},
                          R"({"session_id":"01a285a3","hook_event_name":"PreToolUse",)"
                          R"("tool_name":"Bash","tool_input":{"command":"git push --no-verify"}})"),
                advisory(NO_VERIFY_REASON), "codex event");
    expect_line(ws.korvid({"rules", "context", "--event", "PreToolUse"},
                          bash_event("git push --no-verify")),
                permission("ask", NO_VERIFY_REASON), "default agent");
}

// ---- Phase context ----------------------------------------------------------------------------

const char* PHASE_CACHE = "principles:\n"
                          "  small-diffs:\n"
                          "    title: Small diffs\n"
                          "    description: Keep each change small.\n"
                          "process:\n"
                          "  run-tests:\n"
                          "    title: Run the tests\n"
                          "    description: Run the suite before committing.\n"
                          "    applies_at: [pre_commit]\n"
                          "  review-plan:\n"
                          "    title: Review the plan\n"
                          "    description: Read the plan first.\n"
                          "    applies_at: [session_start]\n"
                          "  always:\n"
                          "    description: Applies everywhere.\n"
                          "  ci-green:\n"
                          "    title: CI is green\n"
                          "    status: active\n"
                          "    applies_at: [pre_push]\n"
                          "checks:\n"
                          "  old-check:\n"
                          "    title: Old check\n"
                          "    status: Deprecated\n"
                          "    applies_at: [pre_commit, explore]\n"
                          "invariants:\n"
                          "  old-check:\n"
                          "    title: Hidden by the retired check of the same slug\n"
                          "  kept:\n"
                          "    title: Kept invariant\n"
                          "    applies_at: [explore]\n";

// A gate takes process rules alone, so `small-diffs` is left out although it names no phase.
// `run-tests` lists `pre_commit`, `always` lists nothing and so applies at both gates, and
// `review-plan` and `ci-green` belong to other phases. `always` has no title and shows its slug
// instead. Entries keep the order of the cache.
const std::string PRE_COMMIT_TEXT = HEADING +
                                    "\n\n[PROCESS] Run the tests\nRun the suite before committing."
                                    "\n\n[PROCESS] always\nApplies everywhere.";

TEST(RulesContextPhases, GatePhasesFoldAndMatchTheirGitCommand) {
    Workspace ws;
    ws.cache(PHASE_CACHE);
    const std::string commit = "cd sub && git commit -m 'first change'";
    // Case, blanks and dashes, even doubled ones, are folded before the phase is compared;
    // `commit` is a short name for `pre_commit`.
    for (const char* phase : {"pre_commit", "Pre-Commit", " pre commit ", "PRE--COMMIT", "commit"})
        expect_line(ws.korvid({"rules", "context", "--phase", phase, "--event", "PreToolUse"},
                              bash_event(commit)),
                    context_payload("PreToolUse", PRE_COMMIT_TEXT), phase);
    // git add reaches the commit gate as well; git push the push gate.
    expect_line(ws.korvid({"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
                          bash_event("git add -A")),
                context_payload("PreToolUse", PRE_COMMIT_TEXT), "git add");
    // `push` is the short name of `pre_push`. `ci-green` has `status: active`, which does not
    // retire it. It has no description, so the text ends with the line break after its title.
    expect_line(ws.korvid({"rules", "context", "--phase", "push", "--event", "PreToolUse"},
                          bash_event("git push origin main")),
                context_payload("PreToolUse", HEADING + "\n\n[PROCESS] always\nApplies everywhere."
                                                        "\n\n[PROCESS] CI is green\n"),
                "git push");

    // The runs happen while the list is being built, with `PHASE_CACHE` in place. A gate needs a
    // matching subcommand directly after `git`, a PreToolUse event and a shell command in the
    // payload; each entry fails one of these.
    const std::vector<std::pair<std::string, RunOutput>> silent = {
        {"git status at the commit gate",
         ws.korvid({"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
                   bash_event("git status"))},
        {"an option between git and the subcommand",
         ws.korvid({"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
                   bash_event("git -C sub commit -m x"))},
        {"a commit at the push gate",
         ws.korvid({"rules", "context", "--phase", "pre_push", "--event", "PreToolUse"},
                   bash_event(commit))},
        {"a gate at a session-start event",
         ws.korvid({"rules", "context", "--phase", "pre_commit"}, bash_event(commit))},
        {"a gate without a tool input",
         ws.korvid({"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
                   R"({"tool_name":"Bash"})")},
    };
    for (const auto& [what, run] : silent)
        expect_silent(run, what);
    // pre_deploy is no gate: the command does not matter, and every rule without phases applies.
    expect_line(
        ws.korvid({"rules", "context", "--phase", "release", "--event", "PreToolUse"},
                  bash_event("git status")),
        context_payload("PreToolUse", HEADING + "\n\n[PRINCIPLE] Small diffs\nKeep each change "
                                                "small.\n\n[PROCESS] always\nApplies everywhere."),
        "no gate");

    // Without process rules at the gate there is nothing to say.
    ws.cache("principles:\n  small-diffs:\n    description: Keep each change small.\n");
    expect_silent(ws.korvid({"rules", "context", "--phase", "pre_commit", "--event", "PreToolUse"},
                            bash_event(commit)),
                  "no process rules");
}

TEST(RulesContextPhases, OtherPhasesTakeEveryRuleType) {
    Workspace ws;
    ws.cache(PHASE_CACHE);
    // `Investigate` is another name for `explore`, and without `--event` the event is
    // `SessionStart`. The invariant is labelled `[CHECK]`. `old-check` is missing on two accounts:
    // the check is deprecated, whatever the case of that word, and it still claims its slug, which
    // hides the invariant of the same name.
    expect_line(ws.korvid({"rules", "context", "--phase", "Investigate"}),
                context_payload("SessionStart",
                                HEADING + "\n\n[PRINCIPLE] Small diffs\nKeep each change small."
                                          "\n\n[PROCESS] always\nApplies everywhere."
                                          "\n\n[CHECK] Kept invariant\n"),
                "explore");
    // Cursor's flat shape; an agent without a shape gets nothing.
    expect_line(
        ws.korvid({"rules", "context", "--phase", "explore", "--agent", "cursor"}),
        Json{{"additional_context", HEADING + "\n\n[PRINCIPLE] Small diffs\nKeep each change small."
                                              "\n\n[PROCESS] always\nApplies everywhere."
                                              "\n\n[CHECK] Kept invariant\n"}},
        "cursor");
    expect_silent(ws.korvid({"rules", "context", "--phase", "explore", "--agent", "devin"}),
                  "devin");
    // A rule without a type shows as RULE only where a type is missing: never from the cache,
    // whose sections give every rule a type.
    ws.cache("process:\n  p:\n    title: '[bold]Not mark-up[/bold]'\n    description: ''\n");
    expect_line(
        ws.korvid({"rules", "context", "--phase", "explore"}),
        context_payload("SessionStart", HEADING + "\n\n[PROCESS] [bold]Not mark-up[/bold]\n"),
        "empty description keeps its line break");
}

TEST(RulesContextPhases, SessionStartInjectsTheIntroductionAndItsProcessRules) {
    Workspace ws;
    // No cache, and outside any repository: the introduction alone.
    expect_line(ws.korvid({"rules", "context", "--phase", "session_start"}),
                context_payload("SessionStart", INTRO), "no cache");
    TempDir outside;
    expect_line(
        ws.korvid({"rules", "context", "--phase", "Session Start"}, std::nullopt, outside.path()),
        context_payload("SessionStart", INTRO), "outside a repository");

    ws.cache(PHASE_CACHE);
    // The rules come under a heading of their own here, not `HEADING`. `always` names no phase and
    // is absent: unlike the other phases, a session start takes a rule only if its `applies_at`
    // lists it.
    const std::string with_rules =
        INTRO + "\n\nRules that apply now:\n\n[PROCESS] Review the plan\nRead the plan first.";
    expect_line(ws.korvid({"rules", "context", "--phase", "session_start"}),
                context_payload("SessionStart", with_rules), "claude-code");
    expect_line(ws.korvid({"rules", "context", "--phase", "session-start", "--agent", "gemini-cli",
                           "--event", "SessionStart"}),
                context_payload("SessionStart", with_rules), "gemini-cli");
    // The agent name is trimmed and lower-cased here as well. Cursor gets one flat key, without
    // the `hookSpecificOutput` wrapper.
    expect_line(ws.korvid({"rules", "context", "--phase", "session_start", "--agent", " Cursor "}),
                Json{{"additional_context", with_rules}}, "cursor");
    expect_silent(ws.korvid({"rules", "context", "--phase", "session_start", "--agent", "devin"}),
                  "devin");
    // A session-start rule that is not a process rule, or a phase given as text, is not taken.
    ws.cache("principles:\n  p:\n    applies_at: [session_start]\nprocess:\n  q:\n"
             "    applies_at: session_start\n");
    // `p` lists the phase but is a principle. `q` is a process rule, but its `applies_at` is a
    // plain string, which is not read as a list of one.
    expect_line(ws.korvid({"rules", "context", "--phase", "session_start"}),
                context_payload("SessionStart", INTRO), "only listed process rules");
}

// A session-start row installed at user level stands back only where the repository's own
// hook file of the same agent carries its row; the rows are written by the real installer.
TEST(RulesContextPhases, UserLevelRowAsksTheAgentsOwnRepositoryFile) {
    Workspace ws;
    ws.cache(PHASE_CACHE);
    const std::string with_rules =
        INTRO + "\n\nRules that apply now:\n\n[PROCESS] Review the plan\nRead the plan first.";
    // `--user` marks the call as coming from a user-level row. If the repository has a row for the
    // same agent as well, both would inject the same text, so the user-level one stays silent.
    const std::vector<std::string> claude_user = {"rules", "context", "--phase", "session_start",
                                                  "--user"};
    const std::vector<std::string> cursor_user = {"rules",   "context", "--phase", "session_start",
                                                  "--agent", "cursor",  "--user"};
    (void)korvid::agent_hooks::install_session_start_hooks(ws.root(), {"cursor"});
    // Cursor's row is installed first, on its own, so that claude-code is tested with another
    // agent's row present. Installing both at once would not show that the right agent's file is
    // asked.
    expect_line(ws.korvid(claude_user), context_payload("SessionStart", with_rules),
                "only Cursor's repository row");
    expect_silent(ws.korvid(cursor_user), "Cursor's own row");

    (void)korvid::agent_hooks::install_session_start_hooks(ws.root(), {"claude-code"});
    expect_silent(ws.korvid(claude_user), "Claude Code's own row");
    // Without --user, or at another phase, the row changes nothing.
    expect_line(ws.korvid({"rules", "context", "--phase", "session_start"}),
                context_payload("SessionStart", with_rules), "no --user");
    expect_line(ws.korvid({"rules", "context", "--phase", "explore", "--user"}),
                context_payload("SessionStart",
                                HEADING + "\n\n[PRINCIPLE] Small diffs\nKeep each change small."
                                          "\n\n[PROCESS] always\nApplies everywhere."
                                          "\n\n[CHECK] Kept invariant\n"),
                "explore");
    TempDir outside;
    // There is no repository file to give way to, so the user-level row has to speak; with no
    // cache either, it gives the introduction alone.
    expect_line(ws.korvid(claude_user, std::nullopt, outside.path()),
                context_payload("SessionStart", INTRO), "outside a repository");
}

TEST(RulesContextPhases, InjectedTextStaysWithinItsBudget) {
    Workspace ws;
    // Heading 40 code points; each entry "\n\n[PROCESS] rNN\n" (16) + 1000 "é" = 1016, so eight
    // entries reach 8168; a ninth of 832 ends exactly on 9000 and fits, a tenth of any size
    // does not, and neither does the short one after it.
    std::string cache = "process:\n";
    // `é` takes two bytes, so a budget counted in bytes would be used up after about half as many
    // entries. Names must be three characters long, because the 16 in the sum above depends on it.
    auto add = [&](const std::string& name, std::size_t count) {
        cache += "  " + name + ":\n    description: \"" + repeat("\u00e9", int(count)) + "\"\n";
    };
    for (int i = 0; i < 8; ++i)
        add("r0" + std::to_string(i), 1000);
    // 16 + 816 = 832, and 8168 + 832 = 9000: an entry that fills the budget to the last code point
    // is still taken.
    add("r08", 816);
    add("r09", 1);
    add("r10", 1);
    ws.cache(cache);
    const auto run = ws.korvid({"rules", "context", "--phase", "explore"});
    // `ASSERT_`, not `EXPECT_`, up to the check of the ending: the steps after them would read an
    // empty parse result, or cut the text at a wrong position.
    ASSERT_EQ(run.exit_code, 0);
    const auto parsed = json::parse(run.out);
    ASSERT_TRUE(parsed.has_value()) << run.out;
    const std::string text = (*parsed)["hookSpecificOutput"]["additionalContext"];
    const std::string omission = "\n\n\u2026 more rules omitted \u2014 run `korvid rules show`.";
    ASSERT_TRUE(text.ends_with(omission));
    // The omission line is not part of the 9000, so it is taken off before the rest is measured.
    const std::string kept = text.substr(0, text.size() - omission.size());
    EXPECT_EQ(korvid::text::length(kept), 9000u);
    EXPECT_NE(kept.find("[PROCESS] r08\n"), std::string::npos);
    EXPECT_EQ(text.find("r09"), std::string::npos);
    EXPECT_EQ(text.find("r10"), std::string::npos);
    // `find` gives the first occurrence; if that is also the one at the very end, there is no
    // second.
    EXPECT_EQ(text.find(omission), text.size() - omission.size()) << "the omission line once";
}

// ---- Caches that cannot be used ---------------------------------------------------------------

TEST(RulesContextCache, AListIsNoCacheAndBrokenTextSilencesEverything) {
    Workspace ws;
    // Valid YAML of the wrong shape is treated as if there were no cache: the introduction and the
    // built-in rules stay in force, while `explore`, which depends on cached rules, has nothing to
    // say.
    ws.cache("- principles\n- process\n");
    expect_line(ws.korvid({"rules", "context", "--phase", "session_start"}),
                context_payload("SessionStart", INTRO), "list: introduction");
    expect_line(ws.enforce("git commit --no-verify"), permission("ask", NO_VERIFY_REASON),
                "list: built-ins");
    expect_silent(ws.korvid({"rules", "context", "--phase", "explore"}), "list: no rules");

    // A sequence left open, and bytes that are not UTF-8. Unlike the list above, a cache that
    // cannot be read at all silences the introduction and the built-in rules too, still with
    // status 0 and nothing on stderr.
    for (const char* broken : {"process: [unclosed\n", "process:\n  a: \xff\xfe\n"}) {
        ws.cache(broken);
        expect_silent(ws.korvid({"rules", "context", "--phase", "session_start"}), broken);
        expect_silent(ws.enforce("git commit --no-verify"), broken);
    }
    // Outside a repository only the session start answers.
    TempDir outside;
    // The built-in rules need no cache, yet they stay silent here: enforcement is tied to a
    // repository, whereas a session start gives its introduction in the same place.
    expect_silent(ws.korvid({"rules", "context", "--event", "PreToolUse"},
                            bash_event("git commit --no-verify"), outside.path()),
                  "enforcement outside a repository");
}

} // namespace
