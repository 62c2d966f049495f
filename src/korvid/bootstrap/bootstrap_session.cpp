#include "korvid/bootstrap/bootstrap_session.hpp"

#include "korvid/bootstrap/repo_tree.hpp"
#include "korvid/bootstrap/tool_executor/tool_executor.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/bootstrap.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/interrupt.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/websocket.hpp"

#include <chrono>
#include <cmath>

namespace korvid::bootstrap_session {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.bootstrap.socketlink");
}

} // namespace

namespace stdfs = std::filesystem;

namespace {

using console::escape;

// A value as the terminal shows it, mark-up escaped.
std::string shown(const Json& value) {
    return escape(json::text_form(value));
}

std::string limit_words(double seconds) {
    if (seconds >= 60 && std::fmod(seconds, 60) == 0)
        if (const auto minutes = checked::truncate(seconds / 60))
            return json::text_form(Json(*minutes)) + " minutes";
    return json::text_form(Json(seconds)) + " seconds";
}

// The state cache file's text for a refresh, or absent (with the warning when unreadable).
std::optional<std::string> existing_state(const stdfs::path& repo_root, console::Console& out) {
    // Read where the sync writes it: a file a committed link holds is no cache.
    const auto placed = warnings::placed(
        confine::file_to_read(repo_root, paths::resolve(repo_root, "korvidstate.yaml")));
    if (!placed || !stdfs::exists(*placed))
        return std::nullopt;
    const stdfs::path& state_file = *placed;
    auto bytes = fs::read_file(state_file);
    if (!bytes || !text::is_valid_utf8(*bytes)) {
        out.println("[yellow]Could not read existing state, bootstrapping from scratch[/yellow]");
        return std::nullopt;
    }
    out.println("[dim]Loaded existing state for refresh...[/dim]");
    return text::normalise_line_endings(*bytes);
}

struct LoopOutcome {
    bool completed = false;
    bool persisted = true;
    std::vector<std::string> persist_failures;
};

LoopOutcome on_complete(const Json& message, console::Console& out) {
    LoopOutcome outcome{true, true, {}};
    out.println("\n[green bold]Bootstrap complete![/green bold]");
    if (!json::is_falsy(json::member_or(message, "state_written", false)))
        out.println("  .korvidstate written");
    if (!json::is_falsy(json::member_or(message, "map_written", false)))
        out.println("  .korvidmap written");
    if (!json::is_falsy(json::member_or(message, "rules_written", false)))
        out.println("  .korvidrules written");
    if (!json::is_falsy(json::member_or(message, "persisted", true)))
        return outcome;
    outcome.persisted = false;
    const Json failures = json::member_or(message, "persist_failures", Json::array());
    if (failures.is_array()) {
        // The names are shown as the files that failed to sync: a list holding anything else
        // is a malformed message and fails the session like any other.
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (!failures[i].is_string())
                throw ValueError("persist_failures item " + std::to_string(i) + " is not a text (" +
                                 failures[i].type_name() + ")");
            outcome.persist_failures.push_back(failures[i].get<std::string>());
        }
    } else if (!json::is_falsy(failures)) {
        outcome.persist_failures.push_back(json::text_form(failures));
    }
    out.println("\n[yellow]Warning: could not sync " +
                escape(text::join(outcome.persist_failures, ", ")) +
                " to korvid servers. Run [bold]korvid state bootstrap --refresh[/bold] to "
                "retry.[/yellow]");
    return outcome;
}

// Reads the agent's messages one at a time and answers each tool call before the next
// message is read.
LoopOutcome message_loop(websocket::Connection& connection,
                         const tool_executor::BootstrapToolExecutor& executor,
                         console::Console& out) {
    for (;;) {
        auto incoming = connection.receive();
        if (!incoming)
            return {};
        const Json message = json::parse_or_throw(*incoming);
        if (!message.is_object())
            throw ValueError("the service sent a message that is not a JSON object");
        const Json type = json::member_or(message, "type", "");
        if (type == "tool_call") {
            const Json name = json::member_or(message, "name", "");
            const Json args = json::member_or(message, "args", Json::object());
            const Json id = json::member_or(message, "id", "");
            out.println("  [dim]" + shown(name) + "(" + escape(detail::summarize_args(args)) +
                        ")[/dim]");
            Json reply = Json::object();
            reply["type"] = "tool_result";
            reply["id"] = id;
            reply["result"] = executor.execute_tool(json::text_form(name), args);
            connection.send_text(json::dump_default(reply));
        } else if (type == "progress") {
            const Json text = json::member_or(message, "message", "");
            const Json detail =
                json::is_falsy(text) ? json::member_or(message, "detail", "") : text;
            out.println("  [cyan]" + shown(json::member_or(message, "phase", "")) + "[/cyan] " +
                        shown(detail));
        } else if (type == "complete") {
            return on_complete(message, out);
        } else if (type == "timeout") {
            out.println("\n[red]" +
                        shown(json::member_or(message, "message", "Session timed out")) + "[/red]");
            return {};
        } else if (type == "error") {
            out.println("\n[red]Bootstrap error: " +
                        shown(json::member_or(message, "message", "Unknown error")) + "[/red]");
            return {};
        } else {
            logger().debug("Unknown message type: {}", json::text_form(type));
        }
    }
}

} // namespace

