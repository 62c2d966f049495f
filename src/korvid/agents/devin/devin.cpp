// Devin: the session store, repository sessions, hook rows, attention events and skills.

#include "korvid/agents/devin/devin.hpp"

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace korvid::devin {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.devin");
}

namespace {

// The path's plain text: no empty or "." components, no trailing separator; ".." kept.
std::string plain_text(const stdfs::path& path) {
    // Rebuilding from the components normalises the spelling without touching the disk:
    // "/repo/./a/" has the parts "/", "repo", ".", "a" and an empty last one, and becomes
    // "/repo/a".
    stdfs::path out;
    for (const auto& part : path) {
        if (part.empty() || part == ".")
            continue;
        out /= part;
    }
    std::string text = out.string();
    // A path such as "." or "./" loses all its components, so it is written as "." rather than as
    // empty text.
    return text.empty() ? std::string(".") : text;
}

// Takes the hook type from Devin's entry in the agent table, so the rows built here all carry the
// same one.
adapter::HookRow row(std::string_view event, std::optional<std::string_view> matcher,
                     std::string_view command, std::string_view phase) {
    return adapter::hook_row(agent_kinds::facts(agent_kinds::Agent::Devin).hooks.type, event,
                             matcher, command, phase);
}

} // namespace

namespace detail {

// A variable that is set but blank counts as unset and leads to the default path; detect applies
// the same test.
std::optional<stdfs::path> session_db_path() {
    if (const char* value = std::getenv(SESSION_DB_ENV)) {
        const std::string_view trimmed = text::strip(value);
        if (!trimmed.empty())
            return stdfs::path(std::string(trimmed));
    }
    return fs::home_dir() / ".local" / "share" / "devin" / "cli" / "sessions.db";
}

std::optional<sqlite::Connection> connect(const stdfs::path& db_path) {
    // A missing store is an ordinary case and returns absent without a log record; only a failed
    // open is logged. A file-system error from this check is not caught here and reaches the
    // adapter methods' guards.
    if (!stdfs::is_regular_file(db_path))
        return std::nullopt;
    try {
        return sqlite::Connection::open_readonly(db_path, BUSY_TIMEOUT);
    } catch (const sqlite::SqliteError&) {
        fail_soft::fell_back(logger(), "Devin sessions.db open failed");
        return std::nullopt;
    }
}

// The store is matched on path text, and a session may have been recorded under a link or under
// its target. With /home/me/link pointing to /srv/repo, both spellings are returned, the given one
// first.
std::vector<std::string> repo_keys(const stdfs::path& repo_root) {
    std::string given = plain_text(repo_root);
    std::string resolved = given;
    try {
        resolved = stdfs::weakly_canonical(stdfs::absolute(repo_root)).string();
        // The size test keeps the root directory "/" from being trimmed to nothing.
        while (resolved.size() > 1 && resolved.back() == '/')
            resolved.pop_back();
    } catch (const stdfs::filesystem_error&) {
        fail_soft::fell_back(logger(), "repo_keys fell back");
        resolved = given;
    }
    // Equal spellings collapse into one key, so the result holds one or two entries and is not
    // empty.
    if (resolved == given)
        return {given};
    return {given, resolved};
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i ? ",?" : "?";
    return out;
}

// The ordering is a promise to the callers: get_session_id and resolve_session take the front
// element as the current session. An absent store, a failed statement and a repository without
// sessions all give an empty list.
std::vector<std::string> query_repo_sessions(const stdfs::path& repo_root) {
    const auto db_path = session_db_path();
    if (!db_path)
        return {};
    auto conn = connect(*db_path);
    if (!conn)
        return {};
    const std::vector<std::string> keys = repo_keys(repo_root);
    std::vector<std::string> ids;
    try {
        // The number of placeholders and the parameters bound below both come from `keys` and must
        // stay equal. Binding the paths keeps quotes in a directory name from being read as SQL.
        auto stmt = conn->prepare("SELECT id FROM sessions WHERE working_directory IN (" +
                                  placeholders(keys.size()) + ") ORDER BY last_activity_at DESC");
        std::vector<sqlite::Param> params(keys.begin(), keys.end());
        stmt.bind(params);
        while (stmt.step()) {
            // A row whose id has no text is skipped. The id is copied into the list straight away,
            // because SQLite's column text does not outlast the next step.
            if (auto id = stmt.text_view(0))
                ids.emplace_back(*id);
        }
    } catch (const sqlite::SqliteError&) {
        fail_soft::fell_back(logger(), "Devin sessions query failed");
        // Drops ids already collected, so callers see a full list or none, not one cut short by
        // the error.
        return {};
    }
    return ids;
}

// Compares against ASCII ranges directly, so the locale plays no part and accented letters fail.
// "a-1" passes, while "-a" fails on its first character, which also keeps an id from looking like
// a command-line option.
bool is_session_id(std::string_view text) {
    auto word = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (text.empty() || text.size() > 128 || !word(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return word(c) || c == '_' || c == '-'; });
}

SessionId resolve_session(const stdfs::path& repo_root, const SessionId& requested) {
    const std::vector<std::string> sessions = query_repo_sessions(repo_root);
    // The list is sorted by last activity, so its front is the newest session.
    if (!requested)
        return sessions.empty() ? std::nullopt : SessionId(sessions.front());
    // A requested id may come from a hand-written attestation: it must be one of this
    // repository's sessions, and a failed request is never replaced by another session.
    if (!is_session_id(*requested) ||
        std::find(sessions.begin(), sessions.end(), *requested) == sessions.end())
        return std::nullopt;
    return requested;
}

} // namespace detail

