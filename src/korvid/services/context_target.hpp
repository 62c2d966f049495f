#pragma once
// Which owner one read or write of a rule, memory or skill addresses (the personal tree, the
// connected project, a team, a system), with the scope id and credential that go with it.
// A pure decision over gathered facts, shared by the command line and the agent tool server
// (its messages name no command-line option), and the command line's shell around it.
// Nothing here authorises: explicit ids go to the hosted service as given.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::context_target {

using Json = json::Json;
namespace stdfs = std::filesystem;

// The scopes a caller may request, in the order the commands offer them.
inline constexpr std::array<std::string_view, 5> SCOPES{"auto", "personal", "team", "project",
                                                        "system"};

// A scope as a caller requests it, in the order of SCOPES; `automatic` ("auto") is the one the
// decision settles into `personal` or `project`.
enum class Scope { automatic, personal, team, project, system };

// The scope's text, as the options, the records and the hosted service spell it.
[[nodiscard]] std::string_view scope_text(Scope scope) noexcept;
// The scope a text names; absent for any other text.
[[nodiscard]] std::optional<Scope> scope_from_text(std::string_view text) noexcept;
// The scope a record's value names (its "scope" or "owningScope"); absent for a value that is
// no text or names none.
[[nodiscard]] std::optional<Scope> scope_from_json(const Json& value) noexcept;

// The target of one read or write. Only decide_context_target builds one.
class ContextTarget {
  public:
    [[nodiscard]] Scope requested_kind() const noexcept { return requested_; }
    // The scope the decision settled on: never `automatic`.
    [[nodiscard]] Scope kind() const noexcept { return scope_; }
    [[nodiscard]] std::string requested_scope() const {
        return std::string(scope_text(requested_));
    }
    [[nodiscard]] std::string scope() const { return std::string(scope_text(scope_)); }
    [[nodiscard]] const Json& scope_id() const noexcept { return scope_id_; } // null: absent
    [[nodiscard]] const std::optional<stdfs::path>& repo_root() const noexcept { return root_; }
    [[nodiscard]] const std::optional<std::string>& api_key() const noexcept { return api_key_; }
    [[nodiscard]] const std::string& api_url() const noexcept { return api_url_; }
    // The project the repository's configuration names, reachable or not; null: none.
    [[nodiscard]] const Json& project_id() const noexcept { return project_id_; }

    [[nodiscard]] bool hosted() const noexcept { return scope_ != Scope::personal; }
    // A write that would have gone to the linked repository's project but can only go to
    // the personal tree.
    [[nodiscard]] bool fell_back_to_local() const noexcept;

    friend bool operator==(const ContextTarget&, const ContextTarget&) = default;

  private:
    friend ContextTarget decide_context_target(std::string_view scope, const struct TargetFacts&);
    ContextTarget() = default;
    Scope requested_ = Scope::automatic;
    Scope scope_ = Scope::personal;
    Json scope_id_;
    std::optional<stdfs::path> root_;
    std::optional<std::string> api_key_;
    std::string api_url_;
    Json project_id_;
};

struct TargetFacts {
    std::optional<stdfs::path> repo_root;
    Json connected_project_id; // present only when the project is reachable
    std::optional<std::string> api_key;
    std::string api_url;
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
    Json linked_project_id{};
};

// The decision: throws korvid::ValueError with a message for an unknown scope, a missing
// project or system id, or a hosted scope without a non-empty key.
[[nodiscard]] ContextTarget decide_context_target(std::string_view scope, const TargetFacts& facts);

struct TargetOptions {
    bool local = false;
    std::optional<std::int64_t> team_id{};
    std::optional<std::int64_t> system_id{};
};

// A request the command line's shell refuses before anything is read or sent: the message is
// written for the person who gave the options, and the commands show it as a usage error.
class TargetRefused : public ValueError {
  public:
    using ValueError::ValueError;
};

// The command line's shell: checks the option combination, gathers the facts and decides;
// throws TargetRefused for a bad combination or a refused decision (same message).
[[nodiscard]] ContextTarget resolve_context_target(std::string_view scope,
                                                   const TargetOptions& options = {});

} // namespace korvid::context_target
