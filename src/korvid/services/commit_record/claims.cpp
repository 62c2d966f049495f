/*
 * Merges the session claims of each registered adapter into one table keyed by sha, kept apart by
 * rank, from which a commit's single claimant is then picked by counting entries.
 */
#include "korvid/services/commit_record/claims.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/services/commit_record/records.hpp"
#include "korvid/support/fail_soft.hpp"

#include <exception>

namespace korvid::commit_record::detail {

Claims scan_sessions(const stdfs::path& repo_root, const std::vector<std::string>& pending,
                     std::optional<double> since, const adapter::CommitTimes& commit_times) {
    Claims claims;
    for (const adapter::AgentAdapter* one : registry::iter_adapters()) {
        try {
            const adapter::CommitClaims found =
                one->commit_claims(repo_root, pending, since, commit_times);
            // Repeats are kept as they come, because sole_claim counts entries, not distinct
            // sessions.
            for (const auto& [sha, sessions] : found.produced)
                for (const auto& session : sessions)
                    claims.produced[sha].emplace_back(std::string(one->name()), session);
            for (const auto& [sha, sessions] : found.mentioned)
                for (const auto& session : sessions)
                    claims.mentioned[sha].emplace_back(std::string(one->name()), session);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "{} session scan failed (best-effort)", one->name());
        }
    }
    return claims;
}

// The result points into `claims`, so it must not outlive that object; null means no claim or a
// tie.
const Claim* sole_claim(const Claims& claims, const std::string& sha,
                        const std::optional<std::string>& agent) {
    for (const auto* rank : {&claims.produced, &claims.mentioned}) {
        const auto hits = rank->find(sha);
        if (hits == rank->end())
            continue;
        const Claim* sole = nullptr;
        std::size_t count = 0;
        for (const Claim& claim : hits->second) {
            // Filtering comes before counting: with one producing session each from agents A and
            // B, no `agent` gives null, while A gives A's session.
            if (agent && claim.first != *agent)
                continue;
            sole = &claim;
            ++count;
        }
        // A tie among producers ends the search here; mentions are reached only at a count of
        // zero.
        if (count > 0)
            return count == 1 ? sole : nullptr;
    }
    return nullptr;
}

} // namespace korvid::commit_record::detail
