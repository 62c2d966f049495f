// The `project` group, its registration, and `project create`.

#include "korvid/commands/project/project.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/repo_identity.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/utils/settings_lock.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <string>

namespace korvid::project {

namespace {

using json::Json;

// Registers the `project` subcommands and carries out `project create`. `create` resolves the
// repository and the API context, makes its refusals, sends the request and, unless told not to,
// calls `connect` to record the new id in the repository's configuration and then in the global
// one. The order matters: nothing is written locally until the service has answered with a
// project. The other subcommands are only parsed here and forwarded with their JSON flag.
constexpr std::string_view GROUP_HELP = "Manage korvid projects.";

constexpr std::string_view CREATE_HELP = "Create a new korvid project via the API.\n"
                                         "\n"
                                         "\b\n"
                                         "Examples:\n"
                                         "    korvid project create -t \"My Service\"\n"
                                         "    korvid project create -t \"My Service\" -d "
                                         "\"Backend API\" --no-connect\n";

constexpr std::string_view LIST_HELP = "List all accessible projects.\n"
                                       "\n"
                                       "\b\n"
                                       "Example:\n"
                                       "    korvid project list\n"
                                       "    korvid project list --json\n";

constexpr std::string_view SHOW_HELP =
    "Show current project details.\n"
    "\n"
    "\b\n"
    "Displays the project ID and API URL from .korvid/.platform/config.yaml.\n";

constexpr std::string_view METADATA_HELP =
    "Show platform metadata for the current repo's project.\n"
    "\n"
    "\b\n"
    "Team, subscription tier, GitHub-connection status, and configured\n"
    "automations — read-only, sourced from the platform.\n"
    "\n"
    "Example: korvid project metadata --json\n";

constexpr std::string_view JSON_HELP = "Emit the {v,data} JSON contract for tooling.";

// Holds console markup, so it is printed as it stands; text from the user or the service is
// escaped first.
constexpr std::string_view NO_KEY_FIRST =
    "No API key found. Set KORVID_API_KEY or run [bold]korvid setup auth <key>[/bold] first.";
constexpr std::string_view NOT_IN_REPO =
    "Not in a git repository — cannot connect. Run from a git repo or use --no-connect.";

// Links the repository to the project: its configuration first, then the global mapping.
void connect(const std::filesystem::path& root, const Json& project_id,
             const std::string& api_url) {
    // A committed `.korvid` that leads out gets no folder made there: its one line ends the
    // command.
    std::filesystem::create_directories(confine::inside_or_refuse(root, paths::repo_dir(root)));
    // Loaded and amended rather than built anew, so the other settings in the file survive.
    // Content that is no mapping is replaced by an empty one.
    Json config = local_config::load_local_config(root);
    if (!config.is_object())
        config = Json::object();
    config["project_id"] = project_id;
    config["api_url"] = api_url;
    // Added only when absent, so a repository that names another variable keeps it.
    if (!config.contains("api_key_env"))
        config["api_key_env"] = "KORVID_API_KEY";
    // If this save throws, the global mapping below is not touched.
    local_config::save_local_config(root, config);
    output::success("Updated .korvid/.platform/config.yaml");

    // Load, change and save stay within one locked call. Split up, a change saved by another
    // holder of the lock in between would be overwritten.
    settings_lock::locked([&] {
        Json global = settings::load_config();
        // A `projects` value that is no mapping maps nothing; it gives way to one that does.
        if (!global.contains("projects") || !global["projects"].is_object())
            global["projects"] = Json::object();
        // Creating again from the same folder replaces its entry and leaves those of other folders
        // alone. The mapping stores the id as text, while the repository's configuration keeps the
        // JSON value as received.
        global["projects"][settings::folder_key(root)] = json::text_form(project_id);
        settings::save_config(global);
    });
    output::success("Saved project mapping to global config");
}

} // namespace

// Each refusal or failed request prints its own message and ends with `Exit{1}`, so the steps
// further down may assume a key, an answer and, when connecting, a repository.
void create(std::string_view title, std::string_view description, bool connect_repo) {
    // May be empty, which is no error yet: with --no-connect a project can be created outside a
    // repository.
    const auto root = repo::find_repo_root();
    const api_context::ApiContext api = api_context::resolve_api_context(root);
    if (api.api_key.empty()) {
        output::error(NO_KEY_FIRST);
        throw Exit{1};
    }
    // Checked before the request: a project created first would stay on the service after
    // this refusal, and every retry would leave another one behind.
    if (connect_repo && !root) {
        output::error(NOT_IN_REPO);
        throw Exit{1};
    }
    // Escaped because the console reads square brackets as markup; a title such as "[bold]" would
    // otherwise vanish into formatting.
    output::info("Creating project: " + console::escape(title));

    Json answer;
    // Covers only the request and its preparation. A failure in `connect` must not be reported as
    // a failed creation, since the project exists by then.
    try {
        api::CreateProjectOptions options;
        options.description = std::string(description);
        options.repository_remote = repo_identity::origin_remote(root);
        answer = api::create_project(api.api_key, api.api_url, title, options);
    } catch (const std::exception& e) {
        output::error("Failed to create project: " + console::escape(e.what()));
        throw Exit{1};
    }
    // Kept as JSON for `connect` to store; only the copy meant for display is turned into text and
    // escaped.
    const Json project_id = answer["projectId"];
    const std::string id_text = console::escape(json::text_form(project_id));
    const std::string shown_title = console::escape(json::text_form(answer["title"]));
    output::success("Created project: " + shown_title + " (ID: " + id_text + ")");

    // Dereferencing `root` relies on the refusal above, which ended the command if a connection
    // was wanted without a repository.
    if (connect_repo)
        connect(*root, project_id, api.api_url);

    output::console().println();
    // Contains markup of its own, so it is not escaped as a whole; `id_text` inside it already is.
    const std::string closing =
        connect_repo ? std::string("This repo is now connected. Run [bold]korvid sync[/bold] to "
                                   "refresh context.")
                     : "To connect this repo: [bold]korvid setup project " + id_text + "[/bold]";
    output::panel("[green]Project created: " + shown_title + " (ID: " + id_text + ")[/green]\n\n" +
                      closing,
                  "Done!");
}

// Binds each subcommand's options to heap values that its callback captures by value. Parsing
// happens after this function returns, so locals bound by reference would be gone by then.
void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("project", std::string(GROUP_HELP));
    // A bare `korvid project` is rejected by the parser instead of doing nothing.
    group->require_subcommand(1);

