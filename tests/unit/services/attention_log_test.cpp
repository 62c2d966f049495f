// The attention record file against real files, links and locks in temporary directories.

#include "korvid/platform/paths.hpp"

#include "korvid/services/attention_log.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/sidecar_lock.hpp"
#include "lock_holder.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace attention_log = korvid::attention_log;
namespace paths = korvid::paths;
using korvid::json::Json;
using namespace korvid::testkit;

// Gives the raw lines of the record file, untouched by attention_log::read, so a test can count
// what is physically there, including lines the reader would skip.
std::vector<std::string> file_lines(const stdfs::path& root) {
    return lines_of(read_file(paths::attention_jsonl(root)));
}

// Repeats whole units, not bytes: repeat("🙂", 600) is 600 code points but 2400 bytes, which is
// what tells a cut by code point from a cut by byte.
std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

TEST(AttentionLogAppend, RecordMatchesItsLineAndCreatesTheLayout) {
    TempDir root;
    const Json record = attention_log::append(root.path(), {.kind = "task", .text = "look"});
    ASSERT_TRUE(stdfs::exists(paths::attention_jsonl(root.path())));
    EXPECT_TRUE(
        stdfs::exists(korvid::sidecar_lock::lock_path(paths::attention_jsonl(root.path()))));
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    // The vector is compared in order, so the test fixes the order of the keys as well as their
    // names; the order is not alphabetical, so Json has to keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "agent", "kind", "text",
                                              "created_at"}));
    EXPECT_TRUE(record["session_id"].is_null());
    EXPECT_TRUE(record["agent"].is_null());
    // Thirty-two characters with a 4 at index 12 is the shape of a version 4 UUID without dashes:
    // the version digit follows the first 8 + 4 hex digits.
    EXPECT_EQ(record["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(record["id"].get<std::string>()[12], '4');
    const auto lines = file_lines(root.path());
    ASSERT_EQ(lines.size(), 1u);
    // The returned record and the stored line must be the same text, so a caller can use the
    // result of append without reading the file again.
    EXPECT_EQ(lines[0], korvid::json::dump_compact(record));
    EXPECT_EQ(attention_log::read(root.path()), std::vector<Json>{record});
    // The same input twice gives two records with different ids: append does not merge duplicates.
    const Json second = attention_log::append(root.path(), {.kind = "task", .text = "look"});
    EXPECT_NE(second["id"], record["id"]);
}

TEST(AttentionLogAppend, KindsAndTextsAreCoercedNotRejected) {
    struct Case {
        const char* name;
        std::optional<std::string> kind;
        std::optional<std::string> text;
        std::string want_kind;
        std::string want_text;
    };
    const std::string five_hundred(500, 'a');
    // Kinds match by exact case, so "Review" falls back to "question", as do an empty and an
    // absent kind. The limit on text is 500 code points: 501 characters lose the final b, and 600
    // emoji of four bytes come back as 500 emoji, or 2000 bytes, where a cut at 500 bytes would
    // leave 125.
    const std::vector<Case> cases = {
        {"task kept", "task", "t", "task", "t"},
        {"capitalised", "Review", "t", "question", "t"},
        {"empty kind", "", "t", "question", "t"},
        {"null kind", std::nullopt, "t", "question", "t"},
        {"null text", "review", std::nullopt, "review", ""},
        {"500 kept", "task", five_hundred, "task", five_hundred},
        {"501 cut", "task", five_hundred + "b", "task", five_hundred},
        {"emoji cut by code point", "task", repeat("🙂", 600), "task", repeat("🙂", 500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case makes at(0) below this case's own record.
        TempDir root;
        const Json record = attention_log::append(root.path(), {.kind = c.kind, .text = c.text});
        EXPECT_EQ(record["kind"], c.want_kind);
        EXPECT_EQ(record["text"], c.want_text);
        EXPECT_EQ(attention_log::read(root.path()).at(0)["text"], c.want_text);
    }
}

TEST(AttentionLogAppend, LineIsPureAsciiOnOneLineAndReadsBack) {
    TempDir root;
    const std::string text = "line\nbreak \"quoted\" é 🙂 a/b";
    (void)attention_log::append(root.path(),
                                {.kind = "question", .text = text, .agent = "claude-code"});
    const std::string content = read_file(paths::attention_jsonl(root.path()));
    EXPECT_EQ(lines_of(content).size(), 1u);
    // The loop variable is unsigned because a plain char may be signed; bytes from 0x80 up would
    // then be negative and pass the comparison.
    for (const unsigned char c : content)
        EXPECT_LT(c, 0x80);
    // U+1F642 lies above U+FFFF, so JSON needs the surrogate pair d83d de42 for it, while é fits
    // in one escape. The slash stays unescaped.
    EXPECT_NE(content.find(R"(\u00e9 \ud83d\ude42 a/b)"), std::string::npos) << content;
    EXPECT_EQ(attention_log::read(root.path()).at(0)["text"], text);
}

TEST(AttentionLogAppend, ATornLastLineIsClosedBeforeTheNextRecord) {
    TempDir root;
    // The second line has no closing newline, as after a write that stopped halfway. Appending
    // straight behind it would glue the new record to the fragment and lose both; once the
    // fragment is closed, read skips it and returns "a" and "next".
    write_file(paths::attention_jsonl(root.path()), R"({"id":"a"})"
                                                    "\n"
                                                    R"({"id":"tor)");
    (void)attention_log::append(root.path(), {.kind = "task", .text = "next"});
    const auto records = attention_log::read(root.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], "a");
    EXPECT_EQ(records[1]["text"], "next");
}

TEST(AttentionLogAppend, LinksOutOfTheRepositoryAreRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; both
        // folders are passed in.
        void (*plant)(const stdfs::path& root, const stdfs::path& outside);
    };
    const std::vector<Case> cases = {
        {".korvid is a link",
         [](const stdfs::path& root, const stdfs::path& outside) {
             stdfs::create_directory_symlink(outside, root / ".korvid");
         }},
        {".korvid/state is a link",
         [](const stdfs::path& root, const stdfs::path& outside) {
             stdfs::create_directories(root / ".korvid");
             stdfs::create_directory_symlink(outside, root / ".korvid" / "state");
         }},
        {"the record file is a link",
         [](const stdfs::path& root, const stdfs::path& outside) {
             stdfs::create_directories(root / ".korvid" / "state");
             // The target exists and is empty, so a write that followed the link would show up as
             // content in it.
             write_file(outside / "target", "");
             stdfs::create_symlink(outside / "target", paths::attention_jsonl(root));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir outside;
        c.plant(root.path(), outside.path());
        try {
            (void)attention_log::append(root.path(), {.kind = "task", .text = "x"});
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "not refused";
        } catch (const korvid::confine::OutsideWorkspaceError& refused) {
            // The message gives the path relative to the workspace and then, in parentheses, where
            // it really leads. The expected folder is made canonical because the temporary
            // directory may itself be reached through a link.
            const std::string line = refused.what();
            EXPECT_TRUE(line.starts_with(".korvid/state/attention.jsonl leads outside the "
                                         "workspace (" +
                                         stdfs::canonical(outside.path()).string() + "/"))
                << line;
            EXPECT_TRUE(line.ends_with("); korvid writes nothing there")) << line;
        }
        EXPECT_FALSE(stdfs::exists(outside / "attention.jsonl"));
        if (stdfs::exists(outside / "target")) {
            EXPECT_EQ(read_file(outside / "target"), "");
        }
    }
}

TEST(AttentionLogAppend, WritesAnywayAfterTheLockTimesOut) {
    TempDir root;
    const stdfs::path file = paths::attention_jsonl(root.path());
    // The folder is made by hand because the lock is taken before append has had a chance to
    // create the layout.
    stdfs::create_directories(file.parent_path());
    LockHolder holder(korvid::sidecar_lock::lock_path(file));
    (void)attention_log::append(root.path(), {.kind = "task", .text = "late"});
    // The holder still has the lock after append has returned, so the record was written without
    // it rather than after a release.
    EXPECT_TRUE(holder.holding());
    EXPECT_EQ(attention_log::read(root.path()).size(), 1u);
}

TEST(AttentionLogAppend, ConcurrentAppendersLoseNoLine) {
    TempDir root;
    constexpr int WRITERS = 20;
    std::vector<std::thread> threads;
    // The index is captured by value since the loop goes on changing it while threads run. It
    // makes each text distinct, and "19" plus 400 x is 402 characters, below the cut at 500.
    for (int i = 0; i < WRITERS; ++i)
        threads.emplace_back([&, i] {
            (void)attention_log::append(
                root.path(), {.kind = "task", .text = std::to_string(i) + repeat("x", 400)});
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> texts;
    for (const Json& record : attention_log::read(root.path()))
        texts.insert(record["text"].get<std::string>());
    // The set shows that all 20 distinct texts survived; the line count below shows that none was
    // written twice or run together with another.
    EXPECT_EQ(texts.size(), std::size_t(WRITERS));
    EXPECT_EQ(file_lines(root.path()).size(), std::size_t(WRITERS));
}

TEST(AttentionLogRead, MissingFileIsEmptyAndCreatesNothing) {
    TempDir root;
    EXPECT_TRUE(attention_log::read(root.path()).empty());
    EXPECT_FALSE(stdfs::exists(root / ".korvid"));
}

TEST(AttentionLogRead, SkipsEveryLineThatIsNoObject) {
    TempDir root;
    // Skipped here are an empty line, a blank one, broken JSON, an array, a bare string and an
    // object holding invalid UTF-8. Kept are an object ending in \r\n and a last one with no
    // newline at all.
    write_file(paths::attention_jsonl(root.path()),
               "\n   \nnot json\n[1]\n\"text\"\n{\"id\": \"keep\"}\r\n"
               "{\"id\": \"\xff\xfe\"}\n{\"id\": \"last\"}");
    const auto records = attention_log::read(root.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], Json({{"id", "keep"}}));
    EXPECT_EQ(records[1], Json({{"id", "last"}}));
}

} // namespace
