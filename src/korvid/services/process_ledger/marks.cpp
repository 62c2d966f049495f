// Milestones: the validated write (kind, confined and hashed reference, monotonic review
// rounds) and the flat entries every reader sees.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <cerrno>
#include <system_error>

namespace korvid::process_ledger {
namespace {

// Joins the accepted kinds with commas for the error that rejects an unknown one.
std::string all_kinds() {
    std::string out;
    for (const auto kind : MILESTONE_KINDS) {
        if (!out.empty())
            out += ", ";
        out += kind;
    }
    return out;
}

// A stored round as the scan counts it: an integer, or a boolean as 0 or 1.
std::optional<std::int64_t> round_of(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    // Capped before the cast: a larger stored value would otherwise turn negative and lose to
    // every real round in the scan.
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// Throws only for review-round. With 3 as the highest stored round, 3 and 2 are refused and 5 is
// accepted, as gaps are allowed; in a ledger without rounds the first must be at least 1.
void check_round(const std::vector<Json>& records, std::string_view kind, std::int64_t round) {
    const std::int64_t last = detail::last_review_round(records);
    if (kind == "review-round" && round <= last)
        throw LedgerValidationError("review round must be monotonic: got " + std::to_string(round) +
                                    ", last was " + std::to_string(last));
}

Json seq_of(const Json& record) {
    return record.contains("seq") ? record["seq"] : Json();
}

} // namespace

std::string detail::file_sha256(const stdfs::path& path) {
    auto digest = hash::sha256_file(path);
    if (!digest)
        throw stdfs::filesystem_error("cannot read reference", path, digest.error().error_code());
    return std::move(*digest);
}

// Gives the highest round, not the latest written, so stored rounds 2, 5, 3 yield 5. It starts at
// 0, which is also the answer when no round can be read, and negative rounds never lower it.
std::int64_t detail::last_review_round(const std::vector<Json>& records) {
    std::int64_t last = 0;
    for (const Json& record : records) {
        if (!record.contains("data"))
            continue;
        const Json& data = record["data"];
        if (!data.is_object()) // a hand-edited non-mapping holds no round
            continue;
        const auto kind = data.find("kind");
        if (kind == data.end() || *kind != "review-round")
            continue;
        const auto round = data.find("round");
        if (round == data.end())
            continue;
        if (auto value = round_of(*round))
            last = std::max(last, *value);
    }
    return last;
}

// Everything is validated and the reference hashed before append_checked is called, so a refused
// mark throws without reaching the append.
Json mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
    if (!is_milestone_kind(kind))
        throw LedgerValidationError("unknown milestone kind " + text::quoted(kind) +
                                    " (valid: " + all_kinds() + ")");
    Json data = Json::object();
    data["kind"] = std::string(kind);
    if (options.ref) {
        // The checks and the hash use the resolved path, while the record keeps the reference as
        // the caller wrote it.
        const auto safe = path_guard::resolve_safe_path(*options.ref, repo_root);
        if (!safe.ok())
            throw LedgerValidationError("invalid ref: " + safe.error);
        if (!fs::present(safe.path))
            throw LedgerValidationError("ref does not exist: " + *options.ref);
        // A folder has no bytes to hash, and a named pipe or a device would be read until a
        // writer closes it, if ever.
        std::error_code ec;
        if (!stdfs::is_regular_file(safe.path, ec))
            throw LedgerValidationError("ref is not a regular file: " + *options.ref);
        data["ref"] = *options.ref;
        data["ref_hash"] = detail::file_sha256(safe.path);
    }
    if (options.round) {
        // Refuses a stale round early, before the append begins. A round given with another kind
        // passes this check and is stored as it is.
        check_round(read(repo_root, slug), kind, *options.round);
        data["round"] = *options.round;
    }
    // Null and empty evidence is left out of the record; milestones() later presents the missing
    // field as an empty object.
    if (options.evidence && !options.evidence->is_null() && !options.evidence->empty())
        data["evidence"] = *options.evidence;

    AppendOptions append_options{options.agent, options.session_id, options.provenance};
    // Stays empty unless a review round is being marked, so other marks carry no second check.
    std::function<void()> recheck;
    if (options.round && kind == "review-round") {
        // Two marks at one moment must not both pass against the same last round: the check
        // is made again while the lock is held.
        recheck = [&] { check_round(read(repo_root, slug), kind, *options.round); };
    }
    // The recheck captures this function's locals by reference, so it must run before this call
    // returns and must not be kept for later.
    return detail::append_checked(repo_root, slug, "milestone", data, append_options, recheck);
}

// Flattens each milestone record into one entry, in ledger order: the members of its data, joined
// by fields taken from the record around it. Records of other events are skipped silently,
// malformed milestones with a debug line.
std::vector<Json> milestones(const std::vector<Json>& records) {
    std::vector<Json> entries;
    for (const Json& record : records) {
        if (!record.is_object())
            continue;
        const auto event = record.find("event");
        if (event == record.end() || *event != "milestone")
            continue;
        // Missing or null data does not drop the record: it yields an entry without a kind. Data
        // of any other type that is not an object does drop it.
        const Json data = record.contains("data") ? record["data"] : Json();
        if (data.is_object()) {
            const auto kind = data.find("kind");
            // A missing or null kind is let through; only a present kind of another type is
            // refused, so readers find a string, null or nothing.
            if (kind != data.end() && !kind->is_string() && !kind->is_null()) {
                logger().debug("Ledger record seq={} dropped: non-string kind",
                               json::text_form(seq_of(record)));
                continue;
            }
        } else if (!data.is_null()) {
            logger().debug("Ledger record seq={} dropped: data is not an object",
                           json::text_form(seq_of(record)));
            continue;
        }
        // The data is copied first and the record's own fields are written over it, so a "seq" or
        // "ts" inside data cannot replace the real one.
        Json entry = data.is_object() ? data : Json::object();
        // Evidence that is not an object is replaced by an empty one here.
        entry["evidence"] = evidence_of(entry);
        entry["ts"] = record.contains("ts") ? record["ts"] : Json();
        entry["seq"] = seq_of(record);
        entry["session_id"] = record.contains("session_id") ? record["session_id"] : Json();
        // The default applies only when the key is absent; a stored null stays null.
        entry["provenance"] =
            record.contains("provenance") ? record["provenance"] : Json(DEFAULT_PROVENANCE);
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace korvid::process_ledger
