#include "korvid/agents/usage_count.hpp"

#include "korvid/platform/paths.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvid::usage_count {
namespace {

using testkit::TempDir;
using testkit::write_file;
using OS = std::optional<std::string_view>;
using OK = std::optional<std::string>;

// The rows of the key table assume the fallback subcommand set (no command paths installed).
class HistogramKeys : public ::testing::Test {
  protected:
    void SetUp() override { set_command_paths(nullptr); }
    void TearDown() override { set_command_paths(nullptr); }
};

TEST_F(HistogramKeys, OneConventionForEveryToolCall) {
    struct Case {
        OS name;
        OS command;
        OK key;
    };
    const Case cases[] = {
        {"Skill", "anything", "Skill"},
        {"mcp__korvid__get_memories", {}, "korvid:mcp:get_memories"},
        {"mcp__korvid__GET_MEMORIES", {}, "korvid:mcp:GET_MEMORIES"},
        {"mcp_korvid_get_context", {}, "korvid:mcp:get_context"},
        {"MCP__Korvid__get_context", {}, "korvid:mcp:get_context"},
        {"mcp__korvid-dev__get_context", {}, "korvid:mcp:get_context"},
        {"mcp__korvid-x__y__z", {}, "korvid:mcp:y__z"},
        {"mcp__korvid__", {}, std::nullopt},
        {"mcp__korvid___x", {}, std::nullopt},
        {"mcp__korvid-__x", {}, std::nullopt},
        {"mcp__korvid__a\nb", {}, std::nullopt},
        {"mcp__korvid__x\n", {}, "korvid:mcp:x"},
        {"MCP__korvid__", {}, "MCP__korvid__"},
        {"mcp__korvidx__x", {}, "mcp__korvidx__x"},
        {"mcp__other__create_issue", {}, "mcp__other__create_issue"},
        {"Bash", "korvid sync", "korvid:cli:sync"},
        {"Bash", "korvid sync && git push", "korvid:cli:sync"},
        {"Bash", "korvid setup /private/path", "korvid:cli:setup"},
        {"Bash", "korvid rules -v show", "korvid:cli:rules"},
        {"Bash", "korvid rules show", "korvid:cli:rules"},
        {"Bash", "korvid   rules\tshow", "korvid:cli:rules"},
        {"Bash", "korvid --version", "Bash"},
        {"Bash", "korvid", "Bash"},
        {"Bash", " korvid sync", "Bash"},
        {"Bash", "git status", "sh:git"},
        {"Bash", "npm run build", "sh:npm"},
        {"Bash", "Git status", "Bash"},
        {"Bash", "/usr/bin/git status", "Bash"},
        {"Bash", "FOO=1 pytest", "Bash"},
        {"Bash", "cd repo && git status", "Bash"},
        {"Bash", {}, "Bash"},
        {"Bash", "", "Bash"},
        {"Bash", " \t ", "Bash"},
        {"Shell", "git status", "Shell"},
        {"", "x", std::nullopt},
        {{}, "x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(histogram_key_for_tool_call(c.name, c.command), c.key)
            << c.name.value_or("(none)") << " / " << c.command.value_or("(none)");
    EXPECT_EQ(histogram_key_for_tool_call("Shell", "git status", {"Shell"}), "sh:git");
    EXPECT_TRUE(is_korvid_memory_tool("mcp__korvid__get_memories"));
    EXPECT_FALSE(is_korvid_memory_tool("mcp__korvid__GET_MEMORIES"));
    EXPECT_FALSE(is_korvid_memory_tool(std::nullopt));
}

TEST(BashFirstTokens, ProgramOrRunAScriptForm) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"git   status", "git"},
        {"npm run", "npm"},
        {"npm test", "npm"},
        {"yarn run test --watch", "yarn run test"},
        {"pnpm run --silent build", "pnpm run --silent"},
        {"npx run x", "npx"},
        {"/usr/bin/git status", "/usr/bin/git"},
        {"git\xc2\xa0status", "git"}, // a no-break space splits like a blank
    };
    for (const auto& [cmd, expected] : cases)
        EXPECT_EQ(bash_first_tokens(cmd), expected) << cmd;
}

