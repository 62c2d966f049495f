// OpenCode: a session's local-only facts from the current store (tokens, tool trace, written
// files, activity steps), and why there are none when there are none.

#include "korvid/agents/opencode/opencode.hpp"

#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <array>
#include <utility>

namespace korvid::opencode {

namespace {

// OpenCode's tool names, lower-cased, onto the Claude Code vocabulary the classifier uses.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TOOL_NAMES{{
    {"read", "Read"},
    {"grep", "Grep"},
    {"glob", "Glob"},
    {"bash", "Bash"},
    {"write", "Write"},
    {"edit", "Edit"},
    {"patch", "Edit"},
}};

// Looks the name up without regard to case but returns an unlisted name in its original spelling:
// "BASH" becomes "Bash", "patch" becomes "Edit", and "WebFetch" stays "WebFetch".
std::string canonical_tool(const std::string& name) {
    const std::string key = text::lower(name);
    for (const auto& [from, to] : TOOL_NAMES) {
        if (key == from)
            return std::string(to);
    }
    return name;
}

// A shell call failed when its state says so, or when it ran and exited non-zero: OpenCode
// marks a command that exits non-zero "completed" and keeps the status in metadata.exit.
bool shell_failed(const Json& state) {
    const Json* status = json::find_member(state, "status");
    if (status && status->is_string() && status->get_ref<const std::string&>() == "error")
        return true;
    const Json* metadata = json::find_member(state, "metadata");
    if (!metadata || !metadata->is_object())
        return false;
    const Json* exit = json::find_member(*metadata, "exit");
    // A missing or non-integer exit status counts as no failure. A state of "completed" with an
    // exit of 1 is a failure, with an exit of 0 it is not.
    return exit && exit->is_number_integer() && exit->get<std::int64_t>() != 0;
}

// Gathers what one session's parts tell, one observe call per stored part. Its fields keep growing
// across calls, so each session needs a fresh instance, and the totals are read only after the
// last part.
struct PartWalk {
    session_trace::TraceAgg trace;
    std::vector<std::pair<std::string, Json>> written; // path -> record, first-written order
    // Shell commands in the order observed, each with its failure flag, for deriving the activity
    // steps.
    std::vector<session_trace::CommandEntry> commands;
    std::int64_t tool_count = 0;

    // Keeps one record per path: a later change replaces the kind but not the position. Editing
    // a.py, then b.py, then writing a.py leaves a.py first, now marked "added".
    void record_write(const std::string& path, std::string_view change) {
        for (auto& [p, record] : written) {
            if (p == path) {
                record["change"] = std::string(change);
                return;
            }
        }
        // The cap stops new paths only; files already listed still get their change updated above.
        if (written.size() < session_trace::MAX_WRITTEN_FILES)
            written.emplace_back(path, Json{{"path", path}, {"change", std::string(change)}});
    }

    // Takes one part's JSON text. Text that doesn't parse, parts of another type and tool parts
    // without a name or an input object are skipped without being counted, so one odd row doesn't
    // lose the rest of the session.
    void observe(std::string_view data) {
        const auto parsed = json::parse(data);
        if (!parsed || !parsed->is_object())
            return;
        const Json* type = json::find_member(*parsed, "type");
        if (!type || *type != "tool")
            return;
        const Json* name = json::find_member(*parsed, "tool");
        const Json* state = json::find_member(*parsed, "state");
        const Json* input =
            state && state->is_object() ? json::find_member(*state, "input") : nullptr;
        // Past this check `state` is known to be a non-null object, since `input` could only come
        // from one; the shell_failed call below dereferences it on that ground.
        if (!name || !name->is_string() || !input || !input->is_object())
            return;
        // Counts unlisted tools too. The count later decides whether the session is reported as
        // having a trace.
        ++tool_count;
        const std::string tool = canonical_tool(name->get<std::string>());
        // OpenCode names the written file "filePath"; the classifier reads "file_path".
        Json args = *input;
        // An existing "file_path" wins, then "filePath", then "path". This must happen before
        // classify_tool, which gets the adjusted copy.
        if (!args.contains("file_path")) {
            if (args.contains("filePath"))
                args["file_path"] = args["filePath"];
            else if (args.contains("path"))
                args["file_path"] = args["path"];
        }
        session_trace::classify_tool(tool, args, trace);
        // The conditional yields a temporary either way, and binding it to a const reference keeps
        // it alive to the end of the function. Without a path it is null and fails the is_string
        // test below.
        const Json& path = args.contains("file_path") ? args["file_path"] : Json();
        if ((tool == "Write" || tool == "Edit") && path.is_string())
            record_write(path.get<std::string>(), tool == "Write" ? "added" : "modified");
        const Json* command = json::find_member(args, "command");
        if (tool == "Bash" && command && command->is_string())
            commands.push_back({command->get<std::string>(), shell_failed(*state)});
    }
};

} // namespace

