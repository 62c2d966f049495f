// The group `attest` and its own body, the pending attestation writer.

#include "korvid/commands/attest/attest.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace korvid::attest {

namespace {

using json::Json;

// Prints one error line (the message is plain text, shown as it stands) and ends with 1.
[[noreturn]] void fail(std::string_view message) {
    output::error(console::escape(message));
    throw Exit{1};
}

// The example embeds the command text from staged_hash, the same one check_staged_hash prints on a
// mismatch, so help and error message cannot drift apart.
std::string group_help() {
    const std::string example =
        "\b\n"
        "Example:\n"
        "  korvid attest --example\n"
        "  korvid attest \\\n"
        "    --staged-diff-hash \"$(" +
        staged_hash::staged_diff_hash_command() +
        ")\" \\\n"
        "    --model claude-opus-4-6 \\\n"
        "    --summary \"Add retry with backoff to the upload client\" \\\n"
        "    --rules '{\"checked\": true, \"applicable\": [\"upload-retries-bounded\"]}' \\\n"
        "    --arch-changes '{\"architecture\": {\"elements\": [{\"name\": \"upload client\", "
        "\"change\": \"modified\", \"description\": \"retries with backoff\"}]}}'\n";
    return "Create .korvid/.commit-attestation.yaml from structured flags.\n\n" + example +
           "\n\b\n"
           "Developer identity, agent session id, and telemetry are populated\n"
           "automatically by korvid post-commit. Don't pass them here.\n";
}

// One JSON option parsed, or absent when it was not given or is empty.
std::optional<Json> parse_json_option(const std::optional<std::string>& text,
                                      std::string_view option) {
    // An empty text counts as not given, but the JSON text `null` does not: it parses to a present
    // null value, which the callers then judge.
    if (!text || text->empty())
        return std::nullopt;
    try {
        return json::parse_or_throw(*text);
    } catch (const JsonDecodeError& e) {
        // fail throws, so a malformed option ends the command here and an absent result can only
        // mean that nothing was given.
        fail(fmt::format("Invalid {} JSON: {}", option, e.what()));
    }
}

// Takes the parsed value, which may be of any JSON kind; `--provenance null` ends with "got:
// NoneType".
void check_provenance(const Json& provenance) {
    if (!provenance.is_object())
        fail("--provenance must be a JSON object, got: " + detail::kind_word(provenance));
    const auto type = provenance.find("type");
    // The test for a string comes before get<std::string>, which would throw on another kind.
    const bool known =
        type != provenance.end() && type->is_string() &&
        std::find(attest_fields::VALID_PROVENANCE_TYPES.begin(),
                  attest_fields::VALID_PROVENANCE_TYPES.end(),
                  type->get<std::string>()) != attest_fields::VALID_PROVENANCE_TYPES.end();
    if (known)
        return;
    // Builds the "got" part of the message: a missing or null type shows as None, an unknown text
    // is shown quoted, and any other value as compact JSON, so {"type": 3} ends with "got: 3".
    std::string given = "None";
    if (type != provenance.end() && type->is_string())
        given = text::quoted(type->get<std::string>());
    else if (type != provenance.end() && !type->is_null())
        given = json::dump_compact(*type, false);
    fail(fmt::format("provenance.type must be one of {}, got: {}",
                     fmt::join(attest_fields::VALID_PROVENANCE_TYPES, ", "), given));
}

bool verification_skipped(bool no_verify) {
    const char* env = std::getenv("KORVID_NO_VERIFY");
    // Only the exact value "1" switches validation off through the environment; "true", "0" or an
    // empty value leaves it on. The null test must come first, since getenv answers null for an
    // unset variable.
    return no_verify || (env != nullptr && std::string_view(env) == "1");
}

// Compares the caller's hash with one computed now from the index, so a change staged or unstaged
// after the agent described it is caught before anything is written.
void check_staged_hash(const stdfs::path& repo_root, const std::string& given) {
    const auto current = staged_hash::get_staged_diff_hash(repo_root);
    if (!current)
        fail("Could not compute the staged diff hash: git could not describe the staged change");
    // The comparison is exact, so a shortened hash does not match.
    if (given == *current)
        return;
    output::error("Diff hash mismatch — staged changes have changed since hash was computed");
    auto& console = output::console();
    // Sixteen characters are enough to tell the two apart by eye; a shorter given text is printed
    // whole.
    console.println_plain("  Provided: " + given.substr(0, 16) + "...");
    console.println_plain("  Current:  " + current->substr(0, 16) + "...");
    console.println_plain("  Compute it with: " + staged_hash::staged_diff_hash_command());
    throw Exit{1};
}

} // namespace

