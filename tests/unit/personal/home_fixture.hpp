#pragma once
// A throwaway HOME per test, so the personal tree lives in a fresh temp dir.

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace korvid::testing {

class HomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        ::unsetenv("KORVID_AGENT");
    }

    [[nodiscard]] std::filesystem::path tree() const { return home_.path() / ".korvid" / "user"; }

    testkit::TempDir home_{"korvid-home"};
};

[[nodiscard]] inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace korvid::testing
