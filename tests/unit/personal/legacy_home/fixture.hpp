/*
 * Gives each test a HOME of its own and the paths, seed data and listing helpers to set up a
 * personal tree and compare it afterwards. SetUp points HOME at the temp folder before the code
 * under test looks it up, and clears the process-wide warning and hook state. A typical test calls
 * seed_legacy(), resolves or drains, then compares files() of a tree with migrated().
 */
#pragma once
// A throwaway HOME whose ~/.korvid holds the legacy, current and staging trees.

#include "korvid/personal/legacy_home/legacy_home.hpp"
#include "korvid/platform/warnings.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvid::testing {

class LegacyHome : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        // A repeated warning is printed once per process, so without the reset one test could
        // silence another's.
        warnings::detail::reset();
        legacy_home::detail::set_step_hook({});
    }
    // Hooks may capture the test object, which is destroyed after TearDown, so none may stay
    // installed.
    void TearDown() override { legacy_home::detail::set_step_hook({}); }

    [[nodiscard]] std::filesystem::path cfg() const { return home / ".korvid"; }
    [[nodiscard]] std::filesystem::path legacy() const { return cfg() / "context"; }
    [[nodiscard]] std::filesystem::path user() const { return cfg() / "user"; }
    [[nodiscard]] std::filesystem::path staging() const { return cfg() / "user.migrating"; }
    [[nodiscard]] std::filesystem::path lock() const { return cfg() / "user.migrating.lock"; }

    // Every file below root: relative path -> content.
    static std::map<std::string, std::string> files(const std::filesystem::path& root) {
        std::map<std::string, std::string> out;
        // The iterator below would throw on a missing root; tests treat absent and empty alike.
        if (!std::filesystem::is_directory(root))
            return out;
        for (auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file())
                out[e.path().lexically_relative(root).generic_string()] =
                    testkit::read_file(e.path());
        return out;
    }

    // The names directly inside a folder.
    static std::vector<std::string> names(const std::filesystem::path& dir) {
        std::vector<std::string> out;
        if (std::filesystem::is_directory(dir))
            for (auto& e : std::filesystem::directory_iterator(dir))
                out.push_back(e.path().filename().string());
        // Directory iteration order is unspecified, so sorting makes results comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The host name as the lock's owner record writes it.
    static std::string host() {
        // The zeroed last byte keeps the name terminated even if gethostname truncates it.
        char buf[256] = {};
        ::gethostname(buf, sizeof buf - 1);
        return buf[0] ? buf : "-";
    }

    // Six files: 42.json at the top is residue, the one in sub is not.
    void seed_legacy() const {
        testkit::write_file(legacy() / "memories/a.md", "alpha");
        testkit::write_file(legacy() / "memories/notes/b.md", "beta");
        testkit::write_file(legacy() / "rules.yaml", "rules: []\n");
        testkit::write_file(legacy() / "skills/x/SKILL.md", "skill");
        testkit::write_file(legacy() / "42.json", "{}");
        testkit::write_file(legacy() / "sub/42.json", "kept");
    }

    // What the seeded tree must become in the current layout (residue excluded).
    static std::map<std::string, std::string> migrated() {
        // Five of the six remain, with memories/ renamed to memory/.
        return {{"memory/a.md", "alpha"},
                {"memory/notes/b.md", "beta"},
                {"rules.yaml", "rules: []\n"},
                {"skills/x/SKILL.md", "skill"},
                {"sub/42.json", "kept"}};
    }

    testkit::TempDir home{"korvid-home"};
};

} // namespace korvid::testing