namespace detail {

std::string summarize_args(const Json& args) {
    if (!args.is_object())
        return json::text_form(args);
    std::vector<std::string> parts;
    for (const auto& [key, value] : args.items()) {
        std::string text = json::text_form(value);
        if (text::length(text) > 60)
            text = std::string(text::prefix(text, 57)) + "...";
        parts.push_back(key + "=" + text);
    }
    return text::join(parts, ", ");
}

} // namespace detail

BootstrapResult run_bootstrap(long long project_id, std::string_view api_key,
                              std::string_view api_url, const stdfs::path& repo_root, bool refresh,
                              const std::optional<Json>& clone_context, const RunOptions& options) {
    console::Console& out = options.console ? *options.console : output::console();
    // From here on Ctrl+C ends the run through its waits, with a close frame once connected.
    interrupt::SigintCatcher catcher;
    const tool_executor::BootstrapToolExecutor executor(repo_root);
    std::optional<std::string> state;
    if (refresh)
        state = existing_state(repo_root, out);
    catcher.check();

    out.println("[dim]Creating bootstrap session...[/dim]");
    Json session;
    try {
        const http::Response response = api::create_bootstrap_session(api_url, api_key, project_id);
        if (response.status < 200 || response.status >= 300) {
            out.println("[red]Failed to create session: " + std::to_string(response.status) + " " +
                        escape(response.body) + "[/red]");
            return {};
        }
        session = json::parse_or_throw(response.body);
        if (!session.is_object())
            throw ValueError("the session answer is not a JSON object");
    } catch (const std::exception& e) {
        out.println("[red]Failed to create session: " + escape(e.what()) + "[/red]");
        return {};
    }
    const Json ws_url = json::member_or(session, "ws_url", nullptr);
    if (json::is_falsy(ws_url)) {
        out.println("[red]Server did not return a WebSocket URL.[/red]");
        return {};
    }
    const Json token = json::member_or(session, "token", "");

    out.println("[dim]Scanning directory tree...[/dim]");
    const std::string tree = repo_tree::generate_directory_tree(repo_root, TREE_DEPTH);
    catcher.check();

    out.println("[dim]Connecting to analysis service...[/dim]");
    std::optional<websocket::Connection> connection;
    try {
        connection.emplace(websocket::Connection::open(json::text_form(ws_url)));
        Json init = Json::object();
        init["type"] = "bootstrap_init";
        init["project_id"] = project_id;
        init["directory_tree"] = tree;
        init["token"] = token;
        if (state && !state->empty())
            init["existing_state"] = *state;
        if (clone_context && !json::is_falsy(*clone_context))
            init["clone_context"] = *clone_context;
        connection->send_text(json::dump_default(init));
        out.println("[green]Connected. Bootstrap agent is analyzing your codebase...[/green]");
        connection->set_deadline(websocket::Clock::now() +
                                 std::chrono::duration_cast<websocket::Clock::duration>(
                                     std::chrono::duration<double>(options.session_timeout)));
        LoopOutcome outcome = message_loop(*connection, executor, out);
        connection->close();
        return {outcome.completed, outcome.persisted, std::move(outcome.persist_failures)};
    } catch (const websocket::DeadlineExceeded&) {
        // The time limit is the whole story, and the line below tells it.
        out.println("[red]Bootstrap timed out after " + limit_words(options.session_timeout) +
                    ".[/red]");
        return {};
    } catch (const std::exception& e) {
        if (connection)
            connection->close();
        out.println("[red]WebSocket error: " + escape(e.what()) + "[/red]");
        return {};
    }
}

} // namespace korvid::bootstrap_session
