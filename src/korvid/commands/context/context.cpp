// `korvid context status` and the group's registration.

#include "korvid/commands/context/context.hpp"

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/services/session_context.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

namespace korvid::context {

using json::Json;

namespace {

constexpr std::string_view STATUS_HELP =
    "Show whether this session is signed in and linked, plus personal counts.\n"
    "\n"
    "Personal context (`~/.korvid/user/`) always applies. Connected = signed in\n"
    "with a linked project on top of it; offline reads fall back to personal.\n";

// A count that is missing from the mapping is shown as 0, so the summary line keeps its shape.
std::string count_text(const Json& counts, std::string_view key) {
    const auto it = counts.find(key);
    return it == counts.end() ? "0" : json::text_form(*it);
}

} // namespace

// Starts from the resolved mode, may raise it from local to connected, and reports that one value
// in both output forms, so the JSON and the text cannot disagree.
void status(bool as_json) {
    const Json counts = personal_tree::personal_counts();
    const session_context::ContextMode context = session_context::resolve_context_mode();
    std::string mode = context.mode;
    const Json meta = personal_tree::read_meta();
    // Only a local result is reconsidered. The metadata must say connected, which import_personal
    // writes as its last step, and a key must resolve: with both the mode becomes connected, with
    // an empty key it stays local. The is_object test comes first because value() throws on
    // anything but an object.
    if (mode == "local" && meta.is_object() && meta.value("mode", Json()) == "connected") {
        // An import made this user's personal context hosted; a stored key keeps it reachable.
        const auto api = api_context::resolve_api_context(context.repo_root);
        if (!api.api_key.empty())
            mode = "connected";
    }
    // The member is present in both modes: null when local, and when connected a ConnectedInfo
    // built from an empty object, so no project details are filled in here.
    const Json connected =
        mode == "connected" ? cockpit::ConnectedInfo(Json::object()).dump() : Json(nullptr);
    const auto record =
        cockpit::ContextStatusData(Json{{"mode", mode},
                                        {"personal_counts", cockpit::PersonalCounts(counts).dump()},
                                        {"connected", connected}});
    if (as_json) {
        cockpit::emit(record);
        return;
    }
    std::cout << "mode: " << mode << "\n"
              << "personal: " << count_text(counts, "rules") << " rules · "
              << count_text(counts, "memories") << " memories · " << count_text(counts, "skills")
              << " skills\n";
    std::cout.flush();
}

void register_commands(CLI::App& root) {
    CLI::App* group =
        root.add_subcommand("context", "Context mode (local vs connected) and personal counts.");
    group->require_subcommand(1, 1);

    CLI::App* status_cmd = group->add_subcommand("status", std::string(STATUS_HELP));
    // The flag is held by shared ownership because parsing and the callback both happen after
    // register_commands has returned.
    auto status_json = std::make_shared<bool>(false);
    status_cmd->add_flag("--json", *status_json,
                         "Machine-readable JSON for the desktop app / piping.");
    status_cmd->callback([status_json] { status(*status_json); });

    CLI::App* import_cmd = group->add_subcommand(
        "import-personal",
        "Import active local personal context into the authenticated personal team once.");
    auto import_json = std::make_shared<bool>(false);
    import_cmd->add_flag("--json", *import_json, "");
    import_cmd->callback([import_json] { import_personal(*import_json); });
}

} // namespace korvid::context
