// Cursor: detection, the repository's current chat from the chats' metadata, the hook row.

#include "korvid/agents/cursor/cursor.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

#include <cstdlib>

namespace korvid::cursor {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.cursor");
}

namespace {

// A chat's time for ordering: its update time when set, else its creation time, else 0.
Json chat_time(const Json& meta) {
    for (const char* key : {"updatedAtMs", "createdAtMs"}) {
        if (const auto it = meta.find(key); it != meta.end() && !json::is_falsy(*it))
            return *it;
    }
    return 0;
}

// A timestamp as a number (true counts as 1); Cursor writes numbers, anything else cannot be
// ordered and ends the lookup.
double as_number(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number())
        return value.get<double>();
    throw ValueError("chat timestamp is not a number");
}

} // namespace

namespace detail {

stdfs::path store_root() {
    return fs::home_dir() / ".cursor" / "chats";
}

} // namespace detail

bool CursorAdapter::detect() const {
    try {
        const char* value = std::getenv("CURSOR_TRACE_ID");
        return value != nullptr && *value != '\0';
    } catch (...) {
        fail_soft::fell_back(logger(), "detect fell back");
        return false;
    }
}

// A chat belongs to the repository only when it was started in the repository root itself:
// a chat started in a directory above it (the home directory, "/") is not the session of
// every repository below.
SessionId detail::repo_session(const stdfs::path& repo_root) {
    try {
        const stdfs::path root = detail::store_root();
        if (!stdfs::is_directory(root))
            return std::nullopt;
        const std::string target = repo_root.string();
        std::optional<std::string> chosen;
        Json chosen_time;
        for (const auto& workspace : stdfs::directory_iterator(root)) {
            if (!stdfs::is_directory(workspace.path()))
                continue;
            for (const auto& chat : stdfs::directory_iterator(workspace.path())) {
                const stdfs::path meta_path = chat.path() / "meta.json";
                if (!stdfs::is_regular_file(meta_path))
                    continue;
                auto bytes = fs::read_file(meta_path);
                if (!bytes)
                    continue;
                const auto meta = json::parse(*bytes);
                if (!meta)
                    continue;
                if (!meta->is_object())
                    throw ValueError("meta.json does not hold an object");
                const auto cwd = meta->find("cwd");
                if (cwd == meta->end() || !cwd->is_string() ||
                    cwd->get_ref<const std::string&>() != target)
                    continue;
                Json time = chat_time(*meta);
                if (!chosen || as_number(time) > as_number(chosen_time)) {
                    chosen = chat.path().filename().string();
                    chosen_time = std::move(time);
                }
            }
        }
        return chosen;
    } catch (...) {
        fail_soft::fell_back(logger(), "repo_session fell back");
        return std::nullopt;
    }
}

SessionId CursorAdapter::get_session_id(const stdfs::path& repo_root) const {
    return detail::repo_session(repo_root);
}

std::vector<adapter::HookRow> CursorAdapter::get_hook_configs() const {
    return {adapter::hook_row(agent_kinds::facts(agent_kinds::Agent::Cursor).hooks.type,
                              "sessionStart", std::nullopt,
                              "korvid sync --session-start >/dev/null 2>&1; korvid rules context "
                              "--phase session_start --agent cursor",
                              "session_start")};
}

} // namespace korvid::cursor