namespace detail {

// Gives nothing when the session table lacks a needed column or holds no such session for this
// repository. Exceptions pass through to read_session_facts, which turns them into an absent
// result.
std::optional<session_trace::SessionFacts> build_session_facts(const stdfs::path& db_path,
                                                               const stdfs::path& repo_root,
                                                               const std::string& session_id) {
    auto conn = open_current(db_path);
    if (!has_columns(conn, "session",
                     {"id", "directory", "tokens_input", "tokens_output", "tokens_cache_read",
                      "tokens_cache_write"}))
        return std::nullopt;
    // The directory has to match as well as the id, so a session of another repository is not
    // reported here. The column order fixes the indexes 0 to 3 read below.
    auto session = conn.prepare("SELECT tokens_input,tokens_output,tokens_cache_read,"
                                "tokens_cache_write FROM session WHERE id = ? AND directory = ?");
    session.bind({session_id, resolved_root_text(repo_root)});
    const auto row = session.fetch_one();
    if (!row)
        return std::nullopt;
    const std::int64_t input = adapter::safe_count(sqlite::to_json(row->at(0)));
    const std::int64_t output = adapter::safe_count(sqlite::to_json(row->at(1)));
    const std::int64_t cache_read = adapter::safe_count(sqlite::to_json(row->at(2)));
    const std::int64_t cache_write = adapter::safe_count(sqlite::to_json(row->at(3)));

    PartWalk walk;
    // The part table is optional: without it the token counts are still returned, with an empty
    // walk and trace_supported false.
    if (has_columns(conn, "part", {"session_id", "data"})) {
        auto parts = conn.prepare("SELECT data FROM part WHERE session_id = ?");
        parts.bind({session_id});
        while (parts.step()) {
            // observe parses the text at once and keeps only copies, so the view need not outlast
            // the next step.
            if (auto data = parts.text_view(0))
                walk.observe(*data);
        }
    }
    conn.close();

    session_trace::SessionFacts facts;
    facts.session_id = session_id;
    facts.trace = walk.trace.finalize();
    facts.trace_supported = walk.tool_count > 0;
    // Moves the records out, so `walk.written` is spent afterwards. The path can be dropped
    // because each record carries it.
    for (auto& [path, record] : walk.written)
        facts.written_files.push_back(std::move(record));
    facts.writes_in_trace = true;
    // Needs the finalized trace and the filled file list, so it comes after both.
    facts.steps =
        session_trace::derive_activity_steps(facts.trace, facts.written_files, walk.commands);
    // OpenCode's tokens_input leaves out cache reads and writes: all billable input is the
    // sum of the three, and tokens_input alone is the uncached part.
    facts.tokens = Json{{"input", checked::add(checked::add(input, cache_read), cache_write)},
                        {"output", output},
                        {"cache_read", cache_read},
                        {"cache_creation", cache_write},
                        {"input_uncached", input}};
    return facts;
}

} // namespace detail

std::optional<session_trace::SessionFacts>
OpenCodeAdapter::read_session_facts(const stdfs::path& repo_root,
                                    const SessionId& session_id) const {
    const auto db_path = detail::current_db();
    if (!db_path || !text::non_empty(session_id))
        return std::nullopt;
    try {
        return detail::build_session_facts(*db_path, repo_root, *session_id);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "OpenCode session facts extraction failed");
        return std::nullopt;
    }
}

// Explains an absent result by looking again at the store, using the same id and directory match
// as the extraction.
std::string OpenCodeAdapter::session_facts_failure_reason(const stdfs::path& repo_root,
                                                          const SessionId& session_id) const {
    const auto db_path = detail::current_db();
    if (!db_path)
        return "store-missing";
    if (!text::non_empty(session_id))
        return "session-missing";
    try {
        auto conn = detail::open_current(*db_path);
        // Asks for fewer columns than the extraction does. A store without the token columns
        // passes here, and its session is then found and reported as "parse-error".
        if (!detail::has_columns(conn, "session", {"id", "directory"}))
            return "parse-error";
        auto stmt = conn.prepare("SELECT 1 FROM session WHERE id = ? AND directory = ?");
        stmt.bind({*session_id, detail::resolved_root_text(repo_root)});
        // A session that exists means the extraction failed for some other reason, hence
        // "parse-error"; only a missing row gives "session-missing".
        return stmt.fetch_one() ? "parse-error" : "session-missing";
    } catch (const std::exception& error) {
        fail_soft::fell_back(logger(), "tracelog_failure_reason fell back");
        return "parse-error";
    }
}

} // namespace korvid::opencode
