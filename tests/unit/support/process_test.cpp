/*
 * Starts real programs, mostly short sh scripts, and compares what comes back with what the script
 * is known to do. process::run waits for the child and reports its output, exit code, signal or
 * start failure in one result. process::spawn_detached gives back only a pid or an error, so its
 * tests poll a file that the child writes. Tests that change the signal mask, the environment or
 * the log sink put them back before they end, because the tests in one process share them.
 */
#include "korvid/support/process.hpp"

#include "korvid/support/log.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace korvid;

TEST(Process, CapturesBothStreamsAndExitCode) {
    // A non-zero exit still counts as started; only ok() turns false.
    auto r = process::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsAreNeverShellParsed) {
    // The printf program reuses its format for each further argument, so every argument comes back
    // followed by a bar. One that had been split or expanded would change the text.
    auto r = process::run({"printf", "%s|", "a b", "$(echo no)", ";rm -rf /"});
    EXPECT_EQ(r.out, "a b|$(echo no)|;rm -rf /|");
}

TEST(Process, FeedsLargeInputWhileReadingOutput) {
    // 4 MiB is far more than a pipe holds. cat stops reading once its own output pipe is full, so
    // writing all the input before reading any output would block both sides for good.
    std::string big(4 * 1024 * 1024, 'x');
    process::RunOptions o;
    o.input = big;
    auto r = process::run({"cat"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), big.size());
}

TEST(Process, AStartFailureSaysWhy) {
    testkit::TempDir dir;
    // error is an errno value and reason the full message. An absent program and an absent folder
    // both give ENOENT, so the "in <folder>" part of the message is what tells them apart.
    struct Row {
        const char* what;
        std::vector<std::string> argv;
        std::filesystem::path cwd;
        int error;
        std::string reason;
    } rows[] = {
        {"missing program",
         {"korvid-no-such-program-xyz"},
         {},
         ENOENT,
         "cannot start korvid-no-such-program-xyz: No such file or directory"},
        {"missing folder",
         {"true"},
         dir / "gone",
         ENOENT,
         "cannot start true in " + (dir / "gone").string() + ": No such file or directory"},
        {"no program at all", {}, {}, EINVAL, "no program to run"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        process::RunOptions o;
        o.cwd = row.cwd;
        auto r = process::run(row.argv, o);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.reason, row.reason);
    }
    // A run that started has no start failure to tell.
    auto fine = process::run({"sh", "-c", "exit 4"});
    // Exit status 4 makes the run unsuccessful, but that is reported by exit_code and not by
    // error.
    EXPECT_EQ(fine.error, 0);
    EXPECT_EQ(fine.reason, "");
}

