#pragma once
// The process ledger: one append-only, hash-chained JSON-lines file per in-flight change
// slug, holding the milestones agents and hooks record for it.
//
// The slug is the key, not the session: several sessions may append to one slug at once,
// serialised by the ledger's sidecar lock (which fails open). The chain makes casual edits
// visible; it proves nothing against someone who rewrites the whole file, so every consumer
// reports the verdict instead of claiming more.
//
// Readers tolerate everything a crash or a hand edit leaves behind: a line that is not
// UTF-8, not JSON or not an object is skipped, never raised, so one damaged line cannot
// disable a ledger. Writers validate before anything is written (LedgerValidationError).
//
// Files by job: records and chain (process_ledger/records.cpp), the canonical form of a line
// from its bytes (process_ledger/canon.cpp), marking and listing
// (process_ledger/marks.cpp), crediting (process_ledger/credit.cpp), sealed and in-flight
// (process_ledger/flight.cpp), the process section (process_ledger/process.cpp), session
// pointers (process_ledger/pointers.cpp), slug resolution (process_ledger/slugs.cpp).

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::process_ledger {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

using Json = json::Json;
namespace stdfs = std::filesystem;

// ---- Vocabulary ---------------------------------------------------------------------------

// The only kinds a milestone may have, sorted (messages list them in this order).
inline constexpr std::array<std::string_view, 13> MILESTONE_KINDS{
    "bypassed-control", "dod-checked",  "gate-yield",      "human-approved", "released",
    "review-clean",     "review-round", "rules-evaluated", "scope-changed",  "sealed",
    "spec-approved",    "tests-run",    "wave-verified",
};

// Who witnessed an event: a hand-typed claim, one the harness derived from a tool event it
// observed, or the platform. Sorted.
inline constexpr std::array<std::string_view, 3> PROVENANCE_LEVELS{"harness", "platform", "self"};
inline constexpr std::string_view DEFAULT_PROVENANCE = "self";

// The prev_hash of the first record of every ledger.
inline constexpr std::string_view GENESIS = "genesis";

// A pointer expires this long after it was last written.
inline constexpr double POINTER_TTL_SECONDS = 21600;

// A milestone failed write-time validation (bad kind, missing ref, ...).
class LedgerValidationError : public ValueError {
  public:
    using ValueError::ValueError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "LedgerValidationError";
    }
};

[[nodiscard]] bool is_milestone_kind(std::string_view kind) noexcept;
[[nodiscard]] bool is_provenance_level(std::string_view level) noexcept;

// ---- Records and the hash chain -----------------------------------------------------------

struct AppendOptions {
    std::optional<std::string> agent{};      // empty or absent: the detected agent, else null
    std::optional<std::string> session_id{}; // stored exactly as passed; absent: null
    std::string provenance{DEFAULT_PROVENANCE};
};

// Appends one chained record {seq, ts, session_id, agent, event, data, provenance, prev_hash,
// hash} to the slug's ledger under its sidecar lock and returns it. Throws
// LedgerValidationError for a slug that is not a whole change slug or an unknown
// provenance (nothing written), and the I/O error when the file cannot be written.
Json append(const stdfs::path& repo_root, std::string_view slug, std::string_view event,
            const Json& data, const AppendOptions& options = {});

// Every record of the slug's ledger that parses as a JSON object, oldest first. Empty for a
// bad slug or a missing ledger; lines that are not UTF-8, not JSON or not objects are
// skipped. Throws only when an existing ledger cannot be read at all.
[[nodiscard]] std::vector<Json> read(const stdfs::path& repo_root, std::string_view slug);

struct ChainVerdict {
    bool ok = true;
    std::optional<Json> first_bad_seq{}; // the failing record's seq, or the expected one
};

// Checks seq, prev_hash and hash record by record; the first failure is reported.
[[nodiscard]] ChainVerdict verify_chain(const std::vector<Json>& records);

// A ledger's text as a reader shows it: the newest record and the chain verdict, the same as
// read() and verify_chain() give for that text. Lines already in the writer's form are checked
// from their bytes, without building every record.
struct LedgerCheck {
    std::optional<Json> newest; // the last line that parses as an object
    ChainVerdict verdict;
};
[[nodiscard]] LedgerCheck check_ledger(std::string_view bytes);

