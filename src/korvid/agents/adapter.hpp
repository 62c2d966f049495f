#pragma once
// The agent adapter base: what every coding agent's adapter offers the rest of the system
// (detection, hook rows, session ids, telemetry, session facts, commit attribution, skills),
// with defaults that answer nothing for what an agent cannot do, the uploaded telemetry
// record, and the helpers adapters share to read their stores (lenient integers, ISO times,
// the commit-sha matcher and its merge).
//
// Adapters hold no state; one instance of each serves the whole process (agents/registry).
// Every operation that reads an agent's store is fail-open (support/fail_soft): it answers
// nothing, never throws.

#include "korvid/agents/git_calls/git_calls.hpp"
#include "korvid/agents/session_trace/session_trace.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvid::adapter {

namespace stdfs = std::filesystem;
using json::Json;

// A telemetry field has three states: never set (left out of the upload, as for what the
// agent cannot measure), set to null, or set to a value.
template <typename T> class Field {
  public:
    Field() = default;
    Field& operator=(T value) {
        set_ = true;
        value_ = std::move(value);
        return *this;
    }
    Field& operator=(std::nullopt_t) {
        set_ = true;
        value_.reset();
        return *this;
    }
    // Sets a value, or null when `value` is absent.
    Field& set(std::optional<T> value) {
        set_ = true;
        value_ = std::move(value);
        return *this;
    }
    // Back to never set.
    void unset() noexcept {
        set_ = false;
        value_.reset();
    }
    [[nodiscard]] bool is_set() const noexcept { return set_; }
    [[nodiscard]] bool has_value() const noexcept { return value_.has_value(); }
    // The value; absent when never set or set to null.
    [[nodiscard]] const std::optional<T>& get() const noexcept { return value_; }
    [[nodiscard]] const T& operator*() const { return *value_; }
    [[nodiscard]] const T* operator->() const { return &*value_; }

    friend bool operator==(const Field&, const Field&) = default;

  private:
    bool set_ = false;
    std::optional<T> value_;
};

// The uploaded per-session telemetry of an attestation. Adapters set what their agent
// measures; the maps are JSON objects whose shapes the adapters and agents/usage_count fix
// (token maps: input, output, cache_read, cache_creation, input_uncached).
struct AgentTelemetry {
    Field<Json> tokens;
    Field<std::string> model;
    Field<std::string> session_id;
    Field<std::int64_t> api_call_count;
    Field<std::string> completeness;     // "complete" or "partial"
    Field<std::string> session_id_match; // "explicit" or "heuristic"
    Field<Json> subagent_tokens;
    Field<Json> tool_breakdown;
    Field<Json> korvid_tool_usage;
    Field<Json> skill_calls;
    Field<Json> memory_reads;
    Field<std::vector<std::string>> skills_used;
    Field<Json> context_prefix;

    // A fresh mapping of the fields that were set, in the order above (null where set to
    // null); the caller may change it.
    [[nodiscard]] Json to_dict() const;

    friend bool operator==(const AgentTelemetry&, const AgentTelemetry&) = default;
};

// Which kinds of session facts an adapter's store can supply.
struct Capabilities {
    bool tokens = false;
    bool trace = false;
    bool writes = false;
    bool steps = false;
    bool makeup = false;

    // {"tokens", "trace", "writes", "steps", "makeup"}, in that order.
    [[nodiscard]] Json to_json() const;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// One row of an agent's hook configuration; the phase is the row's identity. Optional keys
// are written only when present, in the order of the members.
struct HookRow {
    std::string type;
    std::string event;
    std::optional<std::string> matcher = std::nullopt;
    std::optional<std::string> condition = std::nullopt; // written as "if"
    std::string command;
    std::string phase;
    std::optional<bool> user_level = std::nullopt;

