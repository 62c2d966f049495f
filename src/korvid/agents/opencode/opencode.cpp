// OpenCode: the stores, detection, session identity and the session listing.

#include "korvid/agents/opencode/opencode.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"

#include <algorithm>

namespace korvid::opencode {

// Finds OpenCode's databases and answers which sessions belong to a repository. The single store
// in the user's home folder comes first: sessions are matched there by the text of the
// repository's resolved path, and the per-project database inside the repository is consulted for
// a session id only when that store does not exist. Table columns are checked before the home
// store is queried, because its schema belongs to another program. The detail functions do the
// lookups, and the adapter methods wrap them so that a failed read is logged and becomes an empty
// answer. Connections are local to one call, so no state is shared between calls.
const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.opencode");
}

namespace {

// The strict size comparison means a file named just ".db" does not count: something must stand
// before the suffix. A side file such as "opencode.db-wal" fails too, since the suffix must be at
// the very end.
bool ends_with_suffix(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() && std::string_view(name).ends_with(suffix);
}

} // namespace

namespace detail {

std::optional<stdfs::path> current_db() {
    const stdfs::path path = fs::home_dir() / ".local" / "share" / "opencode" / "opencode.db";
    if (stdfs::is_regular_file(path))
        return path;
    return std::nullopt;
}

sqlite::Connection open_current(const stdfs::path& db_path) {
    return sqlite::Connection::open_readonly(db_path, CURRENT_DB_BUSY_TIMEOUT);
}

bool has_columns(const sqlite::Connection& conn, std::string_view table,
                 std::initializer_list<std::string_view> required) noexcept {
    // The table name is checked against this fixed list before the store is touched, so no other
    // text reaches the catalogue lookup. A new table to be checked must be added here, or the
    // answer is false.
    if (table != "session" && table != "message" && table != "part")
        return false;
    try {
        const std::vector<std::string> present = conn.table_columns(table);
        // Extra columns in the store do no harm, because only the required names are looked for.
        // The comparison is exact, including letter case.
        return std::all_of(required.begin(), required.end(), [&](std::string_view name) {
            return std::find(present.begin(), present.end(), name) != present.end();
        });
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "has_columns fell back");
        return false;
    }
}

// The result is compared with the stored directory as exact text in SQL, so one different
// character means no session is found. That is why relative parts, links and trailing slashes are
// removed first. weakly_canonical also accepts a path whose last parts do not exist.
std::string resolved_root_text(const stdfs::path& repo_root) {
    stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(repo_root));
    std::string text = resolved.lexically_normal().string();
    // Normalising keeps a trailing slash, so "/work/app/" is cut to "/work/app" here. The size
    // check leaves the root "/" as it is instead of emptying it.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::optional<stdfs::path> find_db_for_repo(const stdfs::path& repo_root) {
    const stdfs::path dir = repo_root / ".opencode";
    if (!stdfs::is_directory(dir))
        return std::nullopt;
    // Repository content: a clone may ship any file here, so only a plain file that stays
    // inside the repository is ever opened.
    auto usable = [&](const stdfs::path& candidate) {
        // symlink_status does not follow links, so a link to a database is not a regular file and
        // is refused. With the error code, an entry whose status cannot be read is simply unusable
        // rather than ending the search with an exception.
        std::error_code ec;
        return stdfs::is_regular_file(stdfs::symlink_status(candidate, ec)) &&
               adapter::resolves_inside(candidate, repo_root);
    };
    if (usable(dir / "opencode.db"))
        return dir / "opencode.db";
    std::vector<stdfs::path> dbs;
    std::vector<stdfs::path> sqlites;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (ends_with_suffix(name, ".db"))
            dbs.push_back(entry.path());
        else if (ends_with_suffix(name, ".sqlite"))
            sqlites.push_back(entry.path());
    }
    // Joining the lists puts each ".db" entry ahead of each ".sqlite" one, whatever the listing
    // order: "b.sqlite" listed before "a.db" is still tried after it.
    dbs.insert(dbs.end(), sqlites.begin(), sqlites.end());
    for (const auto& candidate : dbs) {
        if (usable(candidate))
            return candidate;
    }
    return std::nullopt;
}

