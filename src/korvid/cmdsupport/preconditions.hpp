#pragma once
// The preconditions the command groups share: a linked project, and the owner the scope
// options address.

#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/support/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::preconditions {

// A command that needs a linked project ran in a repository without one. The host prints its
// one line and the process exits with 1.
class NoProjectError : public cli_host::CommandError {
  public:
    explicit NoProjectError(std::string_view label);
    [[nodiscard]] const char* class_name() const noexcept override { return "NoProjectError"; }
};

// The project id the repository configuration names (an integer or its text, as stored).
// When it is not linked (no configuration, or `project_id` absent, null, 0 or empty): throws
// NoProjectError naming `label` ("Specs", "Rules", ...) and how to link a project when fatal,
// else absent.
[[nodiscard]] std::optional<json::Json> require_project(const local_config::RepoConfig& config,
                                                        std::string_view label, bool fatal);

// The owner a command's --scope and --local, --team-id, --system-id options address
// (context_target::resolve_context_target); a refused request is the command's usage error
// (exit 2), with the refusal's message.
[[nodiscard]] context_target::ContextTarget
context_target_of(std::string_view scope, const context_target::TargetOptions& options = {});

} // namespace korvid::preconditions
