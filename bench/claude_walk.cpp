// Asks the Claude Code adapter for the telemetry of every session of a store, on one thread,
// and prints the token sums of the sessions and their subagents together:
//   HOME=<dir> claude_walk
// prints {"input":…,"output":…,"cache_read":…,"cache_creation":…,"sessions":…}, where
// "input" is uncached input alone, as usage reports count it.

#include "korvid/agents/claude_code.hpp"
#include "korvid/support/fs.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using korvid::json::Json;

struct Sums {
    std::int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;

    void add(const Json& tokens) {
        input += tokens.value("input_uncached", std::int64_t{0});
        output += tokens.value("output", std::int64_t{0});
        cache_read += tokens.value("cache_read", std::int64_t{0});
        cache_creation += tokens.value("cache_creation", std::int64_t{0});
    }
};

} // namespace

int main() {
    const stdfs::path store = korvid::fs::home_dir() / ".claude" / "projects";
    std::vector<std::string> sessions;
    for (const auto& project : stdfs::directory_iterator(store)) {
        if (!project.is_directory())
            continue;
        for (const auto& file : stdfs::directory_iterator(project.path())) {
            const auto stem = file.path().stem().string();
            if (file.path().extension() == ".jsonl" &&
                korvid::claude_code::detail::is_session_uuid(stem))
                sessions.push_back(stem);
        }
    }
    const korvid::claude_code::ClaudeCodeAdapter adapter;
    const stdfs::path repo_root = korvid::fs::home_dir();
    Sums sums;
    for (const auto& id : sessions) {
        const auto telemetry = adapter.get_telemetry_for_session(repo_root, id);
        if (!telemetry)
            continue;
        if (telemetry->tokens.has_value())
            sums.add(*telemetry->tokens);
        if (telemetry->subagent_tokens.has_value())
            sums.add(*telemetry->subagent_tokens);
    }
    std::printf("{\"input\":%lld,\"output\":%lld,\"cache_read\":%lld,\"cache_creation\":%lld,"
                "\"sessions\":%zu}\n",
                static_cast<long long>(sums.input), static_cast<long long>(sums.output),
                static_cast<long long>(sums.cache_read),
                static_cast<long long>(sums.cache_creation), sessions.size());
    return 0;
}
