#pragma once
// The Aider adapter. Aider keeps no session id and no store this system reads: the adapter
// only tells whether Aider is at work, and answers every session-id question with none.

#include "korvid/agents/adapter.hpp"
#include "korvid/platform/agent_kinds.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvid::aider {

namespace stdfs = std::filesystem;
using adapter::SessionId;

// The chat history Aider writes into the folder it runs in.
inline constexpr std::string_view HISTORY_FILE = ".aider.chat.history.md";

class AiderAdapter final : public adapter::AgentAdapter {
  public:
    [[nodiscard]] std::string_view name() const override {
        return agent_kinds::facts(agent_kinds::Agent::Aider).key;
    }
    [[nodiscard]] std::string_view provider() const override { return "aider"; }

    // AIDER_MODEL or AIDER_ANALYTICS_LOG set (a running session), else a history file in
    // the working directory or above it (perhaps left by an earlier one). Never throws.
    [[nodiscard]] bool detect() const override;
    // Aider has no per-session id: always absent.
    [[nodiscard]] SessionId get_session_id(const stdfs::path& repo_root) const override;
};

namespace detail {
// The nearest history file from the working directory (links resolved) up to the root, or
// absent. Throws when the working directory cannot be found or resolved.
[[nodiscard]] std::optional<stdfs::path> find_history();
} // namespace detail

} // namespace korvid::aider
