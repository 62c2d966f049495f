#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace korvid;

TEST(Process, CapturesBothStreamsAndExitCode) {
    auto r = process::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsAreNeverShellParsed) {
    auto r = process::run({"printf", "%s|", "a b", "$(echo no)", ";rm -rf /"});
    EXPECT_EQ(r.out, "a b|$(echo no)|;rm -rf /|");
}

TEST(Process, FeedsLargeInputWhileReadingOutput) {
    std::string big(4 * 1024 * 1024, 'x');
    process::RunOptions o;
    o.input = big;
    auto r = process::run({"cat"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), big.size());
}

TEST(Process, MissingProgramIsNotStarted) {
    auto r = process::run({"korvid-no-such-program-xyz"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
}

TEST(Process, WorkingDirectoryAndEnvironment) {
    testkit::TempDir dir;
    process::RunOptions o;
    o.cwd = dir.path();
    o.env_set["KORVID_PROBE"] = "v1";
    auto r = process::run({"sh", "-c", "pwd; echo $KORVID_PROBE"}, o);
    EXPECT_EQ(r.out, dir.path().string() + "\nv1\n");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
    testkit::TempDir dir;
    auto marker = dir / "grandchild.pid";
    process::RunOptions o;
    o.timeout_seconds = 0.5;
    // The grandchild holds stdout open; the run must still end and the grandchild must die.
    auto r = process::run({"sh", "-c", "sleep 30 & echo $! > " + marker.string() + "; wait"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    int pid = std::stoi(testkit::read_file(marker));
    for (int i = 0; i < 100 && process::pid_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process::pid_alive(pid));
}

TEST(Process, DetachedChildRunsInItsOwnSession) {
    testkit::TempDir dir;
    auto out = dir / "sid";
    process::DetachOptions o;
    o.cwd = dir.path();
    auto pid = process::spawn_detached({"sh", "-c", "ps -o sid= -p $$ > sid"}, o);
    ASSERT_TRUE(pid.has_value());
    for (int i = 0; i < 200 && (!std::filesystem::exists(out) || testkit::read_file(out).empty());
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(std::stoi(testkit::read_file(out)), *pid);
}

TEST(Process, GitRunsInTheGivenRepository) {
    testkit::GitRepo repo;
    repo.write("a.txt", "hi\n");
    auto sha = repo.commit_all();
    auto r = process::git(repo.root(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, sha + "\n");
}

TEST(Process, AChildThatClosesItsInputEarlyDoesNotKillUs) {
    process::RunOptions o;
    o.input = std::string(8 * 1024 * 1024, 'x');
    auto r = process::run({"sh", "-c", "exec 0<&-; echo done"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "done\n");
}
