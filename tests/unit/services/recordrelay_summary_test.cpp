#include "korvid/services/recordrelay_summary.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

namespace rr = korvid::recordrelay;
using korvid::json::Json;
using korvid::testkit::TempDir;
using korvid::testkit::write_file;

TEST(SessionSummaryElements, CountsMappingEntriesOnly) {
    struct Case {
        const char* state;
        std::size_t count;
    };
    const Case cases[] = {
        {"architecture:\n  elements:\n    a: {x: 1}\n    b: {}\n    c: scalar\n", 2},
        {"architecture:\n  a: {x: 1}\n  b: {y: [1, 2]}\n  c: 3\n", 2},
        {"architecture:\n  elements: {}\n  a: {x: 1}\n", 0},
        {"architecture:\n  elements: [a, b]\n", 0},
        {"architecture:\n  elements:\n    a: [1]\n    b: ~\n", 0},
        {"architecture: [1, 2]\n", 0},
        {"architecture:\n", 0},
        {"other: {a: {}}\n", 0},
        {"- architecture\n", 0},
        {"", 0},
        {"architecture: {elements: {a: {b: [unclosed}}}\n", 0},
        {"architecture:\n  elements:\n    a: {x: !!int nope}\n    b: {}\n", 0},
        {"architecture:\n  elements:\n    a: {}\n    a: 1\n", 0}, // the later value wins
        {"base: &b {k: {deep: {deeper: 1}}}\narchitecture:\n  elements:\n    <<: *b\n    e: {}\n",
         2},
        {"shared: &m {x: 1}\narchitecture:\n  elements:\n    a: *m\n    b: *m\n", 2},
        {"architecture:\n  elements:\n    caf\xc3\xa9: {}\n", 1},
        {"architecture:\n  elements:\n    a: {x: \"\xff\"}\n", 0}, // not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(rr::detail::count_state_elements(c.state), c.count) << c.state;
}

TEST(SessionSummarySpecs, CountsSpecFilesDirectlyInside) {
    TempDir dir;
    const auto specs = dir / "specs";
    for (const char* name : {"a.md", "b.yaml", "c.yml", "d.txt", "E.MD", ".md", "f.md.bak"})
        write_file(specs / name, "x\n");
    write_file(specs / "sub" / "spec.md", "# nested\n");
    std::filesystem::create_directories(specs / "dir.md");
    std::filesystem::create_symlink(specs / "a.md", specs / "link.md");
    std::filesystem::create_symlink(specs / "gone.md", specs / "dangling.md");
    EXPECT_EQ(rr::detail::count_spec_files(specs), 4u); // a.md b.yaml c.yml link.md
    EXPECT_EQ(rr::detail::count_spec_files(dir / "none"), 0u);
    write_file(dir / "file", "not a directory\n");
    EXPECT_EQ(rr::detail::count_spec_files(dir / "file"), 0u);
}
