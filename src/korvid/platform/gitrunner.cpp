/*
 * Puts "git" in front of the caller's arguments, hands the vector and limits to process::run
 * together with three fixed environment settings, and moves the raw result into a GitResult.
 */
#include "korvid/platform/gitrunner.hpp"

#include "korvid/support/process.hpp"

namespace korvid::gitrunner {

GitResult run(const std::filesystem::path& cwd, const std::vector<std::string>& args,
              const GitOptions& options) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions run_options;
    run_options.cwd = cwd;
    run_options.timeout_seconds = options.timeout_seconds;
    run_options.input = options.input;
    run_options.max_output = options.max_output;
    run_options.env_set = {
        {"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
    process::RunResult raw = process::run(argv, run_options);
    GitResult result;
    result.started = raw.started;
    result.timed_out = raw.timed_out;
    result.exit_code = raw.exit_code;
    result.signal = raw.signal;
    // Measured before the strings are moved out below. A stream of exactly max_output bytes counts
    // as truncated too, so ok() is false for it.
    result.truncated = raw.out.size() >= options.max_output || raw.err.size() >= options.max_output;
    result.out = std::move(raw.out);
    result.err = std::move(raw.err);
    if (!result.started)
        result.reason = "git could not be started";
    return result;
}

} // namespace korvid::gitrunner
