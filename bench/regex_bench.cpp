// Regex throughput on a transcript-sized input: 10 MB of JSON-like lines searched with a
// literal-ish pattern, line by line (a match call per line) and in one pass; each against
// PCRE2 called directly with the same options and the JIT, one match block reused.

#include "korvid/support/regex.hpp"

#include "barework.hpp"
#include "baseline.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvid::regex::Regex;

constexpr std::size_t TEN_MB = 10 * 1024 * 1024;

// Lines of about 150 bytes; one in a hundred carries the needle.
const std::string& corpus() {
    static const std::string text = [] {
        std::string out;
        out.reserve(TEN_MB + 256);
        for (std::size_t i = 0; out.size() < TEN_MB; ++i) {
            out += R"({"seq":)" + std::to_string(i) + R"(,"type":")";
            out += (i % 100 == 0) ? "commit" : "message";
            out += R"(","text":"the quick brown fox jumps over the lazy dog, naïve café",)"
                   R"("sha":"0123456789abcdef0123456789abcdef01234567"})";
            out += '\n';
        }
        return out;
    }();
    return text;
}

const std::vector<std::string_view>& lines() {
    static const std::vector<std::string_view> split = [] {
        std::vector<std::string_view> out;
        std::string_view rest = corpus();
        for (std::size_t eol; (eol = rest.find('\n')) != std::string_view::npos;) {
            out.push_back(rest.substr(0, eol));
            rest.remove_prefix(eol + 1);
        }
        return out;
    }();
    return split;
}

constexpr const char* COMMIT_TYPE = R"("type":\s*"commit")";

// Counts the lines `contains` finds the pattern in.
template <typename Contains> void search_each_line(benchmark::State& state, Contains contains) {
    const auto& all = lines();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string_view line : all)
            found += contains(line) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus().size()));
}

void BM_SearchEachLine(benchmark::State& state) {
    const Regex re(COMMIT_TYPE);
    search_each_line(state, [&re](std::string_view line) { return re.contains(line); });
}
BENCHMARK(BM_SearchEachLine)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_SearchEachLine, BM_SearchEachLine_BarePcre2);

void BM_SearchEachLine_BarePcre2(benchmark::State& state) {
    korvid_bench::bare::Pcre2 re(COMMIT_TYPE);
    search_each_line(state, [&re](std::string_view line) { return re.search(line); });
}
BENCHMARK(BM_SearchEachLine_BarePcre2)->Unit(benchmark::kMillisecond);

void BM_FindAllInOnePass(benchmark::State& state) {
    const Regex re(R"re("sha":"([0-9a-f]{40})"(?=\}))re");
    const std::string& text = corpus();
    for (auto _ : state)
        benchmark::DoNotOptimize(re.find_all(text).size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_FindAllInOnePass)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_FindAllInOnePass, BM_FindAllInOnePass_BarePcre2);

void BM_FindAllInOnePass_BarePcre2(benchmark::State& state) {
    korvid_bench::bare::Pcre2 re(R"re("sha":"([0-9a-f]{40})"(?=\}))re");
    const std::string& text = corpus();
    for (auto _ : state)
        benchmark::DoNotOptimize(re.count_all(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_FindAllInOnePass_BarePcre2)->Unit(benchmark::kMillisecond);

void BM_CompileTypicalPattern(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Regex(R"(^(?P<slug>[a-z0-9][a-z0-9-]{0,63})$)"));
}
BENCHMARK(BM_CompileTypicalPattern);
KORVID_BASELINE(BM_CompileTypicalPattern, BM_CompileTypicalPattern_BarePcre2);

void BM_CompileTypicalPattern_BarePcre2(benchmark::State& state) {
    for (auto _ : state) {
        korvid_bench::bare::Pcre2 re(R"(^(?P<slug>[a-z0-9][a-z0-9-]{0,63})$)");
        benchmark::DoNotOptimize(re.compiled());
    }
}
BENCHMARK(BM_CompileTypicalPattern_BarePcre2);

// The bound on one match of a pattern from outside: hostile patterns (recursion, which does
// not compile, and catastrophic backtracking, which stops at a limit) on subjects that make
// them work hardest, each call of every kind timed with either engine. The row's ratio is the
// slowest call over the bound; its own baseline is the bound itself.
// The slowest call is the interpreter reaching its match limit: about 95 ms on a loaded machine.
constexpr double HOSTILE_BOUND_MS = 250;

struct Hostile {
    const char* pattern;
    std::string subject;
};

const std::vector<Hostile>& hostile_patterns() {
    static const std::vector<Hostile> cases = [] {
        const std::string as = std::string(10'000, 'a') + "b";
        std::string alternating;
        for (int i = 0; i < 20'000; ++i)
            alternating += (i % 2) ? "a" : "b";
        return std::vector<Hostile>{
            {R"((|\g<1>)\d)", "abcdefghijklmnop"},
            {R"((|\g<1>)z)", "zzzzzzzzzzzzzzzzz"},
            {R"(|\g<00>)", "abcdefghijklmnop"},
            {"(a+)+$", as},
            {"(a|a)*c", std::string(40, 'a')},
            {"(?:a*)*b", as},
            {"(?:(a)|b)*c", alternating},
            {R"((\w+\s?)+$)", std::string(5'000, 'w') + "!"},
            {"(a|aa)+$", std::string(4'000, 'a') + "b"},
            {"^(([a-z])+.)+[A-Z]([a-z])+$", std::string(3'000, 'a') + "!"},
        };
    }();
    return cases;
}

template <typename Call> double timed_ms(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double slowest_call_ms(const Regex& re, std::string_view subject) {
    double slowest = 0;
    slowest = std::max(slowest, timed_ms([&] { benchmark::DoNotOptimize(re.search(subject)); }));
    slowest = std::max(slowest, timed_ms([&] { benchmark::DoNotOptimize(re.match(subject)); }));
    slowest = std::max(slowest, timed_ms([&] { benchmark::DoNotOptimize(re.fullmatch(subject)); }));
    slowest = std::max(slowest, timed_ms([&] { benchmark::DoNotOptimize(re.find_all(subject)); }));
    slowest = std::max(slowest, timed_ms([&] { benchmark::DoNotOptimize(re.sub("x", subject)); }));
    return slowest;
}

void BM_HostilePatternSlowestCall_VsBound(benchmark::State& state) {
    double slowest = 0;
    for (auto _ : state) {
        for (const Hostile& c : hostile_patterns()) {
            for (const unsigned engine :
                 {unsigned(korvid::regex::None), unsigned(korvid::regex::Interpreted)}) {
                std::optional<Regex> re;
                slowest = std::max(slowest,
                                   timed_ms([&] { re = Regex::try_compile(c.pattern, engine); }));
                if (re)
                    slowest = std::max(slowest, slowest_call_ms(*re, c.subject));
            }
        }
    }
    state.counters["slowest_ms"] = slowest;
    state.counters["bound_ms"] = HOSTILE_BOUND_MS;
    state.counters["ratio"] = slowest / HOSTILE_BOUND_MS;
}
BENCHMARK(BM_HostilePatternSlowestCall_VsBound)->Unit(benchmark::kMillisecond)->Iterations(3);
KORVID_OWN_RATIO_AT_MOST(BM_HostilePatternSlowestCall_VsBound, 1.0);

} // namespace
