#include "korvid/utils/phases.hpp"

#include "korvid/support/text/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using korvid::phases::command_matches_gate;
using korvid::phases::filter_by_phase;
using korvid::phases::fold_phase;
using korvid::phases::is_gate_phase;
using Json = korvid::json::Json;
using Text = std::optional<std::string_view>;

TEST(Phases, FoldsLooselyWrittenPhases) {
    const struct {
        Text raw;
        std::string folded;
    } cases[] = {
        {"pre commit", "pre_commit"},
        {"pre-commit", "pre_commit"},
        {"Pre--Commit", "pre_commit"},
        {" PRE_COMMIT ", "pre_commit"},
        {"commit", "pre_commit"},
        {"pre\t-\ncommit", "pre_commit"},
        {"pre\u00a0commit", "pre_commit"},
        {"-push-", "pre_push"},
        {"PUSH", "pre_push"},
        {"Release", "pre_deploy"},
        {"deploy", "pre_deploy"},
        {"Investigate", "explore"},
        {"understand", "explore"},
        {"session-start", "session_start"},
        {"Session Start", "session_start"},
        {"pre__commit", "pre__commit"},
        {"pre_-commit", "pre__commit"},
        {"_commit_", "pre_commit"},
        {"pre_commit", "pre_commit"},
        {"pre_push", "pre_push"},
        {std::nullopt, ""},
        {"", ""},
        {"   ", ""},
        {"-_-", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fold_phase(c.raw), c.folded) << c.raw.value_or("<absent>");
}

TEST(Phases, AliasTargetsAreNotLookedUpAgain) {
    // "pre_deploy" is a target, never a key; "explore" likewise.
    EXPECT_EQ(fold_phase("pre deploy"), "pre_deploy");
    EXPECT_EQ(fold_phase("Explore"), "explore");
}

TEST(Phases, GatePhases) {
    for (const Text phase : {Text("commit"), Text("pre-commit"), Text("pre_push"), Text("Push")})
        EXPECT_TRUE(is_gate_phase(phase)) << *phase;
    for (const Text phase :
         {Text("pre_deploy"), Text("deploy"), Text("explore"), Text("session_start"), Text("   "),
          Text(""), Text(std::nullopt), Text("pre__commit"), Text("pre_-commit")})
        EXPECT_FALSE(is_gate_phase(phase)) << phase.value_or("<absent>");
}

TEST(Phases, CommitGateMatchesGitCommitAndAdd) {
    const struct {
        Text command;
        bool matches;
    } cases[] = {
        {"git commit -m x", true},
        {"git add .", true},
        {"git add", true},
        {"cd repo && git commit", true},
        {"git commit;echo done", true},
        {"git commit|tee log", true},
        {"git commit&", true},
        {"git commit&&echo ok", true},
        {"git\tcommit", true},
        {"git  \t commit --amend", true},
        {"git\ncommit", true},
        {"git commit\n", true},
        {"git\u00a0commit", true},
        {"GIT_AUTHOR_NAME=bot git commit -m wip", true},
        {"env FOO=1 git add -A", true},
        {"/usr/bin/git commit", true},
        {"sudo git commit", true},
        {"(cd repo; git commit)", false},
        {"(git commit -m x)", true},
        {"npm test; git add src && git commit -m done", true},
        {"echo 'git commit now'", true},
        {"bash -c \"git commit -m msg\"", true},
        {"bash -c 'git commit'", false},
        {"git commit\"", false},
        {"git -C repo commit", false},
        {"git commit-tree abc", false},
        {"git commits", false},
        {"git addendum", false},
        {"git-commit", false},
        {"GIT COMMIT", false},
        {"git Commit", false},
        {"legit commit", false},
        {"my_git commit", false},
        {"\u00e9git commit", false},
        {"git status", false},
        {"git push origin main", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_matches_gate(c.command, "pre_commit"), c.matches)
            << c.command.value_or("<absent>");
}

TEST(Phases, PushGatesOnlyThePushPhase) {
    for (const Text phase : {Text("push"), Text("pre-push"), Text("pre_push")})
        EXPECT_TRUE(command_matches_gate("git push origin main", phase)) << *phase;
    EXPECT_FALSE(command_matches_gate("git push origin main", "pre_commit"));
    EXPECT_FALSE(command_matches_gate("git commit -m x", "pre_push"));
    EXPECT_TRUE(command_matches_gate("git fetch && git push", "push"));
}

TEST(Phases, PhasesWithoutAGateMatchNoCommand) {
    for (const Text phase :
         {Text("pre_deploy"), Text("explore"), Text("session_start"), Text(""), Text(std::nullopt)})
        for (const char* command : {"git commit -m x", "git push", "git add ."})
            EXPECT_FALSE(command_matches_gate(command, phase)) << command;
}

TEST(Phases, GateWhiteSpaceIsTheSetFoldingTrims) {
    // Every character that separates git from its subcommand, or ends the subcommand, is
    // white space by the same rule folding uses: U+001C..U+001F count, U+180E does not.
    for (char32_t cp = 1; cp <= 0x3100; ++cp) {
        std::string space;
        korvid::text::append_utf8(space, cp);
        const bool is_space = korvid::text::is_space(cp);
        EXPECT_EQ(command_matches_gate("git" + space + "commit", "pre_commit"), is_space)
            << std::hex << static_cast<unsigned>(cp);
        const bool ends_subcommand = is_space || cp == U';' || cp == U'&' || cp == U'|';
        EXPECT_EQ(command_matches_gate("git commit" + space + "x", "pre_commit"), ends_subcommand)
            << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Phases, CommandThatIsNotUtf8IsStillChecked) {
    EXPECT_TRUE(command_matches_gate("echo \xff\xfe && git commit -m x", "commit"));
}

TEST(Phases, FilterKeepsRulesThatApplyAtThePhase) {
    const Json rules = Json::array({
        {{"slug", "commit-only"}, {"applies_at", {"pre_commit"}}},
        {{"slug", "empty"}, {"applies_at", Json::array()}},
        {{"slug", "missing"}},
        {{"slug", "text"}, {"applies_at", "pre_push"}},
        {{"slug", "null"}, {"applies_at", nullptr}},
        {{"slug", "push-only"}, {"applies_at", {"pre_push"}}},
        {{"slug", "hyphenated"}, {"applies_at", {"pre-commit"}}},
        {{"slug", "upper"}, {"applies_at", {"PRE_COMMIT"}}},
        {{"slug", "number-entry"}, {"applies_at", {1, "explore"}}},
        {{"slug", "several"}, {"applies_at", {"explore", "pre_commit"}}},
        "not a rule",
        42,
    });
    const Json kept = filter_by_phase(rules, "commit");
    std::vector<std::string> slugs;
    for (const auto& rule : kept)
        slugs.push_back(rule.at("slug").get<std::string>());
    EXPECT_EQ(slugs, (std::vector<std::string>{"commit-only", "empty", "missing", "text", "null",
                                               "several"}));
    EXPECT_EQ(kept[0], rules[0]) << "rules come back as they were";
}

TEST(Phases, FilterWithoutAPhaseKeepsEverythingInOrder) {
    const Json rules = Json::array({{{"applies_at", {"pre_push"}}}, "not a rule", 3});
    EXPECT_EQ(filter_by_phase(rules, std::nullopt), rules);
    EXPECT_EQ(filter_by_phase(rules, ""), rules);
}

TEST(Phases, FilterWithABlankPhaseStillFilters) {
    const Json rules = Json::array(
        {{{"applies_at", {"pre_push"}}}, {{"applies_at", {""}}}, {{"name", "everywhere"}}});
    EXPECT_EQ(filter_by_phase(rules, "-_-"),
              Json::array({{{"applies_at", {""}}}, {{"name", "everywhere"}}}));
}

TEST(Phases, FilterOfSomethingThatIsNotAListIsEmpty) {
    EXPECT_EQ(filter_by_phase(Json(), "commit"), Json::array());
    EXPECT_EQ(filter_by_phase(Json::object({{"applies_at", {"pre_commit"}}}), std::nullopt),
              Json::array());
}
