// The pre-commit gate refusing a commit whose staged change is not the pending attestation's,
// the whole `git commit` through the hooks korvid installs, against a plain `git commit` of
// the same staged change with the hooks off (target: at most 3x):
//   GateRefusalAfterTwentyLargeCommits: the newest twenty commits are 8 MB each, none of them
//     recorded here (pulled from teammates), all made an hour before the attestation. None
//     of them can hold the attestation's change, so none of their patches is produced.
//   GateRefusal_PlainCommitHooksOff: the same staged change committed with
//     `core.hooksPath=/dev/null` in a repository of the same tree, the commit taken back
//     (untimed) after each run.
//   GateRefusalWithinAMinute/<files>/<pulled>: the newest twenty commits, none recorded here,
//     were made in the minute before the attestation was written: any of them may hold its
//     change. Each commit is one line (0 files) or five 2 MB files (10 MB); they came by a
//     fast-forward pull (1), which leaves HEAD's previous place twenty commits back, or were
//     made here past the hooks (0). Timed from the second refusal on: the first made and kept
//     every digest.
//   GateRefusalWithinAMinute_PlainCommitHooksOff/<files>/<pulled>: the plain commit of the
//     same staged change in a repository of the same tree.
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

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

// korvid's hooks and scripts as `korvid setup` installs them.
void wire(const GitRepo& repo) {
    const stdfs::path scripts = repo.root() / "scripts";
    stdfs::create_directories(scripts);
    korvid::hook_installer::write_shell_script(
        scripts / "korvid-attestation-check.sh",
        korvid::hook_scripts::attestation_pre_commit_script());
    korvid::hook_installer::write_shell_script(scripts / "korvid-post-commit-upload.sh",
                                               korvid::hook_scripts::post_commit_upload_script());
    const auto installed =
        korvid::hook_installer::install_hooks(repo.root(), korvid::guardrails::PRE_COMMIT_COMMAND,
                                              korvid::guardrails::POST_COMMIT_COMMAND);
    (void)installed;
}

// An attestation written for a change that is not the one staged.
void attest_another_change(const GitRepo& repo) {
    korvid::testkit::write_file(korvid::paths::commit_attestation(repo.root()),
                                "agent: claude-code\nsummary: another change\n"
                                "staged_diff_hash: " +
                                    std::string(64, 'e') + "\n");
}

const Gated& gated() {
    static const auto built = [] {
        auto in = std::make_unique<Gated>();
        wire(in->repo);
        build_history(in->repo);
        attest_another_change(in->repo);
        stage_small_change(in->repo);
        korvid_bench::settle({});
        return in;
    }();
    return *built;
}

// One refusal of the gate; false (the row skipped) when the commit was not refused.
bool refused(benchmark::State& state, const GitRepo& repo) {
    const auto refused = run_git(repo.root(), {"commit", "-q", "-m", "refused"});
    if (refused.ok() ||
        refused.err.find("written for a different staged change") == std::string::npos) {
        state.SkipWithError(("the gate did not refuse: " + refused.err).c_str());
        return false;
    }
    return true;
}

void BM_GateRefusalAfterTwentyLargeCommits(benchmark::State& state) {
    const Gated& in = gated();
    for (auto _ : state)
        if (!refused(state, in.repo))
            return;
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

// The staged change committed with the hooks off, the commit taken back (untimed) after each.
void time_plain_commits(benchmark::State& state, const GitRepo& repo) {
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

void BM_GateRefusal_PlainCommitHooksOff(benchmark::State& state) {
    time_plain_commits(state, plain());
}
BENCHMARK(BM_GateRefusal_PlainCommitHooksOff)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
KORVID_BASELINE_AT_MOST(BM_GateRefusalAfterTwentyLargeCommits, BM_GateRefusal_PlainCommitHooksOff,
                        AT_MOST);

constexpr int LARGE_FILES = 5; // 10 MB a commit

// The tree of the newest of the twenty commits: one line, or LARGE_FILES large files.
void write_recent(const GitRepo& repo, int commit, int files) {
    if (files == 0)
        repo.write("line.txt", "line " + std::to_string(commit) + "\n");
    else
        korvid_bench::write_large_commit(repo, commit, files);
}

// The twenty commits made now, in the repository itself past the hooks or in a clone of it
// whose history it then pulls.
void commit_recent(const GitRepo& repo, int files, bool pulled) {
    GitRepo upstream;
    const GitRepo& making = pulled ? upstream : repo;
    if (pulled) {
        upstream.git({"fetch", "-q", repo.root().string(), "HEAD"});
        upstream.git({"reset", "-q", "--hard", "FETCH_HEAD"});
    }
    for (int c = 0; c < RECENT_COMMITS; ++c) {
        write_recent(making, c, files);
        making.git({"add", "-A"});
        making.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m",
                    "chore: recent " + std::to_string(c)});
    }
    if (pulled) {
        repo.git({"fetch", "-q", upstream.root().string(), "HEAD"});
        repo.git({"merge", "-q", "--ff-only", "FETCH_HEAD"});
    }
}

using Shape = std::pair<int, bool>; // files a commit, pulled

const GitRepo& gated_within_a_minute(benchmark::State& state, const Shape& shape) {
    static std::map<Shape, std::unique_ptr<Gated>> built;
    auto& in = built[shape];
    if (!in) {
        in = std::make_unique<Gated>();
        wire(in->repo);
        in->repo.write(".gitignore", ".korvid/\n");
        in->repo.write("small.txt", "small\n");
        (void)in->repo.commit_all("first");
        commit_recent(in->repo, shape.first, shape.second);
        attest_another_change(in->repo);
        stage_small_change(in->repo);
        korvid_bench::settle({});
        // The first refusal makes the digests of all twenty patches and keeps them.
        (void)refused(state, in->repo);
    }
    return in->repo;
}

void BM_GateRefusalWithinAMinute(benchmark::State& state) {
    const GitRepo& repo =
        gated_within_a_minute(state, {static_cast<int>(state.range(0)), state.range(1) != 0});
    for (auto _ : state)
        if (!refused(state, repo))
            return;
}
BENCHMARK(BM_GateRefusalWithinAMinute)
    ->ArgsProduct({{0, LARGE_FILES}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

const GitRepo& plain_within_a_minute(int files) {
    static std::map<int, std::unique_ptr<GitRepo>> built;
    auto& repo = built[files];
    if (!repo) {
        repo = std::make_unique<GitRepo>();
        repo->write(".gitignore", ".korvid/\n");
        repo->write("small.txt", "small\n");
        write_recent(*repo, RECENT_COMMITS - 1, files);
        (void)repo->commit_all("first");
        stage_small_change(*repo);
        korvid_bench::settle({});
    }
    return *repo;
}

void BM_GateRefusalWithinAMinute_PlainCommitHooksOff(benchmark::State& state) {
    time_plain_commits(state, plain_within_a_minute(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_GateRefusalWithinAMinute_PlainCommitHooksOff)
    ->ArgsProduct({{0, LARGE_FILES}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
KORVID_BASELINE_AT_MOST(BM_GateRefusalWithinAMinute,
                        BM_GateRefusalWithinAMinute_PlainCommitHooksOff, AT_MOST);

} // namespace
