// A small program for git hooks in the tests to run, so that korvid's own modules answer with
// the environment a real `git commit` hands its hooks.
//   gitprobe staged-hash <dir>        the staged digest of <dir>, or "absent"
//   gitprobe git <dir> <arg>...       git through the runner; its output, then "exit <code>"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/staged_hash.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "staged-hash") {
        std::cout << korvid::staged_hash::get_staged_diff_hash(args[1]).value_or("absent") << "\n";
        return 0;
    }
    if (args.size() >= 2 && args[0] == "git") {
        const auto result = korvid::git_runner::run(
            args[1], std::vector<std::string>(args.begin() + 2, args.end()));
        std::cout << result.out << "exit " << result.exit_code << "\n";
        return 0;
    }
    std::cerr << "usage: gitprobe staged-hash <dir> | gitprobe git <dir> <arg>...\n";
    return 2;
}
