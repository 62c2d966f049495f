#include "korvid/support/confine.hpp"

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace confine = korvid::confine;
namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

// A repository root beside an outside folder, both real; links are made per case.
class WriteTarget : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(root());
        stdfs::create_directories(outside());
        stdfs::create_directories(root() / "config" / "claude");
    }
    [[nodiscard]] stdfs::path root() const { return base_ / "repo"; }
    [[nodiscard]] stdfs::path outside() const { return base_ / "home"; }
    [[nodiscard]] stdfs::path real(const stdfs::path& path) const {
        return stdfs::weakly_canonical(path);
    }

    TempDir base_;
};

struct Link {
    std::string at;     // under the root
    std::string target; // as the link holds it
};

struct Case {
    const char* what;
    std::vector<Link> links;
    std::string written; // the file korvid writes, under the root
    std::string lands;   // where it lands, under the temporary folder; empty when refused
};

// Each way a committed link could carry a write out (git's folder is not the workspace), and
// the links that stay inside.
TEST_F(WriteTarget, FollowsLinksAndRefusesEveryPlaceOutsideTheRoot) {
    const Case cases[] = {
        {"a plain file", {}, ".claude/settings.json", "repo/.claude/settings.json"},
        {"a folder on the way linked out", {{".claude", "../home"}}, ".claude/settings.json", ""},
        {"a deeper folder on the way linked out",
         {{".korvid", "../home"}},
         ".korvid/.platform/config.yaml",
         ""},
        {"the file itself linked out", {{".mcp.json", "../home/servers.json"}}, ".mcp.json", ""},
        {"a dangling link out", {{".gitignore", "../home/missing/ignore"}}, ".gitignore", ""},
        {"an absolute link out", {{".devin", "@home"}}, ".devin/config.json", ""},
        {"a folder linked inside",
         {{".claude", "config/claude"}},
         ".claude/settings.json",
         "repo/config/claude/settings.json"},
        {"a link inside through ..",
         {{".gemini", "config/../config/claude"}},
         ".gemini/settings.json",
         "repo/config/claude/settings.json"},
        {"a link whose .. climbs out", {{".codex", "config/../../home"}}, ".codex/hooks.json", ""},
        {"a chain inside, then out",
         {{"config/claude/hop", "../../../home"}, {".claude", "config/claude/hop"}},
         ".claude/settings.json",
         ""},
        {"the file linked into git's folder", {{"CLAUDE.md", ".git/config"}}, "CLAUDE.md", ""},
        {"a folder linked to git's folder", {{".claude", ".git"}}, ".claude/settings.json", ""},
        {"the file itself linked inside",
         {{"AGENTS.md", "config/claude/notes.md"}},
         "AGENTS.md",
         "repo/config/claude/notes.md"},
        {"a folder linked to one beside git's",
         {{".claude", ".github"}},
         ".claude/settings.json",
         "repo/.github/settings.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<stdfs::path> made;
        for (const Link& link : c.links) {
            const stdfs::path at = root() / link.at;
            const std::string target = link.target == "@home" ? outside().string() : link.target;
            stdfs::create_symlink(target, at);
            made.push_back(at);
        }
        const auto placed = confine::write_target(root(), root() / c.written);
        // A folder placed once places what lies below it as write_target does, from the root
        // and from the first folder on the way, except that a link at the file's own name is
        // not followed: the file is the name in its placed folder; and a link on the way holds
        // the folder, its line naming the link: where it leads out, or that it is a link. A
        // folder refused refuses with its own line.
        const stdfs::path written(c.written);
        const stdfs::path first = *written.begin();
        const bool own_name_linked = stdfs::is_symlink(root() / written);
        std::optional<std::string> link_on_way;
        for (const Link& link : c.links)
            if (link.at != c.written && c.written.starts_with(link.at + "/"))
                link_on_way = confine::write_target(root(), root() / link.at).ok()
                                  ? *confine::link_refusal(root(), root() / link.at, "nothing")
                                  : confine::write_target(root(), root() / link.at).refusal;
        const auto by_name = confine::write_target(root(), (root() / written).parent_path());
        const confine::WriteTarget named{by_name.ok() ? by_name.path / written.filename() : "",
                                         by_name.refusal};
        const confine::WriteTarget held{"", link_on_way.value_or("")};
        for (const auto& [folder, below] :
             {std::pair{root(), written},
              std::pair{root() / first, written.lexically_relative(first)}}) {
            if (below == ".")
                continue; // the file is its own first component
            const confine::Folder placed_folder(root(), folder);
            const auto from_folder = placed_folder.below(below.native());
            const auto folder_place = confine::write_target(root(), folder);
            const auto& expected = link_on_way                        ? held
                                   : !folder_place.ok()               ? folder_place
                                   : !placed.ok() && !own_name_linked ? placed
                                   : !by_name.ok()                    ? by_name
                                   : own_name_linked                  ? named
                                                                      : placed;
            EXPECT_EQ(from_folder.path, expected.path) << folder;
            EXPECT_EQ(from_folder.refusal, expected.refusal) << folder;
        }
        const auto file_place = confine::file_place(root(), root() / written);
        EXPECT_EQ(file_place.path, link_on_way ? "" : own_name_linked ? named.path : placed.path);
        EXPECT_EQ(confine::is_link(root() / written), own_name_linked);
        // A reader takes a link at the name for no file, with the line a write says when it
        // replaces it: where it leads out, write_target's.
        const auto read = confine::file_to_read(root(), root() / written);
        EXPECT_EQ(read.ok(), !own_name_linked && placed.ok() && !link_on_way);
        if (own_name_linked && !link_on_way) {
            EXPECT_EQ(read.refusal,
                      placed.ok() ? *confine::link_refusal(root(), root() / written, "nothing")
                                  : placed.refusal);
        }
        if (c.lands.empty()) {
            EXPECT_FALSE(placed.ok());
            EXPECT_EQ(placed.refusal.rfind(c.written + " leads outside the workspace (", 0), 0u)
                << placed.refusal;
            EXPECT_TRUE(placed.refusal.ends_with("); korvid writes nothing there"))
                << placed.refusal;
            EXPECT_THROW((void)confine::inside_or_refuse(root(), root() / c.written),
                         confine::OutsideWorkspaceError);
        } else {
            EXPECT_TRUE(placed.ok()) << placed.refusal;
            EXPECT_EQ(placed.path, real(base_.path()) / c.lands);
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            stdfs::remove(*it);
    }
}

// The line names the path as the repository has it and the place outside it leads to.
TEST_F(WriteTarget, TheRefusalNamesThePathAndWhereItLeads) {
    stdfs::create_directory_symlink(outside(), root() / ".claude");
    EXPECT_EQ(confine::write_target(root(), root() / ".claude" / "settings.json").refusal,
              ".claude/settings.json leads outside the workspace (" +
                  (real(outside()) / "settings.json").string() + "); korvid writes nothing there");

    stdfs::create_symlink("loop", root() / "loop");
    EXPECT_FALSE(confine::write_target(root(), root() / "loop" / "x").ok());
}

// A root reached through a link still takes the paths written through that link.
TEST_F(WriteTarget, ARootReachedThroughALinkKeepsItsFiles) {
    stdfs::create_directory_symlink(root(), base_ / "alias");
    write_file(base_ / "alias" / "CLAUDE.md", "# notes\n");
    const auto placed = confine::write_target(base_ / "alias", base_ / "alias" / "CLAUDE.md");
    ASSERT_TRUE(placed.ok()) << placed.refusal;
    EXPECT_EQ(placed.path, real(root()) / "CLAUDE.md");
    // A link at a cache file's name is named as the repository has it.
    stdfs::create_directories(root() / "cache");
    stdfs::create_symlink("../CLAUDE.md", root() / "cache" / "notes.md");
    EXPECT_EQ(
        confine::Folder(base_ / "alias", base_ / "alias" / "cache").to_read("notes.md").refusal,
        "cache/notes.md is a link (to ../CLAUDE.md); korvid writes nothing through it");
}

// A folder korvid keeps as its own is held by any link on its way below the root, even one
// that stays inside: a clone's `.korvid/.platform/docs` to `../../docs` would have a sync
// prune the repository's own docs. Each is refused with the link's line, the first link named.
TEST_F(WriteTarget, AFolderKorvidOwnsIsHeldByAnyLinkOnItsWay) {
    struct FolderCase {
        const char* what;
        std::vector<Link> links;
        const char* below; // placed below .korvid/.platform/specs
        const char* named; // the link the line names; empty when placed
    };
    const FolderCase cases[] = {
        {"no link", {}, "billing/spec.md", ""},
        {"the folder linked inside",
         {{".korvid/.platform/specs", "../../docs"}},
         "a.md",
         ".korvid/.platform/specs"},
        {"a dangling link inside",
         {{".korvid/.platform/specs", "gone"}},
         "a.md",
         ".korvid/.platform/specs"},
        {"the data folder linked inside", {{".korvid", "config"}}, "a.md", ".korvid"},
        {"a folder below linked inside",
         {{".korvid/.platform/specs/billing", "../../../docs"}},
         "billing/spec.md",
         ".korvid/.platform/specs/billing"},
        {"the file's own name linked",
         {{".korvid/.platform/specs/a.md", "../../../docs/a.md"}},
         "a.md",
         ""},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir base;
        const stdfs::path repo = base / "repo";
        for (const char* dir : {"docs", "config/.platform/specs", ".korvid/.platform/specs/x"})
            stdfs::create_directories(repo / dir);
        write_file(repo / "docs" / "a.md", "theirs\n");
        for (const Link& link : c.links) {
            if (link.at == std::string(".korvid"))
                stdfs::remove_all(repo / ".korvid");
            else
                stdfs::remove_all(repo / link.at);
            stdfs::create_directories((repo / link.at).parent_path());
            stdfs::create_symlink(link.target, repo / link.at);
        }
        const confine::Folder folder(repo, repo / ".korvid/.platform/specs");
        const confine::WriteTarget place = folder.below(c.below);
        if (std::string(c.named).empty()) {
            EXPECT_TRUE(place.ok()) << place.refusal;
            EXPECT_EQ(place.path, stdfs::canonical(repo) / ".korvid/.platform/specs" / c.below);
            continue;
        }
        EXPECT_FALSE(place.ok());
        EXPECT_EQ(place.refusal, std::string(c.named) + " is a link (to " + c.links[0].target +
                                     "); korvid writes nothing through it");
    }
}

// What stands at a file's name, as its readers and writers take it, with the one line a link
// or a thing in the way gets.
TEST_F(WriteTarget, WhatStandsAtAFilesName) {
    const stdfs::path cache = root() / "cache";
    stdfs::create_directories(cache / "folder.md");
    write_file(cache / "file.md", "ours\n");
    write_file(root() / "docs" / "a.md", "theirs\n");
    stdfs::create_symlink("../docs/a.md", cache / "inside.md");
    stdfs::create_symlink(outside() / "x.md", cache / "out.md");
    using Kind = confine::AtName::Kind;
    const struct {
        const char* name;
        Kind kind;
        std::string line;
    } cases[] = {
        {"missing.md", Kind::nothing, ""},
        {"file.md", Kind::file, ""},
        {"folder.md", Kind::other,
         "cache/folder.md is a folder, not a file; korvid writes nothing there"},
        {"inside.md", Kind::link,
         "cache/inside.md is a link (to ../docs/a.md); korvid writes nothing through it"},
        {"out.md", Kind::link,
         "cache/out.md leads outside the workspace (" + (real(outside()) / "x.md").string() +
             "); korvid writes nothing there"},
    };
    const confine::Folder folder(root(), cache);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const confine::AtName at = confine::at_name(root(), cache / c.name);
        EXPECT_EQ(at.kind, c.kind);
        EXPECT_EQ(at.line, c.line);
        const confine::WriteTarget read = folder.to_read(c.name);
        EXPECT_EQ(read.refusal, c.line);
        EXPECT_EQ(read.ok(), c.line.empty());
    }
}

} // namespace
