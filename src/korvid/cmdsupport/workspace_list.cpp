/*
 * Keeps and reads the list of folders korvid knows in the global configuration. Reading turns the
 * `workspaces` and `projects` entries into one list without duplicates and reports the first thing
 * it could not read. Both ways of writing, by request and as a side effect of a sync, end in
 * append_folder, which loads the list, extends it and saves it, and therefore must run under the
 * configuration's lock. The sync's way first checks without the lock whether there is anything to
 * add, and gives up quietly where the requested one throws.
 */
#include "korvid/cmdsupport/workspace_list.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/config_file.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/services/agent_hooks.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/utils/settings_lock.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <pwd.h>

#include <algorithm>

namespace korvid::workspace_list {

using json::Json;
namespace stdfs = std::filesystem;

namespace {

// `~` or `~user` at the start, as a shell expands it; an unknown user leaves it as written.
std::string home_expanded(std::string_view written) {
    std::string text(written);
    if (text.empty() || text.front() != '~')
        return text;
    const auto slash = text.find('/');
    // For "~bob/src" the slash is at 4, so three characters from 1 give "bob". Without a slash the
    // count is npos and the rest of the text is the name; a bare "~" or "~/src" gives an empty
    // name, the current user.
    const std::string user = text.substr(1, slash == std::string::npos ? slash : slash - 1);
    std::string home;
    if (user.empty()) {
        home = fs::home_dir().string();
    } else if (const passwd* entry = ::getpwnam(user.c_str())) {
        home = entry->pw_dir;
    }
    if (home.empty() && !user.empty())
        return text;
    // Only the part up to the slash is replaced: "~bob/src" becomes bob's home followed by "/src".
    return home + (slash == std::string::npos ? "" : text.substr(slash));
}

std::string where(std::string_view key) {
    return "the `" + std::string(key) + "` entry of " + settings::get_config_file().string();
}

} // namespace

std::string resolved_folder(std::string_view written) {
    return settings::folder_key(home_expanded(written));
}

namespace {

// Appends the folder unless that very text is there (a hand-written spelling of it stays an
// entry of its own, as `workspace add` keeps it); answers the configuration afterwards. The
// caller holds the configuration's lock.
Json append_folder(const std::string& folder) {
    // Loaded afresh under the lock rather than passed in, so an entry added by another process
    // since the caller's last look is kept.
    Json current = settings::load_config();
    Json registered = Json::array();
    if (const Json* stored = json::present(current, "workspaces")) {
        // Stops before anything is saved, so a value somebody wrote by hand is not replaced by a
        // new list. An absent key simply starts an empty one.
        if (!stored->is_array())
            throw cli_host::CommandError(where("workspaces") +
                                         " is not a list; correct or remove it, then add the "
                                         "folder again");
        registered = *stored;
    }
    // Compares the stored text exactly, without resolving it. "~/a" in the list therefore does not
    // match the same folder in its absolute form.
    if (std::find(registered.begin(), registered.end(), Json(folder)) != registered.end())
        return current;
    registered.push_back(folder);
    settings::save_config(Json{{"workspaces", registered}});
    return settings::load_config();
}

} // namespace

Json register_folder(const std::string& folder) {
    // Concurrent adds each read the list and write it back whole: one at a time, none lost.
    return settings_lock::locked([&] { return append_folder(folder); });
}

KnownFolders known_folders(const Json& config) {
    KnownFolders known;
    // Both sections go through here, so a folder found in each is listed once, at its first place.
    // With the home /home/ann, "~/a" and "/home/ann/a" expand to the same text and give one entry.
    const auto add = [&](std::string_view key, const std::string& written) {
        // A relative folder has nothing to be relative to here.
        const std::string expanded = home_expanded(written);
        if (!stdfs::path(expanded).is_absolute()) {
            // The first problem found is the one reported; later ones do not overwrite it, and
            // reading goes on with the remaining entries.
            if (!known.unreadable)
                known.unreadable = where(key) + " holds a folder that is not an absolute path";
            return;
        }
        std::string folder = settings::folder_key(expanded);
        if (std::find(known.folders.begin(), known.folders.end(), folder) == known.folders.end())
            known.folders.push_back(std::move(folder));
    };
    if (const Json* registered = json::present(config, "workspaces")) {
        if (!registered->is_array())
            known.unreadable = where("workspaces") + " is not a list";
        else
            for (const Json& entry : *registered) {
                if (entry.is_string())
                    add("workspaces", entry.get<std::string>());
                else if (!known.unreadable)
                    known.unreadable = where("workspaces") + " holds an entry that is not a folder";
            }
    }
    // Read even when `workspaces` was unusable, so the result still holds the projects' folders.
    if (const Json* projects = json::present(config, "projects")) {
        if (!projects->is_object()) {
            if (!known.unreadable)
                known.unreadable = where("projects") + " is not a mapping";
        } else {
            // The folders are the keys of this mapping; the ids are not needed here.
            for (const auto& [folder, id] : projects->items())
                add("projects", folder);
        }
    }
    return known;
}

KnownFolders read_known_folders() {
    const config_file::Loaded loaded = config_file::read_mapping(settings::get_config_file());
    // Only a file that exists and cannot be read as a mapping is reported. An absent file goes on
    // to known_folders like any other configuration.
    if (loaded.present && !loaded.valid) {
        KnownFolders known;
        known.unreadable =
            settings::get_config_file().string() + " is not a mapping korvid can read";
        return known;
    }
    return known_folders(loaded.mapping);
}

// The stored agents are looked at without regard to `agent`: one of them with a user-level entry
// is enough. `agent` matters only for the hook row, which is looked up when no stored name has
// decided it.
bool wired_for_shared_entry(const stdfs::path& folder, std::string_view agent) {
    const local_config::RepoConfig config = local_config::load_repo_config(folder);
    if (const Json& stored = config.agents(); stored.is_array())
        for (const Json& name : stored)
            if (mcp_registration::user_level_entry(json::text_form(name)))
                return true;
    return agent_hooks::repo_has_session_start_row(folder, agent);
}

namespace {

// A note nobody waits for writes only under the lock: a whole-file rewrite without it could
// undo another writer's keys, and the next sync notes the folder.
void note_under_lock(const std::string& folder) {
    const stdfs::path file = settings_lock::prepared_config_file();
    sidecar_lock::locked(file, [&](bool held) {
        // The lock is tried for, not insisted on: without it the callback still runs, but returns
        // before it touches the configuration.
        if (!held)
            return;
        settings_lock::remove_dead_temps_of_copy(file);
        (void)append_folder(folder);
    });
}

} // namespace

void note_wired_folder(const stdfs::path& root) {
    fail_soft::fail_soft("the workspace list",
                         [&] {
                             const std::string here = settings::folder_key(root);
                             const KnownFolders known = read_known_folders();
                             // A folder known through `projects` counts as known too. With an
                             // unreadable list the check could miss an entry, so nothing is
                             // written then.
                             if (known.unreadable ||
                                 std::find(known.folders.begin(), known.folders.end(), here) !=
                                     known.folders.end())
                                 return;
                             for (const auto& entry : briefing::AGENT_FILE_MAP) {
                                 const std::string agent(entry.agent);
                                 if (mcp_registration::user_level_entry(agent) &&
                                     wired_for_shared_entry(root, agent)) {
                                     note_under_lock(here);
                                     // The folder is registered once, not per agent, so the first
                                     // agent that fits ends the search.
                                     return;
                                 }
                             }
                         },
                         {.audible = false});
}

} // namespace korvid::workspace_list