    CLI::App* create_cmd = group->add_subcommand("create", std::string(CREATE_HELP));
    auto title = std::make_shared<std::string>();
    auto description = std::make_shared<std::string>();
    // Starts as true, so giving neither flag connects the repository; the "!" form makes
    // --no-connect store false in the same value.
    auto connect_repo = std::make_shared<bool>(true);
    create_cmd->add_option("--title,-t", *title, "Project title")->required();
    // Left out, it stays an empty string, and `create` sends that as the description.
    create_cmd->add_option("--description,-d", *description, "Project description (optional)");
    create_cmd->add_flag("--connect,!--no-connect", *connect_repo,
                         "Connect this repo to the new project (default: yes)");
    create_cmd->callback(
        [title, description, connect_repo] { create(*title, *description, *connect_repo); });

    CLI::App* list = group->add_subcommand("list", std::string(LIST_HELP));
    // Each subcommand has its own flag value, so --json on one does not affect another.
    auto list_json = std::make_shared<bool>(false);
    list->add_flag("--json", *list_json, std::string(JSON_HELP));
    list->callback([list_json] { list_cmd(*list_json); });

    CLI::App* show_cmd = group->add_subcommand("show", std::string(SHOW_HELP));
    auto show_json = std::make_shared<bool>(false);
    show_cmd->add_flag("--json", *show_json, std::string(JSON_HELP));
    show_cmd->callback([show_json] { show(*show_json); });

    CLI::App* metadata_cmd = group->add_subcommand("metadata", std::string(METADATA_HELP));
    auto metadata_json = std::make_shared<bool>(false);
    metadata_cmd->add_flag("--json", *metadata_json, std::string(JSON_HELP));
    metadata_cmd->callback([metadata_json] { metadata(*metadata_json); });
}

} // namespace korvid::project
