#pragma once
// git access of the attestation service: every query goes through the one git runner, with
// the repository root as working directory and the runner's 10 s time limit.

#include "korvid/services/recordrelay_records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::recordrelay::detail {

// git's standard output with surrounding white space removed; the empty text on any failure
// (git missing, a non-zero exit, the time limit, output over the runner's cap). Without a
// `cwd` git runs in the current directory.
[[nodiscard]] std::string git(const std::vector<std::string>& args,
                              const std::optional<stdfs::path>& cwd = std::nullopt);

// `git rev-parse <args>` through git(); "unknown" when that answers the empty text.
[[nodiscard]] std::string git_rev_parse(const std::vector<std::string>& args,
                                        const std::optional<stdfs::path>& cwd = std::nullopt);

// True for a full commit id: 40 or 64 lower-case hexadecimal characters.
[[nodiscard]] bool is_valid_commit_hash(std::string_view value) noexcept;

} // namespace korvid::recordrelay::detail
