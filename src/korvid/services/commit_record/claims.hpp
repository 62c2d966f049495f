#pragma once
// The sessions the agents' adapters claim for commits: every adapter's scan of its own store,
// and the one session a commit is given to, for every record that attributes commits after the
// fact (the catch-up walk, and the attestation filed for a commit whose own record did not
// complete).

#include "korvid/agents/adapter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvid::commit_record::detail {

// One agent session: the agent's registry key and the session id.
using Claim = std::pair<std::string, std::string>;

// Per sha, the sessions of every agent that made the commit and those that only mention it.
struct Claims {
    std::unordered_map<std::string, std::vector<Claim>> produced;
    std::unordered_map<std::string, std::vector<Claim>> mentioned;
};

// Every adapter is asked once for the whole batch; a failing scan costs only its own claims.
[[nodiscard]] Claims scan_sessions(const std::filesystem::path& repo_root,
                                   const std::vector<std::string>& pending,
                                   std::optional<double> since,
                                   const adapter::CommitTimes& commit_times);

// The one session a commit is given to. A session that made the commit outranks every session
// that only mentions it, in whichever agent (a `git log` elsewhere prints every sha); mentions
// decide only when no session made it. Two claims of the same rank, even the same session
// twice, leave the commit to "unknown" rather than guess. With `agent` (the agent the commit's
// own record environment named), only that agent's sessions are counted.
[[nodiscard]] const Claim* sole_claim(const Claims& claims, const std::string& sha,
                                      const std::optional<std::string>& agent = std::nullopt);

} // namespace korvid::commit_record::detail
