// Matching a pending attestation to its commit over a window of 20 commits, the match at the
// 20th (the worst case: every patch is produced and hashed), against the bare
// `git diff-tree -p -M --root --stdin` fed the same 20 ids, timed in the same run
// (target: ratio <= 1.3). The matcher's extra cost is its commit listing and the hashing.
// Each iteration times both sides; the counters hold their times and the ratio ours / git.
//
//   build/bench/korvid_bench --benchmark_filter=Matcher

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/match.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::GitRepo;

constexpr int WINDOW = 20;
constexpr int FILES_PER_COMMIT = 8;
constexpr int LINES_PER_FILE = 150;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A file body that differs in every line from one commit to the next: a patch of a few
// thousand lines per commit, the size of an ordinary agent change.
std::string body(int commit, int file) {
    std::string text;
    for (int line = 0; line < LINES_PER_FILE; ++line)
        text += fmt::format("commit {} file {} line {}: some ordinary source text\n", commit, file,
                            line);
    return text;
}

struct Window {
    GitRepo repo;
    std::string digest; // the staged digest of the oldest commit of the window
    std::string ids;    // the window's ids, newest first, one a line
};

const Window& window() {
    static const auto built = [] {
        auto in = std::make_unique<Window>();
        in->repo.write("base.txt", "base\n");
        (void)in->repo.commit_all("base");
        std::vector<std::string> made;
        for (int c = 0; c < WINDOW; ++c) {
            for (int f = 0; f < FILES_PER_COMMIT; ++f)
                in->repo.write(fmt::format("src/f{}.txt", f), body(c, f));
            in->repo.git({"add", "-A"});
            if (c == 0)
                in->digest = korvid::staged_hash::get_staged_diff_hash(in->repo.root()).value();
            in->repo.git({"commit", "-q", "-m", fmt::format("change {}", c)});
            made.push_back(in->repo.head());
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            in->ids += *it + "\n";
        return in;
    }();
    return *built;
}

void BM_MatcherAt20th_VsDiffTreeStdin(benchmark::State& state) {
    const Window& in = window();
    const std::string oldest = in.ids.substr(in.ids.size() - 41, 40);
    double ours_ms = 0;
    double git_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto found =
            korvid::commit_record::detail::find_commit_by_diff_hash(in.repo.root(), in.digest);
        ours_ms += ms_since(start);
        if (found != oldest) {
            state.SkipWithError("the 20th commit was not matched");
            return;
        }
        start = std::chrono::steady_clock::now();
        korvid::git_runner::GitOptions options;
        options.input = in.ids;
        const auto git = korvid::git_runner::run(
            in.repo.root(), {"diff-tree", "-p", "-M", "--root", "--stdin"}, options);
        git_ms += ms_since(start);
        benchmark::DoNotOptimize(git.out.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / n;
    state.counters["git_ms"] = git_ms / n;
    state.counters["ratio"] = git_ms > 0 ? ours_ms / git_ms : 0;
}
BENCHMARK(BM_MatcherAt20th_VsDiffTreeStdin)->Unit(benchmark::kMillisecond)->Iterations(30);
KORVID_OWN_RATIO_AT_MOST(BM_MatcherAt20th_VsDiffTreeStdin, 1.3);

} // namespace
