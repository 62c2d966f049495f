// The process section of an attestation, always derived from the change's ledger (never
// taken from what an agent wrote). Every value comes from one read of the ledger, so they
// agree with each other while other processes append.

#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/json/member.hpp"

namespace korvid::process_ledger {
namespace {

Json trimmed(const Json& milestone) {
    Json out = Json::object();
    for (const auto& [key, value] : milestone.items())
        if (key != "session_id" && !value.is_null())
            out[key] = value;
    return out;
}

Json test_entry(const Json& milestone) {
    const Json evidence = evidence_of(milestone);
    Json entry = Json::object();
    const Json cmd = json::member(evidence, "cmd");
    entry["cmd"] = json::is_falsy(cmd) ? json::member(milestone, "cmd") : cmd;
    entry["exit"] = evidence.contains("exit") ? evidence["exit"] : json::member(milestone, "exit");
    entry["ts"] = json::member(milestone, "ts");
    return entry;
}

} // namespace

std::optional<Json> derive_process_section(const stdfs::path& repo_root, std::string_view slug) {
    const std::vector<Json> records = read(repo_root, slug);
    if (records.empty())
        return std::nullopt;
    const bool verified = verify_chain(records).ok;
    const std::vector<Json> entries = milestones(records);

    Json tests = Json::array();
    Json trimmed_entries = Json::array();
    std::int64_t review_rounds = 0;
    std::optional<Json> spec;
    for (const Json& m : entries) {
        const Json kind = json::member(m, "kind");
        if (kind == "tests-run" && is_credited(m))
            tests.push_back(test_entry(m));
        if (kind == "review-round")
            ++review_rounds;
        if (kind == "spec-approved") {
            spec = Json::object();
            (*spec)["path"] = json::member(m, "ref");
            (*spec)["hash"] = json::member(m, "ref_hash");
            (*spec)["approved_at"] = json::member(m, "ts");
            const Json source = json::member(evidence_of(m), "source");
            if (!json::is_falsy(source))
                (*spec)["source"] = source;
        }
        trimmed_entries.push_back(trimmed(m));
    }

    Json section = Json::object();
    section["tier"] = "milestone";
    section["slug"] = std::string(slug);
    Json ledger = Json::object();
    ledger["records"] = static_cast<std::int64_t>(records.size());
    ledger["head"] = json::member(records.back(), "hash");
    ledger["chain_verified"] = verified;
    section["ledger"] = std::move(ledger);
    section["milestones"] = std::move(trimmed_entries);
    section["review_rounds"] = review_rounds;
    if (!tests.empty())
        section["tests"] = std::move(tests);
    if (spec)
        section["spec"] = std::move(*spec);
    return section;
}

} // namespace korvid::process_ledger
