#pragma once
// Runs a small python3 script as a reference for text formats (the JSON and YAML writers
// must match the reference byte for byte). Tests skip when python3 or a module it needs is
// missing.

#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace korvid::testing {

// Exit status a script uses to say that a module it needs is not installed.
inline constexpr int ORACLE_UNAVAILABLE = 3;

struct OracleRun {
    bool available = false;
    std::string output;
};

// Runs `python3 script input output` and returns what the script wrote to output.
inline OracleRun run_python(std::string_view script, std::string_view input) {
    testkit::TempDir dir("korvid-oracle");
    const auto script_path = dir.path() / "oracle.py";
    const auto input_path = dir.path() / "input";
    const auto output_path = dir.path() / "output";
    testkit::write_file(script_path, script);
    testkit::write_file(input_path, input);
    std::vector<std::string> args = {"python3", script_path.string(), input_path.string(),
                                     output_path.string()};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return {};
    if (WEXITSTATUS(status) == ORACLE_UNAVAILABLE || WEXITSTATUS(status) == 127)
        return {};
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the reference script failed";
    std::error_code ec;
    if (!std::filesystem::exists(output_path, ec))
        return {true, {}};
    return {true, testkit::read_file(output_path)};
}

} // namespace korvid::testing
