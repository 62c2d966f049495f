// Hook-time utilities: gate matching and phase folding run on every agent tool call, the
// sidecar lock around every ledger, log and attention append. Each is set against the bare
// way of doing the same: one PCRE2 search of the gate's pattern, an ASCII fold of a copy, and
// the system calls of an uncontended lock (create the folder, open, lock, list the folder for
// what killed writers left, unlock, close).

#include "korvid/utils/phases.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "barework.hpp"
#include "baseline.hpp"
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string GATED_COMMAND =
    "cd /work/repo && npm run lint -- --fix && GIT_AUTHOR_NAME=bot git commit -m 'wip'";

void BM_CommandMatchesGate(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::phases::command_matches_gate(GATED_COMMAND, "pre-commit"));
}
BENCHMARK(BM_CommandMatchesGate);
KORVID_BASELINE(BM_CommandMatchesGate, BM_CommandMatchesGate_BarePcre2);

void BM_CommandMatchesGate_BarePcre2(benchmark::State& state) {
    korvid_bench::bare::Pcre2 gate(R"(\bgit\s+(?:commit|add)(?=\s|\z|;|&|\|))");
    for (auto _ : state)
        benchmark::DoNotOptimize(gate.search(GATED_COMMAND));
}
BENCHMARK(BM_CommandMatchesGate_BarePcre2);

void BM_FoldPhase(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::phases::fold_phase(" Pre-Commit "));
}
BENCHMARK(BM_FoldPhase);
KORVID_BASELINE(BM_FoldPhase, BM_FoldPhase_AsciiCopy);

// Trimmed, lowered, runs of "-" and blanks made one "_", in a new string.
void BM_FoldPhase_AsciiCopy(benchmark::State& state) {
    const std::string raw = " Pre-Commit ";
    for (auto _ : state) {
        std::string folded;
        const auto first = raw.find_first_not_of(" \t");
        const auto last = raw.find_last_not_of(" \t");
        for (std::size_t i = first; first != std::string::npos && i <= last; ++i) {
            const char c = raw[i];
            if (c == '-' || c == ' ' || c == '\t') {
                if (folded.empty() || folded.back() != '_')
                    folded += '_';
            } else {
                folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        benchmark::DoNotOptimize(folded);
    }
}
BENCHMARK(BM_FoldPhase_AsciiCopy);

// A temporary folder for the lock rows, removed when the program ends.
const std::filesystem::path& lock_dir() {
    static const struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string made =
                (std::filesystem::temp_directory_path() / "korvid-bench-XXXXXX").string();
            if (::mkdtemp(made.data()))
                path = made;
        }
        ~Dir() {
            std::error_code ec;
            if (!path.empty())
                std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

void BM_SidecarLockUncontended(benchmark::State& state) {
    if (lock_dir().empty()) {
        state.SkipWithError("no temp dir");
        return;
    }
    const auto data = lock_dir() / "log.jsonl";
    for (auto _ : state)
        benchmark::DoNotOptimize(
            korvid::sidecar_lock::locked(data, [](bool held) { return held; }));
}
BENCHMARK(BM_SidecarLockUncontended);
KORVID_BASELINE(BM_SidecarLockUncontended, BM_SidecarLockUncontended_BareSyscalls);

void BM_SidecarLockUncontended_BareSyscalls(benchmark::State& state) {
    if (lock_dir().empty()) {
        state.SkipWithError("no temp dir");
        return;
    }
    const std::string folder = (lock_dir() / "bare").string();
    const std::string sidecar = folder + "/log.jsonl.lock";
    for (auto _ : state) {
        ::mkdir(folder.c_str(), 0755);
        const int fd =
            ::open(sidecar.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(::flock(fd, LOCK_EX | LOCK_NB));
        if (DIR* listing = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(listing))
                benchmark::DoNotOptimize(entry->d_name[0]);
            ::closedir(listing);
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
}
BENCHMARK(BM_SidecarLockUncontended_BareSyscalls);

} // namespace
