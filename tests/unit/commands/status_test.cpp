/*
 * Checks the status command at two levels: its text helpers are called directly, and the whole
 * command runs in a child process whose output is read back once as a terminal and once as a pipe.
 */
#include "korvid/commands/status.hpp"

#include "korvid/display/output.hpp"

#include "testkit/child_output.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace korvid::status::detail;

// A key needs at least 24 characters before its first and last four are shown. 4 + 16 + 4 makes 24
// and gives "abcd...wxyz", while 23 gives four stars, which also hide the key's length.
TEST(StatusKey, OnlyLongKeysShowAnything) {
    struct Case {
        std::string key;
        std::string shown;
    };
    const Case cases[] = {
        {"", "****"},
        {"k", "****"},
        {"12345678", "****"},
        {"123456789", "****"},
        {std::string(23, 'x'), "****"},
        {"abcd" + std::string(16, 'x') + "wxyz", "abcd...wxyz"},
        {"abcd" + std::string(32, 'x') + "wxyz", "abcd...wxyz"},
        // Characters, not bytes: 24 characters of two bytes each.
        {"éééé" + std::string(16, 'x') + "üüüü", "éééé...üüüü"},
        {"éééé" + std::string(15, 'x') + "üüüü", "****"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(masked_key(c.key), c.shown);
    }
}

TEST(StatusTessel, DetailsFromTheLeftovers) {
    // No leftovers give an empty text; when both are present, the two hints are joined with "; ".
    EXPECT_EQ(tessel_details(false, false), "");
    EXPECT_EQ(tessel_details(true, false), "Safe to delete: git branch -D tessel/checkpoints/v1");
    EXPECT_EQ(tessel_details(false, true), "Run 'korvid sync' to clean up leftover git hooks");
    EXPECT_EQ(tessel_details(true, true),
              "Safe to delete: git branch -D tessel/checkpoints/v1; Run 'korvid sync' to clean "
              "up leftover git hooks");
}

// The table's status words are mark-up: coloured at a terminal, plain text when piped, and
// never shown as tags.
TEST(StatusTable, TerminalAndPipe) {
    korvid::testkit::GitRepo repo;
    korvid::testkit::TempDir home("korvid-home");
    // HOME, the current directory and the console belong to the whole process, so they are changed
    // in a child and the other tests keep theirs.
    const auto run = [&](korvid::testkit::Sink sink) {
        return korvid::testkit::run_in_child({sink, korvid::testkit::Sink::Pipe, 120}, [&] {
            ::setenv("HOME", home.path().c_str(), 1);
            ::unsetenv("KORVID_API_KEY");
            ::unsetenv("KORVID_TELEMETRY");
            // Exit code 3 makes a failed chdir show up in the status check below.
            if (::chdir(repo.root().c_str()) != 0)
                std::_Exit(3);
            (void)korvid::output::exchange_console(korvid::output::make_console());
            korvid::status::status();
        });
    };
    const auto tty = run(korvid::testkit::Sink::Terminal);
    EXPECT_EQ(tty.status, 0);
    // The terminal gets real colour codes, 32 for green and 31 for red; the pipe must get no
    // escape character at all.
    EXPECT_NE(tty.out.find("\x1b[32mYes"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\x1b[31mMissing"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find("[green]"), std::string::npos);
    const auto piped = run(korvid::testkit::Sink::Pipe);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("│ Git Repository  │ Yes "), std::string::npos) << piped.out;
    EXPECT_TRUE(piped.out.ends_with("⚠ korvid not initialized. Run 'korvid setup'\n"));
}

} // namespace
