// The two views of a Claude Code session: the uploaded telemetry (token totals, model,
// tool-usage histogram, makeup; never a path or command text) and the local-only session
// facts. Each view makes its own single walk of the transcript.

#include "korvid/agents/claude_code/claude_code.hpp"

#include "korvid/agents/claude_code/walk.hpp"
#include "korvid/agents/context_prefix/context_prefix.hpp"
#include "korvid/agents/usage_count.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"

namespace korvid::claude_code::detail {
namespace {

// Walks the session's subagent transcripts (<dir>/<session>/subagents/agent-*.jsonl), folding
// their tool usage into `main`; returns their summed totals. Links are not followed, and a
// listing that fails part-way keeps what was folded before.
Totals walk_subagents(const stdfs::path& transcript, const std::optional<usage_count::KeySet>& keys,
                      SessionWalk& main) {
    Totals sums;
    // stem() drops the last extension, so /p/abc.jsonl leads to /p/abc/subagents, a directory
    // beside the transcript.
    const stdfs::path dir = transcript.parent_path() / transcript.stem() / "subagents";
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing; the zero api_calls returned
    // then tells the caller to leave subagent_tokens unset.
    if (!stdfs::is_directory(stdfs::symlink_status(dir, ec)))
        return sums;
    try {
        for (const auto& entry : stdfs::directory_iterator(dir)) {
            if (!is_subagent_transcript(entry.path()) ||
                !stdfs::is_regular_file(entry.symlink_status()))
                continue;
            // A subagent transcript that is too large or unreadable gives no walk and is skipped,
            // so one bad file does not stop the rest from being counted.
            auto sub = walk_session(entry.path(), keys);
            if (!sub)
                continue;
            // The token sums stay apart from main.totals so they can be reported separately, while
            // tool usage is merged into a single histogram for the whole session.
            sums += sub->totals;
            main.histogram.fold(sub->histogram);
        }
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "Subagent transcripts not all read");
    }
    return sums;
}

// Describes the context as the latest counted response saw it, not the session's sum. With 10 new
// input tokens, 900 read from cache and 90 written to it, `used` is 1000 and there are three
// segments; output tokens are left out.
Json context_window(const SessionWalk& walk) {
    Json window = Json::object();
    const auto size = session_trace::claude_window_for(
        walk.latest_model ? std::optional<std::string_view>(*walk.latest_model) : std::nullopt);
    // Without a counted response, `used` and `segments` are null rather than 0 and an empty array,
    // so "not known" stays distinct from "nothing used".
    if (!walk.latest_usage) {
        window["used"] = nullptr;
        window["window"] = size ? Json(*size) : Json();
        window["segments"] = nullptr;
        return window;
    }
    const Usage& u = *walk.latest_usage;
    window["used"] = checked::add(checked::add(u.input_tokens, u.cache_read_input_tokens),
                                  u.cache_creation_input_tokens);
    window["window"] = size ? Json(*size) : Json();
    Json segments = Json::array();
    // Zero parts are dropped, which leaves the segments' sum unchanged; the rest appear in the
    // order of the calls below.
    const auto add = [&](const char* kind, const char* label, std::int64_t tokens) {
        if (tokens > 0)
            segments.push_back(Json{{"kind", kind}, {"label", label}, {"tokens", tokens}});
    };
    add("stable", "Cached context (system, tools, conversation)", u.cache_read_input_tokens);
    add("cache-write", "Newly cached this turn", u.cache_creation_input_tokens);
    add("conversation", "New input this turn", u.input_tokens);
    window["segments"] = std::move(segments);
    return window;
}

} // namespace

// Absent when the session has no file, its walk fails, or the main transcript holds no counted
// response; that last check comes before the subagents are walked, so their usage alone yields no
// telemetry.
std::optional<adapter::AgentTelemetry> extract_session_telemetry(const ClaudeCodeAdapter& adapter,
                                                                 const stdfs::path& repo_root,
                                                                 const SessionId& session_id) {
    const auto path = adapter.resolve_session_file(repo_root, session_id);
    if (!path)
        return std::nullopt;
    const auto keys = usage_count::governed_memory_keys(repo_root);
    auto walk = walk_session(*path, keys);
    if (!walk || walk->totals.api_calls == 0)
        return std::nullopt;
    adapter::AgentTelemetry telemetry;
    telemetry.tokens = walk->totals.token_map();
    telemetry.api_call_count = walk->totals.api_calls;
    telemetry.completeness = std::string("complete");
    telemetry.model.set(walk->latest_model);
    // This must come before the histogram is read below, because it folds the subagents' tool
    // usage into *walk. The main totals were already stored and are not changed by it.
    const Totals subagents = walk_subagents(*path, keys, *walk);
    if (subagents.api_calls > 0)
        telemetry.subagent_tokens = subagents.token_map();
    auto [breakdown, usage] = walk->histogram.result();
    telemetry.tool_breakdown = std::move(breakdown);
    telemetry.korvid_tool_usage = std::move(usage);
    // Kept as a local because it serves twice: stored whole, with its counts, and iterated below
    // so that skills_used lists exactly its keys.
    const Json skill_calls = walk->histogram.skill_calls();
    telemetry.skill_calls = skill_calls;
    telemetry.memory_reads = walk->histogram.memory_reads();
    telemetry.context_prefix.set(
        context_prefix::context_prefix(repo_root, walk->first_stable_tokens, adapter.name()));
    std::vector<std::string> skills_used;
    for (const auto& [skill, calls] : skill_calls.items())
        skills_used.push_back(skill);
    telemetry.skills_used = std::move(skills_used);
    return telemetry;
}

std::optional<session_trace::SessionFacts> build_session_facts(const ClaudeCodeAdapter& adapter,
                                                               const stdfs::path& repo_root,
                                                               const SessionId& session_id) {
    const auto path = adapter.resolve_session_file(repo_root, session_id);
    if (!path)
        return std::nullopt;
    // No memory keys are passed and no subagent transcript is walked, so these facts cover the
    // main transcript alone.
    const auto walk = walk_session(*path);
    // Three broken lines and no parsed one give no facts, but one parsed line among them is
    // enough. An empty transcript has no invalid lines, so it still yields facts.
    if (!walk || (walk->valid_entries == 0 && walk->invalid_entries > 0))
        return std::nullopt;
    session_trace::SessionFacts facts;
    facts.session_id = path->stem().string();
    facts.context_window = context_window(*walk);
    facts.trace = walk->trace_agg.finalize();
    facts.trace_supported = true;
    facts.written_files = walk->written;
    facts.writes_in_trace = true;
    facts.first_stable_tokens = walk->first_stable_tokens;
    // The steps are derived from the trace and written files already stored in `facts`, so both
    // must be set before this call.
    facts.steps = session_trace::derive_activity_steps(facts.trace, facts.written_files,
                                                       walk->command_list());
    if (walk->totals.api_calls > 0)
        facts.tokens = walk->totals.token_map();
    if (Json usage = walk->histogram.result().second; !usage.is_null())
        facts.korvid_usage = std::move(usage);
    // The prefix is an optional extra: a std::exception here costs only this field, and the facts
    // gathered above are still returned.
    try {
        facts.context_prefix =
            context_prefix::context_prefix(repo_root, walk->first_stable_tokens, adapter.name());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "prefixmix computation failed");
    }
    return facts;
}

} // namespace korvid::claude_code::detail
