/*
 * Runs the rewrite as one shell command under flock(1), on a thread that blocks until the command
 * ends. A marker file tells the constructor that the lock is held and the file read.
 */
#include "locked_rewrite.hpp"

#include "testkit.hpp"

#include <chrono>
#include <stdexcept>

namespace korvid::testkit {

LockedRewrite::LockedRewrite(const std::filesystem::path& file, std::string added_lines,
                             int seconds) {
    const std::filesystem::path started = file.string() + ".rewrite-started";
    // A marker left from before would end the wait below too early.
    std::filesystem::remove(started);
    // The captures are copies, since the thread outlives the constructor's arguments. The shell's
    // $(...) drops trailing newlines and printf puts one back: "a\n" with "b\n" added becomes
    // "a\nb\n".
    writer_ = std::thread([=] {
        try {
            (void)must_run({"flock", "-x", file.string() + ".lock", "sh", "-c",
                            "read_back=$(cat \"$1\"); : > \"$2\"; sleep \"$3\"; "
                            "printf '%s\\n%s' \"$read_back\" \"$4\" > \"$1\"",
                            "sh", file.string(), started.string(), std::to_string(seconds),
                            added_lines});
        } catch (const std::exception&) {
            // The file then lacks the added lines, which the test sees.
        }
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(started)) {
        if (std::chrono::steady_clock::now() > give_up) {
            // Destroying a joinable std::thread terminates the program, so it is joined before the
            // throw.
            finish();
            throw std::runtime_error("the rewriting writer did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(started);
}

LockedRewrite::~LockedRewrite() {
    finish();
}

void LockedRewrite::finish() {
    if (writer_.joinable())
        writer_.join();
}

} // namespace korvid::testkit
