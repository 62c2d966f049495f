/*
 * Checks how the `workspaces` and `projects` entries of the stored configuration become a list of
 * known folders, and how one more folder is registered. The table test passes Json straight to
 * known_folders, while the other two tests write the settings file first and then call
 * read_known_folders or register_folder, which depend on what was stored. Folders on disk come
 * from a temporary directory held by the fixture, and expected values are spelled in canonical
 * form.
 */
#include "korvid/cmdsupport/workspace_list.hpp"

#include "korvid/platform/settings/settings.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvid::workspace_list {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

class WorkspaceListTest : public platform_test::PlatformTest {
  protected:
    testkit::TempDir dirs{"korvid-folders"};
    // Canonicalises just the temporary root and appends the rest as text, so it also works for a
    // folder that was not created: stdfs::canonical would throw on the whole path of `b`.
    [[nodiscard]] std::string real(const stdfs::path& rel) const {
        return (stdfs::canonical(dirs.path()) / rel).string();
    }
};

// Every spelling of a folder a hand edit may leave is the same folder; a list korvid cannot
// read says so (and which entry), so that nobody counts it as an empty one.
TEST_F(WorkspaceListTest, KnownFoldersAreResolvedOrTheListIsNamedUnreadable) {
    // The folders behind the spellings have to exist: `a/sub/..` and the link `alias` both lead to
    // `a` on disk.
    stdfs::create_directories(dirs / "a" / "sub");
    stdfs::create_directory_symlink(dirs / "a", dirs / "alias");
    stdfs::create_directories(home() / "code");
    const std::string a = real("a");
    const std::string file = settings::get_config_file().string();
    struct Case {
        const char* name;
        Json config;
        std::vector<std::string> folders;
        std::optional<std::string> unreadable;
    };
    const std::vector<Case> cases = {
        {"spellings of one folder, and a project's",
         Json{{"workspaces", Json::array({a + "/", (dirs / "a" / "sub" / "..").string(),
                                          (dirs / "alias").string()})},
              {"projects", Json{{a, 3}, {real("b"), 4}}}},
         {a, real("b")},
         std::nullopt},
        {"a home folder as a shell writes it",
         Json{{"workspaces", Json::array({"~/code"})}},
         {stdfs::canonical(home() / "code").string()},
         std::nullopt},
        {"nothing stored", Json::object(), {}, std::nullopt},
        {"workspaces that are not a list",
         Json{{"workspaces", a}, {"projects", Json{{real("b"), 4}}}},
         {real("b")},
         "the `workspaces` entry of " + file + " is not a list"},
        {"an entry that is not a folder",
         Json{{"workspaces", Json::array({a, Json{{"path", a}}})}},
         {a},
         "the `workspaces` entry of " + file + " holds an entry that is not a folder"},
        {"a relative folder",
         Json{{"workspaces", Json::array({"a"})}},
         {},
         "the `workspaces` entry of " + file + " holds a folder that is not an absolute path"},
        {"projects that are not a mapping",
         Json{{"projects", Json::array({a})}},
         {},
         "the `projects` entry of " + file + " is not a mapping"},
    };
    // Folders and message are compared side by side, since a bad entry does not empty the answer:
    // with `workspaces` a plain string, `b` from `projects` is still returned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KnownFolders known = known_folders(c.config);
        EXPECT_EQ(known.folders, c.folders);
        EXPECT_EQ(known.unreadable, c.unreadable);
    }
}

TEST_F(WorkspaceListTest, AStoredFileThatIsNotAMappingIsUnreadable) {
    // An unclosed bracket is a YAML syntax error; it comes back through `unreadable` with an empty
    // folder list.
    testkit::write_file(settings::get_config_file(), "- [unclosed\n");
    const KnownFolders known = read_known_folders();
    EXPECT_TRUE(known.folders.empty());
    EXPECT_EQ(known.unreadable,
              settings::get_config_file().string() + " is not a mapping korvid can read");

    const std::string top = stdfs::canonical(dirs.path()).string();
    testkit::write_file(settings::get_config_file(), "workspaces: [" + top + "]\n");
    EXPECT_EQ(read_known_folders().folders, std::vector<std::string>{top});
}

// A registration compares the stored text as written: a hand-written spelling of the folder
// stays an entry of its own and the folder is appended once, in its key form.
TEST_F(WorkspaceListTest, RegisteringAFolderKeepsAnotherSpellingAndAddsItOnce) {
    stdfs::create_directories(dirs / "a");
    settings::save_config(Json{{"workspaces", Json::array({real("a") + "/"})}});
    const Json both = Json::array({real("a") + "/", real("a")});
    // `a/` and `a` differ as text, so `a` is appended; the repeated call must give the same two
    // entries, not three.
    EXPECT_EQ(register_folder(real("a"))["workspaces"], both);
    EXPECT_EQ(register_folder(real("a"))["workspaces"], both);
}

} // namespace
} // namespace korvid::workspace_list
