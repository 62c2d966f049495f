#pragma once
// What the `korvid memory` end-to-end tests share: a repository, a throwaway HOME whose
// personal tree the tests fill, the repository's memory cache, and a sign-in against the fake
// service.

#include "fakeservice/fake_service.hpp"
#include "testkit.hpp"
#include "unit/cmdsupport/json_oracle.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvid::memory_e2e {

using json::Json;
using namespace korvid::testkit;
namespace stdfs = std::filesystem;

inline const std::string API_KEY = "sk-memory-test-12345";

struct World {
    GitRepo repo;
    TempDir home{"korvid-home"};
    std::map<std::string, std::string> env{};
    std::optional<stdfs::path> cwd{};

    RunOutput korvid(std::vector<std::string> args) const {
        return run_korvid({.args = std::move(args),
                           .cwd = cwd.value_or(repo.root()),
                           .env = env,
                           .home = home.path()});
    }
    [[nodiscard]] stdfs::path memory_dir() const { return home / ".korvid/user/memory"; }
    // One personal memory file, as the personal tree writes it.
    void personal(const std::string& key, const std::string& name, const std::string& body,
                  const std::string& more_yaml = {}) const {
        write_file(memory_dir() / (key + ".md"), "---\nname: " + json::dump_default(name) +
                                                     "\ncategory: project\n" + more_yaml +
                                                     "---\n\n" + body + "\n");
    }
    void link(std::string_view id = "7") const {
        write_file(paths::config_yaml(repo.root()), "project_id: " + std::string(id) + "\n");
    }
    void cache(const Json& rows) const {
        write_file(paths::memories_file(repo.root()), json::dump_default(rows));
    }
    [[nodiscard]] Json cached() const {
        return json::parse_or_throw(read_file(paths::memories_file(repo.root())));
    }
    void sign_in(const FakeService& service) {
        env["KORVID_API_KEY"] = API_KEY;
        env["KORVID_API_URL"] = service.base_url();
    }
};

// A cache or hosted row.
inline Json row(const std::string& key, const std::string& name, Json more = Json::object()) {
    Json metadata = {{"name", name}, {"category", "project"}};
    for (auto& [field, value] : more.items())
        metadata[field] = value;
    return {{"contextType", "memory:" + key}, {"content", name + " body"}, {"metadata", metadata}};
}

// The one JSON line a command printed, after an independent parser has read it back to the
// very same bytes.
inline Json document(const RunOutput& run) {
    const auto lines = lines_of(run.out);
    EXPECT_EQ(lines.size(), 1u) << run.out;
    if (lines.size() != 1)
        return nullptr;
    korvid::testing::expect_python_reads_back(lines, korvid::testing::OracleForm::Compact);
    return json::parse_or_throw(lines[0]);
}

// The keys of the memories of a show document, in order.
inline std::vector<std::string> keys_of(const Json& doc) {
    std::vector<std::string> keys;
    for (const Json& item : doc["data"]["memories"])
        keys.push_back(item["key"].get<std::string>());
    return keys;
}

} // namespace korvid::memory_e2e
