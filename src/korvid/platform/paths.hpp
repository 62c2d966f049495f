#pragma once
// Where the files and directories of a repository's `.korvid/` tree live, but for the few
// their owners name beside their own files: the checkout id `checkout.json`, the sync's
// debug log `logs/sync.log`, the archival's lock name `changes-archived` and the older
// layout's skills file `skills.json`. Each function
// takes the repository root and returns a path; none touches the disk, and callers create
// parent directories themselves before writing.
//
// Files that belong to this machine only (configuration, log, archive, caches, ledgers) live
// under `.korvid/.platform/`, which the repository's `.gitignore` excludes; what a team shares
// (change specs) lives directly under `.korvid/`.

#include <filesystem>
#include <string_view>

namespace korvid::paths {

namespace stdfs = std::filesystem;

// `.korvid/`: the repository's data directory.
[[nodiscard]] stdfs::path repo_dir(const stdfs::path& root);
// `.korvid/.platform/`: configuration, attestation log, caches and logs of this machine.
[[nodiscard]] stdfs::path platform_dir(const stdfs::path& root);
// `.korvid/.platform/config.yaml`: the repository configuration.
[[nodiscard]] stdfs::path config_yaml(const stdfs::path& root);
// The item of the older layouts: `.korvid` itself. In the oldest layout it was a regular file
// holding the configuration; in the next one a directory with `config.yaml` (or
// `config.json`) directly inside. It is a regular file exactly when the oldest layout is
// present.
[[nodiscard]] stdfs::path legacy_dir(const stdfs::path& root);
// `.korvid/.platform/log.jsonl`: the attestation log.
[[nodiscard]] stdfs::path log_jsonl(const stdfs::path& root);
// `.korvid/.commit-attestation.yaml`: the pending attestation.
[[nodiscard]] stdfs::path commit_attestation(const stdfs::path& root);
// The attestation archive: one `<sha>.yaml` per commit and its `<sha>.ledger.jsonl`.
[[nodiscard]] stdfs::path attestations_dir(const stdfs::path& root);
// The archived ledger segment of one commit, beside its archive file.
[[nodiscard]] stdfs::path archived_ledger(const stdfs::path& root, std::string_view sha);
// The example attestation `example-attestation.yaml`, rewritten by set-up and sync.
[[nodiscard]] stdfs::path example_attestation(const stdfs::path& root);
// `.korvid/changes/`: the change specs, one folder per slug (shared through git).
[[nodiscard]] stdfs::path changes_dir(const stdfs::path& root);
// The cached domain specs: one folder per domain holding `spec.md`.
[[nodiscard]] stdfs::path specs_dir(const stdfs::path& root);
// The cached canonical docs, one `<name>.md` each.
[[nodiscard]] stdfs::path canonical_docs_dir(const stdfs::path& root);
// The cached custom docs, in the subfolders `system` and `project`.
[[nodiscard]] stdfs::path guidance_dir(const stdfs::path& root);
// The cache files `korvidrules.yaml`, `korvidstate.yaml` and `korviddiagram.yaml`.
[[nodiscard]] stdfs::path rules_yaml(const stdfs::path& root);
[[nodiscard]] stdfs::path state_yaml(const stdfs::path& root);
[[nodiscard]] stdfs::path diagram_yaml(const stdfs::path& root);
// A cache file of the platform directory by its name (`korvidstate.yaml`, `korvidmap.yaml`,
// ...), whether or not it exists. Throws korvid::ValueError for a name that is not one plain
// file name (empty, ".", "..", or holding a separator).
[[nodiscard]] stdfs::path resolve(const stdfs::path& root, std::string_view name);
// The record of on-demand cache hydration attempts.
[[nodiscard]] stdfs::path hydrate_attempts_yaml(const stdfs::path& root);
// The memory cache of the linked project (JSON).
[[nodiscard]] stdfs::path memories_file(const stdfs::path& root);
// The cached skills of the linked project.
[[nodiscard]] stdfs::path skills_dir(const stdfs::path& root);
// The per-change process ledgers and their session pointers.
[[nodiscard]] stdfs::path ledger_dir(const stdfs::path& root);
// `<slug>.jsonl` in the ledger directory.
[[nodiscard]] stdfs::path ledger_jsonl(const stdfs::path& root, std::string_view slug);
// `.active-<key>` in the ledger directory.
[[nodiscard]] stdfs::path ledger_pointer(const stdfs::path& root, std::string_view key);
// `.korvid/state/attention.jsonl`: the human-needed signals.
[[nodiscard]] stdfs::path attention_jsonl(const stdfs::path& root);

// Codex CLI's home, where its sessions and its `config.toml` live: CODEX_HOME, else
// `~/.codex`. A CODEX_HOME that is set but empty counts as unset (it would otherwise put the
// files relative to the working directory, usually a repository anyone can commit to).
[[nodiscard]] stdfs::path codex_home();

} // namespace korvid::paths
