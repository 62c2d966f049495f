/*
 * Lays out throwaway workspaces with a skills-lock.json and an .agents/skills tree, then checks
 * what the npx readers report about them. An entry counts when the lock names it and a real
 * directory of that name lies in the tree. Reading its SKILL.md is a later step, which can drop
 * the entry from the content list while its slug still counts. The readers get nothing but the
 * root path, so a test must lay its files before it calls them.
 */
#include "korvid/instructions/briefing/briefing.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace korvid::briefing {
namespace {

using namespace testing;

class NpxInstall : public ::testing::Test {
  protected:
    TempDir root_{"korvid-npx"};
    stdfs::path skills_ = root_.path() / ".agents" / "skills";
    void lock(std::string_view text) { write_file(root_ / "skills-lock.json", text); }
    void skill_file(std::string_view dir, std::string_view text) {
        write_file(skills_ / std::string(dir) / "SKILL.md", text);
    }
};

TEST_F(NpxInstall, OnlyLockVouchedRealDirectoriesCount) {
    skill_file("korvid-spec", "---\nname: Spec\ntype: workflow\n---\nSpec body\n");
    skill_file("korvid-arch", "Arch body, no header\n");
    skill_file("korvid-zeta", "---\ndescription: last\n---\nZ\n");
    skill_file("korvid-project", "written by an adapter, not npx\n");
    write_file(root_ / "elsewhere" / "SKILL.md", "x\n");
    stdfs::create_directory_symlink(root_ / "elsewhere", skills_ / "korvid-linked");
    write_file(skills_ / "korvid-file", "a plain file");
    EXPECT_TRUE(installed_platform_slugs(root_.path()).empty()); // no lock yet
    EXPECT_FALSE(npx_covers_agents_skills(root_.path()));

    // Three of the eight keys survive. Of the rest one has no directory, one is a symlink, one is
    // a plain file and two hold path steps instead of a slug. The korvid-project directory has no
    // key, so it does not count either.
    lock(R"({"version": 1, "skills": {"korvid-spec": {}, "korvid-arch": {}, "korvid-zeta": {},
             "korvid-missing": {}, "korvid-linked": {}, "korvid-file": {},
             "../elsewhere": {}, "korvid-../../elsewhere": {}}})");
    const auto dirs = npx_skill_dirs(root_.path());
    ASSERT_EQ(dirs.size(), 3u);
    // Slugs come back sorted and without their korvid- prefix, although the lock text names spec
    // first.
    EXPECT_EQ(dirs[0].first, "arch");
    EXPECT_EQ(dirs[1].first, "spec");
    EXPECT_EQ(dirs[2].first, "zeta");
    EXPECT_TRUE(npx_covers_agents_skills(root_.path()));

    const Json skills = read_platform_skills_from_npx(root_.path());
    ASSERT_EQ(skills.size(), 3u);
    // Without a header the name falls back to the slug, the category to "skill", and the content
    // is the whole file.
    EXPECT_EQ(skills[0].dump(),
              Json({{"contextType", "skill:arch"},
                    {"content", "Arch body, no header\n"},
                    {"source", "platform"},
                    {"metadata", {{"name", "arch"}, {"description", ""}, {"category", "skill"}}}})
                  .dump());
    EXPECT_EQ(skills[1]["metadata"],
              Json({{"name", "Spec"}, {"description", ""}, {"category", "workflow"}}));
    EXPECT_EQ(skills[2]["metadata"]["description"], "last");
}

TEST_F(NpxInstall, UnusableLockFilesGiveNothing) {
    skill_file("korvid-spec", "x\n");
    for (const char* text : {"not json", R"(["korvid-spec"])", R"({"skills": ["korvid-spec"]})",
                             R"({"other": {"korvid-spec": {}}})", "\xff\xfe{}"}) {
        lock(text);
        EXPECT_TRUE(npx_lock_keys(root_.path()).empty()) << text;
        EXPECT_TRUE(read_platform_skills_from_npx(root_.path()).empty()) << text;
    }
}

TEST_F(NpxInstall, UnusableSkillFilesAreLeftOutButStillCount) {
    lock(R"({"skills": {"korvid-blank": {}, "korvid-big": {}, "korvid-fits": {},
             "korvid-binary": {}, "korvid-linkfile": {}, "korvid-nofile": {}, "korvid-ok": {}}})");
    skill_file("korvid-blank", " \n\t\n");
    skill_file("korvid-big", std::string(MAX_SKILL_SIZE + 1, 'b'));
    // The limit itself is still accepted: MAX_SKILL_SIZE bytes are read, one more is not.
    skill_file("korvid-fits", std::string(MAX_SKILL_SIZE, 'f'));
    skill_file("korvid-binary", "\xff\xfe");
    stdfs::create_directories(skills_ / "korvid-nofile");
    stdfs::create_directories(skills_ / "korvid-linkfile");
    write_file(root_ / "outside.md", "a file the link points at\n");
    stdfs::create_symlink(root_ / "outside.md", skills_ / "korvid-linkfile" / "SKILL.md");
    skill_file("korvid-ok", "\n\n  keep my blank lines  \n");

    // Slugs depend on the lock and the directories alone, so even the entry without a SKILL.md
    // counts here.
    EXPECT_EQ(installed_platform_slugs(root_.path()).size(), 7u);
    const Json skills = read_platform_skills_from_npx(root_.path());
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills[0]["contextType"], "skill:fits");
    EXPECT_EQ(skills[1]["content"], "\n\n  keep my blank lines  \n");
}

TEST_F(NpxInstall, InstallDirectoryLinkedOutsideIsNotRead) {
    TempDir outside("korvid-outside");
    write_file(outside / "korvid-spec" / "SKILL.md", "from outside\n");
    stdfs::create_directories(root_ / ".agents");
    // The skills directory itself is the link here, so the korvid-spec inside it is a real
    // directory and only the place it resolves to rules it out.
    stdfs::create_directory_symlink(outside.path(), skills_);
    lock(R"({"skills": {"korvid-spec": {}}})");
    EXPECT_TRUE(npx_skill_dirs(root_.path()).empty());
}

} // namespace
} // namespace korvid::briefing
