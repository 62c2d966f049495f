// The notes of what a repository's agent files held before korvid changed them, in real git
// repositories.

#include "korvid/platform/originals.hpp"

#include "korvid/support/json/json.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvid::originals {
namespace {

using namespace korvid::testkit;
namespace stdfs = std::filesystem;
using Kind = Original::Kind;
using json::Json;

// What korvid writes in these tests: a note holding it was taken once korvid had written.
bool korvids_in(std::string_view bytes) {
    return bytes.find("korvid's") != std::string_view::npos;
}

Original noted(const stdfs::path& place) {
    return find(place, korvids_in);
}

// The first note stands: later writes of korvid's own do not replace what the user had; a
// file gone since is noted as korvid's to make; names with folders do not meet.
TEST(Originals, TheFirstNoteStands) {
    GitRepo repo;
    const stdfs::path settings = repo.root() / ".claude" / "settings.json";
    const stdfs::path flat = repo.root() / ".claude%2Fsettings.json";
    EXPECT_EQ(noted(settings).kind, Kind::Unknown);

    write_file(settings, "{\"hooks\": {}}");
    note(settings);
    write_file(settings, "korvid's");
    note(settings);
    EXPECT_EQ(noted(settings).kind, Kind::Held);
    EXPECT_EQ(noted(settings).bytes, "{\"hooks\": {}}");
    EXPECT_EQ(noted(flat).kind, Kind::Unknown);

    note(flat);
    EXPECT_EQ(noted(flat).kind, Kind::Absent);
    write_file(flat, "korvid's");
    note(flat);
    EXPECT_EQ(noted(flat).kind, Kind::Absent);

    stdfs::remove(settings);
    note(settings);
    EXPECT_EQ(noted(settings).kind, Kind::Absent);
    EXPECT_EQ(detail::note_name(".claude/settings.json"), ".claude%2Fsettings.json");
    EXPECT_EQ(detail::note_name("a%2Fb"), "a%252Fb");
}

// Outside a work tree, and where a link stands at the notes' folder, no note is taken.
TEST(Originals, NoNoteWithoutAPrivateFolderInARepository) {
    TempDir plain;
    write_file(plain / "CLAUDE.md", "# mine\n");
    note(plain / "CLAUDE.md");
    EXPECT_EQ(noted(plain / "CLAUDE.md").kind, Kind::Unknown);

    GitRepo repo;
    TempDir elsewhere;
    stdfs::create_directory_symlink(elsewhere.path(), repo.root() / ".git" / "korvid");
    write_file(repo.root() / "CLAUDE.md", "# mine\n");
    note(repo.root() / "CLAUDE.md");
    EXPECT_EQ(noted(repo.root() / "CLAUDE.md").kind, Kind::Unknown);
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

// The folder of notes korvid made for the repository's work tree.
stdfs::path notes_folder(const GitRepo& repo) {
    for (const auto& entry : stdfs::directory_iterator(repo.root() / ".git/korvid/originals"))
        if (stdfs::exists(entry.path() / "work-tree.json"))
            return entry.path();
    return {};
}

// What a git template copies in (a loose mark that korvid made a file, as the previous release
// kept them, and another work tree's folder, as a template made from a wired repository's git
// folder holds them) is no note: the file is noted as it is, in a folder of this work tree's own.
TEST(Originals, NotesThisWorkTreeDidNotWriteAreNotTaken) {
    GitRepo wired;
    write_file(wired.root() / "AGENTS.md", "# theirs\n");
    note(wired.root() / "AGENTS.md");
    note(wired.root() / "CLAUDE.md");
    ASSERT_FALSE(notes_folder(wired).empty());

    GitRepo repo;
    const stdfs::path originals = repo.root() / ".git/korvid/originals";
    write_file(originals / "CLAUDE.md.created", "");
    stdfs::copy(notes_folder(wired), originals / "tree-1", stdfs::copy_options::recursive);
    // The other work tree's folder of notes, naming this work tree's folder but not its inode.
    std::string named = read_file(originals / "tree-1/work-tree.json");
    named.replace(named.find(wired.root().string()), wired.root().string().size(),
                  stdfs::canonical(repo.root()).string());
    write_file(originals / "tree-1/work-tree.json", named);
    write_file(repo.root() / "CLAUDE.md", "");
    write_file(repo.root() / "AGENTS.md", "# mine\n");
    for (const char* file : {"CLAUDE.md", "AGENTS.md"})
        EXPECT_EQ(noted(repo.root() / file).kind, Kind::Unknown) << file;

    for (const char* file : {"CLAUDE.md", "AGENTS.md"})
        note(repo.root() / file);
    EXPECT_EQ(noted(repo.root() / "CLAUDE.md").kind, Kind::Held);
    EXPECT_EQ(noted(repo.root() / "CLAUDE.md").bytes, "");
    EXPECT_EQ(noted(repo.root() / "AGENTS.md").bytes, "# mine\n");
    EXPECT_EQ(read_file(originals / "tree-2/AGENTS.md.before"), "# mine\n");
    EXPECT_EQ(read_file(originals / "tree-1/AGENTS.md.before"), "# theirs\n");
}

// Only a regular file is a note or the mark that nothing was there: a folder, a FIFO or a link
// at its place is neither, and a link is not followed. The file is noted as it is where the
// place is free; where something stands at the note's own place, no note is taken.
TEST(Originals, OnlyARegularFileIsANote) {
    struct Case {
        const char* what;
        const char* planted; // the note's place it stands at
        bool noted;          // whether the file's bytes are noted all the same
    };
    const std::vector<Case> cases{
        {"folder", ".created", true},
        {"fifo", ".created", true},
        {"link", ".created", true},
        {"link", ".before", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + c.planted);
        GitRepo repo;
        TempDir elsewhere;
        write_file(elsewhere / "planted", "planted\n");
        note(repo.root() / "AGENTS.md");
        const stdfs::path folder = notes_folder(repo);
        ASSERT_FALSE(folder.empty());
        const stdfs::path place = folder / (std::string("CLAUDE.md") + c.planted);
        if (std::string_view(c.what) == "folder")
            stdfs::create_directory(place);
        else if (std::string_view(c.what) == "fifo")
            ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
        else
            stdfs::create_symlink(elsewhere / "planted", place);
        write_file(repo.root() / "CLAUDE.md", "# mine\n");
        EXPECT_EQ(noted(repo.root() / "CLAUDE.md").kind, Kind::Unknown);

        note(repo.root() / "CLAUDE.md");
        const Original found = noted(repo.root() / "CLAUDE.md");
        EXPECT_EQ(found.kind, c.noted ? Kind::Held : Kind::Unknown);
        EXPECT_EQ(found.bytes, c.noted ? "# mine\n" : "");
        EXPECT_EQ(read_file(elsewhere / "planted"), "planted\n");
    }
}

// A link at the place of the notes' folder, or of the work tree's folder in it, is not
// followed: nothing is noted through it, and what it leads to is not read (past a linked work
// tree's folder a note goes to a folder of its own).
TEST(Originals, ALinkOnTheWayToTheNotesIsNotFollowed) {
    GitRepo wired;
    write_file(wired.root() / "CLAUDE.md", "# mine\n");
    note(wired.root() / "CLAUDE.md");
    const stdfs::path folder = notes_folder(wired);
    ASSERT_FALSE(folder.empty());
    TempDir elsewhere;
    for (const char* linked : {"originals", "tree"}) {
        SCOPED_TRACE(linked);
        const stdfs::path moved = elsewhere / linked;
        if (std::string_view(linked) == "originals") {
            stdfs::rename(folder.parent_path(), moved);
            stdfs::create_directory_symlink(moved, folder.parent_path());
        } else {
            stdfs::rename(folder, moved);
            stdfs::create_directory_symlink(moved, folder);
        }
        const stdfs::path tree =
            std::string_view(linked) == "originals" ? moved / folder.filename() : moved;
        EXPECT_EQ(noted(wired.root() / "CLAUDE.md").kind, Kind::Unknown);
        note(wired.root() / "AGENTS.md");
        EXPECT_FALSE(stdfs::exists(tree / "AGENTS.md.created"));
        EXPECT_EQ(read_file(tree / "CLAUDE.md.before"), "# mine\n");
        stdfs::remove(std::string_view(linked) == "originals" ? folder.parent_path() : folder);
        stdfs::rename(moved,
                      std::string_view(linked) == "originals" ? folder.parent_path() : folder);
        EXPECT_EQ(noted(wired.root() / "CLAUDE.md").bytes, "# mine\n");
    }
}

// The previous release's loose note of a file's bytes is read where this work tree keeps no
// note of its own that is an original (none, or one taken once korvid had written there); its
// mark that korvid made a file never is, nor anything but a regular file at a note's place.
TEST(Originals, ThePreviousReleasesNoteOfBytesIsReadItsMarkNever) {
    struct Case {
        const char* what;
        const char* tree; // this work tree's note: none, "held <bytes>" or "absent"
        Kind kind;
        const char* bytes;
    };
    const std::vector<Case> cases{
        {"only the loose note", "", Kind::Held, "# before\n"},
        {"this work tree's note, taken once korvid had written", "held korvid's", Kind::Held,
         "# before\n"},
        {"this work tree's own original", "held # mine\n", Kind::Held, "# mine\n"},
        {"this work tree's mark that nothing was there", "absent", Kind::Absent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GitRepo repo;
        const stdfs::path originals = repo.root() / ".git/korvid/originals";
        const stdfs::path file = repo.root() / "CLAUDE.md";
        const std::string tree = c.tree;
        if (tree.starts_with("held ")) {
            write_file(file, tree.substr(5));
            note(file);
        } else if (tree == "absent") {
            note(file);
        }
        // As the previous release wrote them: loose, 0600, named as this one names its notes.
        write_file(originals / "CLAUDE.md.before", "# before\n");
        write_file(originals / "AGENTS.md.created", "");
        write_file(file, "# now\n");
        const Original found = noted(file);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.bytes, c.bytes);
        EXPECT_EQ(noted(repo.root() / "AGENTS.md").kind, Kind::Unknown);
    }

    // A loose note holding korvid's own marks is none; a link there is not followed, a folder or
    // a FIFO not read.
    GitRepo repo;
    const stdfs::path originals = repo.root() / ".git/korvid/originals";
    TempDir elsewhere;
    write_file(elsewhere / "planted", "planted\n");
    write_file(originals / "CLAUDE.md.before", "korvid's block\n");
    stdfs::create_symlink(elsewhere / "planted", originals / "AGENTS.md.before");
    stdfs::create_directory(originals / "GEMINI.md.before");
    ASSERT_EQ(::mkfifo((originals / ".mcp.json.before").c_str(), 0600), 0);
    for (const char* file : {"CLAUDE.md", "AGENTS.md", "GEMINI.md", ".mcp.json"})
        EXPECT_EQ(noted(repo.root() / file).kind, Kind::Unknown) << file;
}

// A work tree moved elsewhere keeps its notes, and its folder's file names where it lies now;
// one copied elsewhere (another inode) finds none, and takes its own.
TEST(Originals, AMovedWorkTreeKeepsItsNotes) {
    TempDir machine;
    const stdfs::path first = machine / "r4";
    (void)must_run({"git", "init", "-q", first.string()});
    write_file(first / "CLAUDE.md", "# mine\n");
    note(first / "CLAUDE.md");
    const stdfs::path marked = first / ".git/korvid/originals/tree-1/work-tree.json";
    ASSERT_NE(read_file(marked).find(stdfs::canonical(first).string()), std::string::npos);

    const stdfs::path moved = machine / "r5";
    stdfs::rename(first, moved);
    write_file(moved / "CLAUDE.md", "korvid's");
    const Original found = noted(moved / "CLAUDE.md");
    EXPECT_EQ(found.kind, Kind::Held);
    EXPECT_EQ(found.bytes, "# mine\n");
    const std::string names = read_file(moved / ".git/korvid/originals/tree-1/work-tree.json");
    EXPECT_NE(names.find("\"" + stdfs::canonical(moved).string() + "\""), std::string::npos)
        << names;
    note(moved / "AGENTS.md");
    EXPECT_TRUE(stdfs::exists(moved / ".git/korvid/originals/tree-1/AGENTS.md.created"));
    EXPECT_FALSE(stdfs::exists(moved / ".git/korvid/originals/tree-2"));

    const stdfs::path copied = machine / "r6";
    stdfs::copy(moved, copied, stdfs::copy_options::recursive);
    EXPECT_EQ(noted(copied / "CLAUDE.md").kind, Kind::Unknown);
    EXPECT_EQ(noted(copied / "AGENTS.md").kind, Kind::Unknown);
    write_file(copied / "CLAUDE.md", "# copied\n");
    note(copied / "CLAUDE.md");
    EXPECT_EQ(noted(copied / "CLAUDE.md").bytes, "# copied\n");
    EXPECT_EQ(read_file(copied / ".git/korvid/originals/tree-2/CLAUDE.md.before"), "# copied\n");
    EXPECT_EQ(noted(moved / "CLAUDE.md").bytes, "# mine\n");

    // A work-tree file written before korvid kept the folder's birth time names the work tree
    // by its folder and inode both, and is rewritten with it.
    const stdfs::path mark = copied / ".git/korvid/originals/tree-2/work-tree.json";
    Json older = Json::parse(read_file(mark));
    older.erase("born");
    write_file(mark, older.dump());
    EXPECT_EQ(noted(copied / "CLAUDE.md").bytes, "# copied\n");
    EXPECT_TRUE(Json::parse(read_file(mark)).contains("born"));
}

} // namespace
} // namespace korvid::originals
