/*
 * Builds the list of tools offered to an agent, each entry joining a name constant from the header
 * with a description and a JSON Schema for its arguments. Small helpers return schema fragments
 * for single arguments, and object_schema wraps a set of them into the schema of a whole call.
 * tool_table puts the entries together in listing order. Nothing here runs a tool or checks a
 * call, and no state is kept between calls.
 */
#include "korvid/platform/mcp_catalog.hpp"

namespace korvid::mcp_catalog {

namespace {

using json::Json;

// `required` lists argument names and defaults to none, so every argument is optional unless a
// caller says otherwise. Because additionalProperties is false, a name in `required` must also be
// a key of `properties`: otherwise the schema demands an argument it also forbids, and no call can
// satisfy it.
Json object_schema(Json properties, Json required = Json::array()) {
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

Json text(std::string_view description) {
    return Json{{"type", "string"}, {"description", std::string(description)}};
}

Json integer(std::string_view description) {
    return Json{{"type", "integer"}, {"description", std::string(description)}};
}

// The schema sets no minimum length, so an empty array satisfies it.
Json texts(std::string_view description) {
    return Json{{"type", "array"},
                {"items", Json{{"type", "string"}}},
                {"description", std::string(description)}};
}

// Shared by the tools that read and save memories, so both accept the same five values; any other
// text, such as "repo", does not match the enum.
Json scope_choice() {
    return Json{{"type", "string"},
                {"enum", Json::array({"auto", "personal", "project", "team", "system"})},
                {"description", "Whose memories: auto (the linked project when connected, "
                                "else personal), personal, project, team or system."}};
}

} // namespace

// Entries are filled by position as name, description, schema. The first two are both text, so
// swapping them would still compile.
std::vector<mcp_server::Tool> tool_table() {
    std::vector<mcp_server::Tool> tools;
    tools.push_back({std::string(GET_PROJECT_RULES),
                     "The rules that apply in this repository: the project's cached rules with "
                     "the user's personal rules beneath them (a repository rule of the same "
                     "type and name wins).",
                     object_schema(Json::object())});
    // No argument is required, so an empty object is a valid call. The link between `team_id` and
    // scope team, or `system_id` and scope system, is stated only in the descriptions: {"scope":
    // "team"} alone satisfies the schema.
    tools.push_back(
        {std::string(GET_MEMORIES),
         "Memories saved for this project (or another scope). With `key`, the one memory of "
         "that key (or the candidates a partial key matches); else the list, optionally "
         "filtered.",
         object_schema(Json{{"key", text("The key of one memory to read.")},
                            {"search", text("Only memories whose text contains this.")},
                            {"category", text("Only memories of this category.")},
                            {"scope", scope_choice()},
                            {"team_id", integer("The team, for scope team.")},
                            {"system_id", integer("The system, for scope system.")}})});
    tools.push_back({std::string(DISCOVER_TEAMS),
                     "The teams the configured API key belongs to, to pick a `team_id`.",
                     object_schema(Json::object())});
    tools.push_back(
        {std::string(SYNC_PROJECT),
         "Files any pending attestation, links the repository to its project when it is not "
         "linked yet, then refreshes the local context cache from the hosted service.",
         object_schema(Json{{"team_id", integer("The team to create or find the project in, "
                                                "when the key belongs to several.")}})});
    // `rules` and `provenance` carry no "type", so the schema takes any JSON value there, while
    // `arch_changes` must be an object. Only `model` and `summary` are required.
    tools.push_back(
        {std::string(WRITE_ATTESTATION),
         "Writes the pending attestation of the staged change "
         "(.korvid/.commit-attestation.yaml), which the next commit records.",
         object_schema(
             Json{{"model", text("The model that wrote the change.")},
                  {"summary", text("What the change does and why.")},
                  {"staged_diff_hash", text("The SHA-256 of the staged diff; computed when "
                                            "left out.")},
                  {"agent", text("The agent (claude-code, cursor, ...).")},
                  {"provider", text("The model's provider.")},
                  {"agent_id", text("The agent session's id.")},
                  {"task_type", text("The kind of task.")},
                  {"rules", Json{{"description", "The rules followed, as JSON."}}},
                  {"arch_changes",
                   Json{{"type", "object"}, {"description", "Architecture changes, as JSON."}}},
                  {"provenance", Json{{"description", "Where the change came from, as JSON."}}}},
             Json::array({"model", "summary"}))});
    // {"content": "x", "name": "y"} is the smallest call the schema accepts.
    tools.push_back(
        {std::string(SAVE_MEMORY),
         "Saves one memory (a fact worth keeping) to the project, a team, a system or the "
         "personal context.",
         object_schema(Json{{"content", text("The memory itself.")},
                            {"name", text("A short name; the key is derived from it.")},
                            {"category", text("The memory's category (project by default).")},
                            {"description", text("One line on what it is for.")},
                            {"tags", texts("Tags.")},
                            {"key", text("An explicit key.")},
                            {"scope", scope_choice()},
                            {"team_id", integer("The team, for scope team.")},
                            {"system_id", integer("The system, for scope system.")}},
                       Json::array({"content", "name"}))});
    // `files` must be given, but as the schema allows an empty array, {"files": []} satisfies it
    // too.
    tools.push_back(
        {std::string(GET_CHANGE_IMPACT),
         "The architecture elements and rules that changing these files touches, from the "
         "cached code map.",
         object_schema(Json{{"files", texts("Repository-relative paths of the files.")}},
                       Json::array({"files"}))});
    return tools;
}

} // namespace korvid::mcp_catalog
