/*
 * Pins how personal memories are saved, listed, archived and restored as one Markdown file each,
 * using the home directory that the HomeTest fixture provides. A save turns a name or an explicit
 * key into a file with a header, and a listing turns such files back into JSON rows. Archiving
 * moves a file into the .archive folder, which the default listing and the counts leave out.
 * Refusals are checked twice over: by their exact or leading words, and by the files that must be
 * absent or unchanged afterwards.
 */
#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "../home_fixture.hpp"

#include <gtest/gtest.h>

namespace korvid::personal_tree {
namespace {

namespace stdfs = std::filesystem;
using testing::HomeTest;

// The helpers are static, so the lambdas passed to error_of can call save without capturing the
// fixture.
class MemoriesTest : public HomeTest {
  protected:
    // Pads the content with two leading spaces and a final newline, so a test on the stored text
    // shows whether it was trimmed.
    static std::string save(std::string_view name, std::optional<std::string> key = {}) {
        MemoryInput memory{.name = std::string(name),
                           .content = "  content of " + std::string(name) + "\n",
                           .source_tool = "cli",
                           .source_agent = "codex-cli"};
        // Without a key the saver derives one from the name, and the key it settled on is the
        // return value.
        memory.key = std::move(key);
        return save_personal_memory(memory);
    }

    // An empty result means fn did not throw. Only PersonalContextError is turned into text;
    // another exception type escapes and fails the test.
    static std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const PersonalContextError& e) {
            return e.what();
        }
        return "";
    }

    // Drops the seven characters of "memory:" from each contextType, so "memory:a-b" gives "a-b".
    // The rows keep their order, which lets callers assert sorting too.
    static std::vector<std::string> keys(const Json& list) {
        std::vector<std::string> out;
        for (const Json& row : list)
            out.push_back(row["contextType"].get<std::string>().substr(7));
        return out;
    }
};

TEST_F(MemoriesTest, NoFolderListsNothingAndCreatesNothing) {
    EXPECT_EQ(load_personal_memories(), Json::array());
    EXPECT_EQ(load_personal_memories(true), Json::array());
    // Reading must not create the tree as a side effect, whichever of the two listings is asked
    // for.
    EXPECT_FALSE(stdfs::exists(home_.path() / ".korvid"));
}

TEST_F(MemoriesTest, ListingOrderFiltersAndWireShape) {
    for (const char* name : {"b.md", "a_b.md", "a.md", "a-b.md"})
        testkit::write_file(memory_dir() / name, "---\nname: x\n---\n\nbody\n");
    // None of these is a memory: an uppercase letter, a dot inside the stem, another extension,
    // and a hidden temporary name.
    for (const char* name : {"Notes.md", "x.y.md", "notes.txt", ".hidden.md.tmp"})
        testkit::write_file(memory_dir() / name, "ignored");
    // One character over the 40 that a key may have.
    testkit::write_file(memory_dir() / (std::string(41, 'k') + ".md"), "too long");
    // The bytes ff and fe cannot occur in UTF-8. Such a file is left out, and the rest of the
    // listing still succeeds.
    testkit::write_file(memory_dir() / "bad.md", "\xff\xfe not utf-8");
    stdfs::create_directories(memory_dir() / "folder.md");
    testkit::write_file(memory_dir() / ".archive" / "old.md", "archived body");
    testkit::write_file(memory_dir() / "plain.md", "  no header here \n");

    const Json active = load_personal_memories();
    // Sorting goes by file name with its extension, not by bare key: '-' sorts before '.', and '.'
    // before '_', so a-b.md precedes a.md, which precedes a_b.md. Sorting bare keys would put "a"
    // first.
    EXPECT_EQ(keys(active), (std::vector<std::string>{"a-b", "a", "a_b", "b", "plain"}));
    EXPECT_EQ(active[0], (Json{{"contextType", "memory:a-b"},
                               {"content", "body"},
                               {"metadata", {{"name", "x"}}},
                               {"scope", "personal"},
                               {"status", "active"}}));
    // A file without a header still gets an object here, not null, and its body is trimmed like
    // the others.
    EXPECT_EQ(active[4]["metadata"], Json::object());
    EXPECT_EQ(active[4]["content"], "no header here");

    // The flag selects the archived rows instead of the active ones; it does not add them, hence
    // one row.
    const Json archived = load_personal_memories(true);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0]["status"], "archived");
    EXPECT_EQ(archived[0]["scope"], "personal");
}

TEST_F(MemoriesTest, SaveWritesTheHeaderInOrder) {
    EXPECT_EQ(save("Deploy Notes!"), "deploy-notes");
    const std::string text = testkit::read_file(memory_dir() / "deploy-notes.md");
    // The prefix stops at updated_at because its value changes from run to run; the check on the
    // ending takes over after it.
    EXPECT_TRUE(text.starts_with("---\nname: Deploy Notes!\ncategory: project\nsource_agent: "
                                 "codex-cli\nsource_tool: cli\nupdated_at: "))
        << text;
    EXPECT_TRUE(text.ends_with("\n---\n\ncontent of Deploy Notes!\n")) << text;
    EXPECT_EQ(testing::mode_of(memory_dir() / "deploy-notes.md"), 0600u);
    EXPECT_EQ(testing::mode_of(memory_dir()), 0700u);

    MemoryInput full{.name = "Full", .content = "c", .source_tool = "cli", .source_agent = {}};
    full.category = "feedback";
    full.description = "one line";
    full.tags = std::vector<std::string>{"b", "a"};
    (void)save_personal_memory(full);
    // Index 1 is the new memory, since deploy-notes.md sorts before full.md.
    const Json meta = load_personal_memories()[1]["metadata"];
    std::vector<std::string> fields;
    for (const auto& [k, v] : meta.items())
        fields.push_back(k);
    // The optional description and tags follow the fixed fields. The missing agent keeps its place
    // as null, and the tags keep the order given, not a sorted one.
    EXPECT_EQ(fields, (std::vector<std::string>{"name", "category", "source_agent", "source_tool",
                                                "updated_at", "description", "tags"}));
    EXPECT_TRUE(meta["source_agent"].is_null());
    EXPECT_EQ(meta["tags"], Json::array({"b", "a"}));
}

