// Cursor: the per-session store.db, walked once per call for the tool histogram and trace.

#include "korvid/agents/cursor/cursor.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/sqlite.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::cursor {

namespace {

// The first `n` code points of the text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // Counts code points but returns a byte prefix, so a multi-byte character is kept or dropped
    // whole. With "aéb" and n = 2, `at` goes 0, 1, 3, and the result is the three bytes of "aé".
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) {
        const std::size_t len = text::utf8_sequence_length(static_cast<unsigned char>(text[at]));
        // A byte that can't start a sequence gives length 0 and is counted as one character;
        // without that the offset would stand still on it.
        at += len == 0 ? 1 : len;
    }
    // A sequence cut off at the end of the text can push `at` past the size, so the length is
    // clamped to what is there.
    return text.substr(0, std::min(at, text.size()));
}

bool is_hex(char c) {
    return text::hex_digit_value(c) >= 0;
}

} // namespace

namespace detail {

// Walks the five hex groups with one running offset, expecting a dash before every group but the
// first: after 8 digits, offset 8 must be "-", and a full match ends at offset 36. Each read is
// preceded by a bounds check, so short or empty text returns false.
bool is_uuid(std::string_view text) noexcept {
    static constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g > 0) {
            if (at >= text.size() || text[at] != '-')
                return false;
            ++at;
        }
        for (std::size_t i = 0; i < groups[g]; ++i, ++at) {
            if (at >= text.size() || !is_hex(text[at]))
                return false;
        }
    }
    // Rejects trailing characters: a valid UUID followed by "/x" stops at 36 with text left over.
    return at == text.size();
}

