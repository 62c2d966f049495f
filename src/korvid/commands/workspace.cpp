/*
 * Adds the `workspace` command group and builds the single folder list it reports from the global
 * configuration. `add` and `show` both pass a configuration document through `union_of`, which
 * merges registered folders with those of mapped projects, and `print_union` turns the result into
 * a table or JSON. Without --json, `add` prints just a success line. It works on the document that
 * `register_folder` hands back and so needs no second load.
 */
#include "korvid/commands/workspace.hpp"

#include "korvid/cmdsupport/workspace_list.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/json/member.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <set>

namespace korvid::workspace {

namespace {

using console::escape;
using json::Json;

constexpr std::string_view GROUP_HELP = "Manage the folders this machine works in.";

constexpr std::string_view ADD_HELP =
    "Register a folder as a workspace.\n"
    "\n"
    "Idempotent: adding a folder that is already known is a no-op that still returns the "
    "current list. A folder that is already a mapped project is still recorded here — the "
    "user asked for it explicitly, so it should survive the project mapping going away.\n"
    "\n"
    "\\b\n"
    "Examples:\n"
    "  korvid workspace add ~/code/my-app\n"
    "  korvid workspace add . --json";

constexpr std::string_view SHOW_HELP =
    "Show every folder korvid knows about on this machine.\n"
    "\n"
    "Includes folders with no korvid project — those show an empty Project ID.\n"
    "\n"
    "\\b\n"
    "Examples:\n"
    "  korvid workspace\n"
    "  korvid workspace show --json";

constexpr std::string_view JSON_HELP = "Emit the {v,data} JSON contract for tooling.";

void print_union(const std::vector<cockpit::Model>& items, bool as_json) {
    if (as_json) {
        // Starts as an explicit array so that an empty list is emitted as [] and not as null. The
        // hint for an empty list comes after this branch, so tooling gets a document either way.
        Json list = Json::array();
        for (const auto& item : items)
            list.push_back(item);
        cockpit::emit(cockpit::WorkspaceListData(Json{{"workspaces", list}}));
        return;
    }
    console::Console& out = output::console();
    if (items.empty()) {
        out.println("No workspaces yet. Add one with [bold]korvid workspace add <path>[/bold].");
        return;
    }
    console::Table table;
    table.title = "Workspaces";
    table.add_column(console::Column("Path", console::Justify::Left, "bold"));
    table.add_column(console::Column("Project ID", console::Justify::Right, "cyan"));
    for (const auto& item : items) {
        // `union_of` leaves an id either null or text, so whatever is not a string here is a
        // folder without a project and gets a blank cell.
        const Json& id = item["project_id"];
        table.add_row({escape(item["path"].get<std::string>()),
                       id.is_string() ? escape(id.get<std::string>()) : std::string()});
    }
    out.table(table);
}

} // namespace

namespace detail {

std::string resolved(std::string_view path) {
    return workspace_list::resolved_folder(path);
}

std::vector<cockpit::Model> union_of(const Json& config) {
    const Json* projects = json::present(config, "projects");
    // A `projects` value of the wrong type is treated as absent, so the lookup and the walk below
    // only ever see an object.
    if (projects && !projects->is_object())
        projects = nullptr;
    const Json* registered = json::present(config, "workspaces");
    std::vector<cockpit::Model> items;
    // Shared by both passes: a folder listed as registered is not repeated when its project
    // mapping comes up.
    std::set<std::string> seen;
    // Ids become text whatever their stored type, so 42 turns into "42"; null stays null.
    auto add_item = [&](const std::string& path, const Json& id) {
        items.push_back(cockpit::Workspace(Json{
            {"path", path}, {"project_id", id.is_null() ? Json() : Json(json::text_form(id))}}));
    };
    if (registered && registered->is_array()) {
        for (const Json& entry : *registered) {
            // The type test must come first, because reading a non-string entry as text would
            // throw. A repeated folder fails the insert, so its first place in the list stands.
            if (!entry.is_string() || !seen.insert(entry.get<std::string>()).second)
                continue;
            const std::string& path = entry.get_ref<const std::string&>();
            Json id;
            if (projects)
                if (auto mapped = projects->find(path); mapped != projects->end())
                    id = *mapped;
            add_item(path, id);
        }
    }
    if (projects) {
        // With workspaces ["/a", "/b"] and projects {"/b": 7, "/c": 9}, the first pass gives "/a"
        // with null and "/b" with "7", and this one adds only "/c" with "9".
        for (const auto& [path, id] : projects->items())
            if (seen.insert(path).second)
                add_item(path, id);
    }
    return items;
}

} // namespace detail

void add(std::string_view path, bool as_json) {
    const std::string folder = detail::resolved(path);
    const Json config = workspace_list::register_folder(folder);
    const auto items = detail::union_of(config);
    if (as_json)
        print_union(items, true);
    else
        output::success("Workspace registered: " + escape(folder));
}

void show(bool as_json) {
    print_union(detail::union_of(settings::load_config()), as_json);
}

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("workspace", std::string(GROUP_HELP));
    group->require_subcommand(0, 1);

    CLI::App* add_cmd = group->add_subcommand("add", std::string(ADD_HELP));
    auto path = std::make_shared<std::string>();
    auto add_json = std::make_shared<bool>(false);
    add_cmd->add_option("PATH", *path)->required()->check(CLI::ExistingDirectory);
    add_cmd->add_flag("--json", *add_json, std::string(JSON_HELP));
    add_cmd->callback([path, add_json] { add(*path, *add_json); });

    CLI::App* show_cmd = group->add_subcommand("show", std::string(SHOW_HELP));
    auto show_json = std::make_shared<bool>(false);
    show_cmd->add_flag("--json", *show_json, std::string(JSON_HELP));
    show_cmd->callback([show_json] { show(*show_json); });

    // Alone, the group shows the list as `show` does without --json.
    group->callback([group] {
        // The group's callback also runs when a subcommand was given, so without this test
        // `workspace add` would print the table as well.
        if (group->get_subcommands().empty())
            show(false);
    });
}

} // namespace korvid::workspace
