// `korvid state diff`: the committed state read at two refs of a real git repository, its
// failures by kind, and the printed YAML and JSON compared with what python3's yaml and json
// modules write for the same data.

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;

class StateDiff : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};

    // Commits `text` as the committed state (at `path`); returns the commit.
    std::string commit_state(std::string_view text, const char* path = ".korvidstate") const {
        repo.write(path, text);
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "--allow-empty", "-m", "state"});
        return repo.head();
    }
    [[nodiscard]] RunOutput diff(std::vector<std::string> args) const {
        args.insert(args.begin(), {"state", "diff"});
        return run_korvid({.args = args, .cwd = repo.root() / "sub", .home = home.path()});
    }
};

TEST_F(StateDiff, MissingAndInvalidDocumentsByKind) {
    repo.write("sub/keep", "");
    const std::string mapping = commit_state("metadata: {version: 1}\n");
    {
        const auto out = diff({});
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_NE(out.out.find("No .korvidstate found at ref 'HEAD~1'"), std::string::npos)
            << out.out << out.err;
    }
    struct Case {
        std::string text;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"- a\n- b\n", "list"},   {"just words\n", "str"},
        {"42\n", "int"},          {"4.5\n", "float"},
        {"yes\n", "bool"},        {"# comments only\n\n", "NoneType"},
        {"2024-01-02\n", "date"}, {"2024-01-02 10:11:12\n", "datetime"},
    };
    for (const auto& c : cases) {
        const std::string bad = commit_state(c.text);
        // The old document is checked first.
        const auto old_bad = diff({"--from", bad, "--to", mapping});
        EXPECT_EQ(old_bad.exit_code, 1) << c.text;
        EXPECT_NE(old_bad.out.find("Invalid state at ref '" + bad +
                                   "': expected YAML mapping, got " + c.kind),
                  std::string::npos)
            << c.text << old_bad.out;
        const auto new_bad = diff({"--from", mapping, "--to", bad});
        EXPECT_NE(new_bad.out.find("Invalid state at ref '" + bad +
                                   "': expected YAML mapping, got " + c.kind),
                  std::string::npos)
            << c.text << new_bad.out;
    }
    // Both refs unknown: only the old one is named.
    const auto both = diff({"--from", "nope1", "--to", "nope2"});
    EXPECT_EQ(both.exit_code, 1);
    EXPECT_NE(both.out.find("'nope1'"), std::string::npos);
    EXPECT_EQ(both.out.find("'nope2'"), std::string::npos);
    // An option-like ref is a ref, never an option of git.
    EXPECT_NE(diff({"--from", "--output=/tmp/x"}).out.find("No .korvidstate found at ref"),
              std::string::npos);
    const auto same = diff({"--from", mapping, "--to", mapping});
    EXPECT_EQ(same.exit_code, 0);
    EXPECT_NE(same.out.find("No differences found."), std::string::npos);
    EXPECT_EQ(diff({"--format", "JSON"}).exit_code, 2);
}

TEST_F(StateDiff, OlderLayoutEmptyFileAndLineEnds) {
    repo.write("sub/keep", "");
    const std::string legacy =
        commit_state("metadata: {version: 1}\r\nnotes: a\r\n", ".korvid/cache/state.yaml");
    // An empty .korvidstate falls back to the older path too.
    const std::string empty = commit_state("");
    repo.git({"rm", "-q", ".korvid/cache/state.yaml"});
    const std::string current = commit_state("metadata: {version: 2}\nnotes: b\n");
    const auto from_legacy = diff({"--from", legacy, "--to", current});
    EXPECT_EQ(from_legacy.exit_code, 0) << from_legacy.out << from_legacy.err;
    EXPECT_EQ(from_legacy.out, "metadata:\n  version:\n    after: 2\n    before: 1\n\n");
    EXPECT_EQ(diff({"--from", empty, "--to", current}).out, from_legacy.out);
    // A change under a key no reader compares is no difference.
    const std::string notes_only = commit_state("metadata: {version: 2}\nnotes: c\n");
    EXPECT_NE(diff({"--from", current, "--to", notes_only}).out.find("No differences found."),
              std::string::npos);
}

