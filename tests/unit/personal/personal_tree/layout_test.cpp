/*
 * Pins down where things lie in the personal tree and which names may become part of a path. Keys
 * and slugs are checked against fixed rules before use, and the slug makers turn free text into
 * names. Path functions only compute, so the layout test also checks that calling them leaves the
 * disk alone. Most cases are tables of input and expected result, and a new rule for names is best
 * added there as another row.
 */
#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "../home_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvid::personal_tree {
namespace {

using testing::HomeTest;

class LayoutTest : public HomeTest {};

TEST_F(LayoutTest, MembersLieUnderTheRootAndNothingIsCreated) {
    EXPECT_EQ(user_dir(), tree());
    EXPECT_EQ(rules_file(), tree() / "rules.yaml");
    EXPECT_EQ(memory_dir(), tree() / "memory");
    EXPECT_EQ(skills_dir(), tree() / "skills");
    EXPECT_EQ(docs_dir(), tree() / "docs");
    EXPECT_EQ(meta_file(), tree() / ".meta.yaml");
    EXPECT_EQ(detail::memory_path("k"), tree() / "memory" / "k.md");
    EXPECT_EQ(detail::archived_memory_path("k"), tree() / "memory" / ".archive" / "k.md");
    // Runs after all the path functions above; had one of them created its folder, the root would
    // exist by now.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".korvid"));
}

TEST_F(LayoutTest, MemoryPathsRefuseInvalidKeys) {
    // The key becomes part of a file name, so "../x" would turn into memory/../x.md, which lies
    // outside the memory folder. Both path functions must refuse it by themselves, without relying
    // on the caller to validate.
    for (const char* key : {"../x", "a/b", ".archive", ""}) {
        EXPECT_THROW((void)detail::memory_path(key), PersonalContextError) << key;
        EXPECT_THROW((void)detail::archived_memory_path(key), PersonalContextError) << key;
    }
}

TEST(Contracts, MemoryKeysAndSlugs) {
    // 40 characters is the longest name allowed, so the pair tests both sides of the limit.
    const std::string forty(40, 'a');
    const std::string forty_one(41, 'a');
    struct Case {
        std::string value;
        bool memory_key;
        bool slug;
    };
    // The two columns differ in one row only, a_b-c: the underscore is allowed in memory keys but
    // not in slugs. The "abc\n" row catches a pattern whose end anchor tolerates a final newline.
    const Case cases[] = {
        {"a", true, true},
        {forty, true, true},
        {"a_b-c", true, false},
        {"a-b", true, true},
        {"", false, false},
        {forty_one, false, false},
        {"Abc", false, false},
        {"a b", false, false},
        {"a.b", false, false},
        {"a/b", false, false},
        {"..", false, false},
        {"abc\n", false, false},
        {"caf\xc3\xa9", false, false},
    };
    // The yes-or-no checks and the throwing validators must agree on every value, and a valid
    // value comes back unchanged, not normalised.
    for (const auto& c : cases) {
        EXPECT_EQ(detail::is_memory_key(c.value), c.memory_key) << c.value;
        EXPECT_EQ(detail::is_skill_slug(c.value), c.slug) << c.value;
        if (c.memory_key)
            EXPECT_EQ(validate_memory_key(c.value), c.value);
        else
            EXPECT_THROW(validate_memory_key(c.value), PersonalContextError);
        if (c.slug) {
            EXPECT_EQ(validate_skill_slug(c.value), c.value);
            EXPECT_EQ(validate_doc_slug(c.value), c.value);
        } else {
            EXPECT_THROW(validate_skill_slug(c.value), PersonalContextError);
            EXPECT_THROW(validate_doc_slug(c.value), PersonalContextError);
        }
    }
}

// Returns the text of the error, or an empty string if nothing was thrown, so a missing error
// shows up as a plain mismatch. Exceptions of other types pass through and fail the test.
std::string message_of(void (*fn)(std::string_view), std::string_view value) {
    try {
        fn(value);
    } catch (const PersonalContextError& e) {
        return e.what();
    }
    return "";
}

TEST(Contracts, MessagesQuoteTheValue) {
    // The validators return a value, but message_of takes a pointer to a void function. These
    // lambdas drop the result, and having no captures they convert to such a pointer.
    const auto memory = [](std::string_view v) { (void)validate_memory_key(v); };
    const auto skill = [](std::string_view v) { (void)validate_skill_slug(v); };
    const auto doc = [](std::string_view v) { (void)validate_doc_slug(v); };
    EXPECT_EQ(message_of(memory, "Foo Bar"),
              "invalid memory key 'Foo Bar': use lowercase letters, digits, hyphen or "
              "underscore (1-40 chars)");
    EXPECT_EQ(message_of(skill, "A_b"),
              "invalid skill slug 'A_b': use lowercase letters, digits or hyphen (1-40 chars)");
    EXPECT_EQ(message_of(doc, "x.y"),
              "invalid doc slug 'x.y': use lowercase letters, digits or hyphen (1-40 chars)");
}

TEST(Slugs, RuleNames) {
    // Hyphens at the ends are stripped but inner runs are kept: in "a - b" both spaces become
    // hyphens around the existing one, giving three. A name with nothing usable falls back to
    // "rule", and 60 characters pass uncut, unlike skill names.
    const std::pair<std::string, std::string> cases[] = {
        {"Local-First Architecture", "local-first-architecture"},
        {"  Local First  ", "local-first"},
        {"!!!", "rule"},
        {"   ", "rule"},
        {std::string(60, 'x'), std::string(60, 'x')},
        {"a - b", "a---b"},
        {"--Edge--", "edge"},
    };
    for (const auto& [name, slug] : cases)
        EXPECT_EQ(slugify_rule_name(name), slug) << name;
}

TEST(Slugs, SkillNames) {
    // The last name is split into pieces because a hex escape takes in every hex digit that
    // follows, and the "c" of "code" would be read as part of \xaf. Its leading non-ASCII letter
    // vanishes with the trimmed edge, and the inner one becomes a single hyphen.
    const std::pair<std::string, std::string> cases[] = {
        {"Deploy Checklist", "deploy-checklist"},
        {"???", "skill"},
        {std::string(50, 'q'), std::string(40, 'q')},
        // The cut at 40 leaves a hyphen at the end, which goes.
        {std::string(39, 'a') + " b", std::string(39, 'a')},
        {"\xc3\x9c"
         "n"
         "\xc3\xaf"
         "code",
         "n-code"},
    };
    for (const auto& [name, slug] : cases) {
        EXPECT_EQ(slugify_skill_name(name), slug) << name;
        // Whatever the input, the result has to pass the slug check, since it goes on to be used
        // as a slug. This includes the fallback "skill" and names cut at 40.
        EXPECT_TRUE(detail::is_skill_slug(slugify_skill_name(name)));
    }
}

TEST(Tables, RuleTypesAndSections) {
    EXPECT_EQ(section_for_rule_type("adr"), "adrs");
    // Matching is exact, so a capital letter is enough to miss. Unknown names give nullopt in both
    // directions rather than a default section or type.
    EXPECT_EQ(section_for_rule_type("Principle"), std::nullopt);
    EXPECT_EQ(rule_type_for_section("constraints"), "constraint");
    EXPECT_EQ(rule_type_for_section("guardrails"), std::nullopt);
}

} // namespace
} // namespace korvid::personal_tree
