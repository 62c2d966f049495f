#pragma once
// How many rules the local cache holds, and whether that number can be trusted. A bare count
// of zero cannot tell "the project has no rules" from "never synced", "the cached file is
// damaged" or "the last fetch was refused"; an agent reading zero would attest to vacuous
// compliance. The state keeps the count and the outcome of the last fetch apart and names
// which case holds. Read offline from the platform directory; never writes, logs or throws.
//
// The entity tag stored for a cached artifact is only worth sending while the file it stands
// for is still a usable cache: `etags_backed_by_cache` drops the others, so a deleted or
// damaged file is fetched again (a 200) instead of being answered 304 for ever while the
// rules count above reads a partial file as trustworthy.

#include "korvid/support/json/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::rules_cache {

namespace stdfs = std::filesystem;

// The sections of "korvidrules.yaml" whose entries are rules, in counting order.
inline constexpr std::array<std::string_view, 6> RULE_SECTIONS = {
    "principles", "adrs", "checks", "invariants", "constraints", "guardrails"};

struct RulesCacheState {
    std::optional<std::int64_t> count;             // absent: no file, or an unreadable one
    std::optional<std::int64_t> last_fetch_status; // absent: nothing usable recorded
    bool unreadable = false; // the file exists but is not text, not YAML, or not a mapping

    // A fetch is known to have failed: a status is recorded and it is neither 200 nor 304.
    [[nodiscard]] bool fetch_failed() const noexcept;
    // The count reflects the service's rules.
    [[nodiscard]] bool trustworthy() const noexcept;
    // One line naming the case, for a person or an agent.
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const RulesCacheState&, const RulesCacheState&) = default;
};

// The state of the rules cache in `cache_dir` (the repository's platform directory): the
// status recorded under `cache.fetch_status.korvidrules` of its "config.yaml", and the rule
// count of its "korvidrules.yaml". Every read or parse failure is folded into the state.
[[nodiscard]] RulesCacheState read_rules_cache_state(const stdfs::path& cache_dir) noexcept;

// The stored entity tags (key -> tag) of a repository without those whose cache is gone: a
// declarative artifact's tag when its "<name>.yaml" is missing or does not hold a YAML
// mapping, and the "specs" tag when the specs cache holds no "<domain>/spec.md" and the
// canonical docs directory no "*.md". Other keys are kept. A value that is not a mapping
// gives the empty mapping. Never throws.
[[nodiscard]] json::Json etags_backed_by_cache(const stdfs::path& repo_root,
                                               const json::Json& etags) noexcept;

// Whether the file exists and holds a UTF-8 YAML document whose top level is a mapping.
[[nodiscard]] bool holds_yaml_mapping(const stdfs::path& file) noexcept;

// That mapping; absent when the file is missing or holds anything else. Quiet: it logs
// nothing, for readers that report only through what they return.
[[nodiscard]] std::optional<json::Json> read_yaml_mapping(const stdfs::path& file) noexcept;

} // namespace korvid::rules_cache