// SHA-256 (hex) of the record's canonical form: every top-level key but "hash", keys sorted
// at every level, compact separators, ASCII escapes.
[[nodiscard]] std::string record_hash(const Json& record);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
[[nodiscard]] std::string utc_now();

// ---- Marking and listing milestones --------------------------------------------------------

struct MarkOptions {
    std::optional<std::string> ref{};
    std::optional<std::int64_t> round{};
    std::optional<Json> evidence{};
    std::optional<std::string> agent{};
    std::optional<std::string> session_id{};
    std::string provenance{DEFAULT_PROVENANCE};
};

// Validates a milestone (kind, reference inside the repository and existing, monotonic
// review rounds) and appends it as event "milestone". Throws LedgerValidationError.
Json mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options = {});

// The flat milestone entries of a ledger's records: the data with evidence, ts, seq,
// session_id and provenance laid over it. Records of other events and records whose data is
// not an object (or whose kind is not text) are left out.
[[nodiscard]] std::vector<Json> milestones(const std::vector<Json>& records);

// ---- Crediting -----------------------------------------------------------------------------

[[nodiscard]] bool is_credited(const Json& milestone);
// "" when credited, else the reason in plain words.
[[nodiscard]] std::string why_uncredited(const Json& milestone);
// The entries of that kind that are recorded but not credited, in order.
[[nodiscard]] std::vector<Json> uncredited(const std::vector<Json>& ms, std::string_view kind);
[[nodiscard]] std::set<std::string> credited_kinds(const std::vector<Json>& ms);
// The entry's evidence when it is a mapping, else an empty mapping.
[[nodiscard]] Json evidence_of(const Json& milestone);

// ---- Sealed and in-flight changes ----------------------------------------------------------

[[nodiscard]] bool is_sealed(const stdfs::path& repo_root, std::string_view slug);
// Slugs with a change-spec folder or a ledger whose ledger holds no sealed milestone, sorted.
[[nodiscard]] std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root);
// The same slugs in the same order, each handed over with its ledger text as the sealed test
// read it (empty when the change has no ledger yet), so that a caller showing the ledgers
// reads each one once. Throws as is_sealed does when a ledger cannot be read.
void for_each_in_flight(
    const stdfs::path& repo_root,
    const std::function<void(const std::string& slug, std::string_view ledger)>& visit);

// ---- Process section -----------------------------------------------------------------------

// The `process` section of an attestation derived from the slug's ledger; absent when the
// ledger holds no records.
[[nodiscard]] std::optional<Json> derive_process_section(const stdfs::path& repo_root,
                                                         std::string_view slug);

// ---- Session pointers ----------------------------------------------------------------------

