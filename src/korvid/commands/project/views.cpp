// The read commands of `project`: `list`, `show` and `metadata`.

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/commands/project/project.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/api_context/error.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvid::project {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.project");
}

using json::Json;

constexpr std::string_view NO_KEY =
    "No API key found. Set KORVID_API_KEY or run [bold]korvid setup auth <key>[/bold].";
constexpr std::size_t DESCRIPTION_LIMIT = 60;

using json::member;

// The value, or `fallback` when it is empty (null, "", 0, ...).
Json or_if_empty(const Json& value, Json fallback) {
    if (json::is_falsy(value))
        return fallback;
    return value;
}

Json text_or_empty(const Json& value) {
    return or_if_empty(value, "");
}

// ---- list ------------------------------------------------------------------------------------

std::optional<cockpit::Model> summary_of(const Json& record) {
    if (!record.is_object())
        return std::nullopt;
    const Json& active = member(record, "active");
    // An id is shown as the service sent it or not at all: a float (what digits past 64 bits
    // read as) or a flag would be shown as another project's id.
    if (!json::id_text(member(record, "id"))) {
        logger().debug("Skipping a project record without an id as sent");
        return std::nullopt;
    }
    try {
        return cockpit::ProjectSummary({
            {"id", member(record, "id")},
            {"title", text_or_empty(member(record, "title"))},
            {"description", text_or_empty(member(record, "description"))},
            {"active", record.contains("active") ? active : Json(true)},
            {"github_owner", member(record, "githubRepoOwner")},
            {"github_repo", member(record, "githubRepoName")},
            {"github_branch", member(record, "githubBranch")},
        });
    } catch (const cockpit::ValidationError&) {
        // A record the contract cannot carry (no integer id, a null flag) is left out of both
        // views rather than failing the whole list.
        fail_soft::fell_back(logger(), "Skipping a project record");
        return std::nullopt;
    }
}

std::string shortened(std::string_view description) {
    if (text::length(description) <= DESCRIPTION_LIMIT)
        return std::string(description);
    return std::string(text::prefix(description, DESCRIPTION_LIMIT - 3)) + "...";
}

void emit_project_list(const Json& projects) {
    cockpit::emit(cockpit::ProjectListData({{"projects", projects}}));
}

// ---- show --------------------------------------------------------------------------------------

// The cockpit's documents treat a base URL the key may not be sent to as no usable key: the
// poll still gets its empty or fallback document. The text views keep the refusal's message.
api_context::ApiContext api_context_for(const std::optional<std::filesystem::path>& root,
                                        bool as_json) {
    try {
        return api_context::resolve_api_context(root);
    } catch (const api_context::ApiContextError&) {
        if (!as_json)
            throw;
        return {};
    }
}

[[noreturn]] void fail(std::string_view message) {
    output::error(message);
    throw Exit{1};
}

// ---- metadata ----------------------------------------------------------------------------------

cockpit::Model fallback_metadata(const Json& project_id) {
    return cockpit::ProjectMetadataData({{"project_id", project_id}});
}

bool non_empty_mapping(const Json& value) {
    return value.is_object() && !value.empty();
}

std::optional<cockpit::Model> metadata_record(const Json& answer, const Json& configured_id) {
    const Json& automations = member(answer, "automations");
    const Json& connected = member(automations, "github_connected");
    try {
        return cockpit::ProjectMetadataData({
            {"project_id", answer.contains("project_id") ? answer["project_id"] : configured_id},
            {"title", text_or_empty(member(answer, "title"))},
            {"active", answer.contains("active") ? answer["active"] : Json(true)},
            {"github_connected",
             non_empty_mapping(automations) && connected.is_boolean() && connected.get<bool>()},
            {"team", member(answer, "team")},
            {"subscription", member(answer, "subscription")},
            {"automations", automations},
        });
    } catch (const cockpit::ValidationError&) {
        fail_soft::fell_back(logger(), "Project metadata does not fit the contract");
        return std::nullopt;
    }
}

void print_metadata_panel(const cockpit::Model& record) {
    const auto escaped = [](const Json& value) { return console::escape(json::text_form(value)); };
    std::vector<std::string> lines{
        "  [bold]Project[/bold]: " + escaped(record["title"]) +
            " (ID: " + escaped(record["project_id"]) + ")",
        std::string("  [bold]GitHub connected[/bold]: ") +
            (record["github_connected"].get<bool>() ? "yes" : "no"),
    };
    const Json& subscription = record["subscription"];
    if (non_empty_mapping(subscription))
        lines.push_back("  [bold]Tier[/bold]: " + (subscription.contains("effective_tier")
                                                       ? escaped(subscription["effective_tier"])
                                                       : std::string("unknown")));
    const Json& team = record["team"];
    if (non_empty_mapping(team))
        lines.push_back("  [bold]Team[/bold]: " +
                        (team.contains("name") ? escaped(team["name"]) : std::string()));
    output::panel(text::join(lines, "\n"), "korvid Project Metadata");
}

} // namespace

