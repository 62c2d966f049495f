/*
 * Gives commands two shared checks: one yields the linked project's id or, as the caller chooses,
 * throws or returns nothing, and the other resolves the scope options to an owner.
 */
#include "korvid/cmdsupport/preconditions.hpp"

namespace korvid::preconditions {

NoProjectError::NoProjectError(std::string_view label)
    : cli_host::CommandError(std::string(label) +
                             ": no project is linked to this repository — run korvid setup to "
                             "link one") {}

std::optional<json::Json> require_project(const local_config::RepoConfig& config,
                                          std::string_view label, bool fatal) {
    if (config.linked())
        return config.project_id();
    if (fatal)
        throw NoProjectError(label);
    // Callers that pass fatal as false must test the result before reading it.
    return std::nullopt;
}

context_target::ContextTarget context_target_of(std::string_view scope,
                                                const context_target::TargetOptions& options) {
    // Only TargetRefused is translated; other exceptions pass through unchanged.
    try {
        return context_target::resolve_context_target(scope, options);
    } catch (const context_target::TargetRefused& refused) {
        throw UsageError(refused.what());
    }
}

} // namespace korvid::preconditions
