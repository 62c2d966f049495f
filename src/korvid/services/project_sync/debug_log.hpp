#pragma once
// How much of a failed sync reaches the user, and where. Results carry only an error's class
// name (korvid::error_class_name), never its message, since messages can hold paths, URLs and
// response bodies. The full diagnosis of a failed context refresh goes only into
// `.korvid/.platform/logs/sync.log`, readable by its owner alone, and only when the user opts
// in with KORVID_DEBUG.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::project_sync {

// The debug log is cut when it grows past this many bytes...
inline constexpr std::size_t SYNC_LOG_MAX_BYTES = 256'000;
// ...to its last this many bytes, wherever that falls.
inline constexpr std::size_t SYNC_LOG_KEEP_BYTES = 128'000;

// The one reader of KORVID_DEBUG: on for "1", "true", "yes" or "on" (trimmed, any case).
[[nodiscard]] bool korvid_debug_enabled() noexcept;

// `.korvid/.platform/logs/sync.log` of the repository.
[[nodiscard]] std::filesystem::path sync_log_path(const std::filesystem::path& repo_root);

namespace detail {

// The error and every error nested inside it, causes first, each as "<class>: <message>",
// separated by a line saying the one above caused the next; ends with a line break.
[[nodiscard]] std::string format_error_chain(std::exception_ptr error);

// Appends one record (time, stage, the error chain) to the debug log and returns its path;
// absent when anything failed (nothing is said about that: this log is the last resort).
// `logs/` is created 0700 and the log 0600 without following a link; a log past
// SYNC_LOG_MAX_BYTES is first replaced atomically by its last SYNC_LOG_KEEP_BYTES. It does
// not consult KORVID_DEBUG: callers ask korvid_debug_enabled() first.
[[nodiscard]] std::optional<std::filesystem::path>
write_sync_debug_log(const std::filesystem::path& repo_root, std::string_view stage,
                     std::exception_ptr error) noexcept;

} // namespace detail
} // namespace korvid::project_sync
