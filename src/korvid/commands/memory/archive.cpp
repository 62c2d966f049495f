// `memory archive` and `memory restore`: one memory out of the active set and back, in the
// personal tree (its file moves into the archive folder) or in a hosted scope.

#include "korvid/commands/memory/memory.hpp"

#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/scope_options.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/services/context_target.hpp"
#include "korvid/support/errors.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <system_error>

namespace korvid::memory {
namespace {

// Shared by both handlers of change_archive_state, hence the std::exception parameter. The verb
// follows options.archived, so false gives "Failed to restore memory: " and the cause. It does not
// return, so the success report cannot follow a failure.
[[noreturn]] void fail_change(const ArchiveOptions& options, const std::exception& error) {
    const std::string message = std::string("Failed to ") +
                                (options.archived ? "archive" : "restore") +
                                " memory: " + error.what();
    detail::fail(options.as_json, message);
}

} // namespace

// Does the work of both commands; options.archived alone tells them apart. The target is resolved
// before the try, so a failure there is not reworded as a failed archive or restore.
void change_archive_state(const ArchiveOptions& options) {
    const context_target::ContextTarget target = preconditions::context_target_of(
        options.scope, {.team_id = options.team_id, .system_id = options.system_id});
    const std::string scope = target.scope();
    try {
        // The hosted call's answer is dropped: the report below is built from the options and the
        // target, the same way for both branches.
        if (target.kind() == context_target::Scope::personal)
            personal_tree::set_personal_memory_archived(options.key, options.archived);
        else
            (void)api::set_scoped_memory_archived(scope, api::id_of(target.scope_id()), options.key,
                                                  options.archived, target.api_key().value_or(""),
                                                  target.api_url());
    } catch (const Error& error) {
        // The personal tree's refusals, the HTTP layer's curated messages and a key the
        // service's paths cannot hold.
        fail_change(options, error);
    } catch (const std::system_error& error) {
        fail_change(options, error);
    }
    // The status is the state the memory ends in, the operation is what was done to it. They
    // differ for a restore, which gives "active" and "restored"; an archive gives "archived" for
    // both.
    const std::string status = options.archived ? "archived" : "active";
    const std::string operation = options.archived ? "archived" : "restored";
    if (options.as_json) {
        // This record has just a key and a status. The target supplies the scope and its id, and
        // with no "id" in the record contract_fields composes one from scope and key.
        const cockpit::Model item = detail::contract_memory(
            Json{{"key", options.key}, {"status", status}}, scope, target.scope_id());
        cockpit::emit(cockpit::ContextMutationData(
            {{"primitive", "memory"}, {"operation", operation}, {"item", item.dump()}}));
        return;
    }
    output::success("Memory " + operation + ": " + console::escape(options.key) + " [dim](" +
                    console::escape(scope) + ")[/dim]");
}

namespace detail {

// Registers both commands from one table, so their options cannot drift apart; a row holds
// everything in which they differ.
void register_archive(CLI::App& group) {
    const struct {
        const char* name;
        const char* help;
        // Decides the direction of the change. No command-line option sets it, so it follows from
        // the subcommand's name alone.
        bool archived;
        const char* json_help;
    } commands[] = {
        {"archive", "Archive a memory. Hosted scopes require owner/admin authority.", true,
         "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": "
         "\"archived\", \"item\": {...}}}."},
        {"restore", "Restore an archived memory. Hosted scopes require owner/admin authority.",
         false,
         "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": "
         "\"restored\", \"item\": {...}}}."},
    };
    for (const auto& spec : commands) {
        CLI::App* command = group.add_subcommand(spec.name, spec.help);
        // A new object on each pass: with a shared one, the second pass would overwrite `archived`
        // and both commands would restore.
        auto options = std::make_shared<ArchiveOptions>();
        options->archived = spec.archived;
        command->add_option("KEY", options->key)->required();
        scope_options::add_scope_options(*command, options->scope, options->team_id,
                                         options->system_id, {});
        command->add_flag("--json", options->as_json, spec.json_help);
        // Captures the options and not `spec`, since the table is gone once this function returns
        // and the callback runs after parsing.
        command->callback([options] { change_archive_state(*options); });
    }
}

} // namespace detail
} // namespace korvid::memory
