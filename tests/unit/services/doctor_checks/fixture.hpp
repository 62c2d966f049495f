#pragma once
// What the install health check tests share: a throwaway HOME with no user or system git
// configuration, and git stubs put first on PATH.

#include "korvid/services/doctor_checks/doctor_checks.hpp"
#include "korvid/support/process.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

namespace korvid::doctor_checks {
inline void PrintTo(const DoctorCheck& row, std::ostream* out) {
    *out << "{" << row.id << ", " << row.label << ", " << status_value(row.status) << ", \""
         << row.detail << "\", \"" << row.fix << "\"}";
}
} // namespace korvid::doctor_checks

namespace korvid::doctor_checks_test {

namespace stdfs = std::filesystem;
using doctor_checks::CheckStatus;
using doctor_checks::DoctorCheck;
using testkit::GitRepo;
using testkit::TempDir;
using testkit::write_file;

class HealthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
        const auto git = process::find_program("git");
        ASSERT_TRUE(git);
        real_git_ = *git;
    }

    // PATH holds only a `git` that runs `body` (a shell script's lines); $REAL_GIT is the real
    // one.
    void stub_git(const std::string& body) {
        const stdfs::path script = bin_.path() / "git";
        write_file(script, "#!/bin/sh\nREAL_GIT=" + real_git_.string() + "\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        env_.set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    }
    // git is nowhere on PATH.
    void without_git() { env_.set("PATH", bin_.path().string()); }
    // Every git run appends a line to the returned file, then runs the real git.
    stdfs::path count_git_runs() {
        const stdfs::path log = bin_.path() / "runs.log";
        stub_git("echo \"$*\" >> " + log.string() + "\nexec \"$REAL_GIT\" \"$@\"");
        return log;
    }

    testkit::ScopedEnv env_;
    TempDir home_{"korvid-home"};
    TempDir bin_{"korvid-bin"};
    stdfs::path real_git_;
};

inline DoctorCheck row(std::string id, std::string label, CheckStatus status,
                       std::string detail = {}, std::string fix = {}) {
    return {std::move(id), std::move(label), status, std::move(detail), std::move(fix)};
}

} // namespace korvid::doctor_checks_test
