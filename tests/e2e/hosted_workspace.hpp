#pragma once
// What the end-to-end suites of the commands that talk to the hosted service share: a
// temporary git repository, a throwaway HOME and the fake service on loopback, and the
// cockpit's reading of a `--json` line.

#include "fakeservice/fake_service.hpp"
#include "testkit.hpp"
#include "testkit/cockpit_line.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::e2e {

inline constexpr const char* KEY = "k-e2e-secret-0123456789abc";

struct HostedWorkspace {
    testkit::GitRepo repo;
    testkit::TempDir home{"korvid-home"};
    testkit::FakeService service;

    [[nodiscard]] std::map<std::string, std::string> keyed() const {
        return {{"KORVID_API_KEY", KEY}, {"KORVID_API_URL", service.base_url()}};
    }
    [[nodiscard]] std::map<std::string, std::string> keyless() const {
        return {{"KORVID_API_URL", service.base_url()}};
    }
    // The service's URL with nothing listening behind it.
    [[nodiscard]] std::map<std::string, std::string> closed() const {
        return {{"KORVID_API_KEY", KEY},
                {"KORVID_API_URL",
                 "http://127.0.0.1:" + std::to_string(testkit::FakeService::closed_port())}};
    }
    // Runs korvid in the repository (or `cwd`), with the key unless `env` is given.
    [[nodiscard]] testkit::RunOutput korvid(std::vector<std::string> args) const {
        return korvid(std::move(args), keyed());
    }
    [[nodiscard]] testkit::RunOutput korvid(std::vector<std::string> args,
                                            std::map<std::string, std::string> env,
                                            std::optional<std::string> input = std::nullopt,
                                            const std::filesystem::path& cwd = {}) const {
        return testkit::run_korvid({.args = std::move(args),
                                    .cwd = cwd.empty() ? repo.root() : cwd,
                                    .input = std::move(input),
                                    .env = std::move(env),
                                    .home = home.path()});
    }
    [[nodiscard]] std::filesystem::path global_config() const {
        return home.path() / ".korvid/config.yaml";
    }
    void write_config(std::string_view yaml) const {
        testkit::write_file(paths::config_yaml(repo.root()), yaml);
    }
};

// The one line of a cockpit run as the cockpit reads it: exit 0, one line on stdout (and,
// when `quiet`, nothing on stderr), read back to the same bytes by python3. The document.
inline json::Json cockpit(const testkit::RunOutput& run, bool quiet = true) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    if (quiet) {
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(testkit::lines_of(run.out).size(), 1u) << run.out;
    if (const auto again = testkit::python_roundtrip(run.out))
        EXPECT_EQ(*again, run.out);
    else
        ADD_FAILURE() << "python3 is needed to read the cockpit lines";
    return json::parse(run.out).value_or(json::Json());
}

} // namespace korvid::e2e
