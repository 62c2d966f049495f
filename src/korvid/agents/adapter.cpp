// The adapter base: default answers, the telemetry record, and the store-reading helpers.

#include "korvid/agents/adapter.hpp"

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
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

bool within_producer_window(double call_time, double commit_time,
                            std::optional<double> returned) noexcept {
    // Committer times are whole seconds: a call at 12:00:05.7 may have made the commit
    // stamped 12:00:05.
    return std::floor(call_time) <= commit_time &&
           commit_time - call_time <= PRODUCER_WINDOW_SECONDS &&
           (!returned || commit_time <= *returned + RETURN_SLACK_SECONDS);
}

namespace {

// Whether the lineage shows a commit of the batch made elsewhere: it came in through a merge
// and another committer than this checkout's made it. This checkout's identity is asked for
// only when such a commit stands in a call's window.
bool made_elsewhere(const CommitTimes& commits, const std::vector<std::string>& batch,
                    const std::string& sha) {
    const CommitLineage* lineage = commits.lineage.get();
    if (lineage == nullptr || lineage->merged_in.empty() || !lineage->checkout_committer)
        return false;
    const auto merged = std::find_if(lineage->merged_in.begin(), lineage->merged_in.end(),
                                     [&](const auto& entry) { return entry.first == sha; });
    if (merged == lineage->merged_in.end() || merged->second.empty() ||
        std::find(batch.begin(), batch.end(), sha) == batch.end())
        return false;
    const std::optional<std::string> own = lineage->checkout_committer();
    return own && !own->empty() && *own != merged->second;
}

} // namespace

std::vector<std::string> made_by_call(double call_time, const CommitTimes& commits,
                                      const std::vector<std::string>& batch,
                                      std::optional<double> returned) {
    // The commits in the call's window that may be its own, those made elsewhere passed over.
    std::vector<const std::pair<std::string, double>*> candidates;
    for (const auto& entry : commits) {
        if (within_producer_window(call_time, entry.second, returned) &&
            !made_elsewhere(commits, batch, entry.first))
            candidates.push_back(&entry);
    }
    if (candidates.empty())
        return {};
    const double first =
        (*std::min_element(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
            return a->second < b->second;
        }))->second;
    std::vector<std::string> made;
    for (const auto* entry : candidates) {
        if (entry->second != first)
            continue;
        // The commit this call made may be the one already recorded: the call claims nothing.
        if (std::find(batch.begin(), batch.end(), entry->first) == batch.end())
            return {};
        if (std::find(made.begin(), made.end(), entry->first) == made.end())
            made.push_back(entry->first);
    }
    return made;
}

