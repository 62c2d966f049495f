#include "korvid/cmdsupport/workspace_list.hpp"

#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/utils/settings_lock.hpp"

#include <algorithm>

namespace korvid::workspace_list {

using json::Json;

Json register_folder(const std::string& folder) {
    // Concurrent adds each read the list and write it back whole: one at a time, none lost.
    return settings_lock::locked([&] {
        Json current = settings::load_config();
        Json registered = Json::array();
        if (const Json* stored = json::present(current, "workspaces")) {
            if (!stored->is_array())
                throw cli_host::CommandError(
                    "the `workspaces` entry of " + settings::get_config_file().string() +
                    " is not a list; correct or remove it, then add the folder again");
            registered = *stored;
        }
        for (const Json& entry : registered)
            if (entry == folder)
                return current;
        registered.push_back(folder);
        settings::save_config(Json{{"workspaces", registered}});
        return settings::load_config();
    });
}

std::vector<std::string> known_folders(const Json& config) {
    std::vector<std::string> folders;
    const auto add = [&](const std::string& folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    };
    if (const Json* registered = json::present(config, "workspaces");
        registered && registered->is_array())
        for (const Json& entry : *registered)
            if (entry.is_string())
                add(entry.get<std::string>());
    if (const Json* projects = json::present(config, "projects"); projects && projects->is_object())
        for (const auto& [folder, id] : projects->items())
            add(folder);
    return folders;
}

} // namespace korvid::workspace_list
