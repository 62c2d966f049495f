// Commit capture on its two hook paths, in process, each row against a git command in the same
// repository (bench/baseline.hpp names the pairs):
//   CaptureRecordedHead10000: capturing a HEAD that is already recorded (what every agent hook
//     does after the first) with a 10,000-line log, against one `git rev-parse HEAD`
//     (target: at most 3x);
//   RecordNewCommit20kFiles: the record the post-commit hook makes in a repository of 20,000
//     files (no pending attestation, no agent), without the process start-up, against `git
//     status` there. Every iteration records a real commit made just before it (untimed), and
//     the log keeps every line written. The whole process as the hook runs it, start-up
//     included, is bench/post_commit_record.sh (target: at most 1x); this row shows how much of
//     it is the record's own work;
//   CatchUpTenCommits100k: the session start's walk recording ten commits no trigger recorded,
//     with a 100,000-line (about 40 MB) log, against reading the same log's bytes once. The ten
//     commits are made before each iteration (untimed), and the log keeps every line written;
//   RecordNewCommitMillionLines and CatchUpTenCommitsMillionLines: the same record and walk with
//     a 1,000,000-line (about 400 MB) log, each against reading that log's bytes once: the log
//     is read as a stream, so the time grows with its length by a small constant and the
//     memory not at all (their peak memory is measured on the whole process, see README.md);
//   AttestedRecordAfterTwentyLargeCommits: the post-commit record of an attested 8 MB commit
//     made after twenty others of that size, against making HEAD's patch and hashing it
//     (`git diff-tree -p HEAD | sha256sum`): the matcher hashes HEAD first and stops at its
//     match (target: at most 1.5x);
//   RecordWithUnmatchedPendingAfterTwentyCommits: the post-commit record of a small commit
//     while an attestation that matches no commit waits (its change was committed around the
//     gate, or never), made after twenty commits of 2 MB that came an hour before it, against
//     the same record with no attestation pending (RecordWithUnmatchedPending_NonePending;
//     target: at most 1.5x). A commit made before the attestation was written cannot hold its
//     change, and one looked at by an earlier record is not hashed again. Each iteration takes
//     the last small commit back (untimed), so every record meets the same twenty;
//   RecordNewCommitWith300Notes: the post-commit record of a small commit while 300 commits
//     whose records did not complete are noted, against the same record with none noted
//     (RecordNewCommit_NoNotes; target: at most 1.5x). The record takes only its own commit,
//     however many are noted; the sync its hook starts takes them. The notes are topped up
//     to 300 before each iteration (untimed);
//   RecordDuringA300NoteDrain: the post-commit record of a commit made 0.15 s into the drain of
//     300 noted commits by the sync a hook starts (NOTED_PER_HOLD per hold of the log's lock),
//     against the drain (its own ratio; target: at most 0.5x): the drain hands the lock to a
//     record waiting for it between two holds, so the record waits for one hold at most.
//
//   build/bench/korvid_bench
//   --benchmark_filter='Capture|RecordNewCommit|CatchUp|Attested|Unmatched|Notes|NoteDrain'

#include "baseline.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/gitignore.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/json/json.hpp"
#include "large_commits.hpp"
#include "settle.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
namespace rr = korvid::commit_record;
using korvid::testkit::GitRepo;

constexpr int LOG_LINES = 10'000;
constexpr int REPO_FILES = 20'000;
constexpr int CATCH_UP_LOG_LINES = 100'000;
constexpr int CATCH_UP_COMMITS = 10;
constexpr int MILLION_LOG_LINES = 1'000'000;
constexpr int LARGE_COMMITS = 20;
constexpr int LARGE_FILES = 4;
// The record and the walk at a million lines against one read of the log.
constexpr double RECORD_AT_MOST = 3.0;
constexpr double CATCH_UP_AT_MOST = 4.0;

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

void BM_CaptureRecordedHead10000(benchmark::State& state) {
    const BenchRepo& in = recorded_head();
    for (auto _ : state) {
        const rr::CaptureResult result = rr::capture_commit(in.repo.root(), "HEAD");
        if (result.reason != rr::REASON_ALREADY_RECORDED) {
            state.SkipWithError("HEAD was not found recorded");
            return;
        }
    }
}
BENCHMARK(BM_CaptureRecordedHead10000)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CaptureRecordedHead_GitRevParse(benchmark::State& state) {
    const BenchRepo& in = recorded_head();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::git_runner::run(in.repo.root(), {"rev-parse", "HEAD"}));
}
BENCHMARK(BM_CaptureRecordedHead_GitRevParse)->Unit(benchmark::kMillisecond)->Iterations(50);
KORVID_BASELINE_AT_MOST(BM_CaptureRecordedHead10000, BM_CaptureRecordedHead_GitRevParse, 3.0);

