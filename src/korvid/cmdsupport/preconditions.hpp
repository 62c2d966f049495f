#pragma once
// Helpers the command groups share for their display and preconditions.

#include "korvid/platform/clihost.hpp"
#include "korvid/support/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::cmdsupport {

// A command that needs a linked project ran in a repository without one. The host prints its
// one line and the process exits with 1.
class NoProjectError : public clihost::CommandError {
  public:
    explicit NoProjectError(std::string_view label);
    [[nodiscard]] const char* class_name() const noexcept override { return "NoProjectError"; }
};

// The project id the repository configuration names (an integer or its text, as stored).
// Without one (no configuration, or `project_id` absent, null, 0 or empty): throws
// NoProjectError naming `label` ("Specs", "Rules", ...) and how to link a project when fatal,
// else absent.
[[nodiscard]] std::optional<json::Json> require_project(const json::Json& config,
                                                        std::string_view label, bool fatal);

} // namespace korvid::cmdsupport