TEST_F(StateDiff, OutputIsWhatPythonWritesForTheSameData) {
    repo.write("sub/keep", "");
    commit_state(R"(metadata: {version: 1, generated: 2024-01-02}
architecture:
  api: {description: old, tags: [a, b, b], facts: [x]}
  gone: {description: bye}
data_model: {entities: {user: {fields: [id]}}, other: 1}
)");
    commit_state("metadata: {version: 2, generated: 2024-02-03, at: 2024-01-01T10:00:00.5Z}\n"
                 "architecture:\n"
                 "  api: {description: \"new \xE2\x80\x94 caf\xC3\xA9 with a long line of text "
                 "that certainly goes past the eighty column limit of the writer\", tags: [b, "
                 "c], facts: [x], when: 2024-05-06, odd: \"\xFF\"}\n"
                 "  added: {description: \"h\xC3\xA9llo\", \"\xD0\xBA\": 1, n: null, stamp: "
                 "\"2024-01-01\", multi: \"one\\ntwo\", \"- dash\": \"'q' #c\"}\n"
                 "data_model: {entities: {user: {fields: [id, name]}}, other: 2}\n"
                 "tech_stack: {py: {version: \"3.12\"}}\n");
    const auto yaml_out = diff({});
    ASSERT_EQ(yaml_out.exit_code, 0) << yaml_out.err;
    // Python reads our YAML back (dates as dates) and writes it again: the same text.
    EXPECT_EQ(must_run({"python3", "-c",
                        "import sys,yaml; sys.stdout.write(yaml.dump(yaml.safe_load(sys.argv[1]))"
                        " + '\\n')",
                        yaml_out.out}),
              yaml_out.out);
    EXPECT_NE(yaml_out.out.find("    when:\n      after: 2024-05-06\n"), std::string::npos)
        << yaml_out.out;
    EXPECT_NE(yaml_out.out.find("    stamp: '2024-01-01'\n"), std::string::npos);
    EXPECT_NE(yaml_out.out.find("after: \"\\uFFFD\""), std::string::npos) << yaml_out.out;
    // Top-level keys sorted in YAML; metadata first in JSON.
    EXPECT_EQ(yaml_out.out.rfind("architecture:\n", 0), 0u);

    const auto json_out = diff({"--format", "json"});
    ASSERT_EQ(json_out.exit_code, 0) << json_out.err;
    EXPECT_EQ(json_out.out.rfind("{\n  \"metadata\": {\n", 0), 0u) << json_out.out;
    EXPECT_EQ(must_run({"python3", "-c",
                        "import sys,json; print(json.dumps(json.loads(sys.argv[1]), indent=2))",
                        json_out.out}),
              json_out.out);
    EXPECT_NE(json_out.out.find("\"after\": \"2024-01-01T10:00:00.5Z\""), std::string::npos);
}

// A committed state's numbers that JSON has no form for come out as the JSON strings of their
// text, so a strict reader takes the output whole.
TEST_F(StateDiff, JsonHoldsNoNumberWithoutAJsonForm) {
    repo.write("sub/keep", "");
    commit_state("metadata: {version: 1}\n");
    commit_state("metadata: {version: 2, x: .inf, y: -.inf, z: .nan}\n");
    const auto out = diff({"--format", "json"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(must_run({"python3", "-c",
                        "import json,sys\n"
                        "def refuse(word):\n    raise ValueError(word)\n"
                        "d = json.loads(sys.argv[1], parse_constant=refuse)['metadata']\n"
                        "print(d['x']['after'], d['y']['after'], d['z']['after'])\n",
                        out.out}),
              "Infinity -Infinity NaN\n");
}

} // namespace
