// The adapter base: default answers, the telemetry record, and the store-reading helpers.

#include "korvid/agents/adapter.hpp"

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace korvid::adapter {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.adapter");
}

template <typename T> void put(Json& out, const char* key, const Field<T>& field) {
    if (!field.is_set())
        return;
    if (!field.has_value()) {
        out[key] = nullptr;
        return;
    }
    out[key] = *field;
}

bool is_alnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether text[i] is the letter of a JSON escape for white space (\n, \t, \r, \b, \f):
// transcripts are scanned as raw JSON lines, where a sha at the start of a line of tool
// output ("git log --oneline") follows such an escape, and the letter is no part of it.
bool escape_letter_at(std::string_view text, std::size_t i) noexcept {
    const char c = text[i];
    if (c != 'n' && c != 't' && c != 'r' && c != 'b' && c != 'f')
        return false;
    std::size_t slashes = 0;
    while (slashes < i && text[i - 1 - slashes] == '\\')
        ++slashes;
    return slashes % 2 == 1;
}

// Seven bytes as one integer, for set look-ups of sha prefixes.
std::uint64_t pack7(std::string_view seven) noexcept {
    std::uint64_t packed = 0;
    for (std::size_t i = 0; i < 7; ++i)
        packed = (packed << 8) | static_cast<unsigned char>(seven[i]);
    return packed;
}

