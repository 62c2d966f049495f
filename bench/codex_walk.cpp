// Asks the Codex CLI adapter for the telemetry of one session, as an attestation does:
//   CODEX_HOME=<dir> codex_walk <session-id> [repo-root]
// prints {"tokens":…,"api_call_count":…,"peak_rss_kb":…}: the telemetry's token map, and the
// process's peak resident memory once the walk is done.
//   CODEX_HOME=<dir> codex_walk --record <session-id>
//   CODEX_HOME=<dir> codex_walk --whole <session-id>
// print everything the walk's record holds, from the walk itself or from handing every line,
// parsed whole, to the walk's dispatch: the two must be equal.

#include "korvid/agents/codex_cli/codex_cli.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/jsonl.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using korvid::json::Json;
namespace codex = korvid::codex_cli;

int print_record(std::string_view mode, const std::string& session) {
    const auto path = codex::detail::find_session_file_by_id(session);
    if (!path) {
        std::fprintf(stderr, "codex_walk: no rollout for that session\n");
        return 1;
    }
    if (mode == "--record") {
        const auto walk = codex::detail::walk_session(*path);
        if (!walk)
            return 1;
        std::printf("%s\n", korvid::json::dump_compact(codex::detail::walk_record(*walk)).c_str());
        return 0;
    }
    codex::SessionWalk whole;
    korvid::jsonl::LineReader reader(*path);
    std::string_view line;
    while (reader.next(line)) {
        if (const auto record = codex::detail::rollout_object(line))
            codex::detail::handle_record(whole, *record);
    }
    std::printf("%s\n", korvid::json::dump_compact(codex::detail::walk_record(whole)).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: codex_walk [--record|--whole] <session-id> [repo-root]\n");
        return 2;
    }
    const std::string_view first = argv[1];
    if (first == "--record" || first == "--whole")
        return argc < 3 ? 2 : print_record(first, argv[2]);
    const std::filesystem::path repo_root = argc > 2 ? argv[2] : "/home/dev/project";
    const codex::CodexCliAdapter adapter;
    const auto telemetry = adapter.get_telemetry_for_session(repo_root, std::string(argv[1]));
    if (!telemetry) {
        std::fprintf(stderr, "codex_walk: no telemetry for that session\n");
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Json out = Json::object();
    out["tokens"] = telemetry->tokens.has_value() ? *telemetry->tokens : Json();
    out["api_call_count"] =
        telemetry->api_call_count.has_value() ? Json(*telemetry->api_call_count) : Json();
    out["peak_rss_kb"] = usage.ru_maxrss;
    std::printf("%s\n", korvid::json::dump_compact(out).c_str());
    return 0;
}