std::vector<std::vector<std::string>> made_in_order(const std::vector<TimedCall>& calls,
                                                    const CommitTimes& commits,
                                                    const std::vector<std::string>& batch,
                                                    const std::vector<std::string>& named) {
    std::vector<std::vector<std::string>> made(calls.size());
    if (calls.empty())
        return made;
    // The commits after the first call's start, up to the last end of the calls' windows, that
    // may be the calls' own, in the order made.
    const double start = std::floor(calls.front().time);
    double end = start;
    for (const TimedCall& call : calls)
        end = std::max(end, std::min(call.time + PRODUCER_WINDOW_SECONDS,
                                     call.returned ? *call.returned + RETURN_SLACK_SECONDS
                                                   : call.time + PRODUCER_WINDOW_SECONDS));
    std::vector<const std::pair<std::string, double>*> candidates;
    for (const auto& entry : commits) {
        if (entry.second >= start && entry.second <= end &&
            std::find(named.begin(), named.end(), entry.first) == named.end() &&
            !made_elsewhere(commits, batch, entry.first))
            candidates.push_back(&entry);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto* a, const auto* b) { return a->second < b->second; });
    std::size_t next = 0;
    for (std::size_t at = 0; at < calls.size() && next < candidates.size(); ++at) {
        const double when = candidates[next]->second;
        if (when - calls[at].time > PRODUCER_WINDOW_SECONDS ||
            (calls[at].returned && when > *calls[at].returned + RETURN_SLACK_SECONDS))
            continue; // made after the call ended: a later call's
        ++next;
        // Every commit stamped that second may be this one; one already recorded spends it.
        bool spent = false;
        for (const auto* entry : candidates) {
            if (entry->second != when)
                continue;
            spent = spent || std::find(batch.begin(), batch.end(), entry->first) == batch.end();
            if (std::find(made[at].begin(), made[at].end(), entry->first) == made[at].end())
                made[at].push_back(entry->first);
        }
        if (spent)
            made[at].clear();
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
// run, and at least one character of the branch part between that blank and `open`. The
// raw-text prefilter's test; commits_named reads the line whole.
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

// A byte git refuses anywhere in a ref name: control characters, DEL, blank and "~^:?*[\".
bool refused_in_ref(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
           c == '*' || c == '[' || c == '\\';
}

// The sha a summary line names: "[" branch-part " " sha "]", then nothing or a blank and
// the subject (a line break kept from "\r\n" aside). A branch name holds no blank, so the branch
// part ends at the first blank, or is "detached HEAD"; " (root-commit)" may follow it.
std::optional<std::string_view> summary_name(std::string_view line) noexcept {
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    std::string_view rest = line.substr(1);
    constexpr std::string_view DETACHED = "detached HEAD ";
    if (rest.substr(0, DETACHED.size()) == DETACHED) {
        rest.remove_prefix(DETACHED.size());
    } else {
        const auto blank = rest.find(' ');
        if (blank == std::string_view::npos || !is_branch_name(rest.substr(0, blank)))
            return std::nullopt;
        rest.remove_prefix(blank + 1);
    }
    constexpr std::string_view ROOT = "(root-commit) ";
    if (rest.substr(0, ROOT.size()) == ROOT)
        rest.remove_prefix(ROOT.size());
    std::size_t length = 0;
    while (length < rest.size() && is_lower_hex(rest[length]))
        ++length;
    if (length < SHORTEST_NAME || length > LONGEST_NAME || length == rest.size() ||
        rest[length] != ']' ||
        (length + 1 < rest.size() && rest[length + 1] != ' ' && rest[length + 1] != '\r'))
        return std::nullopt;
    return rest.substr(0, length);
}

} // namespace

bool is_branch_name(std::string_view name) noexcept {
    if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
        name.back() == '.' || name == "HEAD")
        return false;
    std::size_t part_start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (refused_in_ref(c))
            return false;
        if (i > 0 && ((c == '.' && name[i - 1] == '.') || (c == '{' && name[i - 1] == '@') ||
                      (c == '/' && name[i - 1] == '/')))
            return false;
        if (c == '/' || i + 1 == name.size()) {
            const std::size_t part_end = c == '/' ? i : i + 1;
            const std::string_view part = name.substr(part_start, part_end - part_start);
            if (part.front() == '.' ||
                (part.size() >= 5 && part.substr(part.size() - 5) == ".lock"))
                return false;
            part_start = i + 1;
        }
    }
    return true;
}

