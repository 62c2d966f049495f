// The transcript machinery's hot paths: streaming a JSON-lines file with and without the
// substring prefilter, the commit-sha search run on every line of a scanned transcript, the
// commits a command's output names, and the per-tool-call keying and trace classification.
// Each against the bare way of doing the same: the file loaded whole and each line parsed in
// place by simdjson (behind the same substring test for the prefiltered walk), `grep -o -F -f`
// with the shas' prefixes over the same file, the output split into lines, and keying the same
// calls plainly in a hash map.
//
//   build/bench/korvid_bench --benchmark_filter='Jsonl|ShaMatcher|CommitsNamed|ToolCall'

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/agents/usage_count.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/process.hpp"
#include "testkit/testkit.hpp"

#include <benchmark/benchmark.h>

#include "baseline.hpp"
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;
namespace jsonl = korvid::jsonl;
namespace od = simdjson::ondemand;

// Lines in the shapes Claude Code writes: user prompts and tool results, assistant lines
// (one per content block, repeating the response's usage), summaries.
std::string transcript_line(int i) {
    switch (i % 5) {
    case 0:
        return fmt::format(
            R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"toolu_{}","content":"{}"}}]}},"uuid":"u{}","timestamp":"2026-12-17T20:13:58.702Z","cwd":"/home/dev/project"}})",
            i, std::string(1500, 'r'), i);
    case 1:
    case 2:
        return fmt::format(
            R"({{"type":"assistant","message":{{"id":"msg_{}","model":"claude-opus-5","content":[{{"type":"tool_use","id":"toolu_{}","name":"Bash","input":{{"command":"git status"}}}}],"usage":{{"input_tokens":12,"cache_creation_input_tokens":1200,"cache_read_input_tokens":{},"output_tokens":300}}}},"requestId":"req_{}","uuid":"a{}","timestamp":"2026-12-17T20:13:59.025Z"}})",
            i / 5, i, i * 10, i / 5, i);
    case 3:
        return fmt::format(
            R"({{"type":"attachment","attachment":{{"type":"file","content":"{}"}},"uuid":"t{}"}})",
            std::string(3000, 'f'), i);
    default:
        return fmt::format(
            R"({{"type":"summary","summary":"Working on item {}","leafUuid":"l{}"}})", i, i);
    }
}

struct Store {
    TempDir dir{"korvid-bench-jsonl"};
    stdfs::path file = dir / "transcript.jsonl";
    std::size_t bytes = 0;
    Store() {
        std::ofstream out(file);
        for (int i = 0; i < 20000; ++i) {
            const std::string line = transcript_line(i);
            bytes += line.size() + 1;
            out << line << '\n';
        }
    }
};

const Store& store() {
    static const auto one = std::make_unique<Store>();
    return *one;
}

std::int64_t output_tokens(simdjson::error_code error, od::document& doc) {
    od::object object;
    od::value tokens;
    if (error || doc.get_object().get(object) ||
        object.find_field_unordered("message")
            .find_field_unordered("usage")
            .find_field_unordered("output_tokens")
            .get(tokens))
        return 0;
    return jsonl::int_of(tokens);
}

