#pragma once
// A throwaway HOME, no KORVID_* or GIT_* influence nor the running agent's (the agent table's
// variables), and the current directory restored, for every test of the platform layer. Each
// test runs in its own process under ctest, so changing the environment here touches no other
// test.

#include "agent_env.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace korvid::platform_test {

namespace stdfs = std::filesystem;

using testkit::ScopedEnv;

// Runs the scope in another current directory.
class ScopedCwd {
  public:
    explicit ScopedCwd(const stdfs::path& dir) : saved_(stdfs::current_path()) {
        stdfs::current_path(dir);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    ~ScopedCwd() {
        std::error_code ec;
        stdfs::current_path(saved_, ec);
    }

  private:
    stdfs::path saved_;
};

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> names;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            const auto name = text.substr(0, text.find('='));
            if (name.rfind("KORVID_", 0) == 0 || name.rfind("GIT_", 0) == 0)
                names.push_back(name);
        }
        for (const auto& name : names)
            env_.unset(name);
        testkit::clear_agent_environment(env_);
        env_.set("HOME", home_.path().string());
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    }

    [[nodiscard]] const stdfs::path& home() const { return home_.path(); }

    static unsigned mode_of(const stdfs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return 0;
        return info.st_mode & 07777;
    }

    ScopedEnv env_;

  private:
    testkit::TempDir home_{"korvid-home"};
};

} // namespace korvid::platform_test
