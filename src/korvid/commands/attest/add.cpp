// `korvid attest add`: attach the pending attestation to a commit recorded without one, or
// record a past commit for a named agent session; `--from-hook` hands over to the hook path.

#include "korvid/commands/attest/attest.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>

namespace korvid::attest {

namespace {

using json::Json;

// Runs `attest add` as one of three paths, chosen by run_add from the parsed options. The hook
// path leaves at once for add_from_hook; a lone commit with a pending file present goes to attach;
// everything else must name commit, session and task type and goes to backfill. Both manual paths
// call the commit_record service through guarded, which turns an unexpected exception into a
// refusal, and then translate the service's CaptureResult into one output line. Refusals end the
// command by throwing Exit{1}, so code after a refuse call can rely on the check having passed.
struct AddOptions {
    std::optional<std::string> commit;
    std::optional<std::string> session_id;
    std::optional<std::string> task_type;
    bool from_hook = false;
    std::optional<std::string> agent;
    bool user_level = false;
};

const char* const ADD_HELP =
    "Record a commit an agent session made before korvid was set up.\n"
    "\n"
    "\b\n"
    "One call per commit. Which agent, which model, and how many tokens are\n"
    "read from the session's own transcript; subject and date from git. The\n"
    "record is uploaded by the next `korvid sync`. A commit already recorded\n"
    "WITHOUT telemetry — attested before its harness had an adapter — gains\n"
    "it; one that already has telemetry is left alone.\n"
    "\n"
    "\b\n"
    "Example:\n"
    "    korvid attest add --commit a81f2c0 --session 3f0c... --task-type "
    "bug-fix\n"
    "\n"
    "\b\n"
    "With only --commit and a pending .korvid/.commit-attestation.yaml: attach\n"
    "that attestation to a commit already recorded without one (the hook's\n"
    "nudge). The commit's log entry is upgraded in place and re-uploaded.\n"
    "\n"
    "\b\n"
    "With --from-hook (Claude Code's PostToolUse row, user-level): reads the\n"
    "tool payload from stdin, ignores anything but a `git commit`, records\n"
    "HEAD for the payload's session, and uploads best-effort. Exit 0 always.\n";

// The typed commit is put in front as the user wrote it, for example "a81f2c0: the pending
// attestation file is empty". The joined text is escaped as a whole because both halves may hold
// characters the console would read as markup.
[[noreturn]] void refuse(std::string_view typed, std::string_view reason) {
    output::error(console::escape(std::string(typed) + ": " + std::string(reason)));
    throw Exit{1};
}

// A text of 12 characters or fewer, the empty one included, comes back whole, because substr from
// position 0 clamps the length instead of throwing.
std::string short_sha(std::string_view sha) {
    return std::string(sha.substr(0, 12));
}

// Why the pending file cannot be attached as it stands, or absent when it can. Such a file is
// never filed (it would be archived as an empty record and the agent's attestation lost); it
// stays as it is until the agent rewrites it.
std::optional<std::string> pending_problem(const stdfs::path& repo_root) {
    const auto text = fs::read_file(paths::commit_attestation(repo_root));
    if (!text)
        return "the pending attestation file cannot be read";
    Json record;
    try {
        // The delimiter lines are stripped first so that the loader sees only the record between
        // them.
        record = yaml::load(attest_fields::strip_yaml_delimiters(*text));
    } catch (const YamlError&) {
        // The answer is the reason, which the command shows.
        return "the pending attestation file is not YAML";
    }
    // Tested before the mapping check, so a file that parses to null is reported as empty and not
    // as having the wrong shape.
    if (record.is_null() || (record.is_object() && record.empty()))
        return "the pending attestation file is empty";
    if (!record.is_object())
        return "the pending attestation file is not a YAML mapping";
    // Only the presence of a non-empty text is required here; the hash is not compared with
    // anything at this point.
    const auto hash = record.find("staged_diff_hash");
    if (hash == record.end() || !hash->is_string() || hash->get<std::string>().empty())
        return "the pending attestation file has no staged_diff_hash";
    return std::nullopt;
}

// Runs one operation of the service; an error it did not expect ends the command with the
// error's class name after the commit as typed, never with the error's text.
template <typename Operation>
commit_record::CaptureResult guarded(std::string_view typed, Operation&& operation) {
    try {
        return operation();
    } catch (const std::exception& e) {
        // refuse throws out of the handler, so guarded returns only when the operation itself
        // returned a result.
        refuse(typed, error_class_name(e));
    }
}

// The file is checked before the service is called, so a file that pending_problem rejects never
// reaches attach_pending_attestation.
void attach(const stdfs::path& repo_root, const std::string& commit) {
    if (const auto problem = pending_problem(repo_root))
        refuse(commit, *problem);
    const auto result = guarded(
        commit, [&] { return commit_record::attach_pending_attestation(repo_root, commit); });
    // A result that was not written carries the reason, which is shown after the commit as typed;
    // the success line uses the commit the service resolved.
    if (!result.written)
        refuse(commit, result.reason);
    output::success("Attached attestation to " + console::escape(short_sha(result.commit)));
}

// Needs commit, session_id and task_type to be set, since all three are dereferenced unchecked;
// run_add makes sure of it.
void backfill(const stdfs::path& repo_root, const AddOptions& o) {
    const auto result = guarded(*o.commit, [&] {
        return commit_record::record_backfill(repo_root, *o.commit, *o.session_id, *o.task_type);
    });
    const std::string sha = console::escape(short_sha(result.commit));
    if (result.written) {
        // Enriched means an existing record gained data, otherwise a new one was made. Without
        // token counts both still succeed, and the line says so.
        if (result.enriched) {
            output::success(
                "Enriched " + sha + " with that session's " +
                (result.tokens ? "telemetry" : "identity (no token counts in that transcript)"));
        } else {
            output::success("Recorded " + sha + " (" + console::escape(*o.task_type) + ")" +
                            (result.tokens ? "" : " — no token counts in that transcript"));
        }
        return;
    }
    // A repeated call for the same commit is not an error: it prints an info line and returns
    // normally, so running a batch of commits again does not fail on those already done.
    if (result.reason == commit_record::REASON_ALREADY_RECORDED) {
        output::info(sha + " already recorded");
        return;
    }
    refuse(*o.commit, result.reason);
}

void run_add(const AddOptions& o) {
    // Must stay ahead of the other checks: they throw or exit with 1, for instance outside a
    // repository, while the hook row promises exit 0.
    if (o.from_hook) {
        add_from_hook(o.agent);
        return;
    }
    if (o.agent)
        throw UsageError("--agent is only for hook rows (with --from-hook)");
    const auto repo_root = detail::repo_root_or_exit();
    // Giving a session or a task type selects backfill even when a pending file exists. With
    // `--commit a81f2c0` alone and no pending file, control falls through and the error names
    // --session and --task-type.
    if (o.commit && !o.commit->empty() && !o.session_id && !o.task_type &&
        fs::present(paths::commit_attestation(repo_root))) {
        attach(repo_root, *o.commit);
        return;
    }
    // Collected first and reported together, so the user sees every missing option in one run.
    std::vector<std::string> missing;
    if (!o.commit)
        missing.emplace_back("--commit");
    if (!o.session_id)
        missing.emplace_back("--session");
    if (!o.task_type)
        missing.emplace_back("--task-type");
    if (!missing.empty())
        throw UsageError(fmt::format("Missing required options: {}", fmt::join(missing, ", ")));
    backfill(repo_root, o);
}

} // namespace

namespace detail {

void register_add(CLI::App& group) {
    auto* add = group.add_subcommand("add", ADD_HELP);
    auto options = std::make_shared<AddOptions>();
    add->add_option("--commit", options->commit, "Commit sha (short or full) the session made.");
    add->add_option("--session", options->session_id,
                    "The agent session id (transcript id) that made it.");
    // The parser rejects an unknown task type before the callback runs, so backfill passes on only
    // a listed one.
    add->add_option("--task-type", options->task_type, "What kind of change the commit is.")
        ->check(CLI::IsMember(detail::task_type_choices()));
    add->add_flag("--from-hook", options->from_hook,
                  "Hook invocation: read the PostToolUse payload from stdin, record HEAD, always "
                  "exit 0.");
    add->add_option("--agent", options->agent,
                    "With --from-hook only: the harness this row was installed for.");
    // The empty group name keeps the flag out of the help text while the parser still accepts it.
    add->add_flag("--user", options->user_level, "Installed at user level (accepted, no effect).")
        ->group("");
    // The options are bound to members of the shared object and the callback holds a copy of the
    // pointer, which keeps them alive after this function returns and until parsing is done.
    add->callback([options] { run_add(*options); });
}

} // namespace detail

} // namespace korvid::attest