    [[nodiscard]] Json to_json() const;
    friend bool operator==(const HookRow&, const HookRow&) = default;
};

// A row in the schema `type` names; an absent matcher writes no "matcher" key.
[[nodiscard]] HookRow hook_row(std::string_view type, std::string_view event,
                               std::optional<std::string_view> matcher, std::string_view command,
                               std::string_view phase);

// A human-needed signal mapped from an agent's hook event: kind "permission" or "question".
struct AttentionItem {
    std::string kind;
    std::string text;

    [[nodiscard]] Json to_json() const; // {"kind", "text"}
    friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

// The session facts an adapter has for a session, or the short code saying why it has none
// ("unsupported", "store-missing", "session-missing", "parse-error").
struct SessionFactsResult {
    std::optional<session_trace::SessionFacts> facts;
    std::optional<std::string> reason;
};

// One session of an agent's listing for a folder: at least its id.
struct SessionRecord {
    std::string id;
    std::string title;
    std::optional<std::int64_t> updated_at;

    [[nodiscard]] Json to_json() const; // {"id", "title", "updated_at"}
    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// sha -> session ids, in first-found order for both.
using ShaSessions = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What the catch-up knows of the commits it walks beyond their committer times. A commit of
// the walked branch that came in through a merge (off its first-parent line) with another
// committer than this checkout's was made elsewhere (a colleague's, fetched): no call of a
// session here made it. A commit that a call's output names and that no ref holds any longer
// was rewritten by a later command of the call (a rebase, an amend): `rewritten` follows it
// to the walked commit it became. Each answer that needs git asks it on first use only.
struct CommitLineage {
    // The walked commits off the first-parent line, with their committers ("Name <email>").
    std::vector<std::pair<std::string, std::string>> merged_in;
    // This checkout's committer identity ("Name <email>"), absent when git has none.
    std::function<std::optional<std::string>()> checkout_committer;
    // The walked commit (full sha) that the commit a name abbreviates became: same author,
    // author date and message; absent when there is none or more than one.
    std::function<std::optional<std::string>(std::string_view name)> rewritten;
    // The walked merge commits with their first parents.
    std::vector<std::pair<std::string, std::string>> first_parents;
    // Where HEAD stood before `time` (full sha), by the reflog; absent when it does not tell.
    std::function<std::optional<std::string>(double time)> head_before;
    // Whether this checkout's configuration has `git pull` rebase (`git_calls::Here`).
    std::function<bool()> pull_rebases;
    // The branch HEAD is on, empty when detached (`git_calls::Here`).
    std::function<std::string()> branch{};
};

// sha -> committer time in seconds since the epoch, and what the walk knows of those commits
// besides (none outside the catch-up).
struct CommitTimes : std::vector<std::pair<std::string, double>> {
    using vector::vector;
    std::shared_ptr<const CommitLineage> lineage;
};

// Adds `session_id` under `sha` unless it is there already, keeping first-found order.
void add_session(ShaSessions& map, std::string_view sha, std::string_view session_id);
// The sessions recorded under `sha`, or nullptr.
[[nodiscard]] const std::vector<std::string>* sessions_of(const ShaSessions& map,
                                                          std::string_view sha) noexcept;

// What an agent's sessions say of a batch of commits: which sessions made each commit (a
// commit call whose first commit it is) and which only mention it (a `git log` in a session
// prints every sha it lists).
struct CommitClaims {
    ShaSessions produced;
    ShaSessions mentioned;
};

using SessionId = std::optional<std::string>;

class AgentAdapter {
  public:
    virtual ~AgentAdapter() = default;

    // Identity: the registry key ("claude-code") and the model vendor ("anthropic").
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::string_view provider() const = 0;
    // Environment variables carrying the running session's id, in order of preference.
    [[nodiscard]] virtual std::vector<std::string> session_id_env_vars() const { return {}; }
    // What the adapter's session facts can supply; nothing by default.
    [[nodiscard]] virtual Capabilities session_facts_capabilities() const { return {}; }

