// The shipped-commit scan of `korvid session show` over an archive of 5,000 attestation files,
// 5 of them made by the session, against `grep -lE` for the same id line over the same files.
// Each iteration times both sides; the counters hold their times and the ratio ours / grep.
//
// Target: ratio <= 1.5.

#include "korvid/commands/session/session.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/process.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// A temporary archive owned by one static instance: the constructor writes the files, and the
// destructor removes the tree, passing an error code so that a failed removal does not throw while
// the program exits.
struct Archive {
    stdfs::path root = korvid::fs::make_temp_dir("korvid-bench-shipped");
    std::vector<std::string> files;
    Archive() {
        const stdfs::path dir = korvid::paths::attestations_dir(root);
        stdfs::create_directories(dir);
        for (int i = 0; i < 5000; ++i) {
            // Forty hexadecimal digits and the terminating null fill the 41 bytes: i = 1007 gives
            // 37 zeros and then 3ef.
            char sha[41];
            std::snprintf(sha, sizeof sha, "%040x", i);
            // Only i = 7, 1007, 2007, 3007 and 4007 get the wanted id, which is where the 5
            // checked below comes from.
            const std::string session = i % 1000 == 7 ? "sess-wanted" : "sess-" + std::to_string(i);
            const stdfs::path file = dir / (std::string(sha) + ".yaml");
            // The stream closes at the end of each pass, so a file's text is flushed before either
            // side reads it.
            std::ofstream out(file);
            out << "commit: " << sha << "\nbranch: main\ntimestamp: '2024-05-0" << (i % 9) + 1
                << "T10:00:00+00:00'\nagent: claude-code\nagent_session_id: " << session
                << "\nsummary: Change number " << i << " of the archive\nslug: pay\n"
                << "files_changed:\n";
            for (int f = 0; f < 20; ++f)
                out << "- src/module_" << f << "/file_" << i << ".py\n";
            out << "telemetry:\n  tokens: 12345\n  tools: {Read: 3, Edit: 2, Bash: 1}\n";
            files.push_back(file.string());
        }
    }
    ~Archive() {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
};

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_ShippedScan5000_VsGrep(benchmark::State& state) {
    // Built before the loop, so neither timer sees the 5,000 writes.
    static const Archive archive;
    // One grep takes all the paths, so its time holds a single process start.
    std::vector<std::string> argv = {"grep", "-lE",
                                     "^[[:space:]]*agent_session_id: sess-wanted[[:space:]]*$"};
    argv.insert(argv.end(), archive.files.begin(), archive.files.end());
    double ours_ms = 0;
    double grep_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto shipped = korvid::session::detail::shipped_commits(archive.root, "sess-wanted");
        ours_ms += ms_since(start);
        // A scan that missed files would look fast, so a wrong count fails the row instead of
        // giving a ratio.
        if (shipped.size() != 5)
            state.SkipWithError("the scan did not find the 5 commits");
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(korvid::process::run(argv));
        grep_ms += ms_since(start);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / n;
    state.counters["grep_ms"] = grep_ms / n;
    // The iteration count cancels out, so the totals serve: 600 ms against 400 ms over 20
    // iterations shows 30, 20 and 1.5.
    state.counters["ratio"] = grep_ms > 0 ? ours_ms / grep_ms : 0;
}
// The time the library reports covers both sides together; only the counters tell them apart.
BENCHMARK(BM_ShippedScan5000_VsGrep)->Unit(benchmark::kMillisecond)->Iterations(20);
KORVID_OWN_RATIO_AT_MOST(BM_ShippedScan5000_VsGrep, 1.5);

} // namespace
