#pragma once
// A repository-like tree in a temp dir for the file tools: a root folder, a sibling folder
// outside it, and small helpers for links, pipes and raw bytes.

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvid::toolstest {

namespace stdfs = std::filesystem;

class ToolsTree : public ::testing::Test {
  protected:
    ToolsTree() {
        stdfs::create_directories(root());
        stdfs::create_directories(outside());
    }

    [[nodiscard]] stdfs::path root() const { return tmp_ / "repo"; }
    [[nodiscard]] stdfs::path outside() const { return tmp_ / "elsewhere"; }

    void write(const stdfs::path& rel, std::string_view bytes) const {
        testkit::write_file(root() / rel, bytes);
    }
    void link(const stdfs::path& target, const stdfs::path& rel) const {
        stdfs::create_directories((root() / rel).parent_path());
        stdfs::create_symlink(target, root() / rel);
    }
    void fifo(const stdfs::path& rel) const {
        stdfs::create_directories((root() / rel).parent_path());
        ASSERT_EQ(::mkfifo((root() / rel).c_str(), 0644), 0);
    }
    // Runs a check as an unprivileged user, so that file modes bind even when the tests run
    // as root (root reads files of any mode): a child process drops to nobody first.
    [[nodiscard]] bool unprivileged(const std::function<bool()>& check) const {
        return testkit::unprivileged(check, {tmp_.path()});
    }

    testkit::TempDir tmp_{"korvid-tools"};
};

// n lines "line <i>" joined with `end`, with a final `end`.
inline std::string numbered_lines(std::size_t n, std::string_view end = "\n") {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
        out += "line " + std::to_string(i);
        out += end;
    }
    return out;
}

} // namespace korvid::toolstest