    // Whether the current process runs under (or here, in use of) this agent.
    [[nodiscard]] virtual bool detect() const { return false; }

    // Hook rows to install into the agent's configuration; none by default.
    [[nodiscard]] virtual std::vector<HookRow> get_hook_configs() const { return {}; }
    // The session-start sync row; none by default.
    [[nodiscard]] virtual std::optional<HookRow> get_session_start_config() const { return {}; }
    // A hook payload turned into an attention item; none by default.
    [[nodiscard]] virtual std::optional<AttentionItem>
    map_attention_event(const Json& payload) const;

    // The agent's current session id for the repository.
    [[nodiscard]] virtual SessionId get_session_id(const stdfs::path& repo_root) const;
    // Every session id of the repository, most recent first.
    [[nodiscard]] virtual std::vector<std::string>
    list_session_ids(const stdfs::path& repo_root) const;
    // The sessions the agent recorded for a folder, newest first.
    [[nodiscard]] virtual std::vector<SessionRecord> list_sessions(const stdfs::path& cwd) const;

    // The uploaded telemetry of a session (the given one, else the repository's current).
    // Defaults live on these non-virtual entries only: a default on a virtual is bound by the
    // static type, and an override's could differ.
    [[nodiscard]] std::optional<AgentTelemetry>
    get_telemetry_for_session(const stdfs::path& repo_root,
                              const SessionId& session_id = std::nullopt) const {
        return read_telemetry(repo_root, session_id);
    }
    [[nodiscard]] virtual std::optional<AgentTelemetry>
    read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const;

    // The local-only facts of a session, and why they are missing when they are.
    [[nodiscard]] std::optional<session_trace::SessionFacts>
    get_session_facts(const stdfs::path& repo_root,
                      const SessionId& session_id = std::nullopt) const {
        return read_session_facts(repo_root, session_id);
    }
    [[nodiscard]] virtual std::optional<session_trace::SessionFacts>
    read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const;
    [[nodiscard]] virtual std::string
    session_facts_failure_reason(const stdfs::path& repo_root, const SessionId& session_id) const;
    // The one call the live session commands make: the facts, else the adapter's reason.
    // Never throws: a failure gives no facts and "parse-error".
    [[nodiscard]] SessionFactsResult get_session_facts_result(const stdfs::path& cwd,
                                                              const SessionId& session_id) const;

    // Which of the agent's sessions mention or made each commit of a batch: per sha, the
    // producing sessions when there are any, else the mentioning ones (merge_scan of
    // commit_claims). `since` skips sessions not touched since then; `commit_times` enables
    // the producer signal. It may also time commits outside the batch (those already
    // recorded): such a commit is never claimed, but it spends the call that made it.
    [[nodiscard]] ShaSessions
    sessions_mentioning(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                        std::optional<double> since = std::nullopt,
                        const std::optional<CommitTimes>& commit_times = std::nullopt) const;
    // The same scan with its two findings kept apart, so that producers can be ranked before
    // mentions across agents too; none by default. Never throws.
    [[nodiscard]] virtual CommitClaims
    commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                  std::optional<double> since,
                  const std::optional<CommitTimes>& commit_times) const;

    // Whether the npx skills installer already placed the platform skills where the agent
    // reads them; false by default.
    [[nodiscard]] virtual bool npx_covers_skills(const stdfs::path& repo_root) const;
    // Places skills (skill maps as the hosted service returns them) where the agent reads
    // them; best-effort, never throws. Nothing by default.
    virtual void write_skills(const stdfs::path& repo_root, const std::vector<Json>& skills) const;