namespace detail {

stdfs::path repo_root_or_exit() {
    auto root = repo::find_repo_root();
    if (!root)
        fail("Not in a git repository.");
    return *root;
}

std::vector<std::string> task_type_choices() {
    return {attest_fields::VALID_TASK_TYPES.begin(), attest_fields::VALID_TASK_TYPES.end()};
}

std::string kind_word(const Json& value) {
    switch (value.type()) {
    case Json::value_t::array:
        return "list";
    case Json::value_t::string:
        return "str";
    // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed,
    // so 5 and -5 reach different cases and need the same word.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "int";
    case Json::value_t::number_float:
        return "float";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::object:
        return "dict";
    default:
        return "NoneType";
    }
}

} // namespace detail

// Every check runs before the single write near the end, so a failure in any of them leaves an
// earlier pending file as it was. The order runs from missing flags through repository, hash and
// JSON options to the field rules.
void write_pending(const PendingOptions& options) {
    std::vector<std::string> missing;
    // Only absence is tested here: a flag given with an empty text passes, and judging its content
    // is left to the later checks.
    if (!options.staged_diff_hash)
        missing.emplace_back("--staged-diff-hash");
    if (!options.model)
        missing.emplace_back("--model");
    if (!options.summary)
        missing.emplace_back("--summary");
    if (!missing.empty())
        fail(fmt::format("Missing required flags: {}", fmt::join(missing, ", ")));

    const auto repo_root = detail::repo_root_or_exit();
    // Runs whatever --no-verify or KORVID_NO_VERIFY say, because those are consulted only for the
    // field validation below.
    check_staged_hash(repo_root, *options.staged_diff_hash);

    const auto rules = parse_json_option(options.rules, "--rules");
    const auto arch_changes = parse_json_option(options.arch_changes, "--arch-changes");
    const auto provenance = parse_json_option(options.provenance, "--provenance");
    if (provenance)
        check_provenance(*provenance);
    // A falsy value such as null is let through without being an object; a non-empty list is
    // refused with "got: list".
    if (arch_changes && !json::is_falsy(*arch_changes) && !arch_changes->is_object())
        fail("--arch-changes must be a JSON object, got: " + detail::kind_word(*arch_changes));

    // An empty --timestamp is treated like an omitted one and replaced by the current UTC time.
    const std::string timestamp =
        options.timestamp && !options.timestamp->empty() ? *options.timestamp : time::utc_now_z();
    const Json record =
        commit_record::build_pending_record(options, rules, arch_changes, provenance, timestamp);

    // What is written here, the capture must read: a JSON option nested as deep as its parser
    // takes lies one level deeper in the file than the file's reader takes.
    if (const auto field = commit_record::unreadable_field(record)) {
        // Maps the record's field back to the option the user typed: "changes" came from
        // --arch-changes, "rules" becomes --rules, and an empty field name blames the attestation
        // as a whole.
        const std::string option = field->empty()        ? std::string("the attestation")
                                   : *field == "changes" ? std::string("--arch-changes")
                                                         : "--" + *field;
        fail(option + " is nested deeper than the commit's capture reads the pending file; "
                      "nothing was written");
    }

    // The depth check above stays outside this block, so skipping validation cannot produce a file
    // the capture is unable to read.
    if (!verification_skipped(options.no_verify)) {
        const auto check = attest_fields::validate_attestation_fields(record);
        // Warnings are printed even when errors follow, and on their own they do not stop the
        // write.
        for (const auto& warning : check.warnings)
            output::warning(console::escape(warning));
        if (!check.errors.empty()) {
            // All errors are printed before the exit, so they can be corrected in one go.
            for (const auto& error : check.errors)
                output::error(console::escape(error));
            throw Exit{1};
        }
    }

    try {
        commit_record::write_pending_file(repo_root, record);
    } catch (const CommandError& e) {
        fail(e.what());
    } catch (const stdfs::filesystem_error& e) {
        // Uses the text of the error code alone, since the exception's own what() may add paths to
        // the line.
        fail("Could not write .korvid/.commit-attestation.yaml: " + e.code().message());
    }
    // Makes the path relative to the repository by its text alone, without touching the disk.
    const auto shown = paths::commit_attestation(repo_root).lexically_relative(repo_root);
    output::success("Created " + console::escape(shown.string()));
    output::info("  Run 'git commit' — the pre-commit hook will verify the hash.");
}