TEST(Process, TheSignalThatEndedTheChildIsKept) {
    for (int sig : {SIGTERM, SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(sig);
        // $$ is the shell's own pid, so the shell ends itself with the signal. No exit status
        // exists then, which is why exit_code is -1.
        auto r = process::run({"sh", "-c", "kill -" + std::to_string(sig) + " $$"});
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_FALSE(r.ok());
    }
    auto normal = process::run({"sh", "-c", "exit 0"});
    EXPECT_EQ(normal.signal, 0);
    EXPECT_TRUE(normal.ok());
}

TEST(Process, EachRunIsLoggedAtDebugLevel) {
    std::vector<std::string> records;
    log::set_sink([&](log::Level level, std::string_view name, std::string_view message) {
        // Filters by level and logger name, so records from other sources do not disturb the count
        // below.
        if (level == log::Level::Debug && name == "korvid_gatekit.support.process")
            records.emplace_back(message);
    });
    log::set_threshold(log::Level::Debug);
    (void)process::run({"sh", "-c", "exit 3"});
    (void)process::run({"korvid-no-such-program-xyz", "arg"});
    // Threshold and sink are put back before the first ASSERT, which could leave the test early
    // while the sink still refers to the local records.
    log::set_threshold(log::Level::Warning);
    log::set_sink(nullptr);
    ASSERT_EQ(records.size(), 2u);
    // rfind with position 0 tests for a prefix; what follows "exit 3, " is left out of the
    // comparison.
    EXPECT_EQ(records[0].rfind("sh -c exit 3 (in .): exit 3, ", 0), 0u) << records[0];
    EXPECT_EQ(records[1].rfind("korvid-no-such-program-xyz arg (in .): not started (cannot start "
                               "korvid-no-such-program-xyz: No such file or directory)",
                               0),
              0u)
        << records[1];
}

// What a thread had blocked before a run is what it has blocked after it, and a SIGPIPE the
// run provoked is neither left pending nor delivered.
TEST(Process, TheSignalMaskIsRestoredAfterARun) {
    // With a null new set, pthread_sigmask only reports the calling thread's mask.
    const auto blocked = [](int sig) {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        return sigismember(&now, sig) == 1;
    };
    const auto pending = [](int sig) {
        sigset_t now;
        sigpending(&now);
        return sigismember(&now, sig) == 1;
    };
    for (bool pipe_blocked_before : {false, true}) {
        SCOPED_TRACE(pipe_blocked_before ? "SIGPIPE blocked before" : "SIGPIPE open before");
        sigset_t before, extra;
        sigemptyset(&extra);
        // SIGUSR2 has nothing to do with the run; it shows that unrelated blocked signals stay
        // blocked.
        sigaddset(&extra, SIGUSR2);
        if (pipe_blocked_before)
            sigaddset(&extra, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &extra, &before);
        process::RunOptions o;
        o.input = std::string(8 * 1024 * 1024, 'x'); // the child leaves it unread: SIGPIPE
        auto r = process::run({"sh", "-c", "exec 0<&-; echo done"}, o);
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(blocked(SIGUSR2));
        EXPECT_EQ(blocked(SIGPIPE), pipe_blocked_before);
        // Checked only when SIGPIPE was open before. If the caller had it blocked, one may remain
        // pending, and the step below removes it.
        if (!pipe_blocked_before) {
            EXPECT_FALSE(pending(SIGPIPE));
        }
        // Clears what this case left, so the next one starts clean.
        if (pending(SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            // A zero timeout takes the pending signal off without waiting. This has to happen
            // before the old mask returns, since unblocking a pending SIGPIPE would deliver it,
            // and by default that ends the test program.
            const timespec no_wait{0, 0};
            sigtimedwait(&pipe_only, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

TEST(Process, WorkingDirectoryAndEnvironment) {
    testkit::TempDir dir;
    process::RunOptions o;
    o.cwd = dir.path();
    o.env_set["KORVID_PROBE"] = "v1";
    // The shell in the child expands the variable, so the second output line proves that the value
    // reached the child's environment.
    auto r = process::run({"sh", "-c", "pwd; echo $KORVID_PROBE"}, o);
    EXPECT_EQ(r.out, dir.path().string() + "\nv1\n");
}

TEST(Process, AnEmptyEnvironmentHoldsOnlyWhatIsSet) {
    ::setenv("KORVID_PROBE_SECRET", "s3cret", 1);
    process::RunOptions o;
    o.inherit_env = false;
    o.env_set["ONLY"] = "this";
    // env is run directly because a shell may add variables of its own, such as PWD, and its
    // absolute path needs no PATH search.
    auto r = process::run({"/usr/bin/env"}, o);
    ::unsetenv("KORVID_PROBE_SECRET");
    EXPECT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.out, "ONLY=this\n");
}

TEST(Process, FindProgramSearchesPathLikeWhich) {
    testkit::TempDir dir;
    testkit::write_file(dir / "a" / "tool", "#!/bin/sh\n");
    testkit::write_file(dir / "b" / "tool", "#!/bin/sh\n");
    testkit::write_file(dir / "c" / "plain", "not executable\n");
    ::chmod((dir / "b" / "tool").c_str(), 0755);
    std::filesystem::create_directories(dir / "d" / "tool"); // a directory is no program
    const char* saved = std::getenv("PATH");
    // Copied, because the pointer from getenv may no longer be valid after setenv changes PATH.
    const std::string old_path = saved ? saved : "";
    ::setenv("PATH",
             ((dir / "d").string() + ":" + (dir / "a").string() + ":" + (dir / "b").string() + ":" +
              (dir / "c").string())
                 .c_str(),
             1);
    // The search order is d, a, b, c: d/tool is a directory and a/tool is not executable, so both
    // are passed over and b/tool is the answer.
    const auto tool = process::find_program("tool");
    const auto plain = process::find_program("plain");
    const auto missing = process::find_program("no-such-program");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(tool, dir / "b" / "tool");
    EXPECT_EQ(plain, std::nullopt);
    EXPECT_EQ(missing, std::nullopt);
    // A name with a slash is checked as a path by itself. The old PATH is back by now and plays no
    // part, and the file still has to be executable.
    EXPECT_EQ(process::find_program((dir / "b" / "tool").string()), dir / "b" / "tool");
    EXPECT_EQ(process::find_program((dir / "a" / "tool").string()), std::nullopt);
    EXPECT_EQ(process::find_program(""), std::nullopt);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
    testkit::TempDir dir;
    // The shell writes the pid of its background sleep here, so the test can follow a process that
    // it did not start itself.
    auto marker = dir / "grandchild.pid";
    process::RunOptions o;
    o.timeout_seconds = 0.5;
    // The grandchild holds stdout open; the run must still end and the grandchild must die.
    auto r = process::run({"sh", "-c", "sleep 30 & echo $! > " + marker.string() + "; wait"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    int pid = std::stoi(testkit::read_file(marker));
    // The grandchild is not our child and cannot be waited for, so its end is polled for up to 100
    // times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && process::pid_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process::pid_alive(pid));
}

TEST(Process, DetachedChildWritesBothStreamsToItsLogFile) {
    testkit::TempDir dir;
    const auto log_file = dir / "child.log";
    process::DetachOptions o;
    o.log_file = log_file;
    // Polls for up to 5 seconds until the file holds exactly the expected text. It then returns
    // what is there, so that a failed comparison shows the real content.
    const auto wait_for = [&](const std::string& expected) {
        for (int i = 0; i < 250 && !(std::filesystem::exists(log_file) &&
                                     testkit::read_file(log_file) == expected);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return testkit::read_file(log_file);
    };
    ASSERT_TRUE(process::spawn_detached({"sh", "-c", "echo out; echo err >&2"}, o));
    EXPECT_EQ(wait_for("out\nerr\n"), "out\nerr\n");
    struct stat st {};
    ASSERT_EQ(::stat(log_file.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read and write the log.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second start appends.
    ASSERT_TRUE(process::spawn_detached({"sh", "-c", "echo again"}, o));
    EXPECT_EQ(wait_for("out\nerr\nagain\n"), "out\nerr\nagain\n");
}

TEST(Process, ADetachedStartThatFailsSaysWhy) {
    testkit::TempDir dir;
    process::DetachOptions o;
    auto missing = process::spawn_detached({"korvid-no-such-program-xyz"}, o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // Without a log_file the output goes to /dev/null, and the message says so.
    EXPECT_EQ(missing.error().doing,
              "cannot start korvid-no-such-program-xyz (output to /dev/null)");
    // The program exists this time, so the error can only come from opening the log in a folder
    // that is not there.
    o.log_file = dir / "no/such/folder/child.log";
    auto no_log = process::spawn_detached({"true"}, o);
    ASSERT_FALSE(no_log);
    EXPECT_EQ(no_log.error().code, ENOENT);
    EXPECT_NE(no_log.error().doing.find("child.log"), std::string::npos);
}

TEST(Process, ANewSessionIsAskedFor) {
    // Returns the child shell's pid and its session id. The two are equal exactly when the shell
    // leads its session.
    const auto session_of_child = [](bool new_session) {
        process::RunOptions o;
        o.new_session = new_session;
        const auto r = process::run({"sh", "-c", "echo $$ $(ps -o sid= -p $$)"}, o);
        EXPECT_TRUE(r.ok()) << r.reason;
        std::istringstream words(r.out);
        int pid = 0;
        // Differs from the start value of pid, so empty output cannot pass for a session leader.
        int sid = -1;
        words >> pid >> sid;
        return std::pair{pid, sid};
    };
    const auto [leader, its_session] = session_of_child(true);
    EXPECT_EQ(its_session, leader);
    const auto [member, our_session] = session_of_child(false);
    EXPECT_EQ(our_session, ::getsid(0));
    // The child shares the test's session without leading it.
    EXPECT_NE(our_session, member);
}

TEST(Process, DetachedChildRunsInItsOwnSession) {
    testkit::TempDir dir;
    auto out = dir / "sid";
    process::DetachOptions o;
    // The script writes to the relative name "sid", so the file lands in dir only if cwd is
    // applied.
    o.cwd = dir.path();
    auto pid = process::spawn_detached({"sh", "-c", "ps -o sid= -p $$ > sid"}, o);
    ASSERT_TRUE(pid.has_value());
    // Existence alone is not enough: the shell creates the file before ps has written to it.
    for (int i = 0; i < 200 && (!std::filesystem::exists(out) || testkit::read_file(out).empty());
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The session id equals the returned pid, so the pid belongs to the child itself and that
    // child leads a new session.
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
        // The closing echo makes the shell's exit status that of echo, and it is reached only if
        // head can finish. Bytes beyond the cap must therefore still be read from the pipe, or
        // head would block on it.
        const std::string command = "head -c " + std::to_string(c.written) + " /dev/zero" +
                                    (c.to_stderr ? " >&2" : "") + "; echo end >&2";
        auto r = process::run({"sh", "-c", command}, o);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.truncated, c.truncated);
        const auto& stream = c.to_stderr ? r.err : r.out;
        // For example, 99999 bytes are kept whole, while 100001 are cut to 100000.
        EXPECT_EQ(stream.size(), std::min(c.written, cap));
    }
}

// Streamed output arrives whole and in order, under the same cap, and is not also kept.
TEST(Process, StreamedOutputIsHandedOnUnderTheCap) {
    // Of the four combinations only 300000 bytes under a cap of 100000 are truncated.
    for (const std::size_t written : {std::size_t{0}, std::size_t{300000}}) {
        for (const std::size_t cap : {std::size_t{1000000}, std::size_t{100000}}) {
            SCOPED_TRACE(std::to_string(written) + " bytes, cap " + std::to_string(cap));
            std::string streamed;
            int calls = 0;
            process::RunOptions o;
            o.max_output = cap;
            o.on_out = [&](std::string_view chunk) {
                streamed.append(chunk);
                ++calls;
            };
            // Counting numbers differ from place to place, so a lost or swapped chunk changes the
            // text, which a run of equal bytes would hide.
            const auto command =
                "seq 1 1000000 | head -c " + std::to_string(written) + "; echo on-stderr >&2";
            const auto r = process::run({"sh", "-c", command}, o);
            EXPECT_TRUE(r.ok());
            EXPECT_TRUE(r.out.empty());
            EXPECT_EQ(r.err, "on-stderr\n");
            EXPECT_EQ(r.truncated, written > cap);
            // The reference run has no callback, so its output is collected in the result. It
            // relies on the default cap leaving room for 300000 bytes.
            const auto whole = process::run({"sh", "-c", command}).out;
            EXPECT_EQ(streamed, whole.substr(0, cap));
            // A silent child must not cause a call with an empty chunk.
            EXPECT_EQ(calls == 0, written == 0);
        }
    }
}

TEST(Process, AChildThatClosesItsInputEarlyDoesNotKillUs) {
    process::RunOptions o;
    // Too much for the pipe to hold, so writing must run into the closed end. With SIGPIPE at its
    // default action that would end the test program, and the output still has to be collected
    // afterwards.
    o.input = std::string(8 * 1024 * 1024, 'x');
    auto r = process::run({"sh", "-c", "exec 0<&-; echo done"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "done\n");
}
