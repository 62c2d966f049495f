#include "korvid/bootstrap/repo_tree.hpp"
#include "korvid/support/errors.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::repo_tree {
namespace {

namespace stdfs = std::filesystem;
using testkit::write_file;

class RepoTree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = stdfs::canonical(dir_.path()) / "proj";
        stdfs::create_directories(root_);
    }
    void write(const std::string& rel, std::string_view content = "") {
        write_file(root_ / rel, content);
    }
    std::string tree(int depth = 5) { return generate_directory_tree(root_, depth); }

    testkit::TempDir dir_{"korvid-sketch"};
    stdfs::path root_;
};

TEST_F(RepoTree, DrawsTheTreeSortedWithoutGitAndDependencyFolders) {
    write(".git/HEAD", "ref");
    write("README.md");
    write("docs/guide.md");
    write("node_modules/x/index.js");
    write("src/app/main.py");
    write("src/util.py");
    EXPECT_EQ(tree(), "proj/\n"
                      "|-- README.md\n"
                      "|-- docs/\n"
                      "|   +-- guide.md\n"
                      "+-- src/\n"
                      "    |-- app/\n"
                      "    |   +-- main.py\n"
                      "    +-- util.py");
    EXPECT_EQ(tree(2), "proj/\n|-- README.md\n|-- docs/\n|   +-- guide.md\n+-- src/\n    |-- app/\n"
                       "    +-- util.py");
    EXPECT_EQ(tree(1), "proj/\n|-- README.md\n|-- docs/\n+-- src/");
    EXPECT_EQ(tree(0), "proj/");
    EXPECT_EQ(tree(-3), "proj/");
}

TEST_F(RepoTree, NamesAndOrder) {
    write("Makefile");
    write(".github/x.yml");
    write("a.txt");
    write("b/c");
    write(".env");
    write(".env.local");
    write(".envrc");
    write(".env.");
    write("tmp");
    write("Build");
    write("z_last/node_modules/m.js");
    // ".env." passes the name patterns, but the deny table covers every `.env.*`.
    EXPECT_EQ(tree(1), "proj/\n|-- .envrc\n|-- .github/\n|-- Build\n|-- Makefile\n"
                       "|-- a.txt\n|-- b/\n+-- z_last/");
    EXPECT_EQ(tree(), "proj/\n|-- .envrc\n|-- .github/\n|   +-- x.yml\n|-- Build\n"
                      "|-- Makefile\n|-- a.txt\n|-- b/\n|   +-- c\n+-- z_last/")
        << "a level whose only entry is filtered out has no lines";
}

TEST_F(RepoTree, CallerPatternsReplaceTheDefaults) {
    write(".git/HEAD");
    write("node_modules/m.js");
    write("docs/a.md");
    write("tests/t.py");
    write("testing.txt");
    // Without name patterns only the deny table hides anything (.git among it).
    EXPECT_EQ(generate_directory_tree(root_, 1, std::vector<std::string>{}),
              "proj/\n|-- docs/\n|-- node_modules/\n|-- testing.txt\n+-- tests/");
    EXPECT_EQ(generate_directory_tree(root_, 1, std::vector<std::string>{"^docs$", "test"}),
              "proj/\n+-- node_modules/");
    EXPECT_THROW((void)generate_directory_tree(root_, 1, std::vector<std::string>{"(bad"}),
                 ValueError);
}

TEST_F(RepoTree, IgnoreFilesAtTheRootOnly) {
    write(".gitignore", "*.log\nbuilt/\n");
    write(".korvidignore", "!keep.log\n");
    write("a.log");
    write("keep.log");
    write("sub/deep.log");
    write("built/out.o");
    write("other/built");
    write("sub/.gitignore", "*.txt\n");
    write("sub/note.txt");
    EXPECT_EQ(tree(), "proj/\n|-- .gitignore\n|-- .korvidignore\n|-- keep.log\n|-- other/\n"
                      "|   +-- built\n+-- sub/\n    |-- .gitignore\n    +-- note.txt");
}

TEST_F(RepoTree, LinksAndUnreadableDirectories) {
    stdfs::create_directories(dir_ / "outside");
    write("real/file.txt");
    stdfs::create_symlink(dir_ / "outside", root_ / "shared");
    stdfs::create_symlink(root_, root_ / "self");
    stdfs::create_symlink(root_ / "real", root_ / "within");
    stdfs::create_symlink(root_ / "real/file.txt", root_ / "file_link");
    stdfs::create_symlink(root_ / "gone", root_ / "dangling");
    EXPECT_EQ(tree(), "proj/\n|-- dangling\n|-- file_link\n|-- real/\n|   +-- file.txt\n"
                      "|-- self/ -> [symlink]\n|-- shared/ -> [symlink]\n+-- within/\n"
                      "    +-- file.txt");

    testkit::TempDir other;
    const auto root = stdfs::canonical(other.path());
    write_file(root / "a/x.txt", "");
    write_file(root / "b.txt", "");
    ::chmod((root / "a").c_str(), 0);
    ::chmod(root.c_str(), 0755);
    const std::string name = root.filename().string();
    EXPECT_TRUE(testkit::unprivileged(
        [&] {
            return generate_directory_tree(root) ==
                   name + "/\n|-- a/\n|   +-- [Permission denied]\n+-- b.txt";
        },
        {other.path()}));
    ::chmod((root / "a").c_str(), 0755);
    EXPECT_EQ(generate_directory_tree(dir_ / "missing"), "missing/\n+-- [Permission denied]");
}

TEST_F(RepoTree, SecretsAreNotShown) {
    write(".ssh/config");
    write("keys/id_rsa");
    write("keys/server.pem");
    write("keys/readme.txt");
    write(".npmrc");
    stdfs::create_directories(root_ / ".git");
    write(".git/config");
    stdfs::create_symlink(root_ / ".git/config", root_ / "harmless");
    EXPECT_EQ(generate_directory_tree(root_, 5, std::vector<std::string>{}),
              "proj/\n+-- keys/\n    +-- readme.txt");
}

} // namespace
} // namespace korvid::repo_tree
