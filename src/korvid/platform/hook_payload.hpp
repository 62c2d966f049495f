#pragma once
// The agent's hook event, one JSON object on standard input. Whatever arrives, the answer is
// a mapping: anything that is not a JSON object (nothing, a terminal, a list, text that is
// not JSON, more than MAX_HOOK_PAYLOAD_BYTES) reads as the empty mapping. Never throws.

#include "korvid/support/json/json.hpp"

#include <chrono>
#include <cstddef>
#include <istream>

namespace korvid::hook_payload {

inline constexpr std::size_t MAX_HOOK_PAYLOAD_BYTES = std::size_t{16} * 1024 * 1024;

// How long a hook waits for its payload before going on without it; an agent that leaves
// the pipe open must not hold the hook (and the agent) forever.
inline constexpr std::chrono::milliseconds HOOK_PAYLOAD_TIMEOUT{5000};

// Reads standard input; a terminal is not read at all.
[[nodiscard]] json::Json read_hook_payload() noexcept;

// Reads the descriptor until end of file, the size bound or the timeout.
[[nodiscard]] json::Json
read_hook_payload(int fd, std::chrono::milliseconds timeout = HOOK_PAYLOAD_TIMEOUT) noexcept;

// Reads the stream until end of file or the size bound.
[[nodiscard]] json::Json read_hook_payload(std::istream& in) noexcept;

namespace detail {
// The payload's mapping from raw bytes (the empty mapping for anything else).
[[nodiscard]] json::Json payload_from_bytes(std::string_view bytes) noexcept;
} // namespace detail

} // namespace korvid::hook_payload