void register_commands(CLI::App& root) {
    auto* group = root.add_subcommand("attest", group_help());
    // Zero subcommands must be allowed, because the bare group is itself the command that writes
    // the pending file.
    group->require_subcommand(0, 1);
    // Bound to the callback, which runs once the command line is parsed.
    auto options = std::make_shared<PendingOptions>();
    auto show_example = std::make_shared<bool>(false);
    group->add_flag("--example", *show_example, "Print the example attestation template and exit.");
    // No option is marked as required for the parser: that would make `--example` and `attest add`
    // fail without them. write_pending checks the needed three itself.
    group->add_option("--staged-diff-hash", options->staged_diff_hash, "SHA-256 of staged diff.");
    group->add_option("--agent", options->agent,
                      "Agent name (e.g. claude-code, cursor, aider). Optional — sync fills it "
                      "from the active adapter if omitted.");
    group->add_option("--provider", options->provider,
                      "Model provider (e.g. anthropic, openai). Optional — sync fills it from "
                      "the active adapter if omitted.");
    group->add_option("--model", options->model, "Model ID (e.g. claude-opus-4-6).");
    group->add_option("--summary", options->summary, "One-line impact summary.");
    group->add_option("--agent-id", options->agent_id, "Optional agent identifier.");
    group->add_option("--rules", options->rules,
                      R"(JSON string: {"checked": true, "applicable": [...]}.)");
    group->add_option(
        "--arch-changes", options->arch_changes,
        R"(JSON string with architecture change primitives. Elements use structured format: {"architecture": {"elements": [{"name": "...", "change": "added|modified|removed", "description": "...", "fact_changes": {"add": [], "update": [], "remove": []}}], ...}})");
    group->add_option(
        "--provenance", options->provenance,
        R"(JSON string: {"type": "spec|ticket|bug-fix|ad-hoc", "ref": "..."}. Where the request came from.)");
    group
        ->add_option("--task-type", options->task_type,
                     "What kind of change this is, as opposed to where the request came from.")
        ->check(CLI::IsMember(detail::task_type_choices()));
    group->add_option("--timestamp", options->timestamp,
                      "ISO 8601 timestamp. Auto-generated if omitted.");
    group->add_flag("--no-verify", options->no_verify,
                    "Skip field validation (hash check still runs).");

    // CLI11 runs a group's callback also when one of its subcommands was named, so without the
    // early return `attest add` would try to write a pending attestation as well.
    group->callback([group, options, show_example] {
        // Options given to the group before `add` are accepted and ignored.
        if (!group->get_subcommands().empty())
            return;
        // Comes before write_pending, so the template can be printed without any other flag and
        // outside a repository.
        if (*show_example) {
            output::console().println_plain(hook_scripts::example_attestation());
            return;
        }
        write_pending(*options);
    });
    detail::register_add(*group);
}

} // namespace korvid::attest
