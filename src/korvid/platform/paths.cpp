/*
 * Builds paths by joining fixed names onto the given root, through repo_dir and platform_dir, so a
 * change to either moves what is built on it. Parts supplied by callers go through file_name,
 * which throws ValueError before anything is joined. codex_home stands apart: it takes no root and
 * reads the environment.
 */
#include "korvid/platform/paths.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"

#include <cstdlib>

#include <string>

namespace korvid::paths {

namespace {

// A slug, pointer key or sha becomes part of a file name; one that could name another
// directory is refused rather than joined.
std::string file_name(std::string_view prefix, std::string_view part, std::string_view suffix) {
    // The explicit length 3 keeps the NUL in the search set; without it the view would end there
    // and only the two slashes would be looked for. "." and ".." pass this test, which does no
    // harm where a prefix or suffix is added: ".." with ".jsonl" becomes the plain name
    // "...jsonl".
    if (part.empty() || part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        throw ValueError("unsafe path component");
    std::string name;
    name.reserve(prefix.size() + part.size() + suffix.size());
    name.append(prefix).append(part).append(suffix);
    return name;
}

} // namespace

stdfs::path repo_dir(const stdfs::path& root) {
    return root / ".korvid";
}
stdfs::path platform_dir(const stdfs::path& root) {
    return repo_dir(root) / ".platform";
}
stdfs::path config_yaml(const stdfs::path& root) {
    return platform_dir(root) / "config.yaml";
}
stdfs::path legacy_dir(const stdfs::path& root) {
    return repo_dir(root);
}
stdfs::path log_jsonl(const stdfs::path& root) {
    return platform_dir(root) / "log.jsonl";
}

stdfs::path commit_attestation(const stdfs::path& root) {
    return repo_dir(root) / ".commit-attestation.yaml";
}

stdfs::path attestations_dir(const stdfs::path& root) {
    return platform_dir(root) / "attestations";
}

stdfs::path archived_ledger(const stdfs::path& root, std::string_view sha) {
    // A sha of "ab12" gives `.korvid/.platform/attestations/ab12.ledger.jsonl`.
    return attestations_dir(root) / file_name("", sha, ".ledger.jsonl");
}

stdfs::path example_attestation(const stdfs::path& root) {
    return platform_dir(root) / "example-attestation.yaml";
}

stdfs::path changes_dir(const stdfs::path& root) {
    return repo_dir(root) / "changes";
}
stdfs::path specs_dir(const stdfs::path& root) {
    return platform_dir(root) / "specs";
}
stdfs::path canonical_docs_dir(const stdfs::path& root) {
    return platform_dir(root) / "docs";
}
stdfs::path guidance_dir(const stdfs::path& root) {
    return platform_dir(root) / "guidance";
}
stdfs::path rules_yaml(const stdfs::path& root) {
    return platform_dir(root) / "korvidrules.yaml";
}
stdfs::path state_yaml(const stdfs::path& root) {
    return platform_dir(root) / "korvidstate.yaml";
}

stdfs::path diagram_yaml(const stdfs::path& root) {
    return platform_dir(root) / "korviddiagram.yaml";
}

stdfs::path resolve(const stdfs::path& root, std::string_view name) {
    // file_name gets neither prefix nor suffix here and would let ".." through, as it holds no
    // separator; the result would then name `.korvid` itself.
    if (name == "." || name == "..")
        throw ValueError("unsafe path component");
    return platform_dir(root) / file_name("", name, "");
}

stdfs::path hydrate_attempts_yaml(const stdfs::path& root) {
    return platform_dir(root) / "hydrate-attempts.yaml";
}

stdfs::path memories_file(const stdfs::path& root) {
    return platform_dir(root) / "memories.json";
}

stdfs::path skills_dir(const stdfs::path& root) {
    return platform_dir(root) / "skills";
}
stdfs::path ledger_dir(const stdfs::path& root) {
    return platform_dir(root) / "ledgers";
}

stdfs::path ledger_jsonl(const stdfs::path& root, std::string_view slug) {
    return ledger_dir(root) / file_name("", slug, ".jsonl");
}

stdfs::path ledger_pointer(const stdfs::path& root, std::string_view key) {
    return ledger_dir(root) / file_name(".active-", key, "");
}

stdfs::path attention_jsonl(const stdfs::path& root) {
    // Joined to repo_dir and not platform_dir, so this file lies outside `.platform/`.
    return repo_dir(root) / "state" / "attention.jsonl";
}

stdfs::path codex_home() {
    // The std::string gives getenv the null-terminated name it needs.
    const std::string variable(agent_kinds::facts(agent_kinds::Agent::CodexCli).home_variable);
    const char* home = std::getenv(variable.c_str());
    // getenv returns null for an unset variable, so the pointer is tested before its first
    // character is read.
    return (home && *home) ? stdfs::path(home) : fs::home_dir() / ".codex";
}

} // namespace korvid::paths