  protected:
    AgentAdapter() = default;
    AgentAdapter(const AgentAdapter&) = default;
    AgentAdapter& operator=(const AgentAdapter&) = default;
};

// Any value read from an agent's store as an integer: integers as they are, finite floats
// truncated; everything else (missing, null, booleans, text, containers) counts as 0.
[[nodiscard]] std::int64_t safe_int(const Json& value) noexcept;
[[nodiscard]] std::int64_t safe_int(const Json* value) noexcept; // nullptr: missing
// A count of tokens read as safe_int reads it; one below zero counts nothing, as a missing one.
[[nodiscard]] std::int64_t safe_count(const Json& value) noexcept;
[[nodiscard]] std::int64_t safe_count(const Json* value) noexcept; // nullptr: missing

// An ISO-8601 timestamp (offset or "Z"; without one, UTC) in seconds since the epoch;
// absent when the value is not a string or does not parse.
[[nodiscard]] std::optional<double> parse_iso_time(std::string_view text) noexcept;
[[nodiscard]] inline std::optional<double> parse_iso_time(const char* text) noexcept {
    return parse_iso_time(std::string_view(text));
}
[[nodiscard]] std::optional<double> parse_iso_time(const Json& value) noexcept;

// A `git commit` call counts as producing a commit when it was made at the committer time
// or up to this many seconds before it: a wrong attribution is worse than none.
inline constexpr double PRODUCER_WINDOW_SECONDS = 120;
// Where the store gives the time a call returned, a commit stamped more than this many seconds
// after it is not the call's by timing: git stamps whole seconds, and the store's clock and
// git's may read a moment apart.
inline constexpr double RETURN_SLACK_SECONDS = 2;

// What the agent itself wrote on a transcript line: the text of its own messages, empty for
// any other line. A sha that stands only in what a tool printed (a `git log`, a status the
// agent attached, a session header) says the session saw the commit, not that it made it.
using LineTextFn = std::function<std::string(std::string_view line)>;

struct ScanResult {
    std::vector<std::string> mentioned; // shas of the batch the transcript mentions
    std::vector<std::string> produced;  // shas whose commit the transcript made
};

// The output of one call a transcript line records: the id of the call it answers, the
// commits it names (commits_named), whether the store says the call failed (a non-zero exit
// status), and when the call returned, where the line says the call had ended by then (an
// output of a run that goes on, such as one sent to the background, gives no such time).
struct CallOutput {
    std::string call_id;
    std::vector<std::string> commits;
    bool failed = false;
    bool refused = false;        // it holds git's refusal to commit (git_calls::holds_refusal)
    bool fast_forwarded = false; // git says it only fast-forwarded (git_calls::fast_forwarded)
    std::optional<double> returned = std::nullopt;
    unsigned said = 0; // its lines that say git made a commit (git_calls::made_lines)
    bool cut = false;  // the store filed it cut short (cut_short), or filed no text for it
};

// What the text of a call's output tells, read into `out`: the commits it names, git's refusal,
// a fast-forward, the lines that say a commit was made, and whether the store cut it short.
void read_output(CallOutput& out, std::string_view text);
// Whether raw text (a JSON line, escapes unread) may hold anything read_output reads: the cheap
// test before an output is parsed. An output whose line fails it tells nothing of the kind.
[[nodiscard]] bool may_tell_of_commits(std::string_view raw) noexcept;

// Whether an agent's store cut a command's output short: it holds the note an agent puts where
// it left lines out (Claude Code's "[N lines truncated]" or "Output too large ... saved to",
// Codex's "…N tokens truncated…", "Total output lines: N" or "[... omitted N of M lines ...]").
// The words in git's own output (a commit's subject) read as such a note too: the output is then
// taken as not whole, as it would be without them.
[[nodiscard]] bool cut_short(std::string_view output) noexcept;

// What one transcript line records of calls: the time of a commit call made on it, with the
// id the store files that call's output under (empty when it gives none) and what its command
// line tells of the commits it makes (`git_calls::commit_call`), and the outputs of calls it
// holds. A line may be both: a shell item that records a command and its output. A call asked
// to run in the background (`detached`) goes on after its output is filed: the time of that
// output does not bound it.
struct LineCalls {
    std::optional<double> commit_call;
    std::string call_id;
    std::vector<CallOutput> outputs;
    git_calls::CommitCall commit{};
    bool detached = false;
};

// Reads a transcript line for LineCalls. Outputs are wanted only once a commit call with an
// id waits for one (reading them costs a parse of a tool result); a line that records a
// commit call and its output together gives that output whatever `want_outputs` says.
using LineCallsFn = std::function<LineCalls(std::string_view line, bool want_outputs)>;

// The commits git's summary lines in a command's output name, in output order, each once. git
// ends the line at "\n" only; it reads "[<branch> <sha>] <subject>", where the branch part is
// a name git accepts for a branch (is_branch_name) or "detached HEAD", either with
// " (root-commit)" after it, and the sha is the 7 to 64 lower-case hexadecimal characters git
// abbreviated the new commit to (git's shortest unless told otherwise; a shorter run is too
// often a word). `git commit` prints one for the commit it made (so do cherry-pick, revert and
// an amend); a line of any other shape names nothing.
[[nodiscard]] std::vector<std::string> commits_named(std::string_view output);
// Whether git accepts `name` as a branch name (`git check-ref-format --branch`): no control
// character, blank, "~^:?*[\\", "..", "@{" or "//"; no part that starts with "." or ends with
// ".lock"; not starting with "-" or "/", not ending with "/" or "."; not "HEAD".
[[nodiscard]] bool is_branch_name(std::string_view name) noexcept;
// Whether raw transcript text (a JSON line, escapes unread) may hold such a line: the cheap
// test before a tool result is parsed.
[[nodiscard]] bool may_name_commit(std::string_view raw) noexcept;
// Finds a batch of commit shas in transcript text. A mention is a whole token (no ASCII
// letter or digit on either side; the letter of a white-space escape such as \n in raw JSON
// text does not count) that is the full sha or a prefix of it of at least 7 characters,
// matched in lower case as git prints it; a token that abbreviates several
// shas of the batch names none of them.
class ShaMatcher {
  public:
    // Shas that are not hexadecimal or are shorter than 7 characters are ignored.
    explicit ShaMatcher(const std::vector<std::string>& shas);