const BenchRepo& large_repo() {
    static const auto built = [] {
        auto in = std::make_unique<BenchRepo>();
        leave_no_agent(in->home.path());
        for (int i = 0; i < REPO_FILES; ++i)
            in->repo.write(fmt::format("src/m{}/f{}.txt", i / 200, i), fmt::format("{}\n", i));
        // korvid's files are ignored as setup ignores them: `git status` does not list them.
        std::string ignored;
        for (const auto entry : korvid::gitignore::KORVID_GITIGNORE_ENTRIES)
            ignored += std::string(entry) + "\n";
        in->repo.write(".gitignore", ignored);
        in->head = in->repo.commit_all("feat: twenty thousand files");
        return in;
    }();
    return *built;
}

// One tracked file changed and committed, as a person would before the hook runs.
std::string commit_one_change(const BenchRepo& in, int n) {
    const std::string file = fmt::format("src/m{}/f{}.txt", n % 100, n % 200);
    in.repo.write(file, fmt::format("{}\nchange {}\n", n, n));
    in.repo.git({"add", "--", file});
    in.repo.git({"commit", "-q", "-m", fmt::format("fix: change {}", n)});
    return in.repo.head();
}

// Each iteration records a commit `make_commit` made just before it (untimed).
template <typename MakeCommit>
void record_new_commits(benchmark::State& state, const BenchRepo& in, MakeCommit make_commit) {
    static int made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string head = make_commit(++made);
        state.ResumeTiming();
        if (rr::record_commit(in.repo.root(), rr::EVENT_ATTESTATION_SKIPPED) != head) {
            state.SkipWithError("the new commit was not recorded");
            return;
        }
    }
}

void BM_RecordNewCommit20kFiles(benchmark::State& state) {
    const BenchRepo& in = large_repo();
    record_new_commits(state, in, [&in](int n) { return commit_one_change(in, n); });
}
BENCHMARK(BM_RecordNewCommit20kFiles)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RecordNewCommit20kFiles_GitStatus(benchmark::State& state) {
    const BenchRepo& in = large_repo();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::git_runner::run(in.repo.root(), {"status"}));
}
BENCHMARK(BM_RecordNewCommit20kFiles_GitStatus)->Unit(benchmark::kMillisecond)->Iterations(20);
KORVID_BASELINE_AT_MOST(BM_RecordNewCommit20kFiles, BM_RecordNewCommit20kFiles_GitStatus, 1.0);

// A recorded commit's line as the writers make it, telemetry included (about 400 bytes).
std::string log_line(int i) {
    return fmt::format(
        R"({{"commit": "{}", "branch": "main", "timestamp": "2024-05-01T10:00:00+02:00", )"
        R"("agent": "claude-code", "summary": "change {}", "synced": {}, )"
        R"("agent_session_id": "0b6f5a8e-1d2c-4e5f-9a7b-3c4d5e6f7a8b", "developer": )"
        R"({{"git_author_name": "Dev", "git_author_email": "dev@example.com"}}, "telemetry": )"
        R"({{"model": "claude-sonnet-4", "tokens": {{"input": 12345, "output": 678}}}}}})"
        "\n",
        fake_sha(i), i, i % 3 != 0);
}

// A repository whose log holds `lines` lines, its one commit recorded last.
std::unique_ptr<BenchRepo> make_long_log_repo(int lines) {
    auto in = std::make_unique<BenchRepo>();
    leave_no_agent(in->home.path());
    in->repo.write(".gitignore", ".korvid/\n");
    in->repo.write("a.txt", "a\n");
    in->head = in->repo.commit_all("first");
    korvid::testkit::write_file(korvid::paths::config_yaml(in->repo.root()),
                                "installed_at: 2000-01-01T00:00:00Z\n");
    std::string log;
    for (int i = 0; i < lines - 1; ++i)
        log += log_line(i);
    korvid::testkit::write_file(korvid::paths::log_jsonl(in->repo.root()), log);
    // The walk stops at the newest recorded commit.
    if (!rr::capture_commit(in->repo.root(), in->head, {.source = "post_commit"}).written)
        throw std::runtime_error("the first commit was not recorded");
    return in;
}

