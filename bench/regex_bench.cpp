// Regex throughput on a transcript-sized input: 10 MB of JSON-like lines searched with a
// literal-ish pattern, line by line (a match call per line) and in one pass; each against
// PCRE2 called directly with the same options and the JIT, one match block reused.

#include "korvid/support/regex.hpp"

#include "barework.hpp"
#include "baseline.hpp"

#include <benchmark/benchmark.h>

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

} // namespace
