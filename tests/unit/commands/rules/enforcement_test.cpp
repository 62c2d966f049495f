// Command enforcement below the hook command: the effective rules and the matching walk.
// (The hook answers themselves are tested end to end, through the binary.)

#include "korvid/commands/rules/rules.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvid::rules::detail {
namespace {

TEST(RulesEnforcement, OverridesStayInPlaceAndNewRulesFollow) {
    const Json cache = yaml::load("process:\n"
                                  "  new-rule:\n    enforcement: block\n    command_pattern: x\n"
                                  "  skip-tests:\n    enforcement: Block\n    status: active\n"
                                  "  no-verify:\n    description: Mine.\n    enforcement: 0\n"
                                  "  advisory:\n    description: no level\n");
    const Json rules = effective_enforcement_rules(cache);
    EXPECT_EQ(
        json::dump_compact(rules),
        json::dump_compact(Json{
            {"no-verify",
             {{"description", "Mine."},
              {"enforcement", "ask"},
              {"command_pattern", R"(\bgit\b[^;|&]*\s--no-verify\b)"}}},
            {"skip-tests",
             {{"description", std::string(DEFAULT_ENFORCEMENT_RULES[1].description)},
              {"enforcement", "Block"},
              {"command_pattern", std::string(DEFAULT_ENFORCEMENT_RULES[1].command_pattern)}}},
            {"new-rule", {{"description", ""}, {"enforcement", "block"}, {"command_pattern", "x"}}},
        }));
    // No cache, or a process section that is not a mapping: the built-ins alone.
    EXPECT_EQ(effective_enforcement_rules(Json()).size(), 2u);
    EXPECT_EQ(effective_enforcement_rules(yaml::load("process: text\n")).size(), 2u);
}

TEST(RulesEnforcement, LongHarmlessSearchesStillMatch) {
    // Repeated groups over a long command outrun the interpreter's depth limit; the walk
    // must not take that for "no match".
    std::string command;
    for (int i = 0; i < 20'000; ++i)
        command += "word ";
    command += "deploy";
    const Json rules = Json{{"long", {{"command_pattern", R"((?:\w+ )*deploy)"}}}};
    const auto matched = matched_enforcement_rule(command, rules);
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(matched->first, "long");
}

TEST(RulesEnforcement, ShapesThatFailTheWholeAnswer) {
    // The hook command turns these into silence; here they must raise, not pass quietly.
    EXPECT_THROW((void)matched_enforcement_rule("x", Json{{"r", {{"command_pattern", 5}}}}),
                 ValueError);
    EXPECT_THROW((void)enforcement_payload("git commit --no-verify", Json(),
                                           Json{{"harness", "off"}}, "claude-code"),
                 ValueError);
    EXPECT_THROW((void)enforcement_payload("git commit --no-verify", Json(), Json::array(), ""),
                 ValueError);
    // A pattern that is not text is only reached when no earlier rule matched.
    const Json rules =
        Json{{"a", {{"command_pattern", "commit"}}}, {"b", {{"command_pattern", 5}}}};
    EXPECT_EQ(matched_enforcement_rule("git commit", rules)->first, "a");
}

} // namespace
} // namespace korvid::rules::detail
