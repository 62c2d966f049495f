/*
 * Pins where korvid's files lie under a repository root, and which names are refused when a caller
 * supplies part of a file name. The path functions are given made-up roots and their results
 * compared as paths, so no repository is needed; a temporary directory serves only to show that
 * nothing gets created and to stand in for the home directory. Fixed locations are compared in
 * full, while the freer ones need only stay inside the platform directory.
 */
#include "korvid/platform/paths.hpp"

#include "korvid/support/errors.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvid::paths {
namespace {

// One row of the table of fixed locations: a function from the root to a path, and where that path
// must be.
struct Named {
    const char* what;
    std::function<stdfs::path(const stdfs::path&)> call;
    std::string expected; // relative to the root, "/" form
};

// The names other subsystems and the file formats depend on, exactly.
TEST(Paths, NamesTheFixedLocations) {
    // Need not exist, as the comparison below works on the text of the paths alone.
    const stdfs::path root = "/work/repo";
    const std::vector<Named> table = {
        {"repo_dir", repo_dir, ".korvid"},
        {"platform_dir", platform_dir, ".korvid/.platform"},
        {"config_yaml", config_yaml, ".korvid/.platform/config.yaml"},
        {"log_jsonl", log_jsonl, ".korvid/.platform/log.jsonl"},
        {"commit_attestation", commit_attestation, ".korvid/.commit-attestation.yaml"},
        {"changes_dir", changes_dir, ".korvid/changes"},
        {"rules_yaml", rules_yaml, ".korvid/.platform/korvidrules.yaml"},
        {"state_yaml", state_yaml, ".korvid/.platform/korvidstate.yaml"},
        {"diagram_yaml", diagram_yaml, ".korvid/.platform/korviddiagram.yaml"},
        {"attention_jsonl", attention_jsonl, ".korvid/state/attention.jsonl"},
        {"skills_dir", skills_dir, ".korvid/.platform/skills"},
        {"canonical_docs_dir", canonical_docs_dir, ".korvid/.platform/docs"},
        {"legacy_dir", legacy_dir, ".korvid"},
    };
    // The root is taken off before comparing: /work/repo/.korvid/changes becomes .korvid/changes.
    for (const auto& row : table)
        EXPECT_EQ(row.call(root).lexically_relative(root).generic_string(), row.expected)
            << row.what;
    // Only the file name is fixed here; that it lies in the platform directory is checked further
    // down.
    EXPECT_EQ(example_attestation(root).filename(), "example-attestation.yaml");
}

// A cache file by name is the same path as the named function gives, in the platform
// directory, existing or not.
TEST(Paths, ResolveNamesACacheFileOfThePlatformDirectory) {
    const stdfs::path root = "/work/repo";
    EXPECT_EQ(resolve(root, "korvidstate.yaml"), state_yaml(root));
    EXPECT_EQ(resolve(root, "korvidrules.yaml"), rules_yaml(root));
    EXPECT_EQ(resolve(root, "korvidmap.yaml"), platform_dir(root) / "korvidmap.yaml");
    // "." and ".." hold no separator but name directories, so refusing slashes alone would let
    // them through.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs"})
        EXPECT_THROW((void)resolve(root, bad), ValueError) << bad;
}

// The places left open stay inside `.korvid/`, and this machine's state stays out of what a
// team shares.
TEST(Paths, EverythingElseLivesInsideThePlatformDirectory) {
    const stdfs::path root = "/work/repo";
    const std::vector<stdfs::path> local = {
        attestations_dir(root),    archived_ledger(root, "abc123"),
        example_attestation(root), specs_dir(root),
        guidance_dir(root),        hydrate_attempts_yaml(root),
        memories_file(root),       ledger_dir(root),
        ledger_jsonl(root, "s"),   ledger_pointer(root, "key"),
    };
    for (const auto& path : local) {
        const auto rel = path.lexically_relative(platform_dir(root)).generic_string();
        // A path outside the platform directory comes out with a leading "..":
        // .korvid/state/attention.jsonl would give ../state/attention.jsonl. That is why
        // attention_jsonl is absent from this list. An empty result means no relative path could
        // be formed.
        EXPECT_FALSE(rel.empty() || rel.rfind("..", 0) == 0) << path;
    }
}

TEST(Paths, LedgerFilesAndPointersShareTheLedgerDirectory) {
    const stdfs::path root = "/r";
    EXPECT_EQ(ledger_jsonl(root, "adhoc-20250131-1"), ledger_dir(root) / "adhoc-20250131-1.jsonl");
    EXPECT_EQ(ledger_pointer(root, "claude-code-abc"),
              ledger_dir(root) / ".active-claude-code-abc");
    // Two keys must not share a pointer file, or one would overwrite the other's.
    EXPECT_NE(ledger_pointer(root, "a"), ledger_pointer(root, "b"));
    EXPECT_EQ(archived_ledger(root, "0123abcd"), attestations_dir(root) / "0123abcd.ledger.jsonl");
}

TEST(Paths, RefusesNamesThatCouldLeaveTheirDirectory) {
    const stdfs::path root = "/r";
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it
    // would end at "a" and be a valid name. A NUL matters because system calls taking C strings
    // would cut the path there.
    for (const std::string& bad :
         std::vector<std::string>{"", "../x", "a/b", "a\\b", std::string("a\0b", 3), "/abs"}) {
        EXPECT_THROW((void)ledger_jsonl(root, bad), ValueError) << bad;
        EXPECT_THROW((void)ledger_pointer(root, bad), ValueError) << bad;
        EXPECT_THROW((void)archived_ledger(root, bad), ValueError) << bad;
    }
}

TEST(Paths, CreatesNothing) {
    testkit::TempDir root;
    (void)config_yaml(root.path());
    (void)ledger_pointer(root.path(), "k");
    (void)attention_jsonl(root.path());
    // Asking for a path must leave the disk alone, including the parent directories of the file
    // named.
    EXPECT_TRUE(stdfs::is_empty(root.path()));
}

// CODEX_HOME names Codex's home; unset or empty, it is `.codex` in the home directory (an empty
// value must not put Codex's files relative to the working directory).
TEST(Paths, CodexHomeFollowsCodexHomeUnlessEmpty) {
    testkit::TempDir home;
    testkit::ScopedEnv env;
    env.set("HOME", home.path().string());
    // A CODEX_HOME inherited from the shell running the tests would otherwise decide the first
    // result.
    env.unset("CODEX_HOME");
    EXPECT_EQ(codex_home(), home.path() / ".codex");
    env.set("CODEX_HOME", "");
    EXPECT_EQ(codex_home(), home.path() / ".codex");
    // A value that is set is used as it stands, with nothing appended and HOME not consulted.
    env.set("CODEX_HOME", "/opt/codex-home");
    EXPECT_EQ(codex_home(), stdfs::path("/opt/codex-home"));
}

} // namespace
} // namespace korvid::paths
