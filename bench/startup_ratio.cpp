// Times the start of two programs with one launcher and prints the ratio of their medians.
//   startup_ratio [--before PROGRAM] RUNS INPUT-FILE COMMAND... -- BASELINE...
// Each run starts the program straight from here (posix_spawn, no shell) with INPUT-FILE as
// standard input and standard output and error on /dev/null, and waits for it. The two
// commands alternate run by run, so a busy machine slows both alike. A command that exits
// non-zero stops the measurement. Prints one line: "<command ms> <baseline ms> <ratio>".
// With --before, PROGRAM (no arguments, same standard streams) runs untimed before every run of
// COMMAND, to set up what that run needs (a fresh commit for the post-commit record).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* USAGE =
    "usage: startup_ratio [--before PROGRAM] RUNS INPUT-FILE COMMAND... -- BASELINE...\n";

double once(std::vector<char*>& argv, const char* input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not exit 0\n", argv[0]);
        std::exit(2);
    }
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> before;
    if (argc > 2 && std::string(argv[1]) == "--before") {
        before.push_back(argv[2]);
        argv += 2;
        argc -= 2;
    }
    before.push_back(nullptr);
    if (argc < 6) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const char* input = argv[2];
    std::vector<char*> command;
    std::vector<char*> baseline;
    auto* into = &command;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--" && into == &command)
            into = &baseline;
        else
            into->push_back(argv[i]);
    }
    command.push_back(nullptr);
    baseline.push_back(nullptr);
    if (command.size() < 2 || baseline.size() < 2 || runs < 1) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const auto run_command = [&] {
        if (before.size() > 1)
            (void)once(before, input);
        return once(command, input);
    };
    for (int i = 0; i < 20; ++i) { // warm-up: page cache, CPU frequency
        run_command();
        once(baseline, input);
    }
    std::vector<double> a;
    std::vector<double> b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(run_command());
        b.push_back(once(baseline, input));
    }
    const double ma = median(a);
    const double mb = median(b);
    std::printf("%.3f %.3f %.2f\n", ma, mb, ma / mb);
    return 0;
}
