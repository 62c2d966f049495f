#pragma once
// libssl opened on the first TLS connection (see ssl_load.cpp).

#include <optional>
#include <string>

namespace korvid::ssl_load {

// Why libssl cannot be used (it cannot be opened, or lacks a function the TLS stream calls),
// opening it on the first call; nothing when it is there. Without it OpenSSL's functions
// answer as if nothing went wrong, so a secure connection must ask this before it starts.
[[nodiscard]] std::optional<std::string> unavailable();

} // namespace korvid::ssl_load