const BenchRepo& long_log_repo() {
    static const auto built = make_long_log_repo(CATCH_UP_LOG_LINES);
    return *built;
}

const BenchRepo& million_line_repo() {
    static const auto built = [] {
        auto in = make_long_log_repo(MILLION_LOG_LINES);
        korvid_bench::settle({korvid::paths::log_jsonl(in->repo.root())});
        return in;
    }();
    return *built;
}

// Ten commits no trigger recorded, then the walk that records them.
void catch_up_ten(benchmark::State& state, const BenchRepo& in, int& made) {
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < CATCH_UP_COMMITS; ++i) {
            ++made;
            in.repo.write("a.txt", fmt::format("change {}\n", made));
            (void)in.repo.commit_all(fmt::format("fix: change {}", made));
        }
        state.ResumeTiming();
        const auto results = rr::catch_up_commits(in.repo.root());
        int written = 0;
        for (const auto& result : results)
            written += result.written ? 1 : 0;
        if (written != CATCH_UP_COMMITS) {
            state.SkipWithError("the walk did not record the ten commits");
            return;
        }
    }
}

void BM_CatchUpTenCommits100k(benchmark::State& state) {
    static int made = 0;
    catch_up_ten(state, long_log_repo(), made);
}
BENCHMARK(BM_CatchUpTenCommits100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CatchUpTenCommits100k_ReadLogOnce(benchmark::State& state) {
    const BenchRepo& in = long_log_repo();
    const stdfs::path log = korvid::paths::log_jsonl(in.repo.root());
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::fs::read_file(log));
}
BENCHMARK(BM_CatchUpTenCommits100k_ReadLogOnce)->Unit(benchmark::kMillisecond)->Iterations(5);
KORVID_BASELINE(BM_CatchUpTenCommits100k, BM_CatchUpTenCommits100k_ReadLogOnce);

