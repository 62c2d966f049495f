#pragma once
// Where a command stands: the repository, its project, a usable API key, and so whether it
// works connected, resolvable or local. The one place that decides it, so that the commands
// and the agent tool server never differ on what "connected" means: a pure decision over
// gathered facts (decide_session) and a thin shell that gathers them (resolve_session).

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::session_context {

using Json = json::Json;
namespace stdfs = std::filesystem;

inline constexpr std::string_view MODE_CONNECTED = "connected";
inline constexpr std::string_view MODE_RESOLVABLE = "resolvable";
inline constexpr std::string_view MODE_LOCAL = "local";

struct SessionFacts {
    std::optional<stdfs::path> repo_root;
    std::optional<std::string> repo_key;
    Json project_id; // as the configuration stores it; null when it names none
    std::optional<std::string> api_key;
    std::string api_url;
    bool force_local = false;
};

// What one invocation knows about its surroundings. Only decide_session builds one, so its
// mode always agrees with its fields.
class SessionContext {
  public:
    [[nodiscard]] const std::optional<stdfs::path>& repo_root() const noexcept { return root_; }
    [[nodiscard]] const std::optional<std::string>& repo_key() const noexcept { return key_; }
    [[nodiscard]] const Json& project_id() const noexcept { return project_; }
    // The usable key: never empty text, absent when none or when local work was forced.
    [[nodiscard]] const std::optional<std::string>& api_key() const noexcept { return api_key_; }
    [[nodiscard]] const std::string& api_url() const noexcept { return api_url_; }
    [[nodiscard]] const std::string& mode() const noexcept { return mode_; }

    [[nodiscard]] bool connected() const noexcept { return mode_ == MODE_CONNECTED; }
    [[nodiscard]] bool in_repo() const noexcept { return root_.has_value(); }
    // Whether the repository names a project (a non-zero number, non-empty text), reachable
    // or not.
    [[nodiscard]] bool linked() const noexcept;

    friend bool operator==(const SessionContext&, const SessionContext&) = default;

  private:
    friend SessionContext decide_session(const SessionFacts& facts);
    SessionContext() = default;
    std::optional<stdfs::path> root_;
    std::optional<std::string> key_;
    Json project_;
    std::optional<std::string> api_key_;
    std::string api_url_;
    std::string mode_;
};

// "connected" with a usable key and a project id; "resolvable" with a usable key, a
// repository key and a root; "local" otherwise. force_local drops the key and nothing else.
[[nodiscard]] SessionContext decide_session(const SessionFacts& facts);

// Gathers the facts for the given workspace (the repository around the current directory
// when absent) and decides. A credential the API context refuses reads as none, with the
// default base URL; a repository key that cannot be read reads as none.
[[nodiscard]] SessionContext resolve_session(bool force_local = false,
                                             const std::optional<stdfs::path>& repo_root = {});

// The five values the context-target resolution reads, from resolve_session: the mode, the
// root, the project id only when connected (null otherwise), the usable key and the URL.
struct ContextMode {
    std::string mode;
    std::optional<stdfs::path> repo_root;
    Json project_id;
    std::optional<std::string> api_key;
    std::string api_url;
};
[[nodiscard]] ContextMode resolve_context_mode(bool force_local = false);

} // namespace korvid::session_context
