// The `session` group, `session list`, and the cockpit's two JSON polls `session context`
// and `session ids`.

#include "korvid/commands/session/session.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

namespace korvid::session {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.inflightlist");
}

namespace {

namespace chain = process_ledger;

constexpr std::string_view GROUP_HELP =
    "Inspect the session you are in, and other in-flight ones.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid session                  # same as `session show`\n"
    "    korvid session show             # this session: context, tools, files, commits, "
    "process\n"
    "    korvid session show --json      # {\"v\": 1, \"data\": {...}}\n"
    "    korvid session status done      # record how this turn ended\n"
    "    korvid session list             # every in-flight change in this repo";

constexpr std::string_view CONTEXT_HELP =
    "Emit one session's typed, local-only context result as JSON.\n"
    "\n"
    "Fail-safe contract: this command is polled by the desktop app and must NEVER raise or "
    "exit non-zero without valid JSON on stdout. Any failure (unknown agent, "
    "missing/unparseable session, adapter exception) prints a well-formed v2 result envelope "
    "and exits 0.";

// One document per line, flushed at once, so that a program reading the pipe does not wait on a
// buffered reply.
void echo(const Json& document) {
    std::cout << json::dump_compact(document) << "\n";
    std::cout.flush();
}

// A text member, or null when absent or of another type.
Json text_or_null(const Json& record, std::string_view key) {
    const Json* found = json::find_member(record, key);
    return found && found->is_string() ? *found : Json();
}

// Builds all rows first and prints them afterwards, so that the JSON and the terminal output come
// from the same data.
void list_(bool as_json) {
    const stdfs::path root = repo::get_repo_root();
    Json rows = Json::array();
    // Each ledger is read once: the in-flight test hands over the text it read.
    chain::for_each_in_flight(root, [&](const std::string& slug, std::string_view ledger) {
        const chain::LedgerCheck check = chain::check_ledger(ledger);
        // A ledger without a newest entry still gets a row: the empty object makes agent, session
        // id, head and time null, and the slug remains.
        const Json newest = check.newest ? *check.newest : Json::object();
        // A ledger whose chain does not verify is listed as well, with chain_verified false, so a
        // broken chain stays visible.
        rows.push_back({{"slug", slug},
                        {"agent", text_or_null(newest, "agent")},
                        {"session_id", text_or_null(newest, "session_id")},
                        {"head", text_or_null(newest, "hash")},
                        {"chain_verified", check.verdict.ok},
                        {"updated_at", text_or_null(newest, "ts")}});
    });
    // Handled before the test for no rows, so JSON readers receive an empty sessions list and
    // never the sentence below.
    if (as_json) {
        cockpit::emit(cockpit::SessionListData(Json{{"sessions", rows}}));
        return;
    }
    if (rows.empty()) {
        std::cout << "No in-flight sessions.\n";
        return;
    }
    // The agent and the time come from ledger files anyone can write: printed through the
    // console, which drops control characters, so they cannot drive the terminal.
    auto& out = output::console();
    for (const Json& row : rows) {
        // These members are a string or null, as text_or_null left them. Reading null as a string
        // would throw, hence the type test.
        const std::string agent = row["agent"].is_string() ? row["agent"].get<std::string>() : "";
        const std::string at =
            row["updated_at"].is_string() ? row["updated_at"].get<std::string>() : "";
        // A row for "fix-login" with a failed chain and neither agent nor time prints as "  ✗
        // fix-login  ?" followed by two spaces.
        out.println_plain("  " + std::string(row["chain_verified"].get<bool>() ? "✓" : "✗") + " " +
                          row["slug"].get<std::string>() + "  " + (agent.empty() ? "?" : agent) +
                          "  " + at);
    }
}

// The name is normalised before the lookup. The result can be null and callers must test it:
// context answers "unsupported", ids answers with empty lists.
const adapter::AgentAdapter* adapter_named(const std::string& name) {
    return registry::get_adapter_by_name(registry::normalize_agent_name(name));
}

// Reduces each outcome to one status and one reason, then prints a single envelope at the end. No
// adapter or an unacceptable id gives "unavailable", an exception gives "failed", and facts that
// were read give "ready" or "partial".
void context(const std::string& agent_name, const std::string& session_id, const std::string& cwd) {
    // The starting values already describe a failure, so a path that sets nothing further reports
    // one.
    std::string status = "failed";
    Json reason = "parse-error";
    Json facts;
    const adapter::AgentAdapter* found = nullptr;
    try {
        // Resolved inside the try because current_path throws when the working directory is gone.
        const stdfs::path folder = cwd.empty() ? stdfs::current_path() : stdfs::path(cwd);
        found = adapter_named(agent_name);
        if (!found) {
            status = "unavailable";
            reason = "unsupported";
        } else if (!commit_record::is_valid_session_id(session_id)) {
            // An id that could step out of the agent's store is never handed to it.
            status = "unavailable";
            reason = "session-missing";
        } else {
            auto result = found->get_session_facts_result(folder, session_id);
            if (!result.facts) {
                reason = result.reason ? Json(*result.reason) : Json();
                // Only "parse-error" means the session was there but could not be read. Any other
                // reason, or none, counts as unavailable: no reason gives status "unavailable"
                // with a null reason.
                status = result.reason == std::optional<std::string>("parse-error") ? "failed"
                                                                                    : "unavailable";
            } else {
                const auto caps = found->session_facts_capabilities();
                // One capability the agent lacks is enough for "partial". With tokens, trace,
                // writes and steps but no makeup, the facts are delivered and the status still
                // tells the reader that they are incomplete.
                const bool all =
                    caps.tokens && caps.trace && caps.writes && caps.steps && caps.makeup;
                status = all ? "ready" : "partial";
                // Clears the "parse-error" set at the start, which would otherwise travel along
                // with good facts.
                reason = Json();
                facts = result.facts->to_dict();
            }
        }
    } catch (const std::exception&) {
        // All three values are set again because the exception may come late. If to_dict throws,
        // the status is already "ready" and the reason null, and the envelope would claim success
        // without facts.
        fail_soft::fell_back(logger(), "session facts fell back");
        status = "failed";
        reason = "parse-error";
        facts = Json();
    }
    // An adapter found before a failure still reports its own capabilities. Without one the
    // defaults are used, so the member is present in both cases.
    const Json capabilities =
        found ? found->session_facts_capabilities().to_json() : adapter::Capabilities{}.to_json();
    echo({{"version", 2},
          {"status", status},
          {"capabilities", capabilities},
          {"facts", facts},
          {"reason", reason}});
}

// Fills two lists in step: the id at position i of session_ids belongs to the record at position i
// of sessions. An unknown agent, a folder without sessions and a failure all give the same two
// empty lists.
void ids(const std::string& agent_name, const std::string& cwd) {
    Json session_ids = Json::array();
    Json sessions = Json::array();
    try {
        if (const auto* found = adapter_named(agent_name)) {
            for (const auto& record : found->list_sessions(stdfs::path(cwd))) {
                sessions.push_back(record.to_json());
                session_ids.push_back(record.id);
            }
        }
    } catch (const std::exception&) {
        // Drops what was gathered so far. If the third record throws, the reader gets no sessions
        // rather than two that look like the full list.
        fail_soft::fell_back(logger(), "ids fell back");
        session_ids = Json::array();
        sessions = Json::array();
    }
    echo({{"version", 1}, {"session_ids", session_ids}, {"sessions", sessions}});
}

} // namespace

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("session", std::string(GROUP_HELP));

    auto list_json = std::make_shared<bool>(false);
    CLI::App* list = group->add_subcommand("list", "List in-flight (non-sealed) sessions.");
    list->add_flag("--json", *list_json, "Emit the versioned session-list contract.");
    list->callback([list_json] { list_(*list_json); });

    auto agent = std::make_shared<std::string>();
    auto session = std::make_shared<std::string>();
    auto cwd = std::make_shared<std::string>();
    auto context_json = std::make_shared<bool>(true);
    CLI::App* ctx = group->add_subcommand("context", std::string(CONTEXT_HELP));
    ctx->add_option("--agent", *agent, "Coding agent name (claude-code, codex-cli, ...).")
        ->required();
    ctx->add_option("--session", *session, "Native session id.")->required();
    ctx->add_option("--cwd", *cwd, "Workspace directory (default: current dir).");
    // The value is not read by the callback, since context prints JSON in any case. The flag
    // exists so that callers who pass --json are accepted.
    ctx->add_flag("--json", *context_json, "Emit JSON (default; this command is JSON-only).");
    // The callback holds every value an option writes, --json's included: parsing writes to
    // them after this function has returned.
    ctx->callback([agent, session, cwd, context_json] { context(*agent, *session, *cwd); });

    add_show_command(*group);

    auto ids_agent = std::make_shared<std::string>();
    auto ids_cwd = std::make_shared<std::string>();
    CLI::App* ids_cmd = group->add_subcommand(
        "ids", "Emit native session ids scoped to one workspace for spawn capture.");
    ids_cmd->add_option("--agent", *ids_agent)->required();
    // Required here, unlike for `context`: ids has no fallback to the current directory.
    ids_cmd->add_option("--cwd", *ids_cwd)->required();
    ids_cmd->callback([ids_agent, ids_cwd] { ids(*ids_agent, *ids_cwd); });

    add_status_command(*group);

    // Without a subcommand the group shows this session.
    group->callback([group] {
        // CLI11 runs the group's callback also when a subcommand was given, so without this test
        // `session list` would print the session view after its own output.
        if (group->get_subcommands().empty())
            show(false);
    });
}

} // namespace korvid::session
