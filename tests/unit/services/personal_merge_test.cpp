/*
 * Checks how personal items are merged with a repository's: in lists, repository items come first
 * and win a clash, and the surviving personal items follow. The generic merge_by_key is tested
 * first, then the merges for skills, memories, docs and rules, which differ in how an item is
 * matched. Skill clashes also produce log warnings, which warnings_of collects.
 */
#include "korvid/services/personal_merge.hpp"
#include "korvid/support/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvid::personal_merge {
namespace {

std::vector<std::string> warnings_of(const std::function<void()>& call) {
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it has to be detached before this function returns.
    // Messages of other levels are dropped.
    log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
        if (level == log::Level::Warning)
            lines.emplace_back(message);
    });
    call();
    log::set_sink(nullptr);
    return lines;
}

Json skill(std::string_view slug, Json extra = Json::object()) {
    Json item = {{"contextType", "skill:" + std::string(slug)}};
    for (auto& [key, value] : extra.items())
        item[key] = value;
    return item;
}

TEST(PersonalMerge, ByKeyKeepsRepositoryOrderThenSurvivingPersonalItems) {
    const Json personal = Json::array({{{"k", "a"}, {"v", "p1"}},
                                       {{"k", ""}, {"v", "p2"}},
                                       {{"k", "b"}, {"v", "p3"}},
                                       {{"k", "c"}, {"v", "p4"}},
                                       {{"k", "c"}, {"v", "p5"}}});
    const Json repo = Json::array(
        {{{"k", "b"}, {"v", "r1"}}, {{"k", ""}, {"v", "r2"}}, {{"k", "b"}, {"v", "r3"}}});
    std::vector<std::string> shadowed;
    const Json merged = merge_by_key(
        personal, repo, [](const Json& item) { return item["k"].get<std::string>(); },
        [&](const std::string& key, const Json& item) {
            shadowed.push_back(key + "=" + item["v"].get<std::string>());
        });
    std::vector<std::string> values;
    for (const Json& item : merged)
        values.push_back(item["v"]);
    // Both repository items with key b stay. Of the personal items only p3 goes, because b is
    // taken; both c items stay, and an empty key does not count as a clash, so p2 stays beside r2.
    EXPECT_EQ(values, (std::vector<std::string>{"r1", "r2", "r3", "p1", "p2", "p4", "p5"}));
    EXPECT_EQ(shadowed, std::vector<std::string>{"b=p3"});
    // Each item gets the same key here, so this shows that duplicates within one side are not
    // collapsed.
    EXPECT_EQ(merge_by_key(personal, Json::array(), [](const Json&) { return "x"; }), personal);
    EXPECT_EQ(merge_by_key(Json::array(), repo, [](const Json&) { return "x"; }), repo);
}

TEST(PersonalMerge, SkillsWarnOncePerDroppedPersonalSkill) {
    const Json personal = Json::array({skill("dup", {{"source", "personal-tree"}}), skill("dup"),
                                       skill("mine"), skill("BAD"), skill("team-one")});
    const Json repo =
        Json::array({skill("dup", {{"source", "team"}}), skill("dup"),
                     skill("team-one", {{"metadata", {{"scope", "team"}}}}), skill("BAD")});
    Json merged;
    const auto warnings = warnings_of([&] { merged = merge_skills(personal, repo); });
    // Four repository skills plus two survivors. BAD is on both sides but does not count as a
    // clash, so it is kept twice and gives no warning.
    ASSERT_EQ(merged.size(), 6u);
    EXPECT_EQ(merged[4], skill("mine"));
    EXPECT_EQ(merged[5], skill("BAD"));
    // The personal source falls back to "personal" when the item has none. On the repository side,
    // team-one takes "team" from its metadata scope, while the dup rows have no such scope and are
    // reported as "project".
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "personal skill 'dup' (source=personal-tree) is shadowed by a repo skill of the "
                  "same slug (source=project) \u2014 the repo version wins",
                  "personal skill 'dup' (source=personal) is shadowed by a repo skill of the same "
                  "slug (source=project) \u2014 the repo version wins",
                  "personal skill 'team-one' (source=personal) is shadowed by a repo skill of the "
                  "same slug (source=team) \u2014 the repo version wins"}));
    EXPECT_TRUE(warnings_of([&] { (void)merge_skills(personal, Json::array()); }).empty());
}

TEST(PersonalMerge, MemoriesDocsAndFlatRules) {
    const Json memories =
        merge_memories(Json::array({{{"contextType", "memory:"}},
                                    {{"contextType", "memory:k"}, {"v", 1}},
                                    {{"key", "other"}}}),
                       Json::array({{{"contextType", "memory:"}}, {{"context_type", "memory:k"}}}));
    // Only the personal memory:k goes: the repository's context_type spelling matches it. The bare
    // memory: prefix gives no key, so it stays on both sides, and the item without a context type
    // stays too.
    EXPECT_EQ(memories.size(), 4u);

    const Json docs =
        merge_docs(Json::array({{{"contextType", "doc:Guide"}},
                                {{"contextType", "doc:a:b"}, {"p", 1}},
                                {{"contextType", "note:x"}}}),
                   Json::array({{{"contextType", "doc:a:b"}}, {{"contextType", "note:x"}}}));
    // The missing "p" shows that the repository's doc:a:b won. note:x is not a doc, so it is not
    // matched and appears twice.
    EXPECT_EQ(docs, Json::array({{{"contextType", "doc:a:b"}},
                                 {{"contextType", "note:x"}},
                                 {{"contextType", "doc:Guide"}},
                                 {{"contextType", "note:x"}}}));

    const Json rules =
        merge_rules_list(Json::array({{{"ruleType", "check"}, {"name", "N"}, {"side", "p"}},
                                      {{"ruleType", "adr"}, {"name", "N"}},
                                      {{"name", "loose"}, {"side", "p"}}}),
                         Json::array({{{"ruleType", "check"}, {"name", "N"}, {"side", "r"}},
                                      {{"name", "loose"}, {"side", "r"}}}));
    // A rule is matched by type and name together, so the adr named N survives the check named N.
    // Rules without a type still match by name.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["side"], "r");
    EXPECT_EQ(rules[2]["ruleType"], "adr");
}

TEST(PersonalMerge, RuleSections) {
    const Json personal = {{"checks", {{"a", {{"v", "pa"}}}, {"b", {{"v", "pb"}}}}},
                           {"principles", Json::array({"keep me"})},
                           {"constraints", {{"x", 1}}},
                           {"guardrails", nullptr},
                           {"empty", Json::array()}};
    const Json repo = {{"checks", {{"b", {{"v", "rb"}}}, {"c", {{"v", "rc"}}}}},
                       {"constraints", Json::array({"repo list"})},
                       {"guardrails", {{"g", 1}}}};
    const Json merged = merge_rule_sections(personal, repo);
    EXPECT_EQ(merged["checks"].dump(), R"({"a":{"v":"pa"},"b":{"v":"rb"},"c":{"v":"rc"}})");
    EXPECT_EQ(merged["principles"], Json::array({"keep me"}));
    // An object and a list cannot be merged by key, so the repository's value replaces the
    // personal one whole.
    EXPECT_EQ(merged["constraints"], Json::array({"repo list"}));
    EXPECT_EQ(merged["guardrails"], Json({{"g", 1}}));
    // An empty personal list comes out as an empty object, while the filled list above is kept as
    // a list.
    EXPECT_EQ(merged["empty"], Json::object());
    EXPECT_EQ(merged.size(), 5u);
}

} // namespace
} // namespace korvid::personal_merge
