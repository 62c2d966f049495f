#include "korvid/services/rule_checks/rule_checks.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvid::rule_checks {
namespace {

using testkit::GitRepo;
using testkit::TempDir;
namespace stdfs = std::filesystem;

const std::string NOT_CHECKED = " \u2014 this constraint is not checked";

Json rule(Json config, Json extra = Json::object()) {
    Json r = {{"ruleType", "constraint"}, {"name", "r"}, {"checkCondition", std::move(config)}};
    for (auto& [k, v] : extra.items())
        r[k] = v;
    return r;
}

GuardrailResult eval_one(const Json& r, std::string_view diff = "",
                         const std::vector<std::string>& files = {},
                         const std::string& root = "/nonexistent-root") {
    auto results = evaluate_guardrails({r}, diff, files, root);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? GuardrailResult{} : results.front();
}

// The staged diff and file list of a real repository, as the rules command reads them.
struct Staged {
    std::string diff;
    std::vector<std::string> files;
};
Staged staged(const GitRepo& repo) {
    auto diff = staged_diff(repo.root());
    EXPECT_TRUE(diff.has_value());
    auto files = staged_files(repo.root());
    EXPECT_TRUE(files.has_value());
    return {diff.value_or(""), files.value_or(std::vector<std::string>{})};
}

// A staged change git cannot show is absent, never an empty change: the gate must not pass
// what it could not read.
TEST(RuleChecksStaged, AbsentWhenGitFails) {
    GitRepo repo;
    repo.write("a.txt", "one\n");
    repo.git({"add", "a.txt"});
    testkit::write_file(repo.root() / ".git" / "index", "not an index");
    EXPECT_FALSE(staged_diff(repo.root()).has_value());
    EXPECT_FALSE(staged_files(repo.root()).has_value());

    TempDir plain;
    EXPECT_FALSE(staged_files(plain.path()).has_value());
}

// Staged names are exact: a name that begins or ends with a space is still the file that
// is staged, so a line limit reads that file and does not pass it unread.
TEST(RuleChecksStaged, NamesKeepTheirEdgeSpaces) {
    GitRepo repo;
    repo.write(" lead.txt", "1\n2\n3\n4\n");
    repo.write("trail.txt ", "1\n2\n3\n4\n5\n");
    repo.git({"add", "-A"});
    auto s = staged(repo);
    EXPECT_EQ(s.files, (std::vector<std::string>{" lead.txt", "trail.txt "}));
    auto result = eval_one(rule({{"check_type", "max_file_lines"}, {"max_lines", 3}}), s.diff,
                           s.files, repo.root().string());
    EXPECT_FALSE(result.passed);
    EXPECT_NE(result.message.find("trail.txt  (5 lines)"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(" lead.txt (4 lines)"), std::string::npos) << result.message;
}

TEST(RuleChecksEvaluation, TakesRulesByTypeAndStatusInOrder) {
    Json cfg = {{"check_type", "paths_must_exist"}};
    std::vector<Json> rules = {
        {{"ruleType", "guardrail"}, {"name", "a"}, {"checkCondition", cfg}},
        {{"ruleType", "constraint"},
         {"name", "off"},
         {"status", "archived"},
         {"checkCondition", cfg}},
        {{"ruleType", "Constraint"}, {"name", "case"}, {"checkCondition", cfg}},
        {{"name", "none"}, {"checkCondition", cfg}},
        {{"ruleType", "constraint"},
         {"name", "null"},
         {"status", nullptr},
         {"checkCondition", cfg}},
        {{"ruleType", "constraint"},
         {"name", "Active"},
         {"status", "Active"},
         {"checkCondition", cfg}},
        {{"ruleType", "constraint"}, {"status", "accepted"}, {"checkCondition", cfg}},
    };
    auto results = evaluate_guardrails(rules, "", {}, "/tmp");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].slug, "a");
    EXPECT_EQ(results[1].slug, "unknown");
    EXPECT_EQ(results[1].severity, "warning");
    EXPECT_TRUE(results[1].passed);
    EXPECT_EQ(to_json(results[0]).dump(),
              R"({"slug":"a","passed":true,"unevaluated":false,"severity":"warning",)"
              R"("message":"All required paths exist"})");
}