bool is_hex_sha(std::string_view text) noexcept {
    return text.size() >= 7 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

Json AgentTelemetry::to_dict() const {
    Json out = Json::object();
    put(out, "tokens", tokens);
    put(out, "model", model);
    put(out, "session_id", session_id);
    put(out, "api_call_count", api_call_count);
    put(out, "completeness", completeness);
    put(out, "session_id_match", session_id_match);
    put(out, "subagent_tokens", subagent_tokens);
    put(out, "tool_breakdown", tool_breakdown);
    put(out, "korvid_tool_usage", korvid_tool_usage);
    put(out, "skill_calls", skill_calls);
    put(out, "memory_reads", memory_reads);
    put(out, "skills_used", skills_used);
    put(out, "prefixmix", context_prefix);
    return out;
}

Json Capabilities::to_json() const {
    return Json{{"tokens", tokens},
                {"trace", trace},
                {"writes", writes},
                {"steps", steps},
                {"makeup", makeup}};
}

HookRow hook_row(std::string_view type, std::string_view event,
                 std::optional<std::string_view> matcher, std::string_view command,
                 std::string_view phase) {
    HookRow row;
    row.type = type;
    row.event = event;
    if (matcher)
        row.matcher = std::string(*matcher);
    row.command = command;
    row.phase = phase;
    return row;
}

Json HookRow::to_json() const {
    Json out = Json::object();
    out["type"] = type;
    out["event"] = event;
    if (matcher)
        out["matcher"] = *matcher;
    if (condition)
        out["if"] = *condition;
    out["command"] = command;
    out["phase"] = phase;
    if (user_level)
        out["user_level"] = *user_level;
    return out;
}

Json AttentionItem::to_json() const {
    return Json{{"kind", kind}, {"text", text}};
}

Json SessionRecord::to_json() const {
    return Json{{"id", id},
                {"title", title},
                {"updated_at", updated_at ? Json(*updated_at) : Json(nullptr)}};
}

void add_session(ShaSessions& map, std::string_view sha, std::string_view session_id) {
    for (auto& [key, sessions] : map) {
        if (key != sha)
            continue;
        if (std::find(sessions.begin(), sessions.end(), session_id) == sessions.end())
            sessions.emplace_back(session_id);
        return;
    }
    map.emplace_back(std::string(sha), std::vector<std::string>{std::string(session_id)});
}

const std::vector<std::string>* sessions_of(const ShaSessions& map, std::string_view sha) noexcept {
    for (const auto& [key, sessions] : map) {
        if (key == sha)
            return &sessions;
    }
    return nullptr;
}

// --- default answers: an agent that does not declare an operation measures nothing ---

std::optional<AttentionItem> AgentAdapter::map_attention_event(const Json&) const {
    return std::nullopt;
}

SessionId AgentAdapter::get_session_id(const stdfs::path&) const {
    return std::nullopt;
}

std::vector<std::string> AgentAdapter::list_session_ids(const stdfs::path&) const {
    return {};
}

std::vector<SessionRecord> AgentAdapter::list_sessions(const stdfs::path&) const {
    return {};
}

std::optional<AgentTelemetry> AgentAdapter::read_telemetry(const stdfs::path&,
                                                           const SessionId&) const {
    return std::nullopt;
}

std::optional<session_trace::SessionFacts>
AgentAdapter::read_session_facts(const stdfs::path&, const SessionId&) const {
    return std::nullopt;
}

std::string AgentAdapter::session_facts_failure_reason(const stdfs::path&, const SessionId&) const {
    return "unsupported";
}

SessionFactsResult AgentAdapter::get_session_facts_result(const stdfs::path& cwd,
                                                          const SessionId& session_id) const {
    try {
        SessionFactsResult result;
        result.facts = get_session_facts(cwd, session_id);
        if (!result.facts)
            result.reason = session_facts_failure_reason(cwd, session_id);
        return result;
    } catch (...) {
        fail_soft::fell_back(logger(), "Session facts of {} failed", name());
    }
    return SessionFactsResult{std::nullopt, "parse-error"};
}

ShaSessions
AgentAdapter::sessions_mentioning(const stdfs::path& repo_root,
                                  const std::vector<std::string>& shas, std::optional<double> since,
                                  const std::optional<CommitTimes>& commit_times) const {
    const CommitClaims claims = commit_claims(repo_root, shas, since, commit_times);
    return merge_scan(claims.mentioned, claims.produced);
}

CommitClaims AgentAdapter::commit_claims(const stdfs::path&, const std::vector<std::string>&,
                                         std::optional<double>,
                                         const std::optional<CommitTimes>&) const {
    return {};
}

bool AgentAdapter::npx_covers_skills(const stdfs::path&) const {
    return false;
}

void AgentAdapter::write_skills(const stdfs::path&, const std::vector<Json>&) const {}

// --- store-reading helpers ---

std::int64_t safe_int(const Json& value) noexcept {
    if (value.is_number_float())
        return jsonl::truncate_to_int(value.get<double>());
    return json::whole_number(value, json::OutOfRange::Saturate).value_or(0);
}

std::int64_t safe_int(const Json* value) noexcept {
    return value ? safe_int(*value) : 0;
}

std::int64_t safe_count(const Json& value) noexcept {
    return std::max<std::int64_t>(safe_int(value), 0);
}

std::int64_t safe_count(const Json* value) noexcept {
    return value ? safe_count(*value) : 0;
}

std::optional<double> parse_iso_time(std::string_view text) noexcept {
    try {
        const auto when = time::parse_iso(text, true);
        if (!when)
            return std::nullopt;
        return time::to_epoch_seconds(*when);
    } catch (...) {
        fail_soft::fell_back(logger(), "parse_iso_time fell back");
        return std::nullopt;
    }
}

std::optional<double> parse_iso_time(const Json& value) noexcept {
    if (!value.is_string())
        return std::nullopt;
    return parse_iso_time(std::string_view(value.get_ref<const std::string&>()));
}

// --- commit attribution ---

ShaMatcher::ShaMatcher(const std::vector<std::string>& shas) {
    for (const std::string& raw : shas) {
        std::string sha = raw;
        std::transform(sha.begin(), sha.end(), sha.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!is_hex_sha(sha) || std::find(shas_.begin(), shas_.end(), sha) != shas_.end())
            continue;
        std::string prefix = sha.substr(0, 7);
        if (std::find(prefixes_.begin(), prefixes_.end(), prefix) == prefixes_.end())
            prefixes_.push_back(std::move(prefix));
        shas_.push_back(std::move(sha));
    }
    for (const std::string& prefix : prefixes_)
        prefix_set_.insert(pack7(prefix));
}

std::vector<std::string> ShaMatcher::found_in(std::string_view text) const {
    std::vector<std::pair<std::size_t, const std::string*>> hits; // first mention, sha
    if (shas_.empty() || text.size() < 7)
        return {};
    // The whole alphanumeric run [at, end) is the token; it names the one sha of the batch
    // it abbreviates. A token that abbreviates two shas of the batch cannot be git's
    // abbreviation of either, so it names none.
    auto consider = [&](std::size_t at, std::size_t end) {
        const std::string_view token = text.substr(at, end - at);
        const std::string* named = nullptr;
        int matches = 0;
        for (const std::string& sha : shas_) {
            if (token.size() <= sha.size() && sha.compare(0, token.size(), token) == 0) {
                named = &sha;
                ++matches;
            }
        }
        if (matches != 1)
            return;
        auto seen = std::find_if(hits.begin(), hits.end(),
                                 [&](const auto& hit) { return hit.second == named; });
        if (seen == hits.end())
            hits.emplace_back(at, named);
        else
            seen->first = std::min(seen->first, at);
    };
    if (prefixes_.size() <= FEW_PREFIXES) {
        // A few prefixes: searching for each is fastest.
        for (const std::string& prefix : prefixes_) {
            for (std::size_t at = text.find(prefix); at != std::string_view::npos;
                 at = text.find(prefix, at + 1)) {
                if (at > 0 && is_alnum(text[at - 1]) && !escape_letter_at(text, at - 1))
                    continue;
                // Its first letter may be an escape's: "\fb00c0f" is a form feed, then "b00c0f".
                if (escape_letter_at(text, at))
                    continue;
                std::size_t end = at + prefix.size();
                while (end < text.size() && is_alnum(text[end]))
                    ++end;
                consider(at, end);
            }
        }
    } else {
        // Many: one pass over the text's alphanumeric runs, whatever the batch size.
        std::size_t at = 0;
        while (at < text.size()) {
            if (!is_alnum(text[at])) {
                ++at;
                continue;
            }
            std::size_t end = at + 1;
            while (end < text.size() && is_alnum(text[end]))
                ++end;
            const std::size_t start = escape_letter_at(text, at) ? at + 1 : at;
            if (end - start >= 7 && prefix_set_.count(pack7(text.substr(start, 7))))
                consider(start, end);
            at = end;
        }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> found;
    found.reserve(hits.size());
    for (const auto& hit : hits)
        found.push_back(*hit.second);
    return found;
}

bool within_producer_window(double call_time, double commit_time) noexcept {
    // Committer times are whole seconds: a call at 12:00:05.7 may have made the commit
    // stamped 12:00:05.
    return std::floor(call_time) <= commit_time &&
           commit_time - call_time <= PRODUCER_WINDOW_SECONDS;
}

std::vector<std::string> made_by_call(double call_time, const CommitTimes& commits,
                                      const std::vector<std::string>& batch) {
    std::optional<double> first;
    for (const auto& entry : commits) {
        if (std::floor(call_time) <= entry.second && (!first || entry.second < *first))
            first = entry.second;
    }
    if (!first || !within_producer_window(call_time, *first))
        return {};
    std::vector<std::string> made;
    for (const auto& [sha, when] : commits) {
        if (when != *first)
            continue;
        // The commit this call made may be the one already recorded: the call claims nothing.
        if (std::find(batch.begin(), batch.end(), sha) == batch.end())
            return {};
        if (std::find(made.begin(), made.end(), sha) == made.end())
            made.push_back(sha);
    }
    return made;
}

namespace {

bool is_lower_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Git abbreviates a sha to 7 characters at the least unless told otherwise; shorter runs of
// hexadecimal letters are too often words.
constexpr std::size_t SHORTEST_NAME = 7;
constexpr std::size_t LONGEST_NAME = 64;

// Where the sha of a summary line starts when `close` is the ']' that ends one: a run of
// SHORTEST_NAME to LONGEST_NAME hexadecimal characters right before it, a blank before the
// run, and at least one character of the branch part between that blank and `open`.
std::optional<std::size_t> name_before(std::string_view text, std::size_t open,
                                       std::size_t close) noexcept {
    std::size_t start = close;
    while (start > open && close - start <= LONGEST_NAME && is_lower_hex(text[start - 1]))
        --start;
    const std::size_t length = close - start;
    if (length < SHORTEST_NAME || length > LONGEST_NAME || start < open + 3 ||
        text[start - 1] != ' ')
        return std::nullopt;
    return start;
}

// The sha a summary line names. The first ']' that closes a name wins: a branch name may
// hold ']' itself, and the subject after the name may hold anything.
std::optional<std::string_view> summary_name(std::string_view line) noexcept {
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    for (std::size_t close = line.find(']', 1); close != std::string_view::npos;
         close = line.find(']', close + 1)) {
        if (close + 1 < line.size() && line[close + 1] != ' ')
            continue;
        if (const auto start = name_before(line, 0, close))
            return line.substr(*start, close - *start);
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> commits_named(std::string_view output) {
    std::vector<std::string> named;
    // An output may hold any number of such lines: each is looked up once, not against all
    // the names before it.
    std::unordered_set<std::string_view> seen;
    for (const std::string_view line : text::splitlines(output)) {
        if (const auto name = summary_name(line)) {
            if (seen.insert(*name).second)
                named.emplace_back(*name);
        }
    }
    return named;
}

bool may_name_commit(std::string_view raw) noexcept {
    for (std::size_t close = raw.find(']'); close != std::string_view::npos;
         close = raw.find(']', close + 1)) {
        if (close > 0 && name_before(raw, 0, close))
            return true;
    }
    return false;
}

ScanResult ShaMatcher::scan_transcript(const stdfs::path& path,
                                       const std::optional<CommitTimes>& commit_times,
                                       const LineTimeFn& line_time, const LineSaidFn& said) const {
    LineCallsFn calls;
    if (line_time)
        calls = [&line_time](std::string_view line, bool) {
            return LineCalls{.commit_call = line_time(line), .call_id = {}, .outputs = {}};
        };
    return scan_transcript_calls(path, commit_times, calls, said);
}

ScanResult ShaMatcher::scan_transcript_calls(const stdfs::path& path,
                                             const std::optional<CommitTimes>& commit_times,
                                             const LineCallsFn& calls,
                                             const LineSaidFn& said) const {
    ScanResult result;
    if (shas_.empty())
        return result;
    auto note = [](std::vector<std::string>& list, const std::string& sha) {
        if (std::find(list.begin(), list.end(), sha) == list.end())
            list.push_back(sha);
    };
    const bool timed = commit_times && !commit_times->empty() && calls;
    // What the outputs filed under one call id name: a store that records one call twice
    // files its output once, and that output answers both records.
    struct Answer {
        bool named = false;             // the outputs name a commit
        std::vector<std::string> batch; // the batch's commits among those, each once
    };
    struct Call {
        double time;
        std::optional<std::size_t> answer; // its entry in `answers`, when it has an id
    };
    // The one batch sha a name abbreviates, or none when it abbreviates none or several.
    auto batch_sha = [this](std::string_view name) -> const std::string* {
        const std::string* found = nullptr;
        for (const std::string& sha : shas_) {
            if (sha.compare(0, name.size(), name) != 0)
                continue;
            if (found)
                return nullptr;
            found = &sha;
        }
        return found;
    };
    std::vector<Call> made;
    std::vector<Answer> answers;
    std::unordered_map<std::string, std::size_t> awaiting; // call id -> its entry in `answers`
    jsonl::LineReader reader(path);
    std::string_view line;
    while (reader.next(line)) {
        if (!said || said(line)) {
            for (const std::string& sha : found_in(line))
                note(result.mentioned, sha);
        }
        if (!timed)
            continue;
        LineCalls found = calls(line, !awaiting.empty());
        if (found.commit_call) {
            Call call{*found.commit_call, std::nullopt};
            if (!found.call_id.empty()) {
                const auto [entry, fresh] = awaiting.try_emplace(found.call_id, answers.size());
                if (fresh)
                    answers.emplace_back();
                call.answer = entry->second;
            }
            made.push_back(call);
        }
        for (const CallOutput& output : found.outputs) {
            const auto entry = awaiting.find(output.call_id);
            if (entry == awaiting.end())
                continue;
            Answer& answer = answers[entry->second];
            for (const std::string& name : output.commits) {
                answer.named = true;
                if (const std::string* sha = batch_sha(name))
                    note(answer.batch, *sha);
            }
        }
    }
    // Decided once every output has been read: an output comes after its call.
    for (const Call& call : made) {
        if (!call.answer || !answers[*call.answer].named) {
            for (const std::string& sha : made_by_call(call.time, *commit_times, shas_))
                note(result.produced, sha);
            continue;
        }
        for (const std::string& sha : answers[*call.answer].batch) {
            const auto timed_commit =
                std::find_if(commit_times->begin(), commit_times->end(),
                             [&](const auto& entry) { return entry.first == sha; });
            if (timed_commit != commit_times->end() &&
                within_producer_window(call.time, timed_commit->second))
                note(result.produced, sha);
        }
    }
    return result;
}

ShaSessions merge_scan(const ShaSessions& mentioned, const ShaSessions& produced) {
    ShaSessions merged;
    auto take = [&](const std::string& sha) {
        if (sessions_of(merged, sha))
            return;
        const std::vector<std::string>* makers = sessions_of(produced, sha);
        const std::vector<std::string>* source =
            makers && !makers->empty() ? makers : sessions_of(mentioned, sha);
        if (!source || source->empty())
            return;
        for (const std::string& session : *source)
            add_session(merged, sha, session);
    };
    for (const auto& entry : mentioned)
        take(entry.first);
    for (const auto& entry : produced)
        take(entry.first);
    return merged;
}

bool resolves_inside(const stdfs::path& path, const stdfs::path& root) noexcept {
    try {
        return confine::write_target(root, path).ok();
    } catch (...) {
        // only an allocation can fail while resolving: the place is then not known to be inside
        return false;
    }
}

void write_agents_skills_beside_npx(const stdfs::path& repo_root, const std::vector<Json>& skills) {
    // A committed link may send .agents/skills anywhere: write only where it resolves
    // inside the repository.
    if (!resolves_inside(repo_root / ".agents" / "skills", repo_root))
        throw ValueError(".agents/skills resolves outside the repository");
    // The npx skills package owns the folders it installed here: the agents read those as
    // they are, and a copy written over one would no longer be the package's file.
    const std::set<std::string> installed = briefing::installed_platform_slugs(repo_root);
    if (installed.empty()) {
        briefing::write_agents_skills(repo_root, skills);
        return;
    }
    std::vector<Json> own;
    for (const Json& skill : skills) {
        std::optional<std::string> slug;
        try {
            slug = briefing::extract_slug(skill);
        } catch (const briefing::UnsafeSlugError&) {
            // the writer skips it with its warning
        }
        if (!slug || !installed.contains(*slug))
            own.push_back(skill);
    }
    briefing::write_agents_skills(repo_root, own);
}

} // namespace korvid::adapter