struct SessionIdentity {
    std::string provider;
    std::string session_id;
    friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// The (provider, session id) of the calling session, from the arguments and the environment
// (KORVID_AGENT, KORVID_LOOP_SESSION_ID, KORVID_SESSION_ID, then the agent's own variables).
[[nodiscard]] std::optional<SessionIdentity>
session_identity(const std::optional<std::string>& agent = std::nullopt,
                 const std::optional<std::string>& session_id = std::nullopt);

// "default" without an identity; else provider-session with every character that is not a
// Unicode letter or number, "-" or "_" replaced by "-", cut to 128 code points.
[[nodiscard]] std::string resolve_pointer_key(const std::optional<std::string>& session_id = {},
                                              const std::optional<std::string>& agent = {});

// Removes every pointer file bound to the slug, fresh or expired; unreadable ones stay.
void clear_pointers_for_slug(const stdfs::path& repo_root, std::string_view slug);

// ---- Slug resolution -----------------------------------------------------------------------

struct ResolveOptions {
    std::optional<std::string> explicit_slug{};
    std::optional<std::string> session_id{};
    std::optional<std::string> agent{};
    bool allow_mint = true;
};

// Explicit slug, the session's pointer, the "default" pointer, the sole in-flight change,
// then a freshly minted ad-hoc slug (bound through a pointer). Absent only when minting is
// not allowed and nothing resolved.
[[nodiscard]] std::optional<std::string> resolve_slug(const stdfs::path& repo_root,
                                                      const ResolveOptions& options = {});

// Explicit slug or the session's own pointer; no fallbacks, nothing written.
[[nodiscard]] std::optional<std::string>
resolve_session_slug(const stdfs::path& repo_root,
                     const std::optional<std::string>& explicit_slug = std::nullopt,
                     const std::optional<std::string>& session_id = std::nullopt,
                     const std::optional<std::string>& agent = std::nullopt);

// Binds the session to a freshly minted ad-hoc slug; absent when it has no identity.
[[nodiscard]] std::optional<std::string>
bind_session_slug(const stdfs::path& repo_root,
                  const std::optional<std::string>& session_id = std::nullopt,
                  const std::optional<std::string>& agent = std::nullopt);

// The last line of the ledger file that parses as an object (read from the tail backwards),
// and whether the file ends without a line feed.
struct Tail {
    std::optional<Json> last;
    bool needs_newline = false;
};
[[nodiscard]] Tail read_tail(const stdfs::path& ledger);

namespace detail {

// Where a ledger file of the repository (`file`, a ledger or a session pointer) is written:
// its place inside the repository, or confine::OutsideWorkspaceError with the one refusal
// line when a committed link carries it out, or when `.korvid`, `.korvid/.platform` or the
// ledger folder is a link at all (one to another folder of the repository would put this
// machine's ledger where `.gitignore` does not keep it out of the next `git add -A`).
[[nodiscard]] stdfs::path ledger_place(const stdfs::path& repo_root, const stdfs::path& file);

// The active agent's registry name, or absent; never throws.
[[nodiscard]] std::optional<std::string> detect_agent() noexcept;

// append() with a check that runs under the ledger's lock, after the previous record is
// known and before anything is written; it may throw to refuse the record.
Json append_checked(const stdfs::path& repo_root, std::string_view slug, std::string_view event,
                    const Json& data, const AppendOptions& options,
                    const std::function<void()>& under_lock);

// The records of ledger text, as read() takes them from a file.
[[nodiscard]] std::vector<Json> parse_records(std::string_view bytes);

// The canonical form of one ledger line taken from its own bytes (process_ledger/canon.cpp).
class LineCanon {
  public:
    // True when the line is one JSON object written as the writer writes records, but for the
    // order of its keys: then text() is the form record_hash() hashes, and seq, prev_hash and
    // hash hold those top-level members' text as written (strings with their quotes), absent
    // when missing. False declines the line: it must be parsed and written out instead.
    [[nodiscard]] bool read(std::string_view line);
    [[nodiscard]] std::string_view text() const noexcept { return out_; }

    std::optional<std::string_view> seq;
    std::optional<std::string_view> prev_hash;
    std::optional<std::string_view> hash;

  private:
    struct Member {
        std::string_view key;
        std::size_t begin; // the span of `"key":value` in out_
        std::size_t end;
    };
    bool value(int depth);
    bool word(std::string_view w);
    bool number();
    [[nodiscard]] bool escape_as_written(std::size_t at) const;
    bool string_token(std::string_view& token, bool& escaped);
    bool string_value();
    bool array(int depth);
    bool object(int depth, bool top);
    bool close(std::size_t base, std::size_t first);

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string out_;
    std::vector<Member> members_;
    std::string scratch_;
};

// Lowercase hex SHA-256 of a file's bytes; throws when it cannot be read.
[[nodiscard]] std::string file_sha256(const stdfs::path& path);

// The highest integer review round recorded in the records (0 when none).
[[nodiscard]] std::int64_t last_review_round(const std::vector<Json>& records);

[[nodiscard]] std::optional<Json> exit_reported(const Json& milestone);
[[nodiscard]] bool exit_says_passed(const Json& milestone);

// The pointer of a key: the mapping as read when valid, else absent (expired files removed).
[[nodiscard]] std::optional<Json> read_pointer(const stdfs::path& repo_root, std::string_view key);
void write_pointer(const stdfs::path& repo_root, std::string_view key, std::string_view slug,
                   const std::optional<std::string>& session_id);

// The first free "adhoc-YYYYMMDD-N" of the current UTC day.
[[nodiscard]] std::string mint_adhoc_slug(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::process_ledger
