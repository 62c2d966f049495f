#pragma once
// The attention record file `.korvid/state/attention.jsonl`: human-needed signals (a
// permission request, an idle prompt, a question), one compact ASCII JSON object per line,
// appended by agents' hooks and by hand and watched by the desktop cockpit. Signal, not
// evidence: no chain, and appends fail open so that a broken hook never breaks a session.

#include "korvid/support/json/json.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::attention_log {

inline constexpr std::array<std::string_view, 4> KINDS = {"question", "permission", "review",
                                                          "task"};
// Code points kept of a record's text.
inline constexpr std::size_t TEXT_CAP = 500;

struct AppendOptions {
    std::optional<std::string> kind{};
    std::optional<std::string> text{};
    std::optional<std::string> agent{};
    std::optional<std::string> session_id{};
};

// Appends one record under the file's sidecar lock (given up after 5 s: the line is written
// anyway) and returns it: id, session_id, agent, kind, text, created_at. A kind outside KINDS
// becomes "question"; the text is cut to TEXT_CAP code points. The record file must lie
// inside the repository (confine::OutsideWorkspaceError with its refusal line) and is never
// reached through a link in its own name; every file-system failure throws
// (std::system_error) after nothing was written.
[[nodiscard]] json::Json append(const std::filesystem::path& repo_root,
                                const AppendOptions& record);

// Every record object of the file, oldest first; empty when there is no file. Lines that are
// blank, not UTF-8, not JSON or not an object are skipped one by one. A file that cannot be
// read, is reached through a link in its own name or lies outside the repository throws
// std::system_error.
[[nodiscard]] std::vector<json::Json> read(const std::filesystem::path& repo_root);

namespace detail {
// 32 lowercase hex digits of a new version-4 UUID.
[[nodiscard]] std::string new_id();
// The record line without its line feed: compact, ASCII-only.
[[nodiscard]] std::string line_of(const json::Json& record);
} // namespace detail

} // namespace korvid::attention_log