    // False when there is nothing to look for.
    [[nodiscard]] explicit operator bool() const noexcept { return !shas_.empty(); }

    // The distinct 7-character prefixes searched by, in batch order; no mention that
    // `found_in` accepts is shorter, so a substring prefilter on them drops nothing.
    [[nodiscard]] const std::vector<std::string>& prefixes() const noexcept { return prefixes_; }
    // The shas kept from the batch (lower case, each once), in batch order.
    [[nodiscard]] const std::vector<std::string>& shas() const noexcept { return shas_; }

    // The shas of the batch that `text` mentions, in order of first mention.
    [[nodiscard]] std::vector<std::string> found_in(std::string_view text) const;

    // Reads one transcript (JSON lines, any line length) once: the shas it mentions, and
    // the shas it produced. A line for which `calls` gives a time is a commit call, and the
    // outputs `calls` finds are filed under their calls; `commit_times` may time commits
    // outside the batch, and shas without a committer time take no part in the producer
    // signal. A mention stands in what `own_text` (when given) gives for a line, the agent's
    // own words; without it, anywhere on the line. Throws on a read error. A commit call
    // whose output names commits is known by them. Only git's own summary lines count, every
    // one of them (a loop makes as many commits as it runs), and a name is believed only when
    // it abbreviates one commit the walk knows (the batch and every other commit
    // `commit_times` holds): the call produced that commit when it is of the batch and lies in
    // the producer window (made during the call: a line quoted from an older commit claims
    // nothing), and no other. The time the call returned does not bound a name: git printed it
    // while the call ran, and the commit a rewritten one became is stamped by the rewrite,
    // which may be a later call. A name that abbreviates several names nothing; one that
    // abbreviates none is followed to the commit it became through the lineage only when the
    // session rewrote it itself (a later command of the call, or a later call, rewrites
    // commits), else names nothing. A call whose output names no commit produced what
    // made_by_call gives for it (and a merge commit its `git merge` made, by timing too), both
    // ending at the latest time its outputs say it returned, unless it was detached; it made
    // none when the store says it failed, or its output holds git's refusal where that tells
    // (`refusal_tells`).
    [[nodiscard]] ScanResult scan_transcript_calls(const stdfs::path& path,
                                                   const std::optional<CommitTimes>& commit_times,
                                                   const LineCallsFn& calls,
                                                   const LineTextFn& own_text = {}) const;

