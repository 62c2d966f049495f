#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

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

// The cap keeps exactly max_output bytes of a stream, and says so only when more came.
TEST(Process, OutputCapIsReportedOnlyWhenBytesWereDropped) {
    struct Case {
        const char* name;
        std::size_t written;
        bool to_stderr;
        bool truncated;
    };
    const std::size_t cap = 100000; // more than one pipe read, so the cut falls inside a read
    for (const auto& c : std::vector<Case>{{"below the cap", cap - 1, false, false},
                                           {"exactly the cap", cap, false, false},
                                           {"one byte over", cap + 1, false, true},
                                           {"far over", 10 * cap, false, true},
                                           {"over on stderr", cap + 1, true, true}}) {
        SCOPED_TRACE(c.name);
        process::RunOptions o;
        o.max_output = cap;
        const std::string command = "head -c " + std::to_string(c.written) + " /dev/zero" +
                                    (c.to_stderr ? " >&2" : "") + "; echo end >&2";
        auto r = process::run({"sh", "-c", command}, o);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.truncated, c.truncated);
        const auto& stream = c.to_stderr ? r.err : r.out;
        EXPECT_EQ(stream.size(), std::min(c.written, cap));
    }
}

TEST(Process, AChildThatClosesItsInputEarlyDoesNotKillUs) {
    process::RunOptions o;
    o.input = std::string(8 * 1024 * 1024, 'x');
    auto r = process::run({"sh", "-c", "exec 0<&-; echo done"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "done\n");
}
