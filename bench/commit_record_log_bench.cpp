// The attestation log's hot paths against one `git rev-parse HEAD`, the cheapest git call a
// hook makes: the already-recorded lookup of a sha (every agent hook and commit asks it), the
// full classification (every upload and status), and marking a batch of 100 synced.
//
// Target: the lookup in a log of 10,000 lines costs at most half of one `git rev-parse HEAD`:
// it runs on every post-commit record, and the capture of an already recorded HEAD stays
// within three of them. The reading and marking
// rows are also set against the bare way of doing the same job: nlohmann parsing every line,
// simdjson reading every line's "synced", and the marking done on the text.

#include "korvid/platform/git_runner.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "barework.hpp"
#include "baseline.hpp"
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace rr = korvid::commit_record;
using korvid::json::Json;

constexpr int LINES = 10000;

// Commit ids as git makes them: spread over the whole hexadecimal range.
std::string sha(int n) {
    return korvid::hash::sha256_hex(std::to_string(n)).substr(0, 40);
}

Json line(int n) {
    Json e = Json::object();
    e["commit"] = sha(n);
    e["branch"] = "main";
    e["timestamp"] = "2024-05-01T10:00:00+02:00";
    e["agent"] = "claude-code";
    e["summary"] = fmt::format("change number {} of the bench log", n);
    e["synced"] = n % 3 == 0;
    e["agent_session_id"] = "0b6f5a8e-1d2c-4e5f-9a7b-3c4d5e6f7a8b";
    e["developer"] = Json{{"email", "dev@example.com"}, {"name", "Dev"}};
    e["telemetry"] = Json{{"input_tokens", 12345}, {"output_tokens", 678}, {"model", "m"}};
    return e;
}

struct Scratch {
    stdfs::path dir = korvid::fs::make_temp_dir("korvid-bench-rrlog");
    stdfs::path log = dir / ".korvid/.platform/log.jsonl";
    std::string text;
    Scratch() {
        for (int n = 0; n < LINES; ++n)
            text += korvid::json::dump_default(line(n)) + "\n";
        korvid::fs::atomic_write(log, text);
        (void)korvid::git_runner::run(dir, {"init", "-q"});
        (void)korvid::git_runner::run(dir, {"-c", "user.name=b", "-c", "user.email=b@b", "commit",
                                            "-q", "--allow-empty", "-m", "x"});
    }
    ~Scratch() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

void BM_GitRevParseHead(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(korvid::git_runner::run(scratch().dir, {"rev-parse", "HEAD"}));
}
BENCHMARK(BM_GitRevParseHead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlreadyLoggedMiss10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rr::detail::commit_already_logged(scratch().log, std::string(40, 'f')));
}
BENCHMARK(BM_AlreadyLoggedMiss10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_AlreadyLoggedMiss10000, BM_GitRevParseHead, 0.5);

void BM_AlreadyLoggedLastLine10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rr::detail::commit_already_logged(scratch().log, sha(LINES - 1)));
}
BENCHMARK(BM_AlreadyLoggedLastLine10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE_AT_MOST(BM_AlreadyLoggedLastLine10000, BM_GitRevParseHead, 0.5);

void BM_ReadAttestationLog10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rr::read_attestation_log(scratch().log));
}
BENCHMARK(BM_ReadAttestationLog10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_ReadAttestationLog10000, BM_GitRevParseHead);
KORVID_BASELINE(BM_ReadAttestationLog10000, BM_ReadAttestationLog10000_Nlohmann);

// Every line of the log as nlohmann's insertion-ordered value.
void BM_ReadAttestationLog10000_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        const std::string text = korvid_bench::bare::read_whole(scratch().log.c_str());
        std::vector<Json> records;
        std::string_view rest(text);
        for (std::size_t eol; (eol = rest.find('\n')) != std::string_view::npos;) {
            records.push_back(Json::parse(rest.substr(0, eol), nullptr, false));
            rest.remove_prefix(eol + 1);
        }
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_ReadAttestationLog10000_Nlohmann)->Unit(benchmark::kMillisecond);

