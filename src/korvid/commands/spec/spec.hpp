#pragma once
// `korvid spec`: change specs written in the repository (`spec new` scaffolds one under
// `.korvid/changes/<slug>/`) and the project's domain specs kept by the hosted service
// (`spec show`, and the hidden `spec list` the cockpit still calls).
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
