#pragma once
// A repository folder named "app" inside a temp dir (so that siblings such as "app2" can
// stand beside it) and the executor bound to it.

#include "korvid/bootstrap/tool_executor/tool_executor.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvid::tool_executor::testing {

namespace stdfs = std::filesystem;

class RepoFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = stdfs::canonical(dir_.path()) / "app";
        stdfs::create_directories(root_);
    }

    // The executor, made on first use so that files written before count (ignore files).
    const BootstrapToolExecutor& executor() {
        if (!executor_)
            executor_ = std::make_unique<BootstrapToolExecutor>(root_);
        return *executor_;
    }
    void write(const std::string& rel, std::string_view content) {
        testkit::write_file(root_ / rel, content);
    }
    void link(const stdfs::path& target, const std::string& rel) {
        stdfs::create_directories((root_ / rel).parent_path());
        stdfs::create_symlink(target, root_ / rel);
    }
    std::string call(std::string_view tool, const json::Json& args) {
        return executor().execute_tool(tool, args);
    }

    testkit::TempDir dir_{"korvid-runner"};
    stdfs::path root_;
    std::unique_ptr<BootstrapToolExecutor> executor_;
};

} // namespace korvid::tool_executor::testing