// The checks of one call share what they read of the diff and the files; nothing carries over
// to the next call, and different file patterns read different lines.
TEST(RuleChecksEvaluation, EachCallReadsItsOwnDiffAndFiles) {
    testkit::TempDir root;
    testkit::write_file(root / "a.py", "1\n2\n3\n");
    auto rule = [](const char* name, Json condition) {
        return Json{{"ruleType", "constraint"}, {"name", name}, {"checkCondition", condition}};
    };
    const std::vector<Json> rules = {
        rule("any", {{"check_type", "diff_must_not_contain"}, {"patterns", {"secret"}}}),
        rule("docs", {{"check_type", "diff_must_not_contain"},
                      {"patterns", {"secret"}},
                      {"file_patterns", {"*.md"}}}),
        rule("lines", {{"check_type", "max_file_lines"}, {"max_lines", 2}}),
        rule("lines-again", {{"check_type", "max_file_lines"}, {"max_lines", 3}}),
    };
    auto diff = [](const char* added) {
        return std::string("diff --git a/a.py b/a.py\n--- a/a.py\n+++ b/a.py\n@@ -0,0 +1 @@\n+") +
               added + "\n";
    };
    auto passed = [&](const std::string& text) {
        std::vector<bool> out;
        for (const auto& r : evaluate_guardrails(rules, text, {"a.py"}, root.path().string()))
            out.push_back(r.passed);
        return out;
    };
    EXPECT_EQ(passed(diff("the secret")), (std::vector<bool>{false, true, false, true}));
    testkit::write_file(root / "a.py", "1\n");
    EXPECT_EQ(passed(diff("plain words")), (std::vector<bool>{true, true, true, true}));
}

TEST(RuleChecksEvaluation, ConfigurationKindAndSeverity) {
    const Json usable = {{"check_type", "paths_must_exist"}};
    struct Case {
        std::string what;
        Json rule;
        std::string message; // "" = evaluated and passed
        std::string severity = "warning";
    };
    const std::string no_config = "no evaluable config" + NOT_CHECKED;
    const std::string no_kind = "missing check_type" + NOT_CHECKED;
    std::vector<Case> cases = {
        {"empty object text wins over defaultConfig",
         {{"ruleType", "constraint"}, {"checkCondition", "{}"}, {"defaultConfig", usable}},
         no_config},
        {"array text", {{"ruleType", "constraint"}, {"checkCondition", "[1]"}}, no_config},
        {"invalid text ignores the fallbacks",
         {{"ruleType", "constraint"},
          {"checkCondition", "{nope"},
          {"invariantCondition", usable},
          {"defaultConfig", usable}},
         no_config},
        {"empty map falls back to invariantCondition",
         {{"ruleType", "constraint"},
          {"checkCondition", Json::object()},
          {"invariantCondition", usable.dump()}},
         ""},
        {"then to defaultConfig",
         {{"ruleType", "constraint"}, {"checkCondition", ""}, {"defaultConfig", usable}},
         ""},
        {"defaultConfig text is never parsed",
         {{"ruleType", "constraint"}, {"defaultConfig", usable.dump()}},
         no_config},
        {"nothing at all keeps the rule's severity",
         {{"ruleType", "constraint"}, {"defaultSeverity", "error"}},
         no_config,
         "error"},
        {"kind from checkType",
         {{"ruleType", "constraint"},
          {"checkCondition", {{"paths", Json::array()}}},
          {"checkType", "paths_must_exist"}},
         ""},
        {"empty kind, configuration severity carried",
         {{"ruleType", "constraint"},
          {"checkCondition", {{"check_type", ""}, {"severity", "error"}}}},
         no_kind,
         "error"},
        {"unknown kind by letter case",
         {{"ruleType", "constraint"}, {"checkCondition", {{"check_type", "Diff_Must_Contain"}}}},
         "unknown check_type 'Diff_Must_Contain'" + NOT_CHECKED},
        {"numeric kind",
         {{"ruleType", "constraint"}, {"checkCondition", {{"check_type", 7}}}},
         "unknown check_type '7'" + NOT_CHECKED},
        {"empty configuration severity keeps the rule's",
         {{"ruleType", "constraint"},
          {"defaultSeverity", "info"},
          {"checkCondition", {{"check_type", "paths_must_exist"}, {"severity", ""}}}},
         "",
         "info"},
        {"wrong type of a check key",
         {{"ruleType", "constraint"},
          {"checkCondition", {{"check_type", "diff_must_not_contain"}, {"patterns", "x"}}}},
         "'patterns' is not a list of texts" + NOT_CHECKED},
        {"list holding a number",
         {{"ruleType", "constraint"},
          {"checkCondition", {{"check_type", "paths_must_exist"}, {"paths", {"a", 1}}}}},
         "'paths' is not a list of texts" + NOT_CHECKED},
        {"max_lines as text",
         {{"ruleType", "constraint"},
          {"checkCondition", {{"check_type", "max_file_lines"}, {"max_lines", "9"}}}},
         "'max_lines' is not a whole number" + NOT_CHECKED},
    };
    TempDir root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = eval_one(c.rule, "", {}, root.path().string());
        EXPECT_EQ(r.severity, c.severity);
        if (c.message.empty()) {
            EXPECT_TRUE(r.passed);
            EXPECT_FALSE(r.unevaluated);
        } else {
            EXPECT_FALSE(r.passed);
            EXPECT_TRUE(r.unevaluated);
            EXPECT_EQ(r.message, c.message);
        }
    }
}

