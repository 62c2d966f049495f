/*
 * Pins how personal skills and docs are listed, how skills are saved, and what counts as an empty
 * tree. A skill is a folder with a SKILL.md in it and is listed with its full text, while a doc is
 * a single Markdown file whose header is split off from the content. Both listings pass over
 * entries of the wrong name or file kind without failing. The last test combines rules, memories,
 * skills and docs to show which of them the counts and is_empty look at.
 */
#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "../home_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::personal_tree {
namespace {

namespace stdfs = std::filesystem;
using testing::HomeTest;

class SkillsTest : public HomeTest {
  protected:
    // An empty result means the save went through and the skill is now on disk.
    static std::string error_of(const SkillInput& skill) {
        try {
            (void)save_personal_skill(skill);
        } catch (const PersonalContextError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(SkillsTest, ListingOrderFiltersAndShape) {
    EXPECT_EQ(load_personal_skills(), Json::array());
    testkit::write_file(skills_dir() / "b" / "SKILL.md", "---\nname: Bee\ntype: workflow\n---\nx");
    testkit::write_file(skills_dir() / "a-b" / "SKILL.md", "no header");
    testkit::write_file(skills_dir() / "a" / "SKILL.md", "---\nname:\n---\nbody");
    // From here on nothing may be listed. Uppercase letters and underscores are not allowed in a
    // skill slug, although a memory key may have an underscore.
    testkit::write_file(skills_dir() / "Upper" / "SKILL.md", "x");
    testkit::write_file(skills_dir() / "a_b" / "SKILL.md", "x");
    // A plain file where a folder is needed, then a folder without SKILL.md, then one whose
    // SKILL.md is itself a folder.
    testkit::write_file(skills_dir() / "plain", "x");
    stdfs::create_directories(skills_dir() / "empty");
    stdfs::create_directories(skills_dir() / "dir" / "SKILL.md");
    stdfs::create_directories(skills_dir() / "pipe");
    // Opening a pipe for reading blocks until a writer appears, so the listing has to look at the
    // file kind first or this test would hang.
    ASSERT_EQ(mkfifo((skills_dir() / "pipe" / "SKILL.md").c_str(), 0600), 0);

    const Json skills = load_personal_skills();
    ASSERT_EQ(skills.size(), 3u);
    // Folder names are sorted without an extension, so "a" comes before "a-b"; memories, sorted as
    // file names, come out the other way round.
    EXPECT_EQ(skills[0]["contextType"], "skill:a");
    EXPECT_TRUE(skills[0]["metadata"]["name"].is_null()); // present but empty stays
    // Without a header the name falls back to the slug, the description to an empty text and the
    // category to "skill".
    EXPECT_EQ(skills[1],
              (Json{{"contextType", "skill:a-b"},
                    {"content", "no header"},
                    {"source", "personal"},
                    {"metadata", {{"name", "a-b"}, {"description", ""}, {"category", "skill"}}}}));
    EXPECT_EQ(skills[2]["metadata"]["name"], "Bee");
    // The category is taken from the header's type field.
    EXPECT_EQ(skills[2]["metadata"]["category"], "workflow");
    // The header stays part of the content here, unlike for memories and docs.
    EXPECT_EQ(skills[2]["content"], "---\nname: Bee\ntype: workflow\n---\nx");
}

TEST_F(SkillsTest, SaveBuildsAHeaderWhenTheContentHasNone) {
    EXPECT_EQ(save_personal_skill({.name = "Deploy Checklist", .content = "\n steps \n"}),
              "deploy-checklist");
    const stdfs::path file = skills_dir() / "deploy-checklist" / "SKILL.md";
    // The body is trimmed and ends in one newline, and the empty description is written as '' so
    // that it reads back as text and not as null.
    EXPECT_EQ(testkit::read_file(file), "---\nname: Deploy Checklist\ndescription: ''\nsource: "
                                        "korvid-personal\n---\n\nsteps\n");
    EXPECT_EQ(testing::mode_of(file), 0600u);
    const Json listed = load_personal_skills();
    EXPECT_EQ(listed[0]["content"], testkit::read_file(file));
    // A slug derived from a long name is cut to 40 characters, not refused.
    EXPECT_EQ(save_personal_skill({.name = std::string(50, 'z'), .content = "c"}),
              std::string(40, 'z'));
}

TEST_F(SkillsTest, ContentWithItsOwnHeaderIsKept) {
    (void)save_personal_skill({.name = "n", .content = "---\nname: own\n---\nbody", .slug = "own"});
    // Only the missing final newline is added; no second header is put in front.
    EXPECT_EQ(testkit::read_file(skills_dir() / "own" / "SKILL.md"), "---\nname: own\n---\nbody\n");
    // Blank lines before the header do not hide it. The text already ends in a newline, so it is
    // stored byte for byte, and the name and description passed alongside have no effect.
    const std::string exact = "\n\n---\nname: x\n---\nbody\n";
    (void)save_personal_skill(
        {.name = "ignored", .content = exact, .slug = "exact", .description = "ignored"});
    EXPECT_EQ(testkit::read_file(skills_dir() / "exact" / "SKILL.md"), exact);
}

TEST_F(SkillsTest, RefusalsAndForce) {
    // An explicit slug has to be valid as given; it is not lowercased to fit, and the refusal
    // comes before any folder is made.
    EXPECT_EQ(error_of({.name = "n", .content = "c", .slug = "Bad"}),
              "invalid skill slug 'Bad': use lowercase letters, digits or hyphen (1-40 chars)");
    EXPECT_FALSE(stdfs::exists(skills_dir()));

    (void)save_personal_skill({.name = "n", .content = "one", .slug = "s"});
    // Stands for a user's own file beside SKILL.md. Force replaces only the document, so this one
    // must survive.
    testkit::write_file(skills_dir() / "s" / "extra.txt", "kept");
    EXPECT_EQ(error_of({.name = "n", .content = "two", .slug = "s"}),
              "a skill 's' already exists — use --force to overwrite");
    // Searches for the body text because a generated header surrounds it.
    EXPECT_NE(testkit::read_file(skills_dir() / "s" / "SKILL.md").find("one"), std::string::npos);
    (void)save_personal_skill({.name = "n", .content = "two", .slug = "s", .force = true});
    EXPECT_NE(testkit::read_file(skills_dir() / "s" / "SKILL.md").find("two"), std::string::npos);
    EXPECT_EQ(testkit::read_file(skills_dir() / "s" / "extra.txt"), "kept");
}

class DocsTest : public HomeTest {};

TEST_F(DocsTest, ListingFiltersAndShape) {
    EXPECT_EQ(load_personal_docs(), Json::array());
    // The extra field x is there to show that only name and description reach the metadata.
    testkit::write_file(docs_dir() / "alpha.md", "---\nname: Alpha\ndescription: d\nx: 1\n---\nA");
    testkit::write_file(docs_dir() / "b.md", "  plain body  ");
    testkit::write_file(docs_dir() / "a1.md", "---\nname: null\n---\nbody");
    testkit::write_file(docs_dir() / "a-b.md", "x");
    testkit::write_file(docs_dir() / "README.md", "x");
    testkit::write_file(docs_dir() / "notes.txt", "x");
    testkit::write_file(docs_dir() / "my doc.md", "x");
    // 41 characters is one too many, while the 40 on the next line is the longest stem accepted.
    testkit::write_file(docs_dir() / (std::string(41, 'd') + ".md"), "x");
    testkit::write_file(docs_dir() / (std::string(40, 'd') + ".md"), "x");
    // Subfolders are not searched, so a document inside one stays unlisted.
    testkit::write_file(docs_dir() / "guides" / "inner.md", "x");
    stdfs::create_directories(docs_dir() / "beta.md");
    // A pipe is passed over without waiting for a writer.
    ASSERT_EQ(mkfifo((docs_dir() / "pipe.md").c_str(), 0600), 0);

    const Json docs = load_personal_docs();
    std::vector<std::string> types;
    for (const Json& d : docs)
        types.push_back(d["contextType"]);
    // The order is that of the file names: '-' sorts before '1', and '1' before 'l'.
    EXPECT_EQ(types, (std::vector<std::string>{"doc:a-b", "doc:a1", "doc:alpha", "doc:b",
                                               "doc:" + std::string(40, 'd')}));
    EXPECT_EQ(docs[2], (Json{{"contextType", "doc:alpha"},
                             {"content", "A"},
                             {"source", "personal"},
                             {"metadata", {{"name", "Alpha"}, {"description", "d"}}}}));
    // A name that is present but null stays null; the file stem steps in only when the header has
    // no name at all, as for "b" below.
    EXPECT_TRUE(docs[1]["metadata"]["name"].is_null());
    EXPECT_EQ(docs[3]["metadata"], (Json{{"name", "b"}, {"description", ""}}));
    EXPECT_EQ(docs[3]["content"], "plain body");
}

TEST_F(DocsTest, CountsAndEmptiness) {
    EXPECT_EQ(personal_counts(), (Json{{"rules", 0}, {"memories", 0}, {"skills", 0}}));
    EXPECT_TRUE(is_empty());
    testkit::write_file(docs_dir() / "d.md", "doc");
    // Docs do not count: a tree with nothing but docs is still empty.
    EXPECT_TRUE(is_empty());
    // Three rules: a, b and also c, whose value is a plain text and not a mapping. The section
    // without a value adds none.
    testkit::write_file(rules_file(), "principles:\n  a: {}\n  b: {}\n  c: x\nchecks:\n");
    testkit::write_file(memory_dir() / ".archive" / "old.md", "x");
    EXPECT_EQ(personal_counts(), (Json{{"rules", 3}, {"memories", 0}, {"skills", 0}}));
    testkit::write_file(rules_file(), "");
    // The doc and the archived memory are still on disk, but neither keeps the tree from being
    // empty.
    EXPECT_TRUE(is_empty());
    testkit::write_file(memory_dir() / "m.md", "x");
    EXPECT_FALSE(is_empty());
    testkit::write_file(skills_dir() / "s" / "SKILL.md", "x");
    EXPECT_EQ(personal_counts(), (Json{{"rules", 0}, {"memories", 1}, {"skills", 1}}));
}

} // namespace
} // namespace korvid::personal_tree
