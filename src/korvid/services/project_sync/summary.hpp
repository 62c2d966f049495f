#pragma once
// The short text an agent receives when one of its sessions starts in a repository: the
// project and agent, what the local cache holds (architecture elements, rules, domain specs),
// whether that cache is stale, incomplete, fresh or empty, and how many commit records wait
// for upload. Built only from files already on disk: no network, no child process, no write.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace korvid::project_sync {

// A cache whose files are older than this (seconds) is stale, when the repository
// configuration holds no sync stamp to judge by.
inline constexpr double STALE_THRESHOLD_SECONDS = 86400;

// The summary for the platform directory `cache_dir` (`<work tree>/.korvid/.platform`): lines
// joined by "\n", no newline after the last. `project_id` is shown unless null, zero or empty;
// `agent_name` unless absent or empty. Never throws for anything found on disk.
[[nodiscard]] std::string generate_session_summary(const std::filesystem::path& cache_dir,
                                                   const json::Json& project_id,
                                                   const std::optional<std::string>& agent_name);

namespace detail {

// The number of architecture elements in a state document's text: the entries of
// `architecture.elements` (or of `architecture` itself when it has no `elements`) whose
// value is a mapping. 0 for text that is not YAML or not of that shape.
[[nodiscard]] std::size_t count_state_elements(std::string_view state_text) noexcept;

// The cached spec files directly inside `specs_dir` (".md", ".yaml", ".yml"); 0 when the
// directory is missing, cannot be listed, or leads out of the work tree `root`.
[[nodiscard]] std::size_t count_spec_files(const std::filesystem::path& root,
                                           const std::filesystem::path& specs_dir) noexcept;

} // namespace detail

} // namespace korvid::project_sync
