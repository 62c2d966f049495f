// OpenCode: the uploaded token telemetry, summed from the legacy per-project store, whose
// schema is discovered from its own catalogue.

#include "korvid/agents/opencode/opencode.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <array>

namespace korvid::opencode {

namespace {

// Candidate names, first present wins. Only these ever enter a statement's text, and only
// after the catalogue showed them.
constexpr std::array<std::string_view, 2> MESSAGE_TABLES{"messages", "message"};
// Order matters when a table has several of these: with both "usage" and "tokens" present,
// "tokens" is read.
constexpr std::array<std::string_view, 3> TOKEN_COLUMNS{"tokens", "usage", "token_usage"};
constexpr std::array<std::string_view, 2> SESSION_COLUMNS{"session_id", "sessionID"};

// The returned view points into the candidate array's string literals, not into `present`, so it
// stays valid after the catalogue list is gone. The order of the candidates decides, not the order
// in the store.
template <std::size_t N>
std::optional<std::string_view> first_present(const std::array<std::string_view, N>& candidates,
                                              const std::vector<std::string>& present) {
    for (std::string_view name : candidates) {
        if (std::find(present.begin(), present.end(), name) != present.end())
            return name;
    }
    return std::nullopt;
}

// Running sums over the rows of one query. api_calls counts the rows accepted as token values, and
// zero there means nothing was found.
struct Totals {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t api_calls = 0;
};

void add_row(Totals& totals, const sqlite::Value& raw) {
    const std::string* text = raw.text();
    if (!text)
        return; // null, numbers and blobs are not token values
    // The column holds JSON as text. Text that does not parse, or parses to something other than
    // an object, is skipped and not counted as a call.
    const auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object())
        return;
    const Json& value = *parsed;
    // Each sum stays at the largest count once the store's values pass it.
    auto add = [](std::int64_t& total, const Json* count) {
        total = checked::add(total, adapter::safe_count(count));
    };
    add(totals.input, json::find_member(value, "input"));
    add(totals.output, json::find_member(value, "output"));
    // Two layouts are accepted: a nested object such as {"cache":{"read":5,"write":2}}, or members
    // named "cache.read" and "cache.write" beside the input count. If the nested object exists it
    // alone is used, even when it is empty.
    const Json* cache = json::find_member(value, "cache");
    if (cache && cache->is_object()) {
        add(totals.cache_read, json::find_member(*cache, "read"));
        add(totals.cache_write, json::find_member(*cache, "write"));
    } else {
        add(totals.cache_read, json::find_member(value, "cache.read"));
        add(totals.cache_write, json::find_member(value, "cache.write"));
    }
    // Reached for each row that holds a JSON object, even one without counts, so the number of
    // calls does not depend on the token values.
    ++totals.api_calls;
}

// Runs `step`, turning an operational store failure into "nothing".
template <typename Step> auto operational_guard(Step&& step) -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (const sqlite::SqliteError& error) {
        if (error.operational())
            return std::nullopt;
        // Non-operational SQLite errors travel on to read_telemetry, which logs them. Turning them
        // into an absent value here would hide them.
        throw;
    }
}

} // namespace

namespace detail {

// Works in stages, each needing the one before: find the message table, find its token column,
// build the statement, add up the rows, then derive the uncached input. A missing table or token
// column ends the work with no telemetry, while a missing session column only removes the filter.
std::optional<AgentTelemetry> query_token_usage(const sqlite::Connection& conn,
                                                const SessionId& session_id) {
    const auto tables = operational_guard([&] { return conn.table_names(); });
    if (!tables)
        return std::nullopt;
    const auto table = first_present(MESSAGE_TABLES, *tables);
    if (!table)
        return std::nullopt;
    const auto columns = operational_guard([&] { return conn.table_columns(*table); });
    if (!columns)
        return std::nullopt;
    const auto token_col = first_present(TOKEN_COLUMNS, *columns);
    if (!token_col)
        return std::nullopt;
    // May be absent. The statement then has no WHERE clause and the sums cover the whole table,
    // even if the caller gave a session id.
    const auto session_col = first_present(SESSION_COLUMNS, *columns);

    const std::string tbl = sqlite::quote_identifier(*table);
    std::string sql = "SELECT " + sqlite::quote_identifier(*token_col) + " FROM " + tbl;
    std::vector<sqlite::Param> params;
    if (session_col) {
        const std::string col = sqlite::quote_identifier(*session_col);
        // The id is bound as a parameter and never joined into the SQL text. Only quoted
        // identifiers from the candidate lists are.
        if (text::non_empty(session_id)) {
            sql += " WHERE " + col + " = ?";
            params.emplace_back(*session_id);
        } else {
            // The session of the most recently inserted message.
            sql += " WHERE " + col + " = (SELECT " + col + " FROM " + tbl +
                   " ORDER BY rowid DESC LIMIT 1)";
        }
    }

    const auto totals = operational_guard([&] {
        // The sums live inside the guarded step, so an operational failure halfway through the
        // rows discards them and no partial total is reported.
        Totals sum;
        auto stmt = conn.prepare(sql);
        stmt.bind(params);
        while (stmt.step())
            add_row(sum, stmt.column(0));
        return sum;
    });
    // Without a counted row the answer is absent, so callers can tell "nothing recorded" from a
    // session whose counts are zero.
    if (!totals || totals->api_calls == 0)
        return std::nullopt;

    // Both cache counts are taken off the input, and the result never goes below zero. Input 1000
    // with 300 read and 200 written leaves 500; input 100 with 300 read gives 0, not -200.
    const std::int64_t uncached = std::max<std::int64_t>(
        0, checked::subtract(checked::subtract(totals->input, totals->cache_read),
                             totals->cache_write));
    AgentTelemetry telemetry;
    telemetry.tokens = Json{{"input", totals->input},
                            {"output", totals->output},
                            {"cache_read", totals->cache_read},
                            {"cache_creation", totals->cache_write},
                            {"input_uncached", uncached}};
    telemetry.api_call_count = totals->api_calls;
    telemetry.completeness = std::string("complete");
    return telemetry;
}

// The database is located and opened before the session id is worked out, so a repository without
// a per-project store costs no session lookup. A failed open is logged here, whereas a failed
// search of the folder passes on to the caller.
std::optional<AgentTelemetry> extract_opencode_telemetry(const stdfs::path& repo_root,
                                                         const SessionId& session_id) {
    const auto db_path = find_db_for_repo(repo_root);
    if (!db_path)
        return std::nullopt;
    std::optional<sqlite::Connection> conn;
    try {
        conn.emplace(sqlite::Connection::open_readonly(*db_path, LEGACY_TOKENS_BUSY_TIMEOUT));
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "extract_opencode_telemetry fell back");
        return std::nullopt;
    }
    // The caller's id wins. If the lookup finds none either, query_token_usage falls back to the
    // session of the last inserted message.
    const SessionId id = text::non_empty(session_id) ? session_id : read_session_id(repo_root);
    return query_token_usage(*conn, id);
}

} // namespace detail

// The outer boundary: what the inner functions let through, such as file-system errors and
// non-operational store errors, is logged here and becomes an absent result.
std::optional<AgentTelemetry> OpenCodeAdapter::read_telemetry(const stdfs::path& repo_root,
                                                              const SessionId& session_id) const {
    try {
        return detail::extract_opencode_telemetry(repo_root, session_id);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "OpenCode telemetry extraction failed");
        return std::nullopt;
    }
}

} // namespace korvid::opencode