TEST_F(HistogramKeys, TheAllowlistFollowsTheInstalledCommandPaths) {
    // The list is asked once, on the first key that needs it, then kept for the process.
    static int asked = 0;
    asked = 0;
    set_command_paths([] {
        ++asked;
        return KeySet{"rules", "rules show", "state", "state graph", "state graph deep"};
    });
    EXPECT_EQ(asked, 0);
    std::vector<OK> keys;
    for (const char* cmd : {"korvid rules show --json", "korvid rules other",
                            "korvid state graph deep", "korvid state deep", "korvid sync"})
        keys.push_back(histogram_key_for_tool_call("Bash", cmd));
    const std::vector<OK> expected = {"korvid:cli:rules show", "korvid:cli:rules",
                                      "korvid:cli:state graph", "korvid:cli:state", "Bash"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(detail::known_korvid_subcommands().count("state graph deep"));
    EXPECT_EQ(asked, 1);
}

TEST_F(HistogramKeys, FallbackWithoutCommandPaths) {
    const KeySet fallback(std::begin(STATIC_SUBCOMMAND_FALLBACK),
                          std::end(STATIC_SUBCOMMAND_FALLBACK));
    // None installed, a list that names nothing, a list that fails: the fallback is used and kept.
    const CommandPaths lists[] = {
        nullptr,
        [] { return KeySet{}; },
        []() -> KeySet { throw std::runtime_error("no tree"); },
    };
    for (const CommandPaths list : lists) {
        set_command_paths(list);
        EXPECT_EQ(detail::known_korvid_subcommands(), fallback);
        EXPECT_EQ(&detail::known_korvid_subcommands(), &detail::known_korvid_subcommands());
    }
    EXPECT_EQ(std::size(STATIC_SUBCOMMAND_FALLBACK), 23u);
    EXPECT_EQ(std::size(SHELL_PROGRAM_ALLOWLIST), 54u);
}

TEST(ToolHistogram, EmptyWalk) {
    const ToolHistogram h;
    const auto [breakdown, usage] = h.result();
    EXPECT_TRUE(breakdown.is_null());
    EXPECT_TRUE(usage.is_null());
    EXPECT_EQ(h.skill_calls(), Json::object());
    EXPECT_EQ(h.memory_reads(), Json::object());
}

TEST(ToolHistogram, SixtyKeysKeepFortyNineAndOther) {
    ToolHistogram h;
    for (int i = 0; i < 60; ++i)
        h.observe("tool" + std::to_string(i));
    h.observe("tool3"); // an early key still counts on its own
    const Json breakdown = h.result().first;
    ASSERT_EQ(breakdown.size(), 50u);
    EXPECT_EQ(breakdown["tool0"], 1);
    EXPECT_EQ(breakdown["tool3"], 2);
    EXPECT_EQ(breakdown["tool48"], 1);
    EXPECT_FALSE(breakdown.contains("tool49"));
    EXPECT_EQ(breakdown["other"], 11);
    EXPECT_EQ(breakdown.items().begin().key(), "tool0");
    EXPECT_EQ((--breakdown.end()).key(), "other");
}

TEST(ToolHistogram, SkillsAndMemoryReads) {
    ToolHistogram h(KeySet{"a", "b"});
    h.observe("Skill", std::nullopt, "korvid-review");
    h.observe("Skill", std::nullopt, "lint-fix");
    h.observe("Skill", std::nullopt, "korvid-review");
    h.observe("Skill", std::nullopt, "");
    h.observe("Skill");
    h.observe("mcp__korvid__get_memories", std::nullopt, std::nullopt, "a");
    h.observe("mcp__korvid__get_memories", std::nullopt, std::nullopt, "a");
    h.observe("mcp__korvid__get_memories", std::nullopt, std::nullopt, "private");
    h.observe("", std::nullopt, std::nullopt, "b"); // unkeyable, the read still counts
    EXPECT_EQ(json::dump_compact(h.skill_calls()), R"({"korvid-review":2,"lint-fix":1})");
    EXPECT_EQ(json::dump_compact(h.memory_reads()), R"({"a":2,"b":1})");
    const auto [breakdown, usage] = h.result();
    EXPECT_EQ(json::dump_compact(breakdown), R"({"Skill":5,"korvid:mcp:get_memories":3})");
    EXPECT_EQ(json::dump_compact(usage), R"({"skills":["korvid-review"]})");

    ToolHistogram no_allowlist;
    no_allowlist.observe("mcp__korvid__get_memories", std::nullopt, std::nullopt, "a");
    EXPECT_EQ(no_allowlist.memory_reads(), Json::object());
}

TEST(ToolHistogram, SkillCallsKeepTheMostUsed) {
    ToolHistogram h;
    for (int i = 0; i < 31; ++i)
        h.observe("Skill", std::nullopt, "s" + std::to_string(i));
    Json calls = h.skill_calls();
    EXPECT_EQ(calls.size(), 30u);
    EXPECT_FALSE(calls.contains("s30"));
    h.observe("Skill", std::nullopt, "late");
    h.observe("Skill", std::nullopt, "late");
    calls = h.skill_calls();
    EXPECT_EQ(calls.items().begin().key(), "late");
    EXPECT_TRUE(calls.contains("s28"));
    EXPECT_FALSE(calls.contains("s29"));

    ToolHistogram many;
    for (int i = 0; i < 51; ++i)
        many.observe("Skill", std::nullopt, "korvid-" + std::to_string(i));
    EXPECT_EQ(many.result().second["skills"].size(), 50u);
    EXPECT_EQ(many.skill_call_counts.get("korvid-50"), 1);
}

TEST(CapHistogram, FiftyKeysPlusOtherKeepTheSum) {
    Counter descending;
    for (int i = 52; i >= 1; --i)
        descending.add("k" + std::to_string(i), i);
    Json capped = cap_histogram(descending);
    EXPECT_EQ(capped.size(), 51u);
    EXPECT_EQ(capped["k3"], 3);
    EXPECT_FALSE(capped.contains("k2"));
    EXPECT_EQ(capped["other"], 3);
    EXPECT_EQ((--capped.end()).key(), "other");

    Counter flat;
    for (int i = 0; i < 52; ++i)
        flat.add("k" + std::to_string(i));
    capped = cap_histogram(flat);
    EXPECT_TRUE(capped.contains("k49"));
    EXPECT_FALSE(capped.contains("k50"));
    EXPECT_EQ(capped["other"], 2);

    Counter with_other;
    with_other.add("other", 100);
    for (int i = 0; i < 50; ++i)
        with_other.add("k" + std::to_string(i), i == 0 ? 1 : 5);
    capped = cap_histogram(with_other);
    EXPECT_EQ(capped.size(), 50u);
    EXPECT_EQ(capped.items().begin().key(), "other");
    EXPECT_EQ(capped["other"], 101);
}

TEST(ToolHistogram, FoldAddsASubagentWalk) {
    ToolHistogram main_walk(KeySet{"m"});
    main_walk.observe("Read");
    main_walk.observe("Skill", std::nullopt, "korvid-a");
    ToolHistogram sub(KeySet{"m"});
    sub.observe("Read");
    sub.observe("Bash", "git log");
    sub.observe("Skill", std::nullopt, "korvid-b");
    sub.observe("Skill", std::nullopt, "korvid-a");
    sub.observe("mcp__korvid__get_memories", std::nullopt, std::nullopt, "m");
    main_walk.fold(sub);
    const auto [breakdown, usage] = main_walk.result();
    EXPECT_EQ(json::dump_compact(breakdown), R"({"Read":2,"Skill":3,"sh:git":1,)"
                                             R"("korvid:mcp:get_memories":1})");
    EXPECT_EQ(json::dump_compact(usage), R"({"skills":["korvid-a","korvid-b"]})");
    EXPECT_EQ(json::dump_compact(main_walk.skill_calls()), R"({"korvid-a":2,"korvid-b":1})");
    EXPECT_EQ(json::dump_compact(main_walk.memory_reads()), R"({"m":1})");
}

TEST(GovernedMemoryKeys, FromTheLocalCacheOnly) {
    TempDir repo;
    const auto cache = paths::memories_file(repo.path());
    EXPECT_FALSE(governed_memory_keys(repo.path()));
    const std::pair<std::string, std::optional<KeySet>> cases[] = {
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {R"([{"key":""},{"nokey":1},"x"])", std::nullopt},
        {R"([{"key":"a"},{"key":"b"},{"key":""},{"key":3}])", KeySet{"a", "b"}},
        {R"({"memories":[{"key":"c"}]})", KeySet{"c"}},
    };
    for (const auto& [content, expected] : cases) {
        write_file(cache, content);
        EXPECT_EQ(governed_memory_keys(repo.path()), expected) << content;
    }
}

} // namespace
} // namespace korvid::usage_count
