// The project configuration and rules cache checks against real files.

#include "fixture.hpp"

#include "korvid/platform/paths.hpp"

namespace korvid::doctor_checks_test {
namespace {

using doctor_checks::check_project_config;
using doctor_checks::check_rules_cache;

const std::string REPAIR = "fix the file or run korvid setup to recreate it";

DoctorCheck config_row(CheckStatus status, std::string detail, std::string fix = {}) {
    return row("project_config", "project config", status, std::move(detail), std::move(fix));
}
DoctorCheck rules_row(CheckStatus status, std::string detail, std::string fix = {}) {
    return row("rules_cache", "rules cache", status, std::move(detail), std::move(fix));
}

using ConfigTest = HealthTest;

TEST_F(ConfigTest, ProjectConfiguration) {
    TempDir root;
    const stdfs::path file = paths::config_yaml(root.path());
    EXPECT_EQ(
        check_project_config(root.path()),
        config_row(CheckStatus::PASS, "no .korvid/.platform/config.yaml (no project linked)"));
    stdfs::create_directories(file);
    EXPECT_EQ(
        check_project_config(root.path()),
        config_row(CheckStatus::PASS, "no .korvid/.platform/config.yaml (no project linked)"));
    stdfs::remove(file);

    const DoctorCheck unlinked = config_row(
        CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)");
    const DoctorCheck not_mapping =
        config_row(CheckStatus::FAIL, "config.yaml must be a YAML mapping", REPAIR);
    const std::pair<std::string, DoctorCheck> cases[] = {
        {"project_id: 42\n", config_row(CheckStatus::PASS, "project_id=42")},
        {"project_id: abc\n", config_row(CheckStatus::PASS, "project_id=abc")},
        {"project_id: 0\n", unlinked},
        {"project_id: null\n", unlinked},
        {"agents: [claude-code]\n", unlinked},
        {"", not_mapping},
        {"- a\n- b\n", not_mapping},
        {"just text\n", not_mapping},
    };
    for (const auto& [text, expected] : cases) {
        write_file(file, text);
        EXPECT_EQ(check_project_config(root.path()), expected) << text;
    }

    for (const std::string text : {"project_id: [1\n", "project_id: \xff\n"}) {
        write_file(file, text);
        const DoctorCheck got = check_project_config(root.path());
        EXPECT_EQ(got.status, CheckStatus::FAIL) << text;
        EXPECT_TRUE(got.detail.starts_with("config.yaml unreadable or invalid YAML: "))
            << got.detail;
        EXPECT_GT(got.detail.size(),
                  std::string("config.yaml unreadable or invalid YAML: ").size());
        EXPECT_EQ(got.fix, REPAIR);
    }
}

TEST_F(ConfigTest, RulesCache) {
    TempDir root;
    const stdfs::path config = paths::config_yaml(root.path());
    const stdfs::path rules = paths::rules_yaml(root.path());
    EXPECT_EQ(
        check_rules_cache(root.path()),
        rules_row(CheckStatus::PASS, "no project linked — sign in and run korvid sync to add one"));
    write_file(config, "project_id: 7\n");
    EXPECT_EQ(check_rules_cache(root.path()),
              rules_row(CheckStatus::FAIL, "korvidrules.yaml not found", "korvid sync"));

    const std::string relative = rules.lexically_relative(root.path()).string();
    const std::pair<std::string, DoctorCheck> cases[] = {
        {"", rules_row(CheckStatus::PASS, "no rules yet")},
        {"{}\n", rules_row(CheckStatus::PASS, relative)},
        {"principles:\n  a: {name: A}\n", rules_row(CheckStatus::PASS, relative)},
    };
    for (const auto& [text, expected] : cases) {
        write_file(rules, text);
        EXPECT_EQ(check_rules_cache(root.path()), expected) << text;
    }
    write_file(rules, "principles: [\n");
    const DoctorCheck got = check_rules_cache(root.path());
    EXPECT_EQ(got.status, CheckStatus::FAIL);
    EXPECT_TRUE(got.detail.starts_with("korvidrules.yaml invalid: ")) << got.detail;
    EXPECT_EQ(got.fix, "korvid sync");
}

} // namespace
} // namespace korvid::doctor_checks_test
