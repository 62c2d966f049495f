/*
 * Declares the field tables and specs that build() applies to project and workspace listings, to
 * one project's details and to its metadata. The two listings wrap their rows, which are nested
 * records, in an object with a single required array. A project id is an integer in the project
 * models but nullable text in a workspace, so the two forms cannot be compared directly.
 */
#pragma once
// Cockpit models of projects and of the workspaces registered on this machine.

#include "korvid/cmdsupport/cockpit/model.hpp"

namespace korvid::cockpit {

inline constexpr Field PROJECT_SUMMARY_FIELDS[] = {
    field("id", INTEGER),
    field("title", STRING, Fallback::EmptyString),
    field("description", STRING, Fallback::EmptyString),
    field("active", BOOLEAN, Fallback::True),
    field("github_owner", optional(STRING), Fallback::Null),
    field("github_repo", optional(STRING), Fallback::Null),
    field("github_branch", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec ProjectSummary{"ProjectSummary", PROJECT_SUMMARY_FIELDS};

inline constexpr Type PROJECT_SUMMARY_RECORD = record(ProjectSummary);
// The list has no default, so an input of {} is refused, while {"projects": []} is a valid listing
// of no projects.
inline constexpr Field PROJECT_LIST_DATA_FIELDS[] = {
    field("projects", list_of(PROJECT_SUMMARY_RECORD)),
};
inline constexpr ModelSpec ProjectListData{"ProjectListData", PROJECT_LIST_DATA_FIELDS};

// project_id is nullable yet has no default: the caller must pass it, as null if there is none,
// whereas a missing project_name becomes null by itself.
inline constexpr Field PROJECT_SHOW_DATA_FIELDS[] = {
    field("project_id", optional(INTEGER)),
    field("project_name", optional(STRING), Fallback::Null),
    field("api_url", STRING),
};
inline constexpr ModelSpec ProjectShowData{"ProjectShowData", PROJECT_SHOW_DATA_FIELDS};

// An input of {"project_id": 7} is enough: title becomes empty text, active true, github_connected
// false and the three mappings null.
inline constexpr Field PROJECT_METADATA_DATA_FIELDS[] = {
    field("project_id", INTEGER),
    field("title", STRING, Fallback::EmptyString),
    field("active", BOOLEAN, Fallback::True),
    field("github_connected", BOOLEAN, Fallback::False),
    field("team", optional(MAPPING), Fallback::Null),
    field("subscription", optional(MAPPING), Fallback::Null),
    field("automations", optional(MAPPING), Fallback::Null),
};
inline constexpr ModelSpec ProjectMetadataData{"ProjectMetadataData", PROJECT_METADATA_DATA_FIELDS};

// The project id is the configuration's text ("42"); an empty id stays empty text.
inline constexpr Field WORKSPACE_FIELDS[] = {
    field("path", STRING),
    field("project_id", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec Workspace{"Workspace", WORKSPACE_FIELDS};

inline constexpr Type WORKSPACE_RECORD = record(Workspace);
inline constexpr Field WORKSPACE_LIST_DATA_FIELDS[] = {
    field("workspaces", list_of(WORKSPACE_RECORD)),
};
inline constexpr ModelSpec WorkspaceListData{"WorkspaceListData", WORKSPACE_LIST_DATA_FIELDS};

} // namespace korvid::cockpit
