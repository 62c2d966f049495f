/*
 * Checks how open_browser starts an opener and what it reports back. Small shell scripts stand in
 * for the browser and log their arguments, so a test can compare what arrived with the address it
 * passed.
 */
#include "korvid/platform/browser.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace korvid::browser {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// An executable script in `dir` that writes its arguments, one per line, to `log`.
stdfs::path stub(const testkit::TempDir& dir, const std::string& name,
                 const std::string& tail = "") {
    const auto path = dir / name;
    // One log line per argument shows a split address as extra lines. The tail runs after logging
    // and sets the script's exit status or delay.
    testkit::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                                  (dir / "args.log").string() + "\"; done\n" + tail);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The log, once the detached opener has written it.
std::string logged(const testkit::TempDir& dir) {
    // Waits at most 200 times 10 ms, about two seconds; then the result is empty and the
    // comparison fails.
    for (int i = 0; i < 200 && !stdfs::exists(dir / "args.log"); ++i)
        std::this_thread::sleep_for(10ms);
    return stdfs::exists(dir / "args.log") ? testkit::read_file(dir / "args.log") : "";
}

TEST(Browser, OpensWithBrowserOrXdgOpenAsAnArgumentVector) {
    // A shell would split this at & and run the $(...) part, creating the file "pwned".
    const std::string uri = "https://api.example.dev/auth/device?code=A%20B&x=$(touch pwned)";
    {
        testkit::TempDir dir;
        testkit::ScopedEnv env;
        env.set("BROWSER", stub(dir, "my browser").string());
        EXPECT_TRUE(open_browser(uri));
        EXPECT_EQ(logged(dir), uri + "\n");
        EXPECT_FALSE(stdfs::exists("pwned"));
    }
    {
        testkit::TempDir dir;
        stub(dir, "xdg-open");
        testkit::ScopedEnv env;
        env.unset("BROWSER");
        // The stub's folder comes first, ahead of any installed xdg-open.
        env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
        EXPECT_TRUE(open_browser(uri));
        EXPECT_EQ(logged(dir), uri + "\n");
    }
}

TEST(Browser, AnOpenerThatFailsAtOnceIsFalseOneStillBusyIsTrue) {
    testkit::TempDir dir;
    testkit::ScopedEnv env;
    env.set("BROWSER", stub(dir, "failing", "exit 3\n").string());
    EXPECT_FALSE(open_browser("https://x/"));
    env.set("BROWSER", stub(dir, "busy", "sleep 5\n").string());
    // After 0.2 seconds the script is still sleeping, which counts as opened.
    EXPECT_TRUE(open_browser("https://x/", 0.2));
    env.set("BROWSER", (dir / "missing").string());
    EXPECT_FALSE(open_browser("https://x/"));
}

} // namespace
} // namespace korvid::browser