  private:
    static constexpr std::size_t FEW_PREFIXES = 4;

    std::vector<std::string> shas_;
    std::vector<std::string> prefixes_;
    std::unordered_set<std::uint64_t> prefix_set_; // the prefixes' 7 bytes, packed
};

// Whether a commit call at `call_time` may have made a commit stamped `commit_time`: at the
// committer time (whole seconds, so a call later in that second counts) or up to
// PRODUCER_WINDOW_SECONDS before it, and, where the store says when the call returned, no
// later than RETURN_SLACK_SECONDS after that.
[[nodiscard]] bool within_producer_window(double call_time, double commit_time,
                                          std::optional<double> returned = std::nullopt) noexcept;

// The commits of `batch` that a commit call at `call_time` (which returned at `returned`, where
// the store says) made. One call makes at most one commit: the first of `commits` at or after
// the call by committer time, when that lies in the producer window (every sha stamped that
// same second: whole seconds cannot tell them apart). `commits` may time commits outside the batch,
// those already recorded; when the call's first commit is one of them (or shares its second with
// one), the call is spent and made none of the batch: a later commit is someone else's. A commit
// the lineage shows made elsewhere (merged in, another committer) is passed over: it is neither the
// call's nor spends it.
[[nodiscard]] std::vector<std::string> made_by_call(double call_time, const CommitTimes& commits,
                                                    const std::vector<std::string>& batch,
                                                    std::optional<double> returned = std::nullopt);

// A quiet commit call, for made_in_order: when it was filed and, where its store says, when it
// returned.
struct TimedCall {
    double time = 0;
    std::optional<double> returned;
};

// The commits of `batch` that quiet calls filed together made, one list per call: calls filed
// before an earlier one returned (the calls of one model message) run one after the other, so the
// n-th commit after the first call's start is the n-th call's, when it lies within that call's own
// window's end (PRODUCER_WINDOW_SECONDS after it was filed, RETURN_SLACK_SECONDS after it
// returned); a call whose next commit lies past its end made none, and that commit stays for the
// next call. The commits of `named` (those other calls filed with them name) and those made
// elsewhere are passed over; a call whose commit is one already recorded, or shares its second
// with one, claims none, as made_by_call.
[[nodiscard]] std::vector<std::vector<std::string>>
made_in_order(const std::vector<TimedCall>& calls, const CommitTimes& commits,
              const std::vector<std::string>& batch, const std::vector<std::string>& named);

// The answer of a commit scan: per sha, the producing sessions when there are any, else the
// mentioning ones; each session once, in first-found order; shas in first-found order.
[[nodiscard]] ShaSessions merge_scan(const ShaSessions& mentioned, const ShaSessions& produced);

// Whether `path` (which need not exist) lies at or below `root` once every existing link in
// both is resolved: where adapters write into a repository, a committed link must not lead
// the write elsewhere. False when either cannot be resolved.
[[nodiscard]] bool resolves_inside(const stdfs::path& path, const stdfs::path& root) noexcept;

// Writes skills into the repository's .agents/skills for the agents that read that shared
// directory, leaving alone the folders the npx skills package installed there. Throws when
// the directory resolves outside the repository or cannot be written.
void write_agents_skills_beside_npx(const stdfs::path& repo_root, const std::vector<Json>& skills);

} // namespace korvid::adapter