TEST_F(MemoriesTest, SaveRefusals) {
    // Category and key are both wrong here, and the expected message names the category, so that
    // check comes first.
    MemoryInput bad{.name = "X", .content = "c", .source_tool = "cli", .source_agent = {}};
    bad.category = "notes";
    bad.key = "Bad Key";
    EXPECT_EQ(error_of([&] { (void)save_personal_memory(bad); }),
              "invalid category 'notes': one of user, feedback, project, reference");
    EXPECT_EQ(error_of([&] { (void)save("n", "Two words"); }),
              "invalid memory key 'Two words': use lowercase letters, digits, hyphen or "
              "underscore (1-40 chars)");
    // The first 19 characters are exactly "invalid memory key ", which leaves the quoted key out
    // of the comparison.
    EXPECT_EQ(error_of([&] { (void)save("n", "../escape"); }).substr(0, 19), "invalid memory key ");
    EXPECT_FALSE(stdfs::exists(memory_dir()));
}

TEST_F(MemoriesTest, ARefusedKeyLeavesALegacyTreeUnmigrated) {
    // The key is checked before the tree is resolved, and resolving would move this tree.
    const stdfs::path legacy = home_.path() / ".korvid" / "context";
    testkit::write_file(legacy / "rules.yaml", "principles: {}\n");
    EXPECT_EQ(error_of([&] { (void)save("n", "Bad Key"); }).substr(0, 19), "invalid memory key ");
    // The name has no letter or digit to build a key from, yet the complaint is about the
    // 41-character key.
    EXPECT_EQ(error_of([&] { (void)save("!!!", std::string(41, 'k')); }).substr(0, 19),
              "invalid memory key ");
    EXPECT_TRUE(stdfs::exists(legacy / "rules.yaml"));
    EXPECT_FALSE(stdfs::exists(tree()));
}

// Saving under a key in use needs no force flag: the later document takes the place of the earlier
// one.
TEST_F(MemoriesTest, SavingTwiceReplacesTheDocument) {
    EXPECT_EQ(save("First", "k"), "k");
    EXPECT_EQ(save("Second", "k"), "k");
    const Json list = load_personal_memories();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["metadata"]["name"], "Second");
}

TEST_F(MemoriesTest, ArchiveAndRestore) {
    (void)save("Keep", "keep");
    // Kept to compare bytes: archiving and restoring must move the file as it is, without writing
    // a new header or a new updated_at.
    const std::string before = testkit::read_file(memory_dir() / "keep.md");
    set_personal_memory_archived("keep", true);
    EXPECT_FALSE(stdfs::exists(memory_dir() / "keep.md"));
    EXPECT_EQ(testkit::read_file(memory_dir() / ".archive" / "keep.md"), before);
    EXPECT_EQ(testing::mode_of(memory_dir() / ".archive"), 0700u);
    EXPECT_EQ(load_personal_memories(), Json::array());
    EXPECT_EQ(personal_counts()["memories"], 0);

    // Saving under an archived key is refused, as it would leave an active and an archived file
    // with the same key.
    EXPECT_EQ(error_of([] { (void)save("Keep", "keep"); }),
              "memory 'keep' is archived — restore it before saving");
    EXPECT_FALSE(stdfs::exists(memory_dir() / "keep.md"));

    set_personal_memory_archived("keep", false);
    EXPECT_EQ(testkit::read_file(memory_dir() / "keep.md"), before);
}

TEST_F(MemoriesTest, ArchiveRefusals) {
    EXPECT_EQ(error_of([] { set_personal_memory_archived("gone", true); }),
              "active memory 'gone' does not exist");
    EXPECT_EQ(error_of([] { set_personal_memory_archived("gone", false); }),
              "archived memory 'gone' does not exist");
    // An uppercase letter breaks the key rule; only the refusal is pinned here, not its wording.
    EXPECT_FALSE(error_of([] { set_personal_memory_archived("A", true); }).empty());

    testkit::write_file(memory_dir() / "both.md", "active");
    testkit::write_file(memory_dir() / ".archive" / "both.md", "archived");
    // With a file on both sides, either direction would overwrite one, so both are refused and
    // both texts stay as they were.
    for (const bool archived : {true, false}) {
        EXPECT_EQ(error_of([&] { set_personal_memory_archived("both", archived); }),
                  "memory 'both' already exists at the destination");
    }
    EXPECT_EQ(testkit::read_file(memory_dir() / "both.md"), "active");
    EXPECT_EQ(testkit::read_file(memory_dir() / ".archive" / "both.md"), "archived");
}

} // namespace
} // namespace korvid::personal_tree