// SQLite may hold a different type in each row of a column, so the value is examined rather than
// the schema. Integer 42 becomes "42"; null and blobs give nothing.
std::optional<std::string> id_text(const sqlite::Value& value) {
    if (const auto* text = value.text())
        return *text;
    if (auto i = value.integer())
        return std::to_string(*i);
    if (auto d = value.real())
        return json::format_float(*d);
    return std::nullopt;
}

SessionId read_session_id(const stdfs::path& repo_root) {
    if (auto current = current_db()) {
        // While the current store exists it alone answers, whatever it holds.
        try {
            auto conn = open_current(*current);
            // Missing columns end the lookup with no id; they do not lead on to the per-project
            // store.
            if (!has_columns(conn, "session", {"id", "directory", "time_updated"}))
                return std::nullopt;
            auto stmt = conn.prepare(
                "SELECT id FROM session WHERE directory = ? ORDER BY time_updated DESC LIMIT 1");
            stmt.bind({resolved_root_text(repo_root)});
            auto row = stmt.fetch_one();
            // No matching row and an id that is neither text nor a number both come out as an
            // absent id.
            return row ? id_text(row->at(0)) : std::nullopt;
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "read_session_id fell back");
            return std::nullopt;
        }
    }
    const auto legacy = find_db_for_repo(repo_root);
    if (!legacy)
        return std::nullopt;
    try {
        auto conn = sqlite::Connection::open_readonly(*legacy, LEGACY_SESSION_BUSY_TIMEOUT);
        // The per-project store is already specific to this repository, so this query has no
        // directory condition. A store without this table or these columns throws, and the handler
        // below turns that into an absent id.
        auto stmt = conn.prepare("SELECT id FROM sessions ORDER BY created_at DESC LIMIT 1");
        auto row = stmt.fetch_one();
        return row ? id_text(row->at(0)) : std::nullopt;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "read_session_id fell back");
        return std::nullopt;
    }
}

} // namespace detail

bool OpenCodeAdapter::detect() const {
    // The file-system calls here are the throwing forms, and current_path itself fails when the
    // working directory has been removed. Such errors count as not detected.
    try {
        const stdfs::path cwd = stdfs::current_path();
        if (stdfs::is_regular_file(cwd / ".opencode.json"))
            return true;
        return stdfs::is_directory(cwd / ".opencode");
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "detect fell back");
        return false;
    }
}

// Store read errors are already absorbed in read_session_id. This handler covers what runs outside
// those blocks, such as locating the home store or listing the .opencode folder.
SessionId OpenCodeAdapter::get_session_id(const stdfs::path& repo_root) const {
    try {
        return detail::read_session_id(repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Failed to read OpenCode session ID");
        return std::nullopt;
    }
}

// Built on list_sessions so that both share the same order and leave out the same rows.
std::vector<std::string> OpenCodeAdapter::list_session_ids(const stdfs::path& repo_root) const {
    std::vector<std::string> ids;
    for (const auto& record : list_sessions(repo_root))
        ids.push_back(record.id);
    return ids;
}

std::vector<adapter::SessionRecord>
OpenCodeAdapter::list_sessions(const stdfs::path& repo_root) const {
    const auto current = detail::current_db();
    if (!current)
        return {};
    std::vector<adapter::SessionRecord> records;
    try {
        auto conn = detail::open_current(*current);
        if (!detail::has_columns(conn, "session", {"id", "directory", "title", "time_updated"}))
            return {};
        auto stmt = conn.prepare("SELECT id,title,time_updated FROM session WHERE directory = ? "
                                 "ORDER BY time_updated DESC");
        stmt.bind({detail::resolved_root_text(repo_root)});
        while (stmt.step()) {
            const sqlite::Value id = stmt.column(0);
            const auto text = detail::id_text(id);
            // A numeric zero would turn into the non-empty text "0", so the raw value is tested as
            // well as the text. Rows with an empty or unreadable id are skipped without ending the
            // listing.
            if (!text || text->empty() || (id.is_number() && *id.number() == 0))
                continue;
            adapter::SessionRecord record;
            record.id = *text;
            // A null title becomes an empty string, so a session without a title is still listed.
            record.title = detail::id_text(stmt.column(1)).value_or("");
            record.updated_at = adapter::safe_int(sqlite::to_json(stmt.column(2)));
            records.push_back(std::move(record));
        }
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "list_sessions fell back");
        // Records gathered before the failure are dropped: the caller gets the whole list or an
        // empty one.
        return {};
    }
    return records;
}

} // namespace korvid::opencode