// The count-only pass a status summary makes of the same log.
void BM_CountAttestationLog10000(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rr::count_attestation_log(scratch().log));
}
BENCHMARK(BM_CountAttestationLog10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_CountAttestationLog10000, BM_GitRevParseHead);
KORVID_BASELINE(BM_CountAttestationLog10000, BM_CountAttestationLog10000_Simdjson);

// The log loaded into a padded buffer, each line parsed in place by simdjson for "synced".
void BM_CountAttestationLog10000_Simdjson(benchmark::State& state) {
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        simdjson::padded_string text;
        if (simdjson::padded_string::load(scratch().log.string()).get(text)) {
            state.SkipWithError("cannot load the log");
            break;
        }
        std::size_t pending = 0;
        const char* at = text.data();
        const char* const end = at + text.size();
        while (at < end) {
            const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            const char* eol = found ? static_cast<const char*>(found) : end;
            simdjson::ondemand::document doc;
            bool synced = false;
            if (!parser
                     .iterate(at, static_cast<std::size_t>(eol - at),
                              static_cast<std::size_t>(end - at) + simdjson::SIMDJSON_PADDING)
                     .get(doc) &&
                !doc["synced"].get_bool().get(synced))
                pending += synced ? 0 : 1;
            at = eol + 1;
        }
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_CountAttestationLog10000_Simdjson)->Unit(benchmark::kMillisecond);

void BM_MarkSynced100Of10000(benchmark::State& state) {
    std::vector<Json> batch;
    for (int n = 1; n < 300; n += 3)
        batch.push_back(line(n));
    for (auto _ : state) {
        state.PauseTiming();
        korvid::fs::atomic_write(scratch().log, scratch().text);
        state.ResumeTiming();
        rr::detail::mark_synced(scratch().log, batch);
    }
}
BENCHMARK(BM_MarkSynced100Of10000)->Unit(benchmark::kMillisecond);
KORVID_BASELINE(BM_MarkSynced100Of10000, BM_GitRevParseHead);
KORVID_BASELINE(BM_MarkSynced100Of10000, BM_MarkSynced100Of10000_TextRewrite);

// The same marking on the text: the log read, each line of the batch found by its commit id
// and its `"synced": false` turned true, the whole log written to a new file renamed over it.
void BM_MarkSynced100Of10000_TextRewrite(benchmark::State& state) {
    std::unordered_set<std::string> batch;
    for (int n = 1; n < 300; n += 3)
        batch.insert(sha(n));
    const std::string log = scratch().log.string();
    const std::string temporary = log + ".tmp";
    constexpr std::string_view COMMIT = R"("commit": ")";
    constexpr std::string_view UNSYNCED = R"("synced": false)";
    for (auto _ : state) {
        state.PauseTiming();
        korvid::fs::atomic_write(scratch().log, scratch().text);
        state.ResumeTiming();
        const std::string text = korvid_bench::bare::read_whole(log.c_str());
        std::string out;
        out.reserve(text.size() + batch.size());
        std::string_view rest(text);
        for (std::size_t eol; (eol = rest.find('\n')) != std::string_view::npos;) {
            const std::string_view line = rest.substr(0, eol + 1);
            rest.remove_prefix(eol + 1);
            const std::size_t id = line.find(COMMIT);
            const std::size_t flag = line.find(UNSYNCED);
            if (id == std::string_view::npos || flag == std::string_view::npos ||
                batch.count(std::string(line.substr(id + COMMIT.size(), 40))) == 0) {
                out.append(line);
                continue;
            }
            out.append(line.substr(0, flag)).append(R"("synced": true)");
            out.append(line.substr(flag + UNSYNCED.size()));
        }
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(fd, out.data(), out.size()));
        ::close(fd);
        std::rename(temporary.c_str(), log.c_str());
    }
}
BENCHMARK(BM_MarkSynced100Of10000_TextRewrite)->Unit(benchmark::kMillisecond);

} // namespace