TEST(RuleChecksDiff, AddedLinesOfRealStagedDiffs) {
    GitRepo repo;
    repo.write("keep.txt", "one\ntwo\n");
    repo.write("gone.txt", "+++ fake header\nbye\n");
    repo.write("old name.txt", "same\ncontent\nhere\nfor\nrename\n");
    repo.commit_all("base");
    repo.write("keep.txt", "one\r\n++i;\r\n+++ b/not-a-header\r\nx\fy\u2028z\r\n");
    repo.git({"rm", "-q", "gone.txt"});
    repo.git({"mv", "old name.txt", "new name.txt"});
    repo.write("na\u00efve.txt", "accent\n");
    repo.write("tab\there.txt", "quoted\n");
    repo.git({"add", "-A"});
    repo.git({"config", "diff.noprefix", "true"});
    repo.git({"config", "diff.mnemonicPrefix", "true"});
    repo.git({"config", "core.quotePath", "true"});
    auto s = staged(repo);
    EXPECT_EQ(detail::added_lines(s.diff),
              "one\n++i;\n+++ b/not-a-header\nx\fy\u2028z\naccent\nquoted");
    EXPECT_NE(std::find(s.files.begin(), s.files.end(), "tab\there.txt"), s.files.end());
    EXPECT_NE(std::find(s.files.begin(), s.files.end(), "na\u00efve.txt"), s.files.end());
    EXPECT_EQ(detail::added_lines_for_files(s.diff, s.files, {"na*"}), "accent");
    EXPECT_EQ(detail::added_lines_for_files(s.diff, s.files, {"tab*"}), "quoted");
    EXPECT_EQ(detail::added_lines_for_files(s.diff, s.files, {"keep.txt"}),
              "one\n++i;\n+++ b/not-a-header\nx\fy\u2028z");
    EXPECT_EQ(detail::added_lines_for_files(s.diff, s.files, {"*.md"}), "");
    // a file in the diff but not among the staged names is not taken
    EXPECT_EQ(detail::added_lines_for_files(s.diff, {"other.txt"}, {"*"}), "");
}

