// `korvid attention`: human-needed signals in `.korvid/state/attention.jsonl`.

#include "korvid/commands/attention.hpp"

#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/hook_payload.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/attention_log.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

namespace korvid::attention {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.nudgebook");
}

namespace stdfs = std::filesystem;
using json::Json;

constexpr std::string_view GROUP_HELP = "Record human-needed attention signals.\n"
                                        "\n"
                                        "\b\n"
                                        "Examples:\n"
                                        "    korvid attention record --from-hook --agent "
                                        "claude-code\n"
                                        "    korvid attention show\n";

// The one failure of a manual record that is the caller's, reported as it stands; every other
// failure (no repository, an unwritable file) is the record's own failure line.
class TextRequired : public CommandError {
  public:
    using CommandError::CommandError;
};

// An empty --agent counts as not given and falls back to detection. The result can be null, which
// the hook path checks before using it.
const adapter::AgentAdapter* choose_adapter(const RecordOptions& options) {
    return text::non_empty(options.agent) ? registry::get_adapter_by_name(*options.agent)
                                          : registry::detect_active_agent();
}

// The record as people and scripts read it: ", " and ": ", ASCII only.
void print_line(const Json& record) {
    std::cout << json::dump_default(record, /*ensure_ascii=*/true) << '\n';
}

// The session the signal belongs to when the payload did not say: the id the harness bound,
// the agent's own variables, then the agent's store. Never fails the record.
std::optional<std::string> session_of(const RecordOptions& options, const stdfs::path& root) {
    try {
        // The whole lookup is inside the try, choosing the adapter included, so a failure at any
        // step only costs the record its session id.
        return current_session::resolve_session(choose_adapter(options), root).session_id;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "session_of fell back");
        return std::nullopt;
    }
}

// Steps of the record; returns without appending when a hook event is no signal.
void record_unguarded(const RecordOptions& options) {
    // Found first, so outside a repository the command fails before it reads standard input.
    const stdfs::path root = repo::get_repo_root();
    std::optional<std::string> session_id;
    std::optional<std::string> kind = options.kind;
    std::optional<std::string> text = options.text;
    if (options.from_hook) {
        const Json payload = hook_payload::read_hook_payload();
        // A payload that is not a mapping cannot describe an event, so nothing is recorded and no
        // error is raised.
        if (!payload.is_object())
            return;
        // An id in the payload is preferred, as it comes with the event itself. An id of another
        // type is ignored, and the lookup further down takes over.
        if (const auto it = payload.find("session_id"); it != payload.end() && it->is_string())
            session_id = it->get<std::string>();
        const adapter::AgentAdapter* agent = choose_adapter(options);
        if (!agent)
            return;
        // The adapter decides whether the event needs a human. No item means an ordinary event,
        // and the hook ends without a record.
        const auto item = agent->map_attention_event(payload);
        if (!item)
            return;
        // A --kind given on the command line wins over the event's kind, but the text is replaced
        // by the event's in any case, even when --text was given.
        if (!text::non_empty(kind))
            kind = item->kind;
        text = item->text;
    }
    if (!text::non_empty(text)) {
        // An event without text is nothing to record in hook mode, while by hand it is the
        // caller's mistake and gets an error.
        if (options.from_hook)
            return;
        throw TextRequired("--text is required (non-hook use)");
    }
    // Looked up only now, when it is certain that a record will be written.
    if (!session_id)
        session_id = session_of(options, root);
    const Json appended =
        attention_log::append(root, {.kind = text::non_empty(kind) ? *kind : "question",
                                     .text = text,
                                     .agent = options.agent,
                                     .session_id = session_id});
    if (options.as_json)
        print_line(appended);
}

std::string shown(const Json& record, std::string_view key, std::string_view fallback) {
    const auto it = record.find(key);
    // Only a missing key gives the fallback; a key that is present with null prints in its text
    // form.
    if (it == record.end())
        return std::string(fallback);
    return console::escape(json::text_form(*it));
}

} // namespace

// The two modes differ in what a failure does. From a hook it is logged and the function returns
// normally, so the command does not fail; by hand it ends in an error line and exit code 1, or in
// an exception passed on to the caller.
void record(const RecordOptions& options) {
    if (options.from_hook) {
        try {
            record_unguarded(options);
            std::cout.flush();
        } catch (const std::exception&) {
            // A broken hook must never break the agent's session.
            fail_soft::fell_back(logger(), "Attention item from the hook not recorded");
        }
        return;
    }
    try {
        record_unguarded(options);
    } catch (const TextRequired&) {
        throw;
    } catch (const confine::OutsideWorkspaceError&) {
        // Its one line is the command's error line.
        throw;
    } catch (const std::exception& e) {
        // The message can hold paths or other text with brackets, so it is escaped before it is
        // printed as mark-up.
        output::error(console::escape(std::string("attention record failed: ") + e.what()));
        throw Exit{1};
    }
}

void show(bool as_json) {
    // Outside the try on purpose of the message: a missing repository is reported by its own
    // exception, not as a failed read of the log.
    const stdfs::path root = repo::get_repo_root();
    std::vector<Json> records;
    try {
        records = attention_log::read(root);
    } catch (const std::system_error& e) {
        output::error(console::escape(std::string("attention show failed: ") + e.what()));
        throw Exit{1};
    }
    // Handled before the test for an empty log, so a script that reads JSON lines gets no output
    // at all rather than the message meant for people.
    if (as_json) {
        for (const Json& record : records)
            print_line(record);
        std::cout.flush();
        return;
    }
    if (records.empty()) {
        output::console().println("  [dim](no attention records)[/dim]");
        return;
    }
    // A record without a time or kind still gets its line, with "?" in that place; a missing text
    // is left blank.
    for (const Json& record : records)
        output::console().println("  [dim]" + std::string(output::GLINT) + "[/dim] " +
                                  shown(record, "created_at", "?") + "  " +
                                  shown(record, "kind", "?") + "  " + shown(record, "text", ""));
}

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("attention", std::string(GROUP_HELP));
    // Exactly one subcommand is required, so `korvid attention` alone is a usage error.
    group->require_subcommand(1, 1);

    CLI::App* rec =
        group->add_subcommand("record", "Append an attention record for a human-needed event.");
    // CLI11 keeps references to these fields and fills them when the command line is parsed, after
    // this function has returned. The callback's copy of the shared pointer keeps them alive until
    // then; a local object would leave the references dangling.
    auto options = std::make_shared<RecordOptions>();
    rec->add_flag("--from-hook", options->from_hook,
                  "Hook invocation: read stdin payload, always exit 0.");
    rec->add_option("--agent", options->agent, "Agent identity (hook rows pass this explicitly).");
    rec->add_option("--kind", options->kind,
                    "Attention kind (question|permission|review|task); overrides adapter "
                    "mapping.");
    rec->add_option("--text", options->text, "Attention text (required for non-hook use).");
    rec->add_flag("--json", options->as_json, "Print the appended record as JSON.");
    rec->callback([options] { record(*options); });

    CLI::App* list = group->add_subcommand("show", "Show attention records (forensic view).");
    // Held in a shared pointer for the same reason as the record options. The callback reads the
    // flag when it runs, not when it is registered.
    auto as_json = std::make_shared<bool>(false);
    list->add_flag("--json", *as_json, "Raw JSONL records.");
    list->callback([as_json] { show(*as_json); });
}

} // namespace korvid::attention
