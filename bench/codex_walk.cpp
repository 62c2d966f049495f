// Asks the Codex CLI adapter for the telemetry of one session, as an attestation does:
//   CODEX_HOME=<dir> codex_walk <session-id> [repo-root]
// prints {"tokens":…,"api_call_count":…,"peak_rss_kb":…}: the telemetry's token map, and the
// process's peak resident memory once the walk is done.

#include "korvid/agents/codex_cli.hpp"
#include "korvid/support/json.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: codex_walk <session-id> [repo-root]\n");
        return 2;
    }
    const std::filesystem::path repo_root = argc > 2 ? argv[2] : "/home/dev/project";
    const korvid::codex_cli::CodexCliAdapter adapter;
    const auto telemetry = adapter.get_telemetry_for_session(repo_root, std::string(argv[1]));
    if (!telemetry) {
        std::fprintf(stderr, "codex_walk: no telemetry for that session\n");
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    korvid::json::Json out = korvid::json::Json::object();
    out["tokens"] = telemetry->tokens.has_value() ? *telemetry->tokens : korvid::json::Json();
    out["api_call_count"] = telemetry->api_call_count.has_value()
                                ? korvid::json::Json(*telemetry->api_call_count)
                                : korvid::json::Json();
    out["peak_rss_kb"] = usage.ru_maxrss;
    std::printf("%s\n", korvid::json::dump_compact(out).c_str());
    return 0;
}
