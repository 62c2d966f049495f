// The forbidden-words guardrail against `grep -c -E -f` doing the same search:
//   100 word patterns ("\bstemN\b") over the added lines of a generated 20 MB staged diff.
// The diff is clean (no pattern matches), so both sides read all of it; the text is full of
// near misses ("stem17" next to the pattern "\bstem1\b") so no side wins on a literal alone.
// Each iteration times both sides; the counters hold their times and the ratio ours / grep.
// grep's time includes starting it and reading the added text from a file.
//
//   build/bench/korvid_bench --benchmark_filter=Guardrails

#include "korvid/services/rule_checks/rule_checks.hpp"
#include "korvid/support/process.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;

constexpr std::size_t DIFF_BYTES = 20u << 20;
constexpr int LINES_PER_FILE = 2000;
constexpr int PATTERNS = 100;
constexpr const char* STEMS[] = {"hackfix",  "debugdump", "tmpkey",   "xxxnote",  "fixmelater",
                                 "printdbg", "secretval", "noqa_all", "skiptest", "unsafecall"};

struct Input {
    TempDir dir{"korvid-guardrails-bench"};
    std::string diff;
    std::vector<std::string> files;
    std::vector<korvid::json::Json> rules;
    stdfs::path patterns_file;
    stdfs::path added_file;
};

// Deterministic code-like lines: ordinary identifiers mixed with pattern stems followed by two
// digits, which share every pattern's prefix but never end on its word boundary.
std::string make_line(std::uint64_t& seed) {
    static const char* const WORDS[] = {"value", "result", "index", "count", "buffer", "return",
                                        "const", "auto",   "if",    "for",   "while",  "else"};
    std::string line = "    ";
    for (int w = 0; w < 8; ++w) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const auto r = static_cast<unsigned>(seed >> 33);
        if (r % 5 == 0)
            line += fmt::format("{}{}", STEMS[r % 10], 10 + (r / 10) % 90);
        else
            line += WORDS[r % 12];
        line += w == 7 ? ";" : (r % 3 == 0 ? " = " : " ");
    }
    return line;
}

const Input& input() {
    static const auto built = [] {
        auto in = std::make_unique<Input>();
        std::uint64_t seed = 42;
        std::string added;
        for (int f = 0; in->diff.size() < DIFF_BYTES; ++f) {
            const auto name = fmt::format("src/module{}/file{}.cpp", f / 20, f);
            in->files.push_back(name);
            in->diff +=
                fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nindex "
                            "0000000..1111111\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n",
                            name, LINES_PER_FILE);
            for (int l = 0; l < LINES_PER_FILE; ++l) {
                auto line = make_line(seed);
                in->diff += '+';
                in->diff += line;
                in->diff += '\n';
                added += line;
                added += '\n';
            }
        }
        std::vector<std::string> patterns;
        std::string pattern_lines;
        for (int i = 0; i < PATTERNS; ++i) {
            patterns.push_back(fmt::format("\\b{}{}\\b", STEMS[i % 10], i / 10));
            pattern_lines += patterns.back() + "\n";
        }
        in->rules.push_back({{"name", "no-forbidden-words"},
                             {"ruleType", "guardrail"},
                             {"status", "active"},
                             {"checkCondition",
                              {{"check_type", "diff_must_not_contain"}, {"patterns", patterns}}}});
        in->patterns_file = in->dir.path() / "patterns.txt";
        in->added_file = in->dir.path() / "added.txt";
        korvid::testkit::write_file(in->patterns_file, pattern_lines);
        korvid::testkit::write_file(in->added_file, added);
        return in;
    }();
    return *built;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_GuardrailsForbiddenWords20MB_VsGrep(benchmark::State& state) {
    const auto& in = input();
    korvid::process::RunOptions options;
    options.timeout_seconds = 300;
    double ours_ms = 0;
    double grep_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto results = korvid::rule_checks::evaluate_guardrails(in.rules, in.diff, in.files,
                                                                in.dir.path().string());
        ours_ms += ms_since(start);
        if (results.size() != 1 || !results[0].passed) {
            state.SkipWithError("the guardrail did not pass on the clean diff");
            return;
        }
        start = std::chrono::steady_clock::now();
        auto grep = korvid::process::run(
            {"grep", "-c", "-E", "-f", in.patterns_file.string(), in.added_file.string()}, options);
        grep_ms += ms_since(start);
        // grep exits 1 when no line matches, which is the expected answer here.
        if (!grep.started || grep.exit_code != 1) {
            state.SkipWithError("grep is not available or found a match");
            return;
        }
        benchmark::DoNotOptimize(results.data());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / n;
    state.counters["grep_ms"] = grep_ms / n;
    state.counters["ratio"] = grep_ms > 0 ? ours_ms / grep_ms : 0;
    state.counters["diff_MB"] = static_cast<double>(in.diff.size()) / (1 << 20);
}
BENCHMARK(BM_GuardrailsForbiddenWords20MB_VsGrep)->Unit(benchmark::kMillisecond)->Iterations(3);
KORVID_OWN_RATIO_AT_MOST(BM_GuardrailsForbiddenWords20MB_VsGrep, 2.0);

} // namespace
