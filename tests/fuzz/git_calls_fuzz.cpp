// libFuzzer entry for the reader of shell command lines: any bytes as a call's command, read
// as text and, split at NUL, as an argument list. The reader never fails and ends in time
// linear in the line's size whatever it nests (libFuzzer's timeout catches a blow-up, ASan a
// stack overflow), and what it tells of commits must agree with itself:
//  - a call commits only when one of its git commands makes a commit;
//  - a rewrite after a commit is a rewrite, and rewriting or counting merges means committing;
//  - git's refusal tells only of a call that commits.

#include "korvid/agents/git_calls/git_calls.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace git_calls = korvid::git_calls;

[[noreturn]] void fault(const char* what, std::string_view line) {
    std::fprintf(stderr, "%s\n  line: %.*s\n", what,
                 static_cast<int>(std::min<std::size_t>(line.size(), 400)), line.data());
    std::abort();
}

void check(const std::vector<git_calls::GitRun>& runs, std::string_view line) {
    const git_calls::CommitCall call = git_calls::commit_call(runs);
    const bool any = std::any_of(runs.begin(), runs.end(), git_calls::makes_commit);
    if (call.commits != any)
        fault("commit_call disagrees with makes_commit", line);
    if (call.rewrites_after_commit && !call.rewrites)
        fault("a rewrite after a commit is no rewrite", line);
    if ((call.rewrites || call.merges > 0 || call.refusal_tells) && !call.commits)
        fault("a call that commits nothing rewrites, merges or is refused", line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    check(git_calls::git_runs(line), line);
    std::vector<std::string> argv;
    for (std::size_t start = 0; start <= line.size();) {
        const std::size_t end = std::min(line.find('\0', start), line.size());
        argv.emplace_back(line.substr(start, end - start));
        start = end + 1;
    }
    check(git_calls::git_runs(argv), line);
    return 0;
}
