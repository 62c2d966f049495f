#pragma once
// A throwaway HOME with a Claude Code store under it, and helpers that write transcripts in
// the line shapes Claude Code writes.

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "testkit.hpp"
#include "unit/platform/platform_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvid::claude_test {

namespace stdfs = std::filesystem;
using json::Json;

// The n-th session id of a test (lower-case UUID form).
inline std::string uuid(int n) {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
}

// Sets a file's modification time to `seconds` since the epoch.
inline void set_mtime(const stdfs::path& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Debug records of the claude_code logger, captured for one scope.
class LogCapture {
  public:
    LogCapture() {
        log::set_threshold(log::Level::Debug);
        log::set_sink([this](log::Level, std::string_view, std::string_view message) {
            records_.emplace_back(message);
        });
    }
    ~LogCapture() {
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
    }
    [[nodiscard]] bool contains(std::string_view text) const {
        for (const auto& r : records_)
            if (r.find(text) != std::string::npos)
                return true;
        return false;
    }
    [[nodiscard]] const std::vector<std::string>& records() const { return records_; }

  private:
    std::vector<std::string> records_;
};

// The store Claude Code itself wrote, beside the source tree; absent outside the workspace.
inline std::optional<stdfs::path> real_claude_store() {
    const auto dir = stdfs::path(KORVID_SOURCE_DIR) / ".." / "shared" / "fixtures" / "agents" /
                     "claude" / ".claude";
    if (!stdfs::is_directory(dir))
        return std::nullopt;
    return dir;
}

class ClaudeStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        stdfs::create_directories(store());
    }

    [[nodiscard]] stdfs::path store() const { return home_.path() / ".claude" / "projects"; }

    // The project directory Claude Code would use for a launch in `dir`.
    [[nodiscard]] stdfs::path project_dir_for(const stdfs::path& dir) const {
        return store() / claude_code::project_key(claude_code::detail::real_path(dir).string());
    }

    // Writes a transcript of `lines` in `project_dir` and dates it `mtime`.
    stdfs::path write_transcript(const stdfs::path& project_dir, const std::string& session,
                                 const std::vector<std::string>& lines, double mtime = 1.7e9) {
        std::string body;
        for (const auto& line : lines)
            body += line + "\n";
        const auto path = project_dir / (session + ".jsonl");
        testkit::write_file(path, body);
        set_mtime(path, mtime);
        return path;
    }

    // A user line recorded in `cwd`, as Claude Code writes the first prompt of a session.
    static std::string user_line(const std::string& cwd, const std::string& session = uuid(0)) {
        Json line = {{"parentUuid", nullptr},
                     {"isSidechain", false},
                     {"type", "user"},
                     {"message", {{"role", "user"}, {"content", "hello"}}},
                     {"uuid", "7d1c0c5e-0000-4000-8000-000000000001"},
                     {"timestamp", "2026-12-17T20:13:50.000Z"},
                     {"cwd", cwd},
                     {"sessionId", session}};
        return json::dump_compact(line, false);
    }

    testkit::TempDir home_{"korvid-claude-home"};
    platform_test::ScopedEnv env_;
};

} // namespace korvid::claude_test
