#include "korvid/services/spec_migration.hpp"

#include "korvid/platform/paths.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace paths = korvid::paths;
namespace spec_migration = korvid::spec_migration;
namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

// A change-spec root a clone committed as a link is moved in only when it stays inside the
// repository and out of its `.git`: no folder elsewhere is renamed.
TEST(SpecMigration, MovesOnlyInsideTheRepository) {
    struct Case {
        const char* name;
        const char* changes_at; // where the change specs really lie, under the base folder
        bool moved;
    };
    const Case cases[] = {
        {"a real folder", "repo/.korvid/changes", true},
        {"a link inside the repository", "repo/shared/changes", true},
        {"a link out of the repository", "home/changes", false},
        {"a link into git's folder", "repo/.git/changes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const stdfs::path root = base.path() / "repo";
        const stdfs::path real = base.path() / c.changes_at;
        write_file(real / "feat" / "specs" / "api.md", "delta\n");
        const stdfs::path changes = paths::changes_dir(root);
        if (real != changes) {
            stdfs::create_directories(changes.parent_path());
            stdfs::create_directory_symlink(real, changes);
        }
        std::vector<std::string> reported;
        const auto stats = spec_migration::migrate_change_specs(
            root,
            [&](const spec_migration::FolderReport& folder) { reported.push_back(folder.name); });
        EXPECT_EQ(stats.upgraded, c.moved ? 1 : 0);
        // A root that leads out moves nothing and says why, in the line writes refused there
        // carry.
        EXPECT_EQ(stats.refused.empty(), c.moved) << stats.refused;
        if (!c.moved) {
            EXPECT_TRUE(stats.refused.starts_with(".korvid/changes leads outside the workspace ("))
                << stats.refused;
        }
        EXPECT_EQ(reported,
                  c.moved ? std::vector<std::string>{"feat"} : std::vector<std::string>{});
        EXPECT_EQ(stdfs::exists(real / "feat" / "deltas" / "api.md"), c.moved);
        EXPECT_EQ(stdfs::exists(real / "feat" / "specs" / "api.md"), !c.moved);
    }
}

} // namespace
