// Linking a repository to a project: `setup project`, the picker, and the wizard's way of
// finding the project (its origin remote first, the picker second).

#include "korvid/commands/setup/setup.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/prompt.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/protocol/api/account.hpp"
#include "korvid/services/project_sync/resolve.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/settings_lock.hpp"

namespace korvid::setup {

namespace {

using json::Json;

// Where people create a project on the hosted service.
constexpr std::string_view WEB_URL = "https://korvid.dev";

constexpr std::string_view FETCH_FAILED =
    "Could not fetch projects \u2014 check your API key and network";

// A text member for a cell: empty when missing or null, escaped.
std::string cell(const Json& project, const char* key) {
    // The text is returned raw: callers that print it escape it themselves, and the picker needs
    // it unescaped to compare with the typed answer.
    const auto found = project.find(key);
    if (found == project.end() || found->is_null())
        return "";
    return json::text_form(*found);
}

void print_projects(std::string_view title, const Json& projects) {
    console::Table table;
    table.title = std::string(title);
    table.add_column({"ID", console::Justify::Right, "cyan"});
    table.add_column({"Title", console::Justify::Left, "bold"});
    table.add_column({"Description"});
    // The description is cut before it is escaped, so the limit counts the text's own characters
    // and the cut cannot land inside an escape.
    for (const Json& project : projects)
        table.add_row({console::escape(cell(project, "id")),
                       console::escape(cell(project, "title")),
                       console::escape(detail::cut_description(cell(project, "description")))});
    output::console().table(table);
}

// Absent when the entry has no id or the id does not convert, so such an entry never matches in
// record_of.
std::optional<long long> id_of(const Json& project) {
    const auto id = project.find("id");
    if (id == project.end())
        return std::nullopt;
    return project_sync::id_from_json(*id);
}

// The list entry of a project id, with "name" from its title for the step lines.
std::optional<Json> record_of(const Json& projects, long long id) {
    for (const Json& project : projects)
        if (project.is_object() && id_of(project) == id) {
            Json record = project;
            // A "name" the entry already has wins over its title; the change is made on a copy,
            // and the list stays as fetched.
            if (!record.contains("name") && record.contains("title") && !record["title"].is_null())
                record["name"] = record["title"];
            return record;
        }
    return std::nullopt;
}

} // namespace

// An absent result covers a failed fetch, an empty account, no terminal and a skipped question
// alike. The messages are printed here, so callers need only stop or carry on.
std::optional<long long> prompt_for_project(std::string_view api_key, std::string_view api_url,
                                            bool allow_skip) {
    const std::optional<Json> projects = api::list_projects(api_key, api_url);
    if (!projects || !projects->is_array()) {
        output::error(FETCH_FAILED);
        output::console().println(
            "  [dim]Or link directly: [bold]korvid setup project <pid>[/bold][/dim]");
        return std::nullopt;
    }
    if (projects->empty()) {
        output::error("No projects found for this API key.");
        const std::string shown(text::split(WEB_URL, "://").back());
        output::console().println("  [dim]Create one at [link=" + std::string(WEB_URL) + "]" +
                                  shown + "[/link] first.[/dim]");
        return std::nullopt;
    }
    // A single project is taken without a question, even when skipping is allowed. This comes
    // before the terminal check, so it also works in a script.
    if (projects->size() == 1) {
        const Json& only = projects->front();
        const std::string title = cell(only, "title");
        output::info("Linking the only project on this account: [bold]" +
                     console::escape(title.empty() ? cell(only, "id") : title) + "[/bold]");
        return id_of(only);
    }
    print_projects("Your Projects", *projects);
    // The table is already printed at this point, so a run without a terminal still shows the ids
    // to pass.
    if (!stdin_is_tty()) {
        output::error("Not an interactive terminal \u2014 pass the id: [bold]korvid setup "
                      "project <pid>[/bold]");
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const Json& project : *projects)
        ids.push_back(cell(project, "id"));
    // The empty string joins the accepted answers so that a bare Enter gets through the prompt;
    // the check after it reads that as a skip.
    if (allow_skip)
        ids.emplace_back();
    const auto answer =
        prompt::choose(allow_skip ? "[bold]Which project?[/bold] (id, Enter to skip)"
                                  : "[bold]Which project?[/bold] (id)",
                       ids);
    if (!answer || answer->empty())
        return std::nullopt;
    // The answer is matched as text against the same form the choices were built from, and the id
    // is then read from the entry as a number.
    for (const Json& project : *projects)
        if (cell(project, "id") == *answer)
            return id_of(project);
    return std::nullopt;
}

std::optional<Json> discover_or_select_project(const std::optional<stdfs::path>& repo_path,
                                               std::string_view api_key, std::string_view api_url,
                                               bool allow_skip) {
    std::optional<long long> id;
    // Without a repository path there is no remote to ask about, and the picker is the only source
    // of an id.
    if (repo_path) {
        const project_sync::ProjectResolution found =
            project_sync::resolve_project_id(*repo_path, api_key, api_url);
        if (found.ok()) {
            id = found.project_id;
            output::info(std::string(found.created ? "Created" : "Found") +
                         " the project of this repository's origin remote: [bold]" +
                         console::escape(found.title.value_or(std::to_string(*id))) + "[/bold]");
        }
    }
    // Reached with an id when the remote was resolved; otherwise the picker gets its turn, and its
    // absent result ends the search.
    if (!id)
        id = prompt_for_project(api_key, api_url, allow_skip);
    if (!id)
        return std::nullopt;
    // The list is fetched here because both ways of finding the project yield only an id. A failed
    // fetch or an id not on the list is no error: the caller then gets a record with the id alone,
    // such as {"id": 42}.
    const std::optional<Json> projects = api::list_projects(api_key, api_url);
    if (projects && projects->is_array())
        if (auto record = record_of(*projects, *id))
            return record;
    Json record = Json::object();
    record["id"] = *id;
    return record;
}

void project_cmd(std::optional<long long> project_id, bool check_access) {
    const std::optional<stdfs::path> root = repo::find_repo_root();
    const api_context::ApiContext context = api_context::resolve_api_context(root);
    if (context.api_key.empty()) {
        output::error("No API key found");
        output::console().println("  [dim]korvid setup auth <key>  or  set KORVID_API_KEY[/dim]");
        throw Exit{1};
    }
    // Listing returns before the repository check further down, so it works in any folder and
    // writes nothing.
    if (check_access) {
        output::command_header("setup project");
        const std::optional<Json> projects = api::list_projects(context.api_key, context.api_url);
        if (!projects || !projects->is_array()) {
            output::error(FETCH_FAILED);
            throw Exit{1};
        }
        if (projects->empty()) {
            output::console().println("  [dim]No projects found for this API key.[/dim]");
            return;
        }
        print_projects("Accessible Projects", *projects);
        return;
    }
    // An id given on the command line is taken as it is, without looking it up among the account's
    // projects.
    if (!project_id) {
        project_id = prompt_for_project(context.api_key, context.api_url);
        if (!project_id)
            throw Exit{1};
    }
    if (!root) {
        output::error("Not in a git repository \u2014 linking a project requires a repo");
        throw Exit{1};
    }
    // A committed `.korvid` that leads out gets no folder made there: its one line ends the
    // command.
    const stdfs::path repo_dir = confine::inside_or_refuse(*root, paths::repo_dir(*root));
    // The failure arrives as a value and is thrown on as a filesystem_error, keeping the action,
    // the folder and the system's error code. Nothing has been saved by then.
    if (auto made = fs::make_dirs(repo_dir); !made)
        throw stdfs::filesystem_error(made.error().doing, repo_dir, made.error().error_code());
    // Starting from the stored configuration keeps the members this command does not set. Anything
    // but an object is replaced by an empty one, since the lines below add members by name.
    Json local = local_config::load_local_config(*root);
    if (!local.is_object())
        local = Json::object();
    local["project_id"] = *project_id;
    local["api_url"] = context.api_url;
    // This holds the name of an environment variable, not the key itself, and a name chosen
    // earlier is kept.
    if (!local.contains("api_key_env"))
        local["api_key_env"] = "KORVID_API_KEY";
    local_config::save_local_config(*root, local);

    // Only the key this command sets, read afresh: the rest of the stored file stays as it is.
    settings_lock::locked([&] {
        // Reading and saving share one hold of the lock: two runs linking different repositories
        // could otherwise both start from the same map, and the later save would drop the earlier
        // link.
        const Json stored = settings::load_config();
        Json projects = stored.contains("projects") && stored["projects"].is_object()
                            ? stored["projects"]
                            : Json::object();
        // The map is keyed by the repository's root path, and the id goes in as text: project 42
        // is "42" here but the number 42 in the repository's own configuration.
        projects[root->string()] = std::to_string(*project_id);
        Json keys = Json::object();
        keys["projects"] = std::move(projects);
        settings::save_config(keys);
    });
    output::success("Linked to project " + std::to_string(*project_id));
}

namespace detail {

std::string cut_description(std::string_view description) {
    // A text of 60 is kept whole; one of 61 becomes its first 57 plus three dots, so the result
    // never exceeds 60.
    if (text::length(description) <= 60)
        return std::string(description);
    return std::string(text::prefix(description, 57)) + "...";
}

} // namespace detail

} // namespace korvid::setup
