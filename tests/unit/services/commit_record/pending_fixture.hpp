#pragma once
// Shared set-up of the attestation pipeline and archive suites: a real git repository with a
// few commits under a throwaway HOME, no agent of the test's own environment detected, and
// readers for what the pipeline leaves on disk (the log's lines, the archive files).

#include "agent_env.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include "testkit.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::pending_test {

namespace stdfs = std::filesystem;
using json::Json;

// Warnings and debug records of the run, as "<level> <message>".
class LogCapture {
  public:
    LogCapture() {
        log::set_threshold(log::Level::Debug);
        log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            records_.push_back((level == log::Level::Warning ? "warning " : "debug ") +
                               std::string(message));
        });
    }
    ~LogCapture() {
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> starting_with(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& record : records_) {
            if (std::string_view(record).starts_with(prefix))
                found.push_back(record);
        }
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

class RepoTest : public platform_test::PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The agents' own markers of whoever runs the tests must not attribute anything.
        korvid::testkit::clear_agent_environment(env_);
        for (const char* name : {"GEMINI_API_KEY", "GEMINI_TELEMETRY_OUTFILE",
                                 "AIDER_ANALYTICS_LOG", "AGENT_SESSION_ID"})
            env_.unset(name);
        repo_.write(".gitignore", ".korvid/\n.korvidlog\n");
        repo_.write("a.txt", "one\n");
        first_ = repo_.commit_all("first");
    }

    [[nodiscard]] const stdfs::path& root() const { return repo_.root(); }
    [[nodiscard]] stdfs::path log_path() const { return paths::log_jsonl(root()); }
    [[nodiscard]] stdfs::path archive_of(std::string_view sha) const {
        return paths::attestations_dir(root()) / (std::string(sha) + ".yaml");
    }

    // A commit that changes a.txt; its sha.
    std::string commit_change(std::string_view content, std::string_view message) {
        repo_.write("a.txt", content);
        return repo_.commit_all(message);
    }

    // The log's non-blank lines, parsed.
    [[nodiscard]] std::vector<Json> log_lines() const {
        std::vector<Json> lines;
        std::error_code ec;
        if (!stdfs::exists(log_path(), ec))
            return lines;
        for (const auto& line : testkit::lines_of(testkit::read_file(log_path()))) {
            if (!line.empty())
                lines.push_back(Json::parse(line));
        }
        return lines;
    }
    [[nodiscard]] std::vector<Json> lines_of_commit(std::string_view sha) const {
        std::vector<Json> found;
        for (const auto& line : log_lines()) {
            if (line.value("commit", "") == sha)
                found.push_back(line);
        }
        return found;
    }
    // The first document of a commit's archive file.
    [[nodiscard]] Json archived(std::string_view sha) const {
        return yaml::load_all(testkit::read_file(archive_of(sha))).at(0);
    }

    testkit::GitRepo repo_;
    std::string first_;
};

} // namespace korvid::pending_test
