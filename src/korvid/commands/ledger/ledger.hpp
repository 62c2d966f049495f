#pragma once
// `korvid ledger`: the process ledger of in-flight changes, one view per verb. `mark` (hidden)
// appends one validated milestone, typed by a person, run by an agent, or fired by an
// agent's plan-approval hook (`--from-hook`, which never fails the agent); `process` shows
// the derived process section; `show` lists the raw records and checks their chain.
//
// Files by job: the group, `mark` and its hook path (ledger.cpp); `process` and
// `show` (ledger/views.cpp).

#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::ledger {

using json::Json;
namespace stdfs = std::filesystem;

// Adds `ledger` to the root command.
void register_commands(CLI::App& root);

namespace detail {

// The `--evidence key=value` list as a mapping: all-digit values become integers, a later
// key replaces an earlier one. Throws UsageError for a value without "=" or with no key.
[[nodiscard]] Json parse_evidence(const std::vector<std::string>& pairs);

// Throws CommandError when a bypassed-control milestone lacks a non-blank control or reason.
void require_bypass_evidence(std::string_view kind, const Json& evidence);

// Whether the repository's configuration lets hooks mark milestones: only `harness.loops`
// exactly false turns them off (a harness section that is empty or not a mapping reads as
// an empty mapping).
[[nodiscard]] bool hook_marks_enabled(const Json& config);

// The kind and evidence a hook payload turns into a milestone, or absent to record nothing.
struct Enriched {
    std::string kind;
    Json evidence;
};
[[nodiscard]] std::optional<Enriched> enrich_from_hook(std::string_view kind, const Json& payload,
                                                       const Json& evidence);

// Whether the ledger's last record already is this milestone (the same approved plan).
// Reads only the tail of the ledger.
[[nodiscard]] bool duplicate_at_head(const stdfs::path& repo_root, std::string_view slug,
                                     std::string_view kind, const Json& evidence);

// "no active change", with the in-flight slugs when there are any.
[[nodiscard]] std::string no_active_change(const stdfs::path& repo_root);

} // namespace detail

// `ledger process` and `ledger show` (ledger/views.cpp).
void add_view_commands(CLI::App& group);

} // namespace korvid::ledger
