// The pre-commit gate refusing a commit whose staged change is not the pending attestation's,
// the whole `git commit` through the hooks korvid installs, against a plain `git commit` of
// the same staged change with the hooks off (target: at most 3x):
//   GateRefusalAfterTwentyLargeCommits: the newest twenty commits are 8 MB each, none of them
//     recorded here (pulled from teammates), all made an hour before the attestation. None
//     of them can hold the attestation's change, so none of their patches is produced.
//   GateRefusal_PlainCommitHooksOff: the same staged change committed with
//     `core.hooksPath=/dev/null` in a repository of the same tree, the commit taken back
//     (untimed) after each run.
//
//   build/bench/korvid_bench --benchmark_filter=GateRefusal

#include "baseline.hpp"
#include "korvid/platform/hook_installer.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/guardrails/guardrails.hpp"
#include "korvid/support/process.hpp"
#include "large_commits.hpp"
#include "settle.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::GitRepo;

constexpr int RECENT_COMMITS = 20;
constexpr int FILES_PER_COMMIT = 4;
constexpr double AT_MOST = 3.0;

// git as a person's shell starts it, none of the machine's configuration read.
korvid::process::RunResult run_git(const stdfs::path& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    korvid::process::RunOptions options;
    options.cwd = root;
    options.timeout_seconds = 300;
    options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    options.env_unset = {"GIT_COMMITTER_DATE", "GIT_INDEX_FILE"};
    return korvid::process::run(argv, options);
}

// The twenty large commits, made an hour ago, and a small change staged on them.
void build_history(const GitRepo& repo) {
    repo.write(".gitignore", ".korvid/\n");
    repo.write("small.txt", "small\n");
    (void)repo.commit_all("first");
    (void)korvid_bench::commit_large_an_hour_ago(repo, RECENT_COMMITS, FILES_PER_COMMIT);
}

void stage_small_change(const GitRepo& repo) {
    repo.write("small.txt", "small, changed\n");
    repo.git({"add", "small.txt"});
}

struct Gated {
    GitRepo repo;
};

// korvid's hooks and scripts as `korvid setup` installs them, and an attestation written for
// a change that is not the one staged.
const Gated& gated() {
    static const auto built = [] {
        auto in = std::make_unique<Gated>();
        const stdfs::path scripts = in->repo.root() / "scripts";
        stdfs::create_directories(scripts);
        korvid::hook_installer::write_shell_script(
            scripts / "korvid-attestation-check.sh",
            korvid::hook_scripts::attestation_pre_commit_script());
        korvid::hook_installer::write_shell_script(
            scripts / "korvid-post-commit-upload.sh",
            korvid::hook_scripts::post_commit_upload_script());
        const auto installed = korvid::hook_installer::install_hooks(
            in->repo.root(), korvid::guardrails::PRE_COMMIT_COMMAND,
            korvid::guardrails::POST_COMMIT_COMMAND);
        (void)installed;
        build_history(in->repo);
        korvid::testkit::write_file(korvid::paths::commit_attestation(in->repo.root()),
                                    "agent: claude-code\nsummary: another change\n"
                                    "staged_diff_hash: " +
                                        std::string(64, 'e') + "\n");
        stage_small_change(in->repo);
        korvid_bench::settle({});
        return in;
    }();
    return *built;
}

void BM_GateRefusalAfterTwentyLargeCommits(benchmark::State& state) {
    const Gated& in = gated();
    for (auto _ : state) {
        const auto refused = run_git(in.repo.root(), {"commit", "-q", "-m", "refused"});
        if (refused.ok() ||
            refused.err.find("written for a different staged change") == std::string::npos) {
            state.SkipWithError(("the gate did not refuse: " + refused.err).c_str());
            return;
        }
    }
}
BENCHMARK(BM_GateRefusalAfterTwentyLargeCommits)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// The same tree in one commit, no hooks installed.
const GitRepo& plain() {
    static const auto built = [] {
        auto repo = std::make_unique<GitRepo>();
        repo->write(".gitignore", ".korvid/\n");
        repo->write("small.txt", "small\n");
        korvid_bench::write_large_commit(*repo, RECENT_COMMITS - 1, FILES_PER_COMMIT);
        (void)repo->commit_all("first");
        stage_small_change(*repo);
        korvid_bench::settle({});
        return repo;
    }();
    return *built;
}

void BM_GateRefusal_PlainCommitHooksOff(benchmark::State& state) {
    const GitRepo& repo = plain();
    for (auto _ : state) {
        const auto made =
            run_git(repo.root(), {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "plain"});
        state.PauseTiming();
        if (!made.ok()) {
            state.SkipWithError(("the plain commit failed: " + made.err).c_str());
            return;
        }
        (void)run_git(repo.root(), {"reset", "-q", "--soft", "HEAD~1"});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GateRefusal_PlainCommitHooksOff)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
KORVID_BASELINE_AT_MOST(BM_GateRefusalAfterTwentyLargeCommits, BM_GateRefusal_PlainCommitHooksOff,
                        AT_MOST);

} // namespace
