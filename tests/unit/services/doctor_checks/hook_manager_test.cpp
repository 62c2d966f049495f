// The hook manager check: simple-git-hooks found in package.json, and whether any of its
// configurations keeps hooks it does not manage.

#include "fixture.hpp"

#include <map>

namespace korvid::doctor_checks_test {
namespace {

using doctor_checks::check_hook_manager;

// Expected row for each outcome but the warning: id, label and PASS status stay fixed, and the
// detail alone tells them apart.
DoctorCheck manager_row(std::string detail) {
    return row("hook_manager", "hook manager", CheckStatus::PASS, std::move(detail));
}

// Expected where simple-git-hooks is in use and the check recognises no truthy `preserveUnused` in
// any of its configurations.
const DoctorCheck WARNS =
    row("hook_manager", "hook manager", CheckStatus::WARN,
        "npm install deletes korvid's post-commit hook; add `preserveUnused: true` to the "
        "simple-git-hooks config",
        "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json");
const DoctorCheck PRESERVES = manager_row("simple-git-hooks preserves unmanaged hooks");
// Still a PASS row: a package.json that is not UTF-8, not JSON or not an object gives no verdict
// on hooks, so it raises no warning.
const DoctorCheck SKIPPED = manager_row("package.json unreadable — skipped");

// Puts the manager in use without configuring it, so the files written beside package.json decide
// between WARNS and PRESERVES.
const std::string IN_USE = R"({"devDependencies": {"simple-git-hooks": "^2"}})";

using HookManagerTest = HealthTest;

TEST_F(HookManagerTest, Cases) {
    struct Case {
        std::string name;
        // File name below the root, mapped to the exact bytes to write there.
        std::map<std::string, std::string> files;
        DoctorCheck expected;
    };
    // One truthy `preserveUnused` anywhere is enough: false in package.json, or a JSON file that
    // does not parse, lets the search go on to the next file. An empty list and 0 count as false.
    // Scripts are matched as text: spaces and line breaks around the colon are accepted, but a
    // quoted key is not, so `"preserveUnused": true` passes in a JSON file and warns in a script.
    const Case cases[] = {
        {"no package.json", {{".simple-git-hooks.json", "{}"}}, manager_row("no package.json")},
        {"package.json is an array", {{"package.json", "[]"}}, SKIPPED},
        {"package.json is not JSON", {{"package.json", "{"}}, SKIPPED},
        {"package.json is not UTF-8", {{"package.json", "{\"name\": \"\xff\"}"}}, SKIPPED},
        {"no hook manager",
         {{"package.json", R"({"dependencies": {"husky": "9"}})"}},
         manager_row("no hook manager detected")},
        {"dependencies that are not an object",
         {{"package.json", R"({"dependencies": ["simple-git-hooks"]})"}},
         manager_row("no hook manager detected")},
        {"only a dev dependency", {{"package.json", IN_USE}}, WARNS},
        {"only the configuration key",
         {{"package.json", R"({"simple-git-hooks": {"pre-commit": "npx lint-staged"}})"}},
         WARNS},
        {"preserved in package.json",
         {{"package.json",
           R"({"dependencies": {"simple-git-hooks": "2"}, "simple-git-hooks": {"preserveUnused": true}})"}},
         PRESERVES},
        {"false in package.json, true in .simple-git-hooks.json",
         {{"package.json",
           R"({"dependencies": {"simple-git-hooks": "2"}, "simple-git-hooks": {"preserveUnused": false}})"},
          {".simple-git-hooks.json", R"({"preserveUnused": true})"}},
         PRESERVES},
        {"a malformed configuration is passed over",
         {{"package.json", IN_USE},
          {".simple-git-hooks.json", "{preserveUnused: true"},
          {"simple-git-hooks.json", R"({"preserveUnused": true})"}},
         PRESERVES},
        {"a list of hook names counts",
         {{"package.json", IN_USE},
          {"simple-git-hooks.json", R"({"preserveUnused": ["post-commit"]})"}},
         PRESERVES},
        {"empty values do not count",
         {{"package.json", IN_USE},
          {".simple-git-hooks.json", R"({"preserveUnused": []})"},
          {"simple-git-hooks.json", R"({"preserveUnused": 0})"}},
         WARNS},
        {"script with the unquoted key",
         {{"package.json", IN_USE},
          {".simple-git-hooks.cjs", "module.exports = {\n  preserveUnused :\n true,\n}\n"}},
         PRESERVES},
        {"script with the key in quotes",
         {{"package.json", IN_USE},
          {".simple-git-hooks.cjs", "module.exports = {\"preserveUnused\": true}\n"}},
         WARNS},
        {"script saying false",
         {{"package.json", IN_USE}, {"simple-git-hooks.js", "x = {preserveUnused: false}"}},
         WARNS},
    };
    for (const Case& c : cases) {
        // Created inside the loop so that no configuration file of one case is there for the next.
        TempDir root;
        for (const auto& [name, text] : c.files)
            write_file(root / name, text);
        EXPECT_EQ(check_hook_manager(root.path()), c.expected) << c.name;
    }
}

// The script would leave a file behind if anything executed it, and it also holds the setting the
// check looks for.
TEST_F(HookManagerTest, ConfigurationScriptsAreNeverRun) {
    TempDir root;
    const stdfs::path witness = root / "ran";
    write_file(root / "package.json", IN_USE);
    // Dumping the path as JSON gives a quoted and escaped string that is also a valid JavaScript
    // literal, whatever characters the temporary path holds.
    write_file(root / ".simple-git-hooks.js",
               "require('fs').writeFileSync(" + json::dump_default(witness.string()) +
                   ", 'x');\nmodule.exports = { preserveUnused: true };\n");
    // PRESERVES can only come from the script's text here, as package.json has no configuration.
    // Without this, the missing witness below could just mean that the script was never looked at.
    EXPECT_EQ(check_hook_manager(root.path()), PRESERVES);
    EXPECT_FALSE(stdfs::exists(witness));
}

} // namespace
} // namespace korvid::doctor_checks_test