void BM_RecordNewCommitMillionLines(benchmark::State& state) {
    const BenchRepo& in = million_line_repo();
    record_new_commits(state, in, [&in](int n) {
        in.repo.write("a.txt", fmt::format("record {}\n", n));
        return in.repo.commit_all(fmt::format("fix: record {}", n));
    });
}
BENCHMARK(BM_RecordNewCommitMillionLines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CatchUpTenCommitsMillionLines(benchmark::State& state) {
    static int made = 0;
    catch_up_ten(state, million_line_repo(), made);
}
BENCHMARK(BM_CatchUpTenCommitsMillionLines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MillionLineLog_ReadLogOnce(benchmark::State& state) {
    const stdfs::path log = korvid::paths::log_jsonl(million_line_repo().repo.root());
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::fs::read_file(log));
}
BENCHMARK(BM_MillionLineLog_ReadLogOnce)->Unit(benchmark::kMillisecond)->Iterations(5);
KORVID_BASELINE_AT_MOST(BM_RecordNewCommitMillionLines, BM_MillionLineLog_ReadLogOnce,
                        RECORD_AT_MOST);
KORVID_BASELINE_AT_MOST(BM_CatchUpTenCommitsMillionLines, BM_MillionLineLog_ReadLogOnce,
                        CATCH_UP_AT_MOST);

const BenchRepo& large_commits_repo() {
    static const auto built = [] {
        auto in = std::make_unique<BenchRepo>();
        leave_no_agent(in->home.path());
        in->repo.write(".gitignore", ".korvid/\n");
        (void)in->repo.commit_all("first");
        for (int c = 0; c < LARGE_COMMITS; ++c) {
            korvid_bench::write_large_commit(in->repo, c, LARGE_FILES);
            in->head = in->repo.commit_all(fmt::format("chore: data {}", c));
        }
        return in;
    }();
    return *built;
}

// The next large commit, with the attestation an agent wrote for it before committing.
std::string commit_attested(const BenchRepo& in, int n) {
    korvid_bench::write_large_commit(in.repo, LARGE_COMMITS + n, LARGE_FILES);
    in.repo.git({"add", "-A"});
    const auto staged = korvid::staged_hash::get_staged_diff_hash(in.repo.root());
    korvid::testkit::write_file(korvid::paths::commit_attestation(in.repo.root()),
                                "agent: claude-code\nsummary: generated data\nstaged_diff_hash: " +
                                    staged.value_or("") + "\n");
    in.repo.git({"commit", "-q", "-m", fmt::format("chore: data {}", LARGE_COMMITS + n)});
    return in.repo.head();
}

void BM_AttestedRecordAfterTwentyLargeCommits(benchmark::State& state) {
    const BenchRepo& in = large_commits_repo();
    static int made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string head = commit_attested(in, ++made);
        state.ResumeTiming();
        const auto recorded = rr::record_commit(in.repo.root());
        state.PauseTiming();
        if (recorded != head || stdfs::exists(korvid::paths::commit_attestation(in.repo.root()))) {
            state.SkipWithError("the attested commit was not recorded with its attestation");
            return;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AttestedRecordAfterTwentyLargeCommits)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_AttestedRecordAfterTwentyLargeCommits_HeadPatchHashed(benchmark::State& state) {
    const BenchRepo& in = large_commits_repo();
    korvid::git_runner::GitOptions options;
    options.max_output = std::size_t{256} << 20;
    for (auto _ : state) {
        const auto patch =
            korvid::git_runner::run(in.repo.root(), {"diff-tree", "-p", "HEAD"}, options);
        benchmark::DoNotOptimize(korvid::hash::sha256_hex(patch.out));
    }
}
BENCHMARK(BM_AttestedRecordAfterTwentyLargeCommits_HeadPatchHashed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
KORVID_BASELINE_AT_MOST(BM_AttestedRecordAfterTwentyLargeCommits,
                        BM_AttestedRecordAfterTwentyLargeCommits_HeadPatchHashed, 1.5);

// Twenty commits of 2 MB, committed an hour ago, and the small file the timed commits change.
const BenchRepo& earlier_commits_repo() {
    static const auto built = [] {
        auto in = std::make_unique<BenchRepo>();
        leave_no_agent(in->home.path());
        in->repo.write(".gitignore", ".korvid/\n");
        in->repo.write("a.txt", "a\n");
        (void)in->repo.commit_all("first");
        in->head = korvid_bench::commit_large_an_hour_ago(in->repo, LARGE_COMMITS, 1);
        korvid_bench::settle({});
        return in;
    }();
    return *built;
}

// Records a small commit per iteration, made on the twenty (untimed), with the attestation
// that matches none of them pending or not.
void record_small_commits(benchmark::State& state, bool pending) {
    const BenchRepo& in = earlier_commits_repo();
    const stdfs::path attestation = korvid::paths::commit_attestation(in.repo.root());
    if (pending)
        korvid::testkit::write_file(attestation, "agent: claude-code\nsummary: never committed\n"
                                                 "staged_diff_hash: " +
                                                     std::string(64, 'e') + "\n");
    else
        stdfs::remove(attestation);
    static int made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        in.repo.git({"reset", "-q", "--hard", in.head});
        in.repo.write("a.txt", fmt::format("change {}\n", ++made));
        const std::string head = in.repo.commit_all(fmt::format("fix: change {}", made));
        state.ResumeTiming();
        if (rr::record_commit(in.repo.root(), rr::EVENT_ATTESTATION_SKIPPED) != head ||
            stdfs::exists(attestation) != pending) {
            state.SkipWithError("the small commit was not recorded, or the attestation went");
            return;
        }
    }
}

void BM_RecordWithUnmatchedPendingAfterTwentyCommits(benchmark::State& state) {
    record_small_commits(state, true);
}
BENCHMARK(BM_RecordWithUnmatchedPendingAfterTwentyCommits)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_RecordWithUnmatchedPending_NonePending(benchmark::State& state) {
    record_small_commits(state, false);
}
BENCHMARK(BM_RecordWithUnmatchedPending_NonePending)->Unit(benchmark::kMillisecond)->Iterations(10);
KORVID_BASELINE_AT_MOST(BM_RecordWithUnmatchedPendingAfterTwentyCommits,
                        BM_RecordWithUnmatchedPending_NonePending, 1.5);

// A repository whose commits' records did not complete: `notes` of them noted as unrecorded,
// each note kept at that number before every timed record.
struct NotedRepo {
    BenchRepo in;
    int made = 0;
};

std::unique_ptr<NotedRepo> make_noted_repo() {
    auto one = std::make_unique<NotedRepo>();
    leave_no_agent(one->in.home.path());
    one->in.repo.write(".gitignore", ".korvid/\n");
    one->in.repo.write("a.txt", "a\n");
    (void)one->in.repo.commit_all("first");
    return one;
}

NotedRepo& noted_repo(int notes) {
    static std::map<int, std::unique_ptr<NotedRepo>> built;
    auto& one = built[notes];
    if (!one)
        one = make_noted_repo();
    return *one;
}

// Commits and notes until `notes` commits are noted, then commits the change the record takes.
std::string top_up_notes(NotedRepo& noted, int notes) {
    const GitRepo& repo = noted.in.repo;
    const stdfs::path dir = repo.root() / ".git/korvid/unrecorded";
    std::error_code ec;
    int present = 0;
    // The notes themselves, not the folder a work tree's own record keeps its note in.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        present += it->is_regular_file(ec) ? 1 : 0;
    for (; present < notes; ++present) {
        repo.write("n.txt", fmt::format("noted {}\n", ++noted.made));
        const std::string sha = repo.commit_all(fmt::format("noted {}", noted.made));
        korvid::testkit::write_file(dir / sha, "commit_unattested\n");
    }
    repo.write("a.txt", fmt::format("change {}\n", ++noted.made));
    return repo.commit_all(fmt::format("fix: change {}", noted.made));
}

void record_with_notes(benchmark::State& state, int notes) {
    NotedRepo& noted = noted_repo(notes);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string head = top_up_notes(noted, notes);
        state.ResumeTiming();
        if (rr::record_commit(noted.in.repo.root(), rr::EVENT_ATTESTATION_SKIPPED) != head) {
            state.SkipWithError("the new commit was not recorded");
            return;
        }
    }
}

void BM_RecordNewCommitWith300Notes(benchmark::State& state) {
    record_with_notes(state, 300);
}
BENCHMARK(BM_RecordNewCommitWith300Notes)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RecordNewCommit_NoNotes(benchmark::State& state) {
    record_with_notes(state, 0);
}
BENCHMARK(BM_RecordNewCommit_NoNotes)->Unit(benchmark::kMillisecond)->Iterations(20);
KORVID_BASELINE_AT_MOST(BM_RecordNewCommitWith300Notes, BM_RecordNewCommit_NoNotes, 1.5);

// The post-commit record of a commit made while the sync a hook starts records 300 noted
// commits, a few per hold of the log's lock, against that drain: the record waits for one hold,
// not for the drain. The row's time is the record's; its ratio is the record's time over the
// drain's, summed over the iterations.
void BM_RecordDuringA300NoteDrain(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int DRAINED = 300;
    static const std::unique_ptr<NotedRepo> drained = make_noted_repo();
    const stdfs::path& root = drained->in.repo.root();
    double drain_total = 0;
    double record_total = 0;
    for (auto _ : state) {
        const std::string head = top_up_notes(*drained, DRAINED);
        std::size_t taken = 0;
        double drain_seconds = 0;
        const auto drain_start = Clock::now();
        std::thread drain([&] {
            taken = rr::catch_up_noted(root, 0.0).size();
            drain_seconds = std::chrono::duration<double>(Clock::now() - drain_start).count();
        });
        // The commit comes a little into the drain, as a person's would.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto record_start = Clock::now();
        const auto recorded = rr::record_commit(root, rr::EVENT_ATTESTATION_SKIPPED);
        const double record_seconds =
            std::chrono::duration<double>(Clock::now() - record_start).count();
        drain.join();
        if (recorded != head || taken != static_cast<std::size_t>(DRAINED)) {
            state.SkipWithError("the commit or the noted ones were not all recorded");
            return;
        }
        state.SetIterationTime(record_seconds);
        drain_total += drain_seconds;
        record_total += record_seconds;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["record_ms"] = record_total / runs * 1e3;
    state.counters["drain_ms"] = drain_total / runs * 1e3;
    state.counters["ratio"] = record_total / drain_total;
}
BENCHMARK(BM_RecordDuringA300NoteDrain)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
KORVID_OWN_RATIO_AT_MOST(BM_RecordDuringA300NoteDrain, 0.5);

} // namespace