std::vector<std::string> commits_named(std::string_view output) {
    std::vector<std::string> named;
    // An output may hold any number of such lines: each is looked up once, not against all
    // the names before it.
    std::unordered_set<std::string_view> seen;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        if (const auto name = summary_name(output.substr(start, end - start))) {
            if (seen.insert(*name).second)
                named.emplace_back(*name);
        }
        start = end + 1;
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

namespace {

// The notes the agents put where they left lines of an output out.
constexpr std::string_view CUT_NOTES[] = {"truncated", "omitted", "Total output lines",
                                          "Output too large", "persisted-output"};

} // namespace

bool cut_short(std::string_view output) noexcept {
    return std::any_of(std::begin(CUT_NOTES), std::end(CUT_NOTES), [output](std::string_view note) {
        return output.find(note) != std::string_view::npos;
    });
}

void read_output(CallOutput& out, std::string_view text) {
    out.commits = commits_named(text);
    out.refused = git_calls::holds_refusal(text);
    out.fast_forwarded = git_calls::fast_forwarded(text);
    out.said = git_calls::made_lines(text);
    out.cut = cut_short(text);
}

bool may_tell_of_commits(std::string_view raw) noexcept {
    return may_name_commit(raw) || git_calls::may_hold_refusal(raw) ||
           git_calls::may_have_fast_forwarded(raw) || git_calls::may_hold_made_line(raw) ||
           cut_short(raw);
}

namespace {

// Every commit a walk knows (the batch and whatever else is timed), sorted, for finding
// the one a name abbreviates.
class KnownCommits {
  public:
    KnownCommits(const std::vector<std::string>& batch, const CommitTimes& times) {
        shas_ = batch;
        for (const auto& entry : times)
            shas_.push_back(entry.first);
        std::sort(shas_.begin(), shas_.end());
        shas_.erase(std::unique(shas_.begin(), shas_.end()), shas_.end());
    }

    // The one commit `name` abbreviates: nullptr for none, and `ambiguous` set for several.
    [[nodiscard]] const std::string* find(std::string_view name, bool& ambiguous) const {
        ambiguous = false;
        auto at = std::lower_bound(shas_.begin(), shas_.end(), name,
                                   [](const std::string& sha, std::string_view key) {
                                       return std::string_view(sha) < key;
                                   });
        if (at == shas_.end() || at->compare(0, name.size(), name) != 0)
            return nullptr;
        const auto next = std::next(at);
        if (next != shas_.end() && next->compare(0, name.size(), name) == 0) {
            ambiguous = true;
            return nullptr;
        }
        return &*at;
    }

  private:
    std::vector<std::string> shas_;
};

} // namespace

ScanResult ShaMatcher::scan_transcript_calls(const stdfs::path& path,
                                             const std::optional<CommitTimes>& commit_times,
                                             const LineCallsFn& calls,
                                             const LineTextFn& own_text) const {
    ScanResult result;
    if (shas_.empty())
        return result;
    auto note = [](std::vector<std::string>& list, const std::string& sha) {
        if (std::find(list.begin(), list.end(), sha) == list.end())
            list.push_back(sha);
    };
    const bool timed = commit_times && !commit_times->empty() && calls;
    // What the outputs filed under one call id say: a store that records one call twice
    // files its output once, and that output answers both records.
    struct Answer {
        std::vector<std::string> names; // in output order, each once
        bool failed = false;
        bool refused = false;
        bool fast_forwarded = false;
        std::optional<double> returned; // the latest time an output says the call had ended
        unsigned said = 0;              // the lines that say git made a commit
        bool whole = false; // an output filed once the call had ended, and not cut short
    };
    struct Call {
        double time;
        std::optional<std::size_t> answer; // its entry in `answers`, when it has an id
        git_calls::CommitCall commit;
        bool detached;
    };
    std::vector<Call> made;
    std::vector<Answer> answers;
    std::unordered_map<std::string, std::size_t> awaiting; // call id -> its entry in `answers`
    jsonl::LineReader reader(path);
    std::string_view line;
    while (reader.next(line)) {
        if (!own_text) {
            for (const std::string& sha : found_in(line))
                note(result.mentioned, sha);
        } else if (!found_in(line).empty()) {
            for (const std::string& sha : found_in(own_text(line)))
                note(result.mentioned, sha);
        }
        if (!timed)
            continue;
        LineCalls found = calls(line, !awaiting.empty());
        if (found.commit_call) {
            Call call{*found.commit_call, std::nullopt, found.commit, found.detached};
            if (!found.call_id.empty()) {
                const auto [entry, fresh] = awaiting.try_emplace(found.call_id, answers.size());
                if (fresh)
                    answers.emplace_back();
                call.answer = entry->second;
            }
            made.push_back(call);
        }
        for (CallOutput& output : found.outputs) {
            const auto entry = awaiting.find(output.call_id);
            if (entry == awaiting.end())
                continue;
            Answer& answer = answers[entry->second];
            answer.failed = answer.failed || output.failed;
            answer.refused = answer.refused || output.refused;
            answer.fast_forwarded = answer.fast_forwarded || output.fast_forwarded;
            answer.said |= output.said;
            answer.whole = answer.whole || (output.returned && !output.cut);
            if (output.returned && (!answer.returned || *answer.returned < *output.returned))
                answer.returned = output.returned;
            for (std::string& name : output.commits) {
                if (std::find(answer.names.begin(), answer.names.end(), name) == answer.names.end())
                    answer.names.push_back(std::move(name));
            }
        }
    }
    if (!timed)
        return result;
    // Decided once every output has been read: an output comes after its call.
    std::optional<KnownCommits> known;
    const CommitLineage* lineage = commit_times->lineage.get();
    auto timed_at = [&](const std::string& sha) -> std::optional<double> {
        const auto entry = std::find_if(commit_times->begin(), commit_times->end(),
                                        [&](const auto& one) { return one.first == sha; });
        if (entry == commit_times->end())
            return std::nullopt;
        return entry->second;
    };
    auto in_batch = [this](const std::string& sha) {
        return std::find(shas_.begin(), shas_.end(), sha) != shas_.end();
    };
    // Whether any commit of the batch lies in the window of a call at `time`: only then can
    // following a rewritten commit (which asks git) give the call anything.
    auto batch_in_window = [&](double time) {
        return std::any_of(commit_times->begin(), commit_times->end(), [&](const auto& one) {
            return in_batch(one.first) && within_producer_window(time, one.second);
        });
    };
    // Whether the session rewrote commits after each call: a later call rewrites some.
    std::vector<bool> rewritten_later(made.size(), false);
    for (std::size_t i = made.size(); i-- > 1;)
        rewritten_later[i - 1] = rewritten_later[i] || made[i].commit.rewrites;
    auto first_parent = [&](const std::string& sha) -> const std::string* {
        if (lineage == nullptr)
            return nullptr;
        const auto entry =
            std::find_if(lineage->first_parents.begin(), lineage->first_parents.end(),
                         [&](const auto& one) { return one.first == sha; });
        return entry == lineage->first_parents.end() ? nullptr : &entry->second;
    };
    // Whether a merge commit's first parent stands where a call's `git merge` would have
    // merged onto: one of the call's own commits (`own`), or HEAD before the call (by the
    // reflog; where it does not tell, a commit made before the call).
    auto on_calls_line = [&](const Call& call, const std::string& parent,
                             const std::vector<std::string>& own) {
        if (std::find(own.begin(), own.end(), parent) != own.end())
            return true;
        if (lineage != nullptr && lineage->head_before) {
            if (const auto head = lineage->head_before(call.time))
                return *head == parent;
        }
        const auto when = timed_at(parent);
        return !when || *when < std::floor(call.time);
    };
    // A call's merge commits: one its `git merge` made is on the call's line, and each such
    // command made at most one.
    // When a call ended, for what it claims by timing: where its store says it returned,
    // unless it was sent to the background.
    auto returned_of = [&](const Call& call) -> std::optional<double> {
        if (call.detached || !call.answer)
            return std::nullopt;
        return answers[*call.answer].returned;
    };
    auto with_merges = [&](const Call& call, std::vector<std::string> own) {
        if (call.commit.merges == 0)
            return own;
        std::size_t merges = 0;
        std::vector<std::string> kept;
        for (const std::string& sha : own) {
            const std::string* parent = first_parent(sha);
            if (parent == nullptr) {
                kept.push_back(sha);
            } else if (merges < call.commit.merges && on_calls_line(call, *parent, own)) {
                kept.push_back(sha);
                ++merges;
            }
        }
        for (bool grew = true; grew && merges < call.commit.merges;) {
            grew = false;
            for (const auto& [sha, when] : *commit_times) {
                const std::string* parent = first_parent(sha);
                if (parent == nullptr || !in_batch(sha) ||
                    !within_producer_window(call.time, when, returned_of(call)) ||
                    std::find(kept.begin(), kept.end(), sha) != kept.end() ||
                    !on_calls_line(call, *parent, kept))
                    continue;
                kept.push_back(sha);
                grew = ++merges < call.commit.merges;
                break;
            }
        }
        return kept;
    };
    // The calls that claim by timing, and the commits each other call's output names.
    std::vector<bool> quiet(made.size(), false);
    std::vector<std::vector<std::string>> named(made.size());
    for (std::size_t index = 0; index < made.size(); ++index) {
        const Call& call = made[index];
        const Answer* answer = call.answer ? &answers[*call.answer] : nullptr;
        if (answer == nullptr || answer->names.empty()) {
            // A call that failed, that git refused or only fast-forwarded, or whose whole output
            // holds no line that says its commands made a commit, and that names no commit, made
            // none.
            quiet[index] = answer == nullptr ||
                           !(answer->failed || (answer->refused && call.commit.refusal_tells) ||
                             (answer->fast_forwarded && call.commit.fast_forward_tells) ||
                             (!call.detached && answer->whole && call.commit.says_tell &&
                              (answer->said & call.commit.says) == 0));
            continue;
        }
        if (!known)
            known.emplace(shas_, *commit_times);
        // A commit gone from the walk became another only through the session's own rewrite:
        // a person's copy of it (a cherry-pick, `commit -C`, an amend) is theirs.
        const bool follow = call.commit.rewrites_after_commit || rewritten_later[index];
        std::vector<std::string> own;
        for (const std::string& name : answer->names) {
            bool ambiguous = false;
            std::optional<std::string> sha;
            if (const std::string* one = known->find(name, ambiguous))
                sha = *one;
            else if (!ambiguous && follow && lineage != nullptr && lineage->rewritten &&
                     batch_in_window(call.time))
                sha = lineage->rewritten(name);
            if (!sha || !in_batch(*sha))
                continue;
            if (const auto when = timed_at(*sha); when && within_producer_window(call.time, *when))
                own.push_back(*sha);
        }
        named[index] = with_merges(call, std::move(own));
        for (const std::string& sha : named[index])
            note(result.produced, sha);
    }
    // Calls filed before an earlier one returned (the calls of one model message, filed before
    // any of them ran, which run one after the other) share their window's start: the n-th
    // commit after it is the n-th quiet call's, past those the others' outputs name.
    for (std::size_t first = 0; first < made.size();) {
        std::size_t end = first + 1;
        std::optional<double> returned = returned_of(made[first]);
        for (; end < made.size() && returned && made[end].time < *returned; ++end) {
            if (const auto ended = returned_of(made[end]); ended && *ended > *returned)
                returned = ended;
        }
        std::vector<TimedCall> quiet_calls;
        std::vector<std::string> others;
        for (std::size_t index = first; index < end; ++index) {
            if (quiet[index])
                quiet_calls.push_back({made[index].time, returned_of(made[index])});
            others.insert(others.end(), named[index].begin(), named[index].end());
        }
        const auto claims =
            quiet_calls.size() == 1 && others.empty()
                ? std::vector<std::vector<std::string>>{made_by_call(
                      quiet_calls.front().time, *commit_times, shas_, quiet_calls.front().returned)}
                : made_in_order(quiet_calls, *commit_times, shas_, others);
        for (std::size_t index = first, at = 0; index < end; ++index) {
            if (!quiet[index])
                continue;
            for (const std::string& sha : with_merges(made[index], claims[at++]))
                note(result.produced, sha);
        }
        first = end;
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
    (void)confine::inside_or_refuse(repo_root, repo_root / ".agents" / "skills");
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
