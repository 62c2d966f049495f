/*
 * Checks how file paths are picked out of the free text of a plan. Extraction is tested from the
 * outside on small plans, and its two inner steps on their own: finding the raw matches, which is
 * compared with Python's regular expressions, and dropping paths that are tails of longer ones.
 * Raw matches may still hold leading dots, slashes and repeats; the extracted list is cleaned of
 * these and sorted.
 */
#include "korvid/services/state_index/state_index.hpp"

#include "testkit.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

#include <random>

namespace korvid::state_index {
namespace {

using Strings = std::vector<std::string>;

TEST(PlanPaths, FindsTheFilePathsAPlanNamesOnceSorted) {
    // auth/login.py disappears as a tail of src/auth/login.py, ./ is cut from the script's path,
    // the web address is passed over, and .md is not among the extensions looked for.
    const std::string plan = "# Plan\n\n1. Change `src/auth/login.py` to check tokens.\n"
                             "2. Keep auth/login.py small; run ./scripts/run.sh after.\n"
                             "See https://example.com/code/a.py and README.md.\n";
    EXPECT_EQ(extract_file_paths_from_plan(plan), (Strings{"scripts/run.sh", "src/auth/login.py"}));
}

TEST(PlanPaths, ExtensionsAddressesQuotingAndSuffixPathsDecideWhatCounts) {
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"", {}},
        {"no files here, only words.", {}},
        {"node.js and setup.py in prose", {"node.js", "setup.py"}},
        {"a.py.bak", {"a.py"}},
        {"config.json5", {}},
        {"main.PY", {}},
        {"component.tsx", {"component.tsx"}},
        {"..py", {}},
        {"src\\app\\main.go", {"main.go"}},
        {"`src/a.py`", {"src/a.py"}},
        {"(src/a.py)", {"src/a.py"}},
        {"src/a.py, then", {"src/a.py"}},
        {"| src/a.py |", {"src/a.py"}},
        {"https://example.com/x/a.py", {}},
        {"HTTPS://example.com/x/a.py", {"example.com/x/a.py"}},
        {"ftp://host/b.py file://c/d.py http://", {}},
        {"_display.py commands/_display.py pkg/commands/_display.py", {"pkg/commands/_display.py"}},
        {"auth.py xauth.py", {"auth.py", "xauth.py"}},
        {"x.py x.py x.py x.py x.py", {"x.py"}},
        {"../../lib/b.ts /etc/app/c.yaml .github/workflows/ci.yml",
         {"etc/app/c.yaml", "github/workflows/ci.yml", "lib/b.ts"}},
        {"docs/guide.md", {}},
        {"caf\xc3\xa9/men\xc3\xba.py", {"caf\xc3\xa9/men\xc3\xba.py"}},
    };
    for (const auto& [plan, expected] : cases)
        EXPECT_EQ(extract_file_paths_from_plan(plan), expected) << plan;
}

