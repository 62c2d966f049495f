// Commit capture on its two hook paths, each against a git command timed in the same run:
//   CaptureRecordedHead: capturing a HEAD that is already recorded (what every agent hook
//     does after the first) with a 10,000-line log, against one `git rev-parse HEAD`
//     (target: ratio <= 3);
//   RecordNewCommit: recording a new commit (no pending attestation, no agent) in a
//     repository of 20,000 files, against `git status` there (target: ratio <= 1).
// Each iteration times both sides; the counters hold their times and the ratio ours / git.
//
//   build/bench/korvid_bench --benchmark_filter=Capture

#include "korvid/platform/gitrunner.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/recordrelay.hpp"
#include "korvid/support/json.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>

namespace {

namespace stdfs = std::filesystem;
namespace rr = korvid::recordrelay;
using korvid::testkit::GitRepo;

constexpr int LOG_LINES = 10'000;
constexpr int REPO_FILES = 20'000;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// No agent around the benchmark: the paths measured are the ones a plain commit takes.
void leave_no_agent(const stdfs::path& home) {
    for (const char* name :
         {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE", "CODEX_THREAD_ID", "CODEX_ENV",
          "CODEX_CLI_SESSION", "ZARODU_SESSION_DB", "GEMINI_CLI", "GEMINI_API_KEY",
          "GEMINI_TELEMETRY_OUTFILE", "CURSOR_TRACE_ID", "CURSOR_SESSION_ID", "OPENCODE",
          "AIDER_MODEL", "AIDER_ANALYTICS_LOG", "KORVID_SESSION_ID"})
        ::unsetenv(name);
    ::setenv("HOME", home.c_str(), 1);
}

std::string fake_sha(int i) {
    return fmt::format("{:040x}", static_cast<unsigned long long>(i) * 2654435761ULL + 1);
}

// A repository with no agent around it, and its commit under test.
struct BenchRepo {
    korvid::testkit::TempDir home{"korvid-capture-bench-home"};
    GitRepo repo;
    std::string head;
};

// The mean times of both sides and their ratio, ours / git.
void report(benchmark::State& state, double ours_ms, double git_ms) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / n;
    state.counters["git_ms"] = git_ms / n;
    state.counters["ratio"] = git_ms > 0 ? ours_ms / git_ms : 0;
}

const BenchRepo& recorded_head() {
    static const auto built = [] {
        auto in = std::make_unique<BenchRepo>();
        leave_no_agent(in->home.path());
        in->repo.write("a.txt", "a\n");
        in->head = in->repo.commit_all("first");
        std::string log;
        for (int i = 0; i < LOG_LINES - 1; ++i)
            log += korvid::json::dump_default({{"commit", fake_sha(i)},
                                               {"branch", "main"},
                                               {"timestamp", ""},
                                               {"agent", "claude-code"},
                                               {"summary", fmt::format("change {}", i)},
                                               {"synced", i % 3 != 0},
                                               {"agent_session_id", "s"}}) +
                   "\n";
        korvid::testkit::write_file(korvid::paths::log_jsonl(in->repo.root()), log);
        if (!rr::record_commit(in->repo.root()))
            throw std::runtime_error("HEAD was not recorded");
        return in;
    }();
    return *built;
}

void BM_CaptureRecordedHead_VsRevParse(benchmark::State& state) {
    const BenchRepo& in = recorded_head();
    double ours_ms = 0;
    double git_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const rr::CaptureResult result = rr::capture_commit(in.repo.root(), "HEAD");
        ours_ms += ms_since(start);
        if (result.reason != rr::REASON_ALREADY_RECORDED) {
            state.SkipWithError("HEAD was not found recorded");
            return;
        }
        start = std::chrono::steady_clock::now();
        const auto git = korvid::gitrunner::run(in.repo.root(), {"rev-parse", "HEAD"});
        git_ms += ms_since(start);
        benchmark::DoNotOptimize(git.out.data());
    }
    report(state, ours_ms, git_ms);
}
BENCHMARK(BM_CaptureRecordedHead_VsRevParse)->Unit(benchmark::kMillisecond)->Iterations(50);

const BenchRepo& large_repo() {
    static const auto built = [] {
        auto in = std::make_unique<BenchRepo>();
        leave_no_agent(in->home.path());
        for (int i = 0; i < REPO_FILES; ++i)
            in->repo.write(fmt::format("src/m{}/f{}.txt", i / 200, i), fmt::format("{}\n", i));
        in->head = in->repo.commit_all("feat: twenty thousand files");
        return in;
    }();
    return *built;
}

void BM_RecordNewCommit20kFiles_VsGitStatus(benchmark::State& state) {
    const BenchRepo& in = large_repo();
    const stdfs::path platform = korvid::paths::platform_dir(in.repo.root());
    double ours_ms = 0;
    double git_ms = 0;
    for (auto _ : state) {
        // The same commit, new to the log each time.
        stdfs::remove_all(platform);
        auto start = std::chrono::steady_clock::now();
        const auto recorded = rr::record_commit(in.repo.root());
        ours_ms += ms_since(start);
        if (recorded != in.head) {
            state.SkipWithError("the commit was not recorded");
            return;
        }
        start = std::chrono::steady_clock::now();
        const auto git = korvid::gitrunner::run(in.repo.root(), {"status"});
        git_ms += ms_since(start);
        benchmark::DoNotOptimize(git.out.data());
    }
    report(state, ours_ms, git_ms);
}
BENCHMARK(BM_RecordNewCommit20kFiles_VsGitStatus)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
