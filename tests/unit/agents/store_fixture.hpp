#pragma once
// Shared set-up of the SQLite-store adapter suites: a throwaway HOME and repository whose
// paths hold characters a URI would misread, stores built from SQL text under
// tests/fixtures/, a check that every store is left byte for byte as it was, and captured
// debug logging.

#include "korvid/support/log.hpp"

#include "sqlitekit.hpp"
#include "testkit.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvid::store_test {

namespace stdfs = std::filesystem;

// Debug records of the run, by message text.
class LogCapture {
  public:
    LogCapture() {
        log::set_threshold(log::Level::Debug);
        log::set_sink([this](log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message);
        });
    }
    ~LogCapture() {
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a record starts with `prefix` (the fixed message; the error follows it).
    [[nodiscard]] bool has(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_) {
            if (std::string_view(m).starts_with(prefix))
                return true;
        }
        return false;
    }
    [[nodiscard]] std::size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Replaces every `from` in `text` with `to`.
inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class StoreTest : public platform_test::PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Every path the adapters open carries "?", "#", "%", a space and non-ASCII text.
        home_dir_ = tmp_.path() / "home ?#%é";
        repo_ = tmp_.path() / "repo ?#%ü";
        stdfs::create_directories(home_dir_);
        stdfs::create_directories(repo_);
        env_.set("HOME", home_dir_.string());
    }

    void TearDown() override {
        for (const auto& [dir, snapshot] : watched_) {
            const testkit::DirSnapshot now(dir, {});
            EXPECT_EQ(now, snapshot) << "store folder changed: " << dir << "\n"
                                     << snapshot.diff(now);
        }
    }

    // SQL text with the placeholders filled ("'" doubled, as it stands in SQL strings).
    [[nodiscard]] std::string fill(std::string sql) const {
        sql = replace_all(std::move(sql), "@REPO@", replace_all(repo_.string(), "'", "''"));
        return replace_all(std::move(sql), "@HOME@", replace_all(home_dir_.string(), "'", "''"));
    }

    // Builds the store from SQL text (placeholders filled) and watches its folder.
    void build(const stdfs::path& db, const std::string& sql) {
        stdfs::create_directories(db.parent_path());
        testkit::build_sqlite(db, fill(sql));
        watch(db.parent_path());
    }

    // From now on until the test ends, the folder's files must not change.
    void watch(const stdfs::path& dir) {
        for (auto& [d, snapshot] : watched_) {
            if (d == dir) {
                snapshot = testkit::DirSnapshot(dir, {});
                return;
            }
        }
        watched_.emplace_back(dir, testkit::DirSnapshot(dir, {}));
    }
    void unwatch(const stdfs::path& dir) {
        std::erase_if(watched_, [&](const auto& entry) { return entry.first == dir; });
    }

    testkit::TempDir tmp_{"korvid-store"};
    stdfs::path home_dir_;
    stdfs::path repo_;
    std::vector<std::pair<stdfs::path, testkit::DirSnapshot>> watched_;
};

} // namespace korvid::store_test
