#pragma once
// `korvid spec`: change specs written in the repository (`spec new` scaffolds one under
// `.korvid/changes/<slug>/`) and the project's domain specs kept by the hosted service
// (`spec show`, and the hidden `spec list` the cockpit still calls). Also the migration of
// older change specs whose delta files sit in `specs/` instead of `deltas/`, which the sync
// runs.
//
// The terminal paths of `spec show` ask the hosted service; with `--json` they read the local
// spec cache (filling it once on a miss) and always print one envelope line with exit 0.
// Text from the service or from files is escaped before it reaches the console: it prints as
// written, never as mark-up.

#include "korvid/platform/cli_fwd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::spec {

namespace stdfs = std::filesystem;

// Adds the `spec` group and its commands (new, show, the hidden list) to the root command.
void register_commands(CLI::App& root);

// Scaffolds `.korvid/changes/<slug>/` from the templates and prints the report. UsageError
// (exit 2) for a slug that is not a change slug; the error line and Exit{1} when anything
// already stands at the target. File-system failures while creating pass to the host.
void new_change_spec(std::string_view slug);

// Body of `spec show`: the index without a domain, one spec in full with one.
void show(const std::optional<std::string>& domain, bool as_json);
// Body of the hidden `spec list`: `spec show` without a domain.
void list_specs(bool as_json);

// How many change-spec folders a migration run changed or left alone.
struct MigrationStats {
    int upgraded = 0;         // `specs/` renamed to `deltas/` in this run
    int skipped_already = 0;  // `deltas/` only
    int skipped_conflict = 0; // both (left for a manual merge), or the rename failed
    friend bool operator==(const MigrationStats&, const MigrationStats&) = default;
};

// Renames `specs` to `deltas` in every change-spec folder that has the first and not the
// second, in name order, printing one line per folder it renames or cannot; a folder with
// both is left alone with a warning asking for a manual merge. Hidden entries (`.archived`)
// are not change specs. A change-spec folder that is a symbolic link, or a change-spec root
// that leads outside the repository, is never followed: committed links must not make the
// sync rename folders elsewhere on the machine.
MigrationStats auto_migrate_specs_to_deltas(const stdfs::path& repo_root);

namespace detail {

// The affected-elements text `spec new` seeds design.md with, from the cached project state's
// `architecture` mapping; empty when there is no usable state (missing, unreadable, not YAML,
// an unexpected shape).
[[nodiscard]] std::string get_affected_elements(const stdfs::path& repo_root);

// The index of domain specs: from the hosted service at a terminal, or the JSON list.
void show_index(const stdfs::path& repo_root, bool as_json);

// The cockpit's documents, from the spec cache (filled once on a miss); one envelope line.
void list_specs_json(const stdfs::path& repo_root);
void show_spec_json(const stdfs::path& repo_root, std::string_view domain);

} // namespace detail

} // namespace korvid::spec
