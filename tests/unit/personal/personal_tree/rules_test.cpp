/*
 * Pins how personal rules are added to one YAML file and read back, either as nested sections or
 * as a flat list. An add turns the type into a section and the name into a slug, then rewrites the
 * file with the new entry in it. Readers treat an unusable file as empty, while an add refuses it
 * and leaves its bytes alone, so a damaged file is never replaced by a fresh one. The last test
 * runs adds from several processes at once to show that none is lost.
 */
#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "../home_fixture.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace korvid::personal_tree {
namespace {

using testing::HomeTest;

class RulesTest : public HomeTest {
  protected:
    // Adds a rule with only the required fields, so tests that care about optional ones build a
    // RuleInput themselves. Returns the slug that the add reports.
    static std::string add(std::string_view type, std::string_view name, bool force = false) {
        RuleInput rule;
        rule.rule_type = std::string(type);
        rule.name = std::string(name);
        rule.description = "why " + std::string(name);
        rule.force = force;
        return add_personal_rule(rule);
    }

    // An empty result means the rule was accepted, and then it really has been written to the
    // file.
    std::string error_of(const RuleInput& rule) {
        try {
            (void)add_personal_rule(rule);
        } catch (const PersonalContextError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(RulesTest, NoFileOrUnusableFileReadsEmpty) {
    EXPECT_EQ(load_personal_rules(), Json::object());
    EXPECT_EQ(personal_rules_as_list(), Json::array());
    // In turn: an empty file, a list and a plain scalar where a mapping is needed, broken YAML,
    // and a byte that is not UTF-8. Reading reports none of these as an error.
    for (const std::string text : {"", "- a\n- b\n", "plain\n", "a: [\n", "a: \xff\n"}) {
        testkit::write_file(rules_file(), text);
        EXPECT_EQ(load_personal_rules(), Json::object()) << text;
        EXPECT_EQ(personal_rules_as_list(), Json::array()) << text;
    }
}

TEST_F(RulesTest, FirstAddCreatesTheTreeWithOneEntry) {
    EXPECT_EQ(add("principle", "Local First"), "local-first");
    const Json rules = load_personal_rules();
    ASSERT_EQ(rules.size(), 1u);
    // Refers into rules, so rules has to outlive it. The slug is the key, while the title below
    // keeps the name as typed.
    const Json& entry = rules["principles"]["local-first"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items())
        keys.push_back(k);
    // Optional fields that were not given leave no key behind, and the four that remain are
    // written in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "description", "status", "updated_at"}));
    EXPECT_EQ(entry["title"], "Local First");
    EXPECT_EQ(entry["status"], "active");
    EXPECT_TRUE(entry["updated_at"].is_string());
    EXPECT_EQ(testing::mode_of(rules_file()), 0600u);
    EXPECT_EQ(testing::mode_of(tree()), 0700u);
}

TEST_F(RulesTest, EmptyOptionalFieldsAreNotWrittenAndFlattenToDefaults) {
    RuleInput rule{.rule_type = "check", .name = "Lint", .description = "d"};
    // These are set but empty, which must count the same as not set.
    rule.rationale = "";
    rule.command_pattern = "";
    rule.enforcement = "";
    rule.applies_at = std::vector<std::string>{};
    (void)add_personal_rule(rule);
    // Four fields: title, description, status and updated_at. An empty optional field written out
    // would raise the number.
    EXPECT_EQ(load_personal_rules()["checks"]["lint"].size(), 4u);
    const Json flat = personal_rules_as_list();
    ASSERT_EQ(flat.size(), 1u);
    // The flat row has the same keys whatever the file holds: a missing text becomes null and a
    // missing list becomes []. The section "checks" turns back into the type "check", and
    // updated_at is not passed on.
    EXPECT_EQ(flat[0], (Json{{"slug", "lint"},
                             {"ruleType", "check"},
                             {"name", "Lint"},
                             {"description", "d"},
                             {"status", "active"},
                             {"rationale", nullptr},
                             {"source", "personal"},
                             {"commandPattern", nullptr},
                             {"enforcement", nullptr},
                             {"appliesAt", Json::array()}}));
}

TEST_F(RulesTest, AllFieldsWrittenInOrder) {
    RuleInput rule{.rule_type = "constraint", .name = "No Force Push", .description = "d"};
    rule.rationale = "r";
    rule.status = "draft";
    rule.command_pattern = "git push --force";
    rule.enforcement = "block";
    rule.applies_at = std::vector<std::string>{"pre_commit", "session_start"};
    (void)add_personal_rule(rule);
    const Json flat = personal_rules_as_list()[0];
    EXPECT_EQ(flat["status"], "draft");
    EXPECT_EQ(flat["rationale"], "r");
    EXPECT_EQ(flat["commandPattern"], "git push --force");
    EXPECT_EQ(flat["enforcement"], "block");
    EXPECT_EQ(flat["appliesAt"], Json::array({"pre_commit", "session_start"}));
}

TEST_F(RulesTest, CollisionsAndForce) {
    RuleInput first{.rule_type = "principle", .name = "Local First", .description = "one"};
    first.rationale = "kept only the first time";
    (void)add_personal_rule(first);
    (void)add("principle", "Second");
    // "local-first" gives the same slug as "Local First", so the names collide although they are
    // spelled differently.
    EXPECT_EQ(error_of({.rule_type = "principle", .name = "local-first", .description = "x"}),
              "a principle rule 'local-first' already exists — use --force to overwrite");
    EXPECT_EQ(add("principle", "LOCAL first", true), "local-first");
    const Json section = load_personal_rules()["principles"];
    EXPECT_EQ(section.begin().key(), "local-first"); // replaced in place
    EXPECT_EQ(section["local-first"]["title"], "LOCAL first");
    // Force replaces the whole entry and does not merge: the first rule's rationale is gone
    // because the new one has none.
    EXPECT_FALSE(section["local-first"].contains("rationale"));
    // The same slug in another section is another rule.
    (void)add("check", "Local First");
    // Two principles, local-first and second, plus the check that shares a slug with one of them.
    EXPECT_EQ(personal_rules_as_list().size(), 3u);
}

// Types are matched with their case, so "Principle" is unknown. The check comes before any folder
// is created.
TEST_F(RulesTest, UnknownTypeIsRefusedBeforeAnythingIsTouched) {
    EXPECT_EQ(error_of({.rule_type = "Principle", .name = "x", .description = "d"}),
              "unknown rule type 'Principle': one of principle, process, adr, check, constraint");
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".korvid"));
}

// The same kinds of content that read as empty are refused here, since an add rewrites the file
// and would discard what the user has in it.
TEST_F(RulesTest, UnusableFilesAreRefusedAndLeftUnchanged) {
    const std::string cases[] = {"a: [\n", "- a\n- b\n", "a: \xff\n"};
    for (const auto& text : cases) {
        testkit::write_file(rules_file(), text);
        const std::string message = error_of({.rule_type = "adr", .name = "x", .description = "d"});
        EXPECT_FALSE(message.empty()) << text;
        EXPECT_EQ(testkit::read_file(rules_file()), text);
    }
    // Only the start of the message is fixed; what follows the colon is left open.
    testkit::write_file(rules_file(), "a: [\n");
    EXPECT_TRUE(error_of({.rule_type = "adr", .name = "x", .description = "d"})
                    .starts_with("personal rules.yaml is not valid YAML — fix it before adding "
                                 "rules: "));
}

TEST_F(RulesTest, HandWrittenContentSurvivesAndFlattens) {
    // Holds what an add would not write itself: an unknown section, a nested extra field, a
    // section without a value, and entries that lack fields or have a null title.
    testkit::write_file(rules_file(), "# comment\n"
                                      "guardrails:\n"
                                      "  g1:\n"
                                      "    title: Guard\n"
                                      "    check: {kind: path}\n"
                                      "empty:\n"
                                      "principles:\n"
                                      "  bare: {}\n"
                                      "  nulltitle:\n"
                                      "    title: null\n");
    (void)add("adr", "Use Sqlite");
    const Json rules = load_personal_rules();
    std::vector<std::string> sections;
    for (const auto& [k, v] : rules.items())
        sections.push_back(k);
    // Existing sections keep their places, even the empty one, and the new section goes to the
    // end.
    EXPECT_EQ(sections, (std::vector<std::string>{"guardrails", "empty", "principles", "adrs"}));
    EXPECT_EQ(rules["guardrails"]["g1"]["check"], (Json{{"kind", "path"}}));
    // Data survives an add but comments do not, because the file is written anew from the parsed
    // values.
    EXPECT_EQ(testkit::read_file(rules_file()).find("# comment"), std::string::npos);

    const Json flat = personal_rules_as_list();
    ASSERT_EQ(flat.size(), 4u); // the null section is skipped
    // An unknown section has no rule type to map to, so its own name is passed on.
    EXPECT_EQ(flat[0]["ruleType"], "guardrails");
    // A missing title falls back to the slug, whereas the explicit null of the next entry stays
    // null.
    EXPECT_EQ(flat[1]["name"], "bare");
    EXPECT_EQ(flat[1]["description"], "");
    EXPECT_EQ(flat[1]["status"], "active");
    EXPECT_TRUE(flat[2]["name"].is_null());
    EXPECT_EQ(flat[3]["slug"], "use-sqlite");
}

TEST_F(RulesTest, AnAddIntoABareSectionFillsIt) {
    // YAML reads a section with nothing under it as null, which the add has to turn into a mapping
    // before it can insert.
    testkit::write_file(rules_file(), "principles:\n");
    EXPECT_EQ(add("principle", "P"), "p");
    EXPECT_EQ(load_personal_rules()["principles"].size(), 1u);
}

// Each add reads, changes and rewrites the whole file. Without exclusion between processes, two
// could start from the same content and the later write would drop the other's rule.
TEST_F(RulesTest, ConcurrentAddsFromSeveralProcessesAreAllKept) {
    constexpr int processes = 6;
    constexpr int per_process = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < per_process; ++i) {
                // The numbers make the slugs distinct, as in rule-0-0 and rule-0-1, so no add can
                // fail on a collision. Exceptions are caught in the child because they must not
                // unwind into the test runner it inherited; the child then leaves through _exit,
                // which skips the parent's exit handlers and buffered output.
                try {
                    (void)add("process", "rule " + std::to_string(p) + " " + std::to_string(i));
                } catch (...) {
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Every child has to finish before the file is read, or the count could be taken too early.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by a signal fails here as well, since WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 6 processes with 8 rules each give 48 entries; a lower number means a lost write.
    EXPECT_EQ(load_personal_rules()["process"].size(),
              static_cast<std::size_t>(processes * per_process));
    EXPECT_EQ(personal_counts()["rules"], processes * per_process);
}

} // namespace
} // namespace korvid::personal_tree
