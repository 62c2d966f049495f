// The two views of a Codex session: the uploaded telemetry (token totals from the last
// cumulative count, model, call count, tool-usage histogram; never a path or command text)
// and the local-only session facts. Each view makes its own single walk of the rollout.
//
// Codex reports running totals in every token count, so the last one is the session's total;
// adding them up would count the same tokens many times. Its input count already includes
// the cached input.

#include "korvid/agents/codex_cli/codex_cli.hpp"
#include "korvid/support/checked.hpp"

#include <algorithm>

namespace korvid::codex_cli::detail {
namespace {

std::int64_t count_of(const Json& usage, const char* key) {
    const auto it = usage.find(key);
    return adapter::safe_count(it == usage.end() ? nullptr : &*it);
}

Json token_map(const Json& totals) {
    const std::int64_t input = count_of(totals, "input_tokens");
    const std::int64_t output = count_of(totals, "output_tokens");
    const std::int64_t cache_read = count_of(totals, "cached_input_tokens");
    Json map = Json::object();
    map["input"] = input;
    map["output"] = output;
    map["cache_read"] = cache_read;
    map["cache_creation"] = 0;
    map["input_uncached"] = std::max<std::int64_t>(0, checked::subtract(input, cache_read));
    return map;
}

Json segment(const char* kind, const char* label, std::int64_t tokens) {
    return Json{{"kind", kind}, {"label", label}, {"tokens", tokens}};
}

Json context_window(const SessionWalk& walk) {
    Json window = Json::object();
    if (!walk.last_turn_usage) {
        window["used"] = nullptr;
        window["window"] = nullptr;
        window["segments"] = nullptr;
        return window;
    }
    const Json& usage = *walk.last_turn_usage;
    const std::int64_t used = count_of(usage, "input_tokens");
    window["used"] = used;
    window["window"] = walk.last_context_window ? *walk.last_context_window : Json();
    Json segments = Json::array();
    const auto cached = usage.find("cached_input_tokens");
    if (cached != usage.end() && cached->is_number_integer() && cached->get<std::int64_t>() >= 0 &&
        cached->get<std::int64_t>() <= used) {
        const std::int64_t part = cached->get<std::int64_t>();
        segments.push_back(segment("cache-read", "Cache read", part));
        segments.push_back(segment("uncached", "New input", used - part));
    } else {
        segments.push_back(segment("total", "Current window usage", used));
    }
    window["segments"] = std::move(segments);
    return window;
}

Json source_row(const char* kind, const char* label, std::int64_t tokens) {
    return Json{{"kind", kind}, {"label", label}, {"tokens", tokens}, {"confidence", "approx"}};
}

} // namespace

std::optional<adapter::AgentTelemetry> extract_codex_telemetry(const stdfs::path& repo_root,
                                                               const SessionId& session_id) {
    const auto path = resolve_session_file(repo_root, session_id);
    if (!path)
        return std::nullopt;
    const auto walk = walk_session(*path);
    if (!walk)
        return std::nullopt;
    auto [breakdown, usage] = walk->histogram.result();
    adapter::AgentTelemetry telemetry;
    if (!walk->last_total_token_usage) {
        if (breakdown.is_null())
            return std::nullopt; // neither totals nor tool calls: nothing to tell
        telemetry.model.set(walk->model);
        telemetry.completeness = std::string("partial");
    } else {
        telemetry.model.set(walk->model);
        telemetry.tokens = token_map(*walk->last_total_token_usage);
        telemetry.api_call_count = walk->token_count_entries;
        telemetry.completeness = std::string("complete");
    }
    // Either may be null: no tool call seen, no korvid skill used.
    telemetry.tool_breakdown = std::move(breakdown);
    telemetry.korvid_tool_usage = std::move(usage);
    return telemetry;
}

std::optional<session_trace::SessionFacts> build_session_facts(const stdfs::path& repo_root,
                                                               const SessionId& session_id) {
    const auto path = resolve_session_file(repo_root, session_id);
    if (!path)
        return std::nullopt;
    // An empty id counts as none: the facts carry the rollout's own id.
    const SessionId id =
        (session_id && !session_id->empty()) ? session_id : extract_session_id_from_file(*path);
    const auto walk = walk_session(*path);
    if (!walk)
        return std::nullopt;
    session_trace::SessionFacts facts;
    facts.session_id = id;
    facts.context_window = context_window(*walk);
    facts.trace = walk->trace_agg.finalize();
    facts.trace_supported = walk->saw_tool_event;
    facts.written_files = walk->written;
    facts.writes_in_trace = false;
    facts.first_stable_tokens = std::nullopt;
    facts.steps = session_trace::derive_activity_steps(facts.trace, facts.written_files, {},
                                                       walk->milestones.summary());
    if (walk->last_total_token_usage)
        facts.tokens = token_map(*walk->last_total_token_usage);
    if (Json usage = walk->histogram.result().second; !usage.is_null())
        facts.korvid_usage = std::move(usage);
    Json rows = Json::array();
    if (walk->context_instruction_tokens && *walk->context_instruction_tokens != 0)
        rows.push_back(
            source_row("instructions", "Instructions", *walk->context_instruction_tokens));
    if (walk->context_skill_tokens && *walk->context_skill_tokens != 0)
        rows.push_back(
            source_row("skills", "Skills instructions & menu", *walk->context_skill_tokens));
    if (!rows.empty())
        facts.context_sources = Json{{"rows", std::move(rows)}};
    return facts;
}

} // namespace korvid::codex_cli::detail