void BM_JsonlParseEveryLine(benchmark::State& state) {
    const Store& s = store();
    for (auto _ : state) {
        std::int64_t sum = 0;
        (void)jsonl::scan(
            s.file, [](std::string_view) { return true; },
            [&](simdjson::error_code error, od::document& doc, std::string_view) {
                sum += output_tokens(error, doc);
                return true;
            });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_JsonlParseEveryLine);
KORVID_BASELINE(BM_JsonlParseEveryLine, BM_JsonlParseEveryLine_BareSimdjson);

// The file loaded whole into a padded buffer, each line parsed in place by simdjson when
// `wanted` takes it, the output tokens summed; no line reader, no UTF-8 repair.
template <typename Wanted> void bare_simdjson_sum(benchmark::State& state, Wanted wanted) {
    const Store& s = store();
    od::parser parser;
    for (auto _ : state) {
        simdjson::padded_string text;
        if (simdjson::padded_string::load(s.file.string()).get(text)) {
            state.SkipWithError("cannot load the transcript");
            break;
        }
        std::int64_t sum = 0;
        const char* at = text.data();
        const char* const end = text.data() + text.size();
        while (at < end) {
            const char* eol = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (eol == nullptr)
                eol = end;
            const std::string_view line(at, static_cast<std::size_t>(eol - at));
            if (!line.empty() && wanted(line)) {
                od::document doc;
                const auto error =
                    parser
                        .iterate(at, line.size(),
                                 static_cast<std::size_t>(end - at) + simdjson::SIMDJSON_PADDING)
                        .get(doc);
                std::int64_t tokens = 0;
                if (!error && !doc["message"]["usage"]["output_tokens"].get_int64().get(tokens))
                    sum += tokens;
            }
            at = eol + 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

void BM_JsonlParseEveryLine_BareSimdjson(benchmark::State& state) {
    bare_simdjson_sum(state, [](std::string_view) { return true; });
}
BENCHMARK(BM_JsonlParseEveryLine_BareSimdjson);

void BM_JsonlPrefiltered(benchmark::State& state) {
    const Store& s = store();
    for (auto _ : state) {
        std::int64_t sum = 0;
        (void)jsonl::scan(
            s.file,
            [](std::string_view line) {
                return line.find("\"assistant\"") != std::string_view::npos;
            },
            [&](simdjson::error_code error, od::document& doc, std::string_view) {
                sum += output_tokens(error, doc);
                return true;
            });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_JsonlPrefiltered);
KORVID_BASELINE(BM_JsonlPrefiltered, BM_JsonlPrefiltered_BareSimdjson);
KORVID_BASELINE(BM_JsonlPrefiltered, BM_JsonlParseEveryLine);

void BM_JsonlPrefiltered_BareSimdjson(benchmark::State& state) {
    bare_simdjson_sum(state, [](std::string_view line) {
        return line.find("\"assistant\"") != std::string_view::npos;
    });
}
BENCHMARK(BM_JsonlPrefiltered_BareSimdjson);

// `count` shas from a fixed seed.
std::vector<std::string> random_shas(std::int64_t count) {
    std::vector<std::string> shas;
    std::uint64_t seed = 42;
    auto next = [&seed] { // splitmix64: fixed, well-spread hex digits
        std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    for (std::int64_t i = 0; i < count; ++i)
        shas.push_back(fmt::format("{:016x}{:016x}{:08x}", next(), next(), next() & 0xffffffffu));
    return shas;
}

void BM_ShaMatcherScan(benchmark::State& state) {
    const Store& s = store();
    const korvid::adapter::ShaMatcher matcher(random_shas(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(matcher.scan_transcript_calls(s.file, std::nullopt, {}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_ShaMatcherScan)->Arg(1)->Arg(20)->Arg(100);
KORVID_BASELINE(BM_ShaMatcherScan, BM_ShaMatcherScan_GrepFixedStrings);

// grep listing every occurrence of the shas' 7-character prefixes (the shortest mention the
// matcher takes) in the same file.
void BM_ShaMatcherScan_GrepFixedStrings(benchmark::State& state) {
    const Store& s = store();
    const stdfs::path patterns = s.dir / fmt::format("prefixes-{}.txt", state.range(0));
    {
        std::ofstream out(patterns);
        for (const auto& sha : random_shas(state.range(0)))
            out << sha.substr(0, 7) << '\n';
    }
    korvid::process::RunOptions options;
    options.env_set["LC_ALL"] = "C";
    for (auto _ : state) {
        const auto result = korvid::process::run(
            {"grep", "-o", "-F", "-f", patterns.string(), s.file.string()}, options);
        if (!result.started)
            state.SkipWithError("grep is not installed");
        benchmark::DoNotOptimize(result.out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_ShaMatcherScan_GrepFixedStrings)->Arg(1)->Arg(20)->Arg(100)->UseRealTime();

// A command's output of `count` git summary lines, each naming another commit, as a
// cherry-pick of a long range prints them.
std::string summary_lines(std::int64_t count) {
    std::string out;
    for (std::int64_t i = 0; i < count; ++i)
        out += fmt::format("[main {:07x}] pick {}\n", i, i);
    return out;
}

// The commits such an output names, read at every size in time linear in its length.
void BM_CommitsNamed(benchmark::State& state) {
    const std::string output = summary_lines(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::adapter::commits_named(output));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CommitsNamed)->Arg(1000)->Arg(100000);
KORVID_BASELINE(BM_CommitsNamed, BM_CommitsNamed_BareSplit);

// The same output split at its line breaks, each line's text up to the first "] " kept.
void BM_CommitsNamed_BareSplit(benchmark::State& state) {
    const std::string output = summary_lines(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> names;
        std::size_t start = 0;
        for (std::size_t end = output.find('\n'); end != std::string::npos;
             start = end + 1, end = output.find('\n', start)) {
            const std::string_view line(output.data() + start, end - start);
            names.emplace_back(line.substr(0, line.find("] ")));
        }
        benchmark::DoNotOptimize(names);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CommitsNamed_BareSplit)->Arg(1000)->Arg(100000);

void BM_ToolCallKeyAndTrace(benchmark::State& state) {
    const korvid::json::Json bash = {{"command", "git commit -m 'Add greet helper'"}};
    const korvid::json::Json read = {{"file_path", "/home/dev/project/src/app.py"}};
    for (auto _ : state) {
        korvid::usage_count::ToolHistogram histogram;
        korvid::session_trace::TraceAgg trace;
        for (int i = 0; i < 100; ++i) {
            histogram.observe("Bash", "git commit -m 'Add greet helper'");
            histogram.observe("Read");
            korvid::session_trace::classify_tool("Bash", bash, trace);
            korvid::session_trace::classify_tool("Read", read, trace);
        }
        benchmark::DoNotOptimize(histogram.result());
        benchmark::DoNotOptimize(trace.finalize());
    }
    state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_ToolCallKeyAndTrace);
KORVID_BASELINE(BM_ToolCallKeyAndTrace, BM_ToolCallKeyAndTrace_BareMap);

// The same 400 calls keyed the plain way (a shell call by its program, the first word of its
// command) and counted in a hash map, each call's label (the command, the file's last path
// piece) kept in a list of rows.
void BM_ToolCallKeyAndTrace_BareMap(benchmark::State& state) {
    const korvid::json::Json bash = {{"command", "git commit -m 'Add greet helper'"}};
    const korvid::json::Json read = {{"file_path", "/home/dev/project/src/app.py"}};
    for (auto _ : state) {
        std::unordered_map<std::string, int> counts;
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < 100; ++i) {
            const std::string_view command = bash["command"].get_ref<const std::string&>();
            ++counts["Bash:" + std::string(command.substr(0, command.find(' ')))];
            ++counts["Read"];
            rows.emplace_back("Bash", command);
            const std::string_view path = read["file_path"].get_ref<const std::string&>();
            rows.emplace_back("Read", path.substr(path.rfind('/') + 1));
        }
        benchmark::DoNotOptimize(counts);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_ToolCallKeyAndTrace_BareMap);

} // namespace
