#pragma once
// The linked repository's memory cache read back: shared by the memory service and the
// adapters' usage counts, which sit on different layers.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>

namespace korvid::memory_cache {

// The cache rows, or absent when there is no usable cache (missing, unreadable, not UTF-8,
// not JSON). Rows of the older {"memories": [...]} shape come back as the list.
[[nodiscard]] std::optional<json::Json> read_cache(const std::filesystem::path& repo_root) noexcept;

} // namespace korvid::memory_cache
