// Agent guidance on hook and sync paths: seeding a workspace again when nothing changed (it
// must only compare, never rewrite a file: a skill mirror or an instruction file), against
// reading every file it compares, timed alongside, at most twice as long; and the session-mode
// decision in a repository with an origin remote, against the one git call its answer rests on.

#include "korvid/agents/agent_files.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/support/fs/fs.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include "settle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using korvid::json::Json;

constexpr int SKILLS = 200;
const std::vector<std::string> AGENTS = {"claude-code", "gemini-cli", "cursor",  "codex",
                                         "opencode",    "windsurf",   "copilot", "devin"};

struct Scratch {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-guidance");
    ~Scratch() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

void write(const stdfs::path& path, const std::string& text) {
    korvid::fs::atomic_write(path, text);
}

// A workspace with .cursor/ and .windsurf/, a home with 200 personal skills, seeded once.
struct Workspace {
    Scratch scratch;
    stdfs::path root = scratch.dir / "work";
    stdfs::path home = scratch.dir / "home";
    Workspace() {
        stdfs::create_directories(root / ".cursor");
        stdfs::create_directories(root / ".windsurf");
        for (int i = 0; i < SKILLS; ++i) {
            const std::string slug = "skill-" + std::to_string(i);
            write(home / ".korvid/user/skills" / slug / "SKILL.md",
                  "---\nname: " + slug + "\ndescription: Skill number " + std::to_string(i) +
                      "\n---\n\n" + std::string(1500, 'x') + "\n");
        }
        ::setenv("HOME", home.c_str(), 1);
        (void)korvid::agent_files::seed_agents(root, AGENTS);
    }
    // Every file under the workspace (skill mirrors and instruction files), with its
    // modification time.
    [[nodiscard]] std::map<std::string, stdfs::file_time_type> workspace_files() const {
        std::map<std::string, stdfs::file_time_type> files;
        for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file())
                files[entry.path().string()] = entry.last_write_time();
        }
        return files;
    }
};

// Every file a seeding pass reads to compare, once each (the personal skills it loads, the
// Cursor and Windsurf mirrors, each agent's own skill directory when it has one), in the
// order it reads them: each directory by name; with `per_agent_pass`, the editor mirrors
// again for every agent.
std::vector<stdfs::path> files_compared(const Workspace& ws, bool per_agent_pass) {
    std::vector<stdfs::path> reads;
    const auto add_dir = [&](const stdfs::path& dir) {
        if (!stdfs::exists(dir))
            return;
        std::vector<stdfs::path> skills;
        for (const auto& entry : stdfs::directory_iterator(dir))
            skills.push_back(entry.path() / "SKILL.md");
        std::sort(skills.begin(), skills.end());
        reads.insert(reads.end(), skills.begin(), skills.end());
    };
    add_dir(ws.home / ".korvid/user/skills");
    for (const auto& agent : AGENTS) {
        if (per_agent_pass || agent == AGENTS.front()) {
            add_dir(ws.root / ".cursor/skills");
            add_dir(ws.root / ".windsurf/skills");
        }
        if (agent == "claude-code")
            add_dir(ws.root / ".claude/skills");
        if (agent == "gemini-cli")
            add_dir(ws.root / ".gemini/skills");
        if (agent == "codex" || agent == "devin")
            add_dir(ws.root / ".agents/skills");
    }
    return reads;
}

// The workspace seeded, its files settled and one unchanged seeding pass run untimed: the
// row and its baselines all start from the same warm, clean files.
Workspace& workspace() {
    static Workspace& one = []() -> Workspace& {
        static Workspace made;
        korvid_bench::settle(files_compared(made, true));
        (void)korvid::agent_files::seed_agents(made.root, AGENTS);
        return made;
    }();
    return one;
}

// Each iteration times the seeding and then the reads of every file it compares, so that
// both meet the machine in the same state however busy it is; the ratio is a counter.
void BM_SeedAgentsUnchanged(benchmark::State& state) {
    Workspace& ws = workspace();
    const auto before = ws.workspace_files();
    const auto reads = files_compared(ws, false);
    std::chrono::duration<double, std::milli> seed{0};
    std::chrono::duration<double, std::milli> read{0};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(korvid::agent_files::seed_agents(ws.root, AGENTS));
        seed += std::chrono::steady_clock::now() - start;
        start = std::chrono::steady_clock::now();
        for (const auto& path : reads)
            benchmark::DoNotOptimize(korvid::fs::read_file(path));
        read += std::chrono::steady_clock::now() - start;
    }
    if (ws.workspace_files() != before)
        state.SkipWithError("a workspace file was rewritten");
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(before.size());
    state.counters["seed_ms"] = seed.count() / iterations;
    state.counters["reads_ms"] = read.count() / iterations;
    state.counters["ratio"] = read.count() > 0 ? seed.count() / read.count() : 0;
}
BENCHMARK(BM_SeedAgentsUnchanged)->Unit(benchmark::kMillisecond);
KORVID_OWN_RATIO_AT_MOST(BM_SeedAgentsUnchanged, 2.0);

void read_all(benchmark::State& state, const std::vector<stdfs::path>& reads) {
    for (auto _ : state) {
        for (const auto& path : reads)
            benchmark::DoNotOptimize(korvid::fs::read_file(path));
    }
    state.counters["reads"] = static_cast<double>(reads.size());
}

void BM_ReadEachComparedFileOnce(benchmark::State& state) {
    read_all(state, files_compared(workspace(), false));
}
// The same reads as a row of their own, the baseline of the row below.
BENCHMARK(BM_ReadEachComparedFileOnce)->Unit(benchmark::kMillisecond);

// What the editor mirrors would read if every agent's pass compared them again.
void BM_ReadFilesOfEveryAgentPass(benchmark::State& state) {
    read_all(state, files_compared(workspace(), true));
}
BENCHMARK(BM_ReadFilesOfEveryAgentPass)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_ReadFilesOfEveryAgentPass, BM_ReadEachComparedFileOnce);

// A real repository with an origin remote and a linked configuration.
struct Repository {
    Scratch scratch;
    stdfs::path root = scratch.dir;
    Repository() {
        (void)korvid::git_runner::run(root, {"init", "-q"});
        (void)korvid::git_runner::run(root, {"remote", "add", "origin", "git@host:owner/name.git"});
        write(root / ".korvid/.platform/config.yaml", "project_id: 42\n");
    }
};

Repository& repository() {
    static Repository one;
    return one;
}

void BM_ResolveSessionWithOrigin(benchmark::State& state) {
    const auto& root = repository().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::session_context::resolve_session(false, root));
}
BENCHMARK(BM_ResolveSessionWithOrigin)->Unit(benchmark::kMillisecond)->UseRealTime();
KORVID_BASELINE(BM_ResolveSessionWithOrigin, BM_GitConfigOriginUrl);

void BM_GitConfigOriginUrl(benchmark::State& state) {
    const auto& root = repository().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            korvid::git_runner::run(root, {"config", "--get", "remote.origin.url"}));
}
// Both rows start git: timed by the clock on the wall, not by this process's processor time.
BENCHMARK(BM_GitConfigOriginUrl)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