// Looks only at the variable; whether the store it names exists is not checked.
bool DevinAdapter::detect() const {
    const char* value = std::getenv(SESSION_DB_ENV);
    return value && !text::strip(value).empty();
}

SessionId DevinAdapter::get_session_id(const stdfs::path& repo_root) const {
    // Guards against what the query does not handle itself, such as a file-system error while
    // checking the store's path.
    try {
        const auto sessions = detail::query_repo_sessions(repo_root);
        return sessions.empty() ? std::nullopt : SessionId(sessions.front());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Devin session id lookup failed");
        return std::nullopt;
    }
}

std::vector<std::string> DevinAdapter::list_session_ids(const stdfs::path& repo_root) const {
    try {
        return detail::query_repo_sessions(repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "list_session_ids fell back");
        return {};
    }
}

// Passes no matcher at all, whereas the rows of get_hook_configs that are not tied to a tool pass
// an empty one. This row has its own phase, "session_sync", and is not part of that list.
std::optional<adapter::HookRow> DevinAdapter::get_session_start_config() const {
    return row("SessionStart", std::nullopt, "korvid sync --session-start", "session_sync");
}

// Three rows share the event PreToolUse and the matcher "exec", so the phase is what tells them
// apart. The "enforcement" row's command carries no --phase argument, unlike the two before it.
std::vector<adapter::HookRow> DevinAdapter::get_hook_configs() const {
    return {
        row("SessionStart", "",
            "korvid rules context --phase session_start --event SessionStart --agent devin",
            "session_start"),
        row("PreToolUse", "exec",
            "korvid rules context --phase pre_commit --event PreToolUse --agent devin",
            "pre_commit"),
        row("PreToolUse", "exec",
            "korvid rules context --phase pre_push --event PreToolUse --agent devin", "pre_push"),
        row("PreToolUse", "exec", "korvid rules context --event PreToolUse --agent devin",
            "enforcement"),
        row("PostToolUse", "exit_plan_mode",
            "korvid ledger mark spec-approved --from-hook --agent devin",
            "auto_mark_spec_approved"),
        row("PermissionRequest", "", "korvid attention record --from-hook --agent devin",
            "attention"),
    };
}

std::optional<adapter::AttentionItem> DevinAdapter::map_attention_event(const Json& payload) const {
    if (!payload.is_object())
        return std::nullopt;
    Json event;
    // The "event" key is consulted only when "hook_event_name" is missing or falsy: an empty name
    // beside "event": "PermissionRequest" is accepted, while a truthy name of another kind is
    // final.
    if (auto it = payload.find("hook_event_name"); it != payload.end() && !json::is_falsy(*it))
        event = *it;
    else if (auto ev = payload.find("event"); ev != payload.end())
        event = *ev;
    // With neither key present `event` is still null, so the string test covers that case and also
    // protects the get_ref after it.
    if (!event.is_string() || event.get_ref<const std::string&>() != "PermissionRequest")
        return std::nullopt;
    adapter::AttentionItem item{"permission", "Devin needs permission to continue"};
    // The general text stands unless the tool name is a non-empty string; "exec" gives "Devin
    // needs permission to use exec".
    if (auto tool = payload.find("tool_name");
        tool != payload.end() && tool->is_string() && !tool->get_ref<const std::string&>().empty())
        item.text = "Devin needs permission to use " + tool->get<std::string>();
    return item;
}

bool DevinAdapter::npx_covers_skills(const stdfs::path& repo_root) const {
    return briefing::npx_covers_agents_skills(repo_root);
}

void DevinAdapter::write_skills(const stdfs::path& repo_root,
                                const std::vector<Json>& skills) const {
    // A failure to write skills is logged and goes no further, so the caller's remaining work
    // continues and gets no sign of it.
    try {
        adapter::write_agents_skills_beside_npx(repo_root, skills);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Skill distribution to Devin failed (best-effort)");
    }
}

} // namespace korvid::devin
