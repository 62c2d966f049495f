// The notes of what a repository's agent files held before korvid changed them, in real git
// repositories.

#include "korvid/platform/originals.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvid::originals {
namespace {

using namespace korvid::testkit;
namespace stdfs = std::filesystem;
using Kind = Original::Kind;

// The first note stands: later writes of korvid's own do not replace what the user had; a
// file gone since is noted as korvid's to make; names with folders do not meet.
TEST(Originals, TheFirstNoteStands) {
    GitRepo repo;
    const stdfs::path settings = repo.root() / ".claude" / "settings.json";
    const stdfs::path flat = repo.root() / ".claude%2Fsettings.json";
    EXPECT_EQ(find(settings).kind, Kind::Unknown);

    write_file(settings, "{\"hooks\": {}}");
    note(settings);
    write_file(settings, "korvid's");
    note(settings);
    EXPECT_EQ(find(settings).kind, Kind::Held);
    EXPECT_EQ(find(settings).bytes, "{\"hooks\": {}}");
    EXPECT_EQ(find(flat).kind, Kind::Unknown);

    note(flat);
    EXPECT_EQ(find(flat).kind, Kind::Absent);
    write_file(flat, "korvid's");
    note(flat);
    EXPECT_EQ(find(flat).kind, Kind::Absent);

    stdfs::remove(settings);
    note(settings);
    EXPECT_EQ(find(settings).kind, Kind::Absent);
    EXPECT_EQ(detail::note_name(".claude/settings.json"), ".claude%2Fsettings.json");
    EXPECT_EQ(detail::note_name("a%2Fb"), "a%252Fb");
}

// Outside a work tree, and where a link stands at the notes' folder, no note is taken.
TEST(Originals, NoNoteWithoutAPrivateFolderInARepository) {
    TempDir plain;
    write_file(plain / "CLAUDE.md", "# mine\n");
    note(plain / "CLAUDE.md");
    EXPECT_EQ(find(plain / "CLAUDE.md").kind, Kind::Unknown);

    GitRepo repo;
    TempDir elsewhere;
    stdfs::create_directory_symlink(elsewhere.path(), repo.root() / ".git" / "korvid");
    write_file(repo.root() / "CLAUDE.md", "# mine\n");
    note(repo.root() / "CLAUDE.md");
    EXPECT_EQ(find(repo.root() / "CLAUDE.md").kind, Kind::Unknown);
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

} // namespace
} // namespace korvid::originals