TEST(RuleChecksDiff, QuotedHeaderPaths) {
    EXPECT_EQ(detail::header_path("\"b/na\\303\\257ve.txt\""), "b/na\u00efve.txt");
    EXPECT_EQ(detail::header_path("\"b/a\\tb\\\"c\""), "b/a\tb\"c");
    EXPECT_EQ(detail::header_path("b/a b.txt\t"), "b/a b.txt");
    EXPECT_FALSE(detail::header_path("\"b/unterminated").has_value());
}

TEST(RuleChecksDiff, ChecksOverRealStagedDiff) {
    GitRepo repo;
    repo.write("README.md", "hello\n");
    repo.commit_all("base");
    repo.write("src/app/main.py", "import os\nx = 1\nprint(1)\nconsole.log(2)\n");
    repo.write("README.md", "hello\nDEBUG notes\n");
    repo.git({"add", "-A"});
    auto s = staged(repo);
    auto check = [&](std::string kind, Json patterns, Json file_patterns = nullptr) {
        Json cfg = {{"check_type", kind}, {"patterns", patterns}};
        if (!file_patterns.is_null())
            cfg["file_patterns"] = file_patterns;
        return eval_one(rule(cfg), s.diff, s.files, repo.root().string());
    };
    struct Case {
        std::string kind;
        Json patterns;
        Json file_patterns;
        bool passed;
        std::string message;
    };
    std::string long_present = "x = 1" + std::string(996, '?');
    std::vector<Case> cases = {
        {"diff_must_not_contain",
         {"print\\("},
         nullptr,
         false,
         "Found forbidden patterns: print\\("},
        {"diff_must_not_contain",
         {"console.log("},
         nullptr,
         false,
         "Found forbidden patterns: console.log("},
        {"diff_must_not_contain",
         {"^import os$", "debugger"},
         nullptr,
         false,
         "Found forbidden patterns: ^import os$"},
        {"diff_must_not_contain",
         {"DEBUG", "DEBUG"},
         nullptr,
         false,
         "Found forbidden patterns: DEBUG, DEBUG"},
        {"diff_must_not_contain", {"DEBUG"}, {"*.py"}, true, "No forbidden patterns found"},
        {"diff_must_not_contain",
         {"x = 1\\nprint"},
         nullptr,
         false,
         "Found forbidden patterns: x = 1\\nprint"},
        {"diff_must_not_contain", Json::array(), nullptr, true, "No forbidden patterns found"},
        {"diff_must_not_contain", {"zzz"}, {"docs/*"}, true, "No added lines"},
        {"diff_must_contain", {"import", "bar"}, nullptr, false, "Missing required patterns: bar"},
        {"diff_must_contain", {"import", "DEBUG"}, nullptr, true, "All required patterns found"},
        {"diff_must_contain",
         {"Changelog"},
         {"docs/*.md"},
         false,
         "Missing required patterns: Changelog"},
        {"diff_must_contain",
         {long_present},
         nullptr,
         false,
         "Missing required patterns: " + long_present},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.patterns.dump());
        auto r = check(c.kind, c.patterns, c.file_patterns);
        EXPECT_FALSE(r.unevaluated);
        EXPECT_EQ(r.passed, c.passed);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(RuleChecksDiff, WhatCannotBeSearchedIsNeverPassed) {
    GitRepo repo;
    repo.write("a.txt", "base\n");
    repo.commit_all("base");
    repo.write("a.txt", "base\n" + std::string(50000, 'a') + "b\nprint(1)\n");
    repo.git({"add", "-A"});
    auto s = staged(repo);
    auto run = [&](std::string kind, Json patterns) {
        return eval_one(rule({{"check_type", kind}, {"patterns", patterns}}), s.diff, s.files);
    };
    auto limited = run("diff_must_not_contain", {"(a+)+$"});
    EXPECT_TRUE(limited.unevaluated);
    EXPECT_FALSE(limited.passed);
    EXPECT_EQ(limited.message, "pattern '(a+)+$' exceeded the regex engine's limits" + NOT_CHECKED);
    // another pattern that is present fails the rule whatever the limited one would say
    auto failed = run("diff_must_not_contain", {"(a+)+$", "print"});
    EXPECT_FALSE(failed.unevaluated);
    EXPECT_EQ(failed.message, "Found forbidden patterns: print");
    EXPECT_TRUE(run("diff_must_contain", {"(a+)+$"}).unevaluated);
    EXPECT_EQ(run("diff_must_contain", {"(a+)+$", "absent"}).message,
              "Missing required patterns: absent");
    // a forbidden pattern over the length cap cannot be examined
    auto over = run("diff_must_not_contain", {"print" + std::string(996, '?')});
    EXPECT_TRUE(over.unevaluated);
    EXPECT_EQ(over.message, "a forbidden pattern is longer than 1000 characters" + NOT_CHECKED);
    auto exact = run("diff_must_not_contain", {"print" + testkit::repeat("x?", 497) + "."});
    EXPECT_FALSE(exact.passed);
    EXPECT_FALSE(exact.unevaluated);
}

TEST(RuleChecksPaths, NoPatternsMatchNothing) {
    EXPECT_FALSE(detail::file_matches_patterns("a", {}));
    EXPECT_TRUE(detail::file_matches_patterns("db/m/001.sql", {"*.py", "*.sql"}));
}

TEST(RuleChecksPaths, PathChecksAndTheirConfinement) {
    TempDir outer;
    auto root = outer.path() / "repo";
    testkit::write_file(root / "docs/README.md", "x");
    testkit::write_file(root / "api/user_pb2.py", "x");
    testkit::write_file(outer.path() / "secret", "x");
    stdfs::create_directory_symlink(outer.path(), root / "up");
    auto r = [&](Json cfg, std::vector<std::string> files = {}) {
        return eval_one(rule(cfg), "", files, root.string());
    };
    auto outside = [&](std::string p) {
        return "path '" + p + "' leads outside the repository" + NOT_CHECKED;
    };
    struct Case {
        std::string what;
        Json cfg;
        std::vector<std::string> files;
        std::string message;
        bool passed = false;
        bool unevaluated = false;
    };
    std::vector<Case> cases = {
        {"alternative found",
         {{"check_type", "paths_must_exist"}, {"paths", {"README.md|docs/README.md"}}},
         {},
         "All required paths exist",
         true},
        {"first missing group named as configured",
         {{"check_type", "paths_must_exist"}, {"paths", {"a | b", "c"}}},
         {},
         "Required path not found: a | b"},
        {"glob characters are literal",
         {{"check_type", "paths_must_exist"}, {"paths", {"docs/*.md"}}},
         {},
         "Required path not found: docs/*.md"},
        {"empty alternative is the root",
         {{"check_type", "paths_must_exist"}, {"paths", {"x|"}}},
         {},
         "All required paths exist",
         true},
        {"absolute",
         {{"check_type", "paths_must_exist"}, {"paths", {"/etc/passwd"}}},
         {},
         outside("/etc/passwd"),
         false,
         true},
        {"dot-dot",
         {{"check_type", "paths_must_exist"}, {"paths", {"README.md|../secret"}}},
         {},
         outside("../secret"),
         false,
         true},
        {"through a link",
         {{"check_type", "paths_must_exist"}, {"paths", {"up/secret"}}},
         {},
         outside("up/secret"),
         false,
         true},
        {"sibling on disk",
         {{"check_type", "sibling_file_required"},
          {"source_pattern", "*.proto"},
          {"sibling_pattern", "{name}_pb2.py"}},
         {"api/user.proto"},
         "All source files have siblings",
         true},
        {"sibling staged",
         {{"check_type", "sibling_file_required"},
          {"source_pattern", "*.proto"},
          {"sibling_pattern", "{name}_pb2.py"}},
         {"user.proto", "user_pb2.py"},
         "All source files have siblings",
         true},
        {"siblings missing, five listed",
         {{"check_type", "sibling_file_required"},
          {"source_pattern", "*.ts"},
          {"sibling_pattern", "{name}.{ext}.bak"}},
         {"a.ts", "b.ts", "c.ts", "d.ts", "e.ts", "f.ts", "g.ts"},
         "Missing sibling files for: a.ts, b.ts, c.ts, d.ts, e.ts"},
        {"sibling outside",
         {{"check_type", "sibling_file_required"},
          {"source_pattern", "*.c"},
          {"sibling_pattern", "../../{name}.h"}},
         {"src/x.c"},
         outside("src/../../x.h"),
         false,
         true},
        {"no patterns",
         {{"check_type", "sibling_file_required"}, {"source_pattern", "*.c"}},
         {"a.c"},
         "No patterns configured",
         true},
        {"trigger by final component, required missing",
         {{"check_type", "file_must_exist_when"},
          {"trigger", {"package.json"}},
          {"required", {"docs/api.md|docs/db.md"}}},
         {"web/package.json"},
         "Changed package.json but missing required: docs/api.md|docs/db.md"},
        {"trigger without partner",
         {{"check_type", "file_must_exist_when"},
          {"trigger", {"*.sql", "*.proto", "Dockerfile"}},
          {"required", {"docs/schema.md", "docs/api.md"}}},
         {"Dockerfile"},
         "Constraint misconfigured: trigger 'Dockerfile' (index 2) has no corresponding required "
         "entry"},
        {"trigger does not fire",
         {{"check_type", "file_must_exist_when"},
          {"trigger", {"migrations/*.sql"}},
          {"required", {"nope"}}},
         {"db/migrations/001.sql"},
         "All trigger conditions met",
         true},
        {"required entry outside",
         {{"check_type", "file_must_exist_when"}, {"trigger", {"*"}}, {"required", {"/etc"}}},
         {"a"},
         outside("/etc"),
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = r(c.cfg, c.files);
        EXPECT_EQ(got.message, c.message);
        EXPECT_EQ(got.passed, c.passed);
        EXPECT_EQ(got.unevaluated, c.unevaluated);
    }
}

TEST(RuleChecksPaths, MaxFileLinesCountsStreamedUtf8Lines) {
    TempDir dir;
    auto root = dir.path();
    testkit::write_file(root / "two.txt", "a\nb");
    testkit::write_file(root / "crlf.txt", "a\r\nb\r\n");
    testkit::write_file(root / "cr.txt", "\r");
    testkit::write_file(root / "empty.txt", "");
    testkit::write_file(root / "three.txt", "a\n\u2028b\fc\rd");
    testkit::write_file(root / "bad.txt", "a\n\n\n\xff\n");
    testkit::write_file(root / "big.py", testkit::repeat("x\n", 501));
    testkit::write_file(root / "limit.py", testkit::repeat("\u00e9\n", 500));
    stdfs::create_directory(root / "dir");
    testkit::write_file(root / "../outside-lines.txt", testkit::repeat("x\n", 900));
    stdfs::create_symlink(root / "../outside-lines.txt", root / "link.txt");
    auto lines = [&](Json cfg, std::vector<std::string> files) {
        cfg["check_type"] = "max_file_lines";
        return eval_one(rule(cfg), "", files, root.string()).message;
    };
    EXPECT_EQ(
        lines({{"max_lines", 1}}, {"two.txt", "crlf.txt", "cr.txt", "empty.txt", "three.txt"}),
        "Files exceed 1 lines: two.txt (2 lines), crlf.txt (2 lines), three.txt (3 lines)");
    EXPECT_EQ(lines(Json::object(), {"big.py", "limit.py", "README.md"}),
              "Files exceed 500 lines: big.py (501 lines)");
    EXPECT_EQ(lines({{"file_patterns", {"*.md"}}}, {"big.py"}), "All files under 500 lines");
    EXPECT_EQ(lines({{"max_lines", 0}}, {"bad.txt", "dir", "missing.txt", "link.txt"}),
              "All files under 0 lines");
    stdfs::remove(root / "../outside-lines.txt");
}

} // namespace
} // namespace korvid::rule_checks