// The matches of the path pattern against Python's re.findall, on hand-made and generated
// texts and on a long run of path characters without an extension.
TEST(PlanPathsOracle, MatchesAreThoseOfTheBacktrackingSearch) {
    // Many of these make a greedy search give characters back. In src/a.py.orig/b it retreats to
    // src/a.py, whereas foo.py-bar/baz.go matches whole, because the form with a slash is tried
    // first and a hyphen belongs to a path.
    Strings texts = {
        "a/b.py",
        "a/b.py/c.go",
        "x.py-y/z.ts",
        "/a.py",
        "a/.py",
        "./a/b/",
        "a//b.py",
        "a/b.pyc.py",
        "foo.py-bar/baz.go",
        "x/y.py/",
        "src/a.py.orig/b",
        "w.py/x.py/y",
        "a-b.c-d/e.f.g.json-x",
        "__init__.py",
        "\xc3\xa9/\xc3\xa8.rs\xc3\xa0",
        "one.c++",
        "a/b.h.hpp",
        "v1.2.3/x.yml",
        "-/-.sh",
        "./.py",
        "a.tsx/b.ts-",
        "x.\xd9\xa3.py",
        "path/with\xc2\xa0"
        "nbsp.py",
        "a.b.c/d.e.f/g.h.i.sql",
        std::string(200, '/') + "a.py",
    };
    // Generated texts from the characters that matter.
    std::mt19937 rng(2026);
    const Strings pieces = {"a",    "b",   "/",     ".",   "-",    "_",    " ", ".py",      ".ts",
                            ".tsx", ".js", ".json", ".c",  ".h",   "x1",   "`", "\xc3\xa9", "py",
                            "(",    ",",   "\n",    ".PY", "yaml", ".yml", "\\"};
    // The seed is fixed and the generator's sequence is set by the C++ standard; taking remainders
    // instead of a library distribution keeps the texts the same on every platform. Each text has
    // 1 to 40 pieces.
    for (int n = 0; n < 300; ++n) {
        std::string text;
        const int length = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < length; ++i)
            text += pieces[rng() % pieces.size()];
        texts.push_back(text);
    }
    // These two must stay the last entries, as the checks at the end find them by position.
    texts.push_back(testkit::repeat("ab/", 6667) + "x");    // 20,002 characters, no extension
    texts.push_back(testkit::repeat("a-b.", 5000) + ".py"); // one long name at the end

    Json input = Json::array();
    for (const auto& text : texts)
        input.push_back(text);
    // The trailing \b lets .ts stand before .tsx in the alternatives: on component.tsx the shorter
    // one fails at the x and the search moves on to the longer.
    const char* script = R"(
import json, re, sys
exts = [".py", ".ts", ".tsx", ".js", ".jsx", ".yaml", ".yml", ".json", ".toml", ".cfg", ".ini",
        ".sql", ".go", ".rs", ".java", ".kt", ".rb", ".php", ".sh", ".bash", ".zsh", ".css",
        ".scss", ".html", ".svelte", ".vue", ".swift", ".c", ".cpp", ".h", ".hpp"]
pattern = re.compile(r"(?:[\w./-]+/[\w./-]+|[\w.-]+)(?:" + "|".join(re.escape(e) for e in exts) + r")\b")
texts = json.load(open(sys.argv[1]))
out = []
for t in texts:
    # The long runs backtrack for a long time in Python: ask only where it ends quickly.
    out.append(pattern.findall(t) if len(t) < 2000 else None)
json.dump(out, open(sys.argv[2], "w"))
)";
    const auto run = testing::run_python(script, json::dump_compact(input));
    if (!run.available)
        GTEST_SKIP() << "python3 is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Null marks a text of 2000 characters or more, which Python was not asked about.
        if ((*expected)[i].is_null())
            continue;
        EXPECT_EQ(detail::plan_path_matches(texts[i]), (*expected)[i].get<Strings>()) << texts[i];
    }
    EXPECT_EQ(detail::plan_path_matches(texts[texts.size() - 2]), Strings{});
    // Without a slash the whole run is a single name, so the match is the entire text.
    EXPECT_EQ(detail::plan_path_matches(texts.back()), Strings{texts.back()});
}

TEST(DeduplicatePaths, OnlyTailsAfterASlashAreDropped) {
    // a.py falls to x/a.py, which itself falls to y/x/a.py; xa.py falls only to b/xa.py, since
    // a.py and xa.py are not tails of each other at a slash. The result is sorted, not in input
    // order.
    EXPECT_EQ(detail::deduplicate_paths({"a.py", "x/a.py", "y/x/a.py", "xa.py", "b/xa.py"}),
              (Strings{"b/xa.py", "y/x/a.py"}));
    // c/a/b survives beside c/a/bb: being the beginning of another path does not count.
    EXPECT_EQ(detail::deduplicate_paths({"a/b", "c/a/b", "c/a/bb"}), (Strings{"c/a/b", "c/a/bb"}));
}

} // namespace
} // namespace korvid::state_index