// Finds the store by session id alone, since the workspace directory's hash is not known here:
// each workspace under the root is tried, and the first that holds <id>/store.db as a regular file
// wins. File-system errors are not caught here and pass to the caller.
std::optional<stdfs::path> resolve_store_db(const stdfs::path& repo_root,
                                            const SessionId& session_id) {
    const stdfs::path root = store_root();
    // Iterating a directory that does not exist would throw, so a missing root is answered as "no
    // store" first.
    if (!stdfs::is_directory(root))
        return std::nullopt;
    std::string name;
    if (session_id) {
        // No path is ever built from an id that is not a plain UUID.
        if (!is_uuid(*session_id)) {
            // The id is unchecked text of any length, so the record gets at most its first 50
            // characters, quoted.
            logger().debug("Rejecting non-UUID cursor session_id: {}",
                           text::quoted(first_chars(*session_id, 50)));
            return std::nullopt;
        }
        name = *session_id;
    } else {
        auto current = repo_session(repo_root);
        if (!current)
            return std::nullopt;
        name = std::move(*current); // a directory name the lookup listed
    }
    for (const auto& workspace : stdfs::directory_iterator(root)) {
        // Stray files beside the workspace directories are passed over.
        if (!stdfs::is_directory(workspace.path()))
            continue;
        const stdfs::path candidate = workspace.path() / name / "store.db";
        if (stdfs::is_regular_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

// Rows that are not message objects with a content array are skipped, not treated as errors, so
// one unreadable row costs only itself. An SqliteError while preparing or stepping discards the
// whole walk, including what was already counted.
std::optional<CursorSessionWalk> walk_session(const stdfs::path& db_path) {
    // A failure to open reaches the caller's guard: the file was there a moment ago.
    auto conn = sqlite::Connection::open_readonly(db_path, BUSY_TIMEOUT);
    CursorSessionWalk walk;
    try {
        auto stmt = conn.prepare("SELECT id, data FROM blobs");
        std::size_t rows = 0;
        while (stmt.step()) {
            // Every row counts towards the limit, skipped ones too. Row 20000 is still examined;
            // fetching row 20001 ends the loop, and what was gathered so far is kept.
            if (++rows > MAX_BLOB_ROWS) {
                logger().debug("Cursor store.db blob scan truncated at {} rows", MAX_BLOB_ROWS);
                break;
            }
            // Messages are JSON objects stored as BLOBs; Cursor's index records and values
            // stored as text or numbers are not.
            const sqlite::Value data = stmt.column(1);
            const sqlite::Blob* blob = data.blob();
            // The order matters: the pointer is tested before it is used, and emptiness before the
            // first byte is read. The "{" test spares parsing values that can't be JSON objects.
            if (blob == nullptr || blob->empty() || (*blob)[0] != '{')
                continue;
            const auto message = json::parse_lenient(
                std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
            if (!message || !message->is_object())
                continue;
            const auto content = message->find("content");
            if (content == message->end() || !content->is_array())
                continue;
            // One message can hold several blocks, so it may add several tool calls; blocks of
            // other types add nothing.
            for (const Json& block : *content) {
                if (!block.is_object())
                    continue;
                const auto type = block.find("type");
                const auto tool = block.find("toolName");
                // Each string test comes before its get_ref, which throws on a value of another
                // type. An empty tool name is dropped, as it would be counted under no usable
                // name.
                if (type == block.end() || !type->is_string() ||
                    type->get_ref<const std::string&>() != "tool-call" || tool == block.end() ||
                    !tool->is_string() || tool->get_ref<const std::string&>().empty())
                    continue;
                const std::string& name = tool->get_ref<const std::string&>();
                // The histogram, the call count and the trace are fed from the same block, so they
                // describe the same set of calls.
                walk.histogram.observe(name);
                ++walk.tool_call_count;
                session_trace::classify_generic_tool(name, walk.trace_agg);
            }
        }
    } catch (const sqlite::SqliteError&) {
        // A store that is no database or lacks the table gives no walk, which the callers
        // report as a parse error.
        return std::nullopt;
    }
    return walk;
}

// The walk of the session's store, or absent when there is no store or the walk fails.
std::optional<CursorSessionWalk> walk_for(const stdfs::path& repo_root,
                                          const SessionId& session_id) {
    const auto db = resolve_store_db(repo_root, session_id);
    return db ? walk_session(*db) : std::nullopt;
}

// A store that was read but yields neither a breakdown nor a korvid usage count gives no telemetry
// at all. When just one of the two is null, the other is still reported.
std::optional<adapter::AgentTelemetry> extract_session_telemetry(const stdfs::path& repo_root,
                                                                 const SessionId& session_id) {
    const auto walk = walk_for(repo_root, session_id);
    if (!walk)
        return std::nullopt;
    auto [breakdown, usage] = walk->histogram.result();
    if (breakdown.is_null() && usage.is_null())
        return std::nullopt;
    adapter::AgentTelemetry out;
    out.tokens = std::nullopt;
    out.tool_breakdown.set(breakdown.is_null() ? std::nullopt : std::optional<Json>(breakdown));
    out.korvid_tool_usage.set(usage.is_null() ? std::nullopt : std::optional<Json>(usage));
    out.completeness = std::string("complete");
    // "explicit" means the caller named the session; "heuristic" means it was picked as the
    // repository's current one.
    out.session_id_match = std::string(session_id ? "explicit" : "heuristic");
    return out;
}

// Unlike the telemetry, a session without tool calls still gives facts here, with trace_supported
// false, so the caller can tell it from a store that could not be read.
std::optional<session_trace::SessionFacts> build_session_facts(const stdfs::path& repo_root,
                                                               const SessionId& session_id) {
    const auto walk = walk_for(repo_root, session_id);
    if (!walk)
        return std::nullopt;
    session_trace::SessionFacts facts =
        session_trace::SessionFacts::empty(session_id ? session_id : repo_session(repo_root));
    facts.trace = walk->trace_agg.finalize();
    facts.trace_supported = walk->tool_call_count > 0;
    // Steps are derived from the finished trace, so this must follow the finalize call.
    facts.steps = session_trace::derive_activity_steps(facts.trace, facts.written_files, {});
    if (auto usage = walk->histogram.result().second; !usage.is_null())
        facts.korvid_usage = std::move(usage);
    return facts;
}

} // namespace detail

std::optional<adapter::AgentTelemetry>
CursorAdapter::read_telemetry(const stdfs::path& repo_root, const SessionId& session_id) const {
    // Catches what the walk lets through, such as a failed open or a file-system error, and turns
    // it into an absent result.
    try {
        return detail::extract_session_telemetry(repo_root, session_id);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Cursor session telemetry extraction failed");
        return std::nullopt;
    }
}

std::optional<session_trace::SessionFacts>
CursorAdapter::read_session_facts(const stdfs::path& repo_root, const SessionId& session_id) const {
    try {
        return detail::build_session_facts(repo_root, session_id);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Cursor session facts extraction failed");
        return std::nullopt;
    }
}

// Repeats the lookup in the order the readers depend on it: first the root, then the session's
// file. "parse-error" is reached by elimination; the store is not opened again here, so the answer
// is meaningful only after a read has come back absent.
std::string CursorAdapter::session_facts_failure_reason(const stdfs::path& repo_root,
                                                        const SessionId& session_id) const {
    if (!stdfs::is_directory(detail::store_root()))
        return "store-missing";
    if (!detail::resolve_store_db(repo_root, session_id))
        return "session-missing";
    return "parse-error";
}

} // namespace korvid::cursor