void list_cmd(bool as_json) {
    const auto root = repo::find_repo_root();
    const api_context::ApiContext api = api_context_for(root, as_json);
    if (api.api_key.empty()) {
        if (as_json)
            return emit_project_list(Json::array());
        fail(NO_KEY);
    }
    std::optional<Json> fetched;
    try {
        fetched = api::list_projects(api.api_key, api.api_url);
    } catch (const api::TypeError&) {
        // An answer that is JSON but no object holds no list either.
    }
    // A `projects` member that is null or no list is as good as no answer.
    if (!fetched || !fetched->is_array()) {
        if (as_json)
            return emit_project_list(Json::array());
        fail("Could not fetch projects. Check your API key and network.");
    }
    std::vector<cockpit::Model> summaries;
    for (const Json& record : *fetched) {
        if (auto summary = summary_of(record))
            summaries.push_back(std::move(*summary));
    }
    if (as_json) {
        Json projects = Json::array();
        for (const auto& summary : summaries)
            projects.push_back(summary);
        return emit_project_list(projects);
    }
    if (summaries.empty()) {
        output::info("No projects found for this API key.");
        return;
    }
    console::Table table;
    table.title = "Projects";
    table.add_column({"ID", console::Justify::Right, "cyan"});
    table.add_column({"Title", console::Justify::Left, "bold"});
    table.add_column({"Description"});
    for (const auto& summary : summaries) {
        table.add_row({console::escape(json::text_form(summary["id"])),
                       console::escape(summary["title"].get<std::string>()),
                       console::escape(shortened(summary["description"].get<std::string>()))});
    }
    output::console().table(table);
}

void show(bool as_json) {
    const auto root = repo::find_repo_root();
    if (!root)
        fail("Not in a git repository.");
    if (!local_config::local_config_exists(*root))
        fail("No project config found. Run [bold]korvid setup[/bold] first.");
    const local_config::RepoConfig config = local_config::load_repo_config(*root);
    if (config.empty())
        fail("Invalid project config. Run [bold]korvid setup[/bold] to recreate.");
    const Json& project_id = config.project_id();
    // The URL every command that talks to the service uses here: the environment's, else a
    // repository file's only while git does not track it. Shown even when refused: nothing is
    // sent.
    const std::string api_url = api_context::resolve_api_context_unchecked(*root).api_url;

    if (as_json) {
        // An id no integer holds (a float, what digits past 64 bits read as) or a flag would
        // go out as another project's id: the configuration names none korvid can show.
        if (!json::is_falsy(project_id) && !json::id_text(project_id))
            fail("Invalid project config. Run [bold]korvid setup[/bold] to recreate.");
        std::optional<cockpit::Model> record;
        try {
            record = cockpit::ProjectShowData({
                {"project_id", or_if_empty(project_id, nullptr)},
                {"project_name", or_if_empty(config.project_name(), nullptr)},
                {"api_url", api_url},
            });
        } catch (const cockpit::ValidationError&) {
            // A project id that is no whole number, or a name that is no text.
            fail("Invalid project config. Run [bold]korvid setup[/bold] to recreate.");
        }
        cockpit::emit(*record);
        return;
    }
    if (!preconditions::require_project(config, "Project", false)) {
        output::warning(console::escape(preconditions::NoProjectError("Project").what()));
        return;
    }
    std::vector<std::string> lines{"  [bold]Project ID[/bold]: " +
                                   console::escape(json::text_form(project_id))};
    if (api_url != settings::DEFAULT_API_URL)
        lines.push_back("  [bold]API URL[/bold]: " + console::escape(api_url));
    output::panel(text::join(lines, "\n"), "korvid Project Config");
}

void metadata(bool as_json) {
    const auto root = repo::find_repo_root();
    const local_config::RepoConfig config =
        root ? local_config::load_repo_config(*root) : local_config::RepoConfig();
    const Json& project_id = config.project_id();
    if (!config.linked()) {
        if (as_json)
            return cockpit::emit(fallback_metadata(0));
        (void)preconditions::require_project(config, "Project", true);
    }
    const api_context::ApiContext api = api_context_for(root, as_json);
    const bool have_key = !api.api_key.empty();
    std::optional<Json> answer;
    if (have_key) {
        try {
            answer = api::get_project_metadata(api.api_key, api.api_url, api::id_from(project_id));
        } catch (const ValueError&) {
            // An id that cannot name the project's path is sent nowhere: no answer.
            fail_soft::fell_back(logger(), "Project metadata not requested");
        }
    }
    std::optional<cockpit::Model> record;
    // A mapping is an answer, an empty one included; anything else is a failed request.
    if (answer && answer->is_object())
        record = metadata_record(*answer, project_id);

    if (as_json) {
        if (!record) {
            try {
                record = fallback_metadata(project_id);
            } catch (const cockpit::ValidationError&) {
                // The configuration is what is wrong, and the line says so.
                fail("Invalid project config. Run [bold]korvid setup[/bold] to recreate.");
            }
        }
        return cockpit::emit(*record);
    }
    if (!have_key)
        fail(NO_KEY);
    if (!record)
        fail("Could not fetch project metadata. Check your API key and network.");
    print_metadata_panel(*record);
}

} // namespace korvid::project
