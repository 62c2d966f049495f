#pragma once
// One whole sync of a repository in a single call, for callers other than the command line:
// file a pending attestation, rewrite the example attestation, repair the repository's wiring
// (the legacy tool's hook blocks, the .gitignore entries, the agents' session-start rows and
// tool-server registration) and, when the repository is linked and a key is at hand, upload
// the attestation log and refresh the context cache. Never prints or prompts.

#include "korvid/protocol/api/frame.hpp"
#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::project_sync {

namespace stdfs = std::filesystem;

struct SyncResult {
    bool attestations_uploaded = false; // the upload step succeeded (also with nothing to send)
    bool cache_refreshed = false;       // the context refresh succeeded

    // {"attestations_uploaded": ..., "cache_refreshed": ...}, in that order.
    [[nodiscard]] json::Json to_json() const;
    friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// The repair steps are best-effort (each failure one debug line); the network steps run only
// with a truthy project id and a non-empty key. Failures of the attestation filing, the
// upload and the refresh come back in their own results; an error escaping one of them
// passes on.
SyncResult run_sync(const stdfs::path& repo_root, std::string_view api_key,
                    std::string_view api_url, const std::optional<api::Id>& project_id);

namespace detail {

// Rewrites the example attestation from the text built into this version, whether or not it
// changed; an operating-system error is logged at debug level and swallowed.
void refresh_local_static_files(const stdfs::path& repo_root);

// The repository configuration's `agents` when it is a non-empty list (its text items);
// absent otherwise.
[[nodiscard]] std::optional<std::vector<std::string>>
configured_agents(const stdfs::path& repo_root);

} // namespace detail

} // namespace korvid::project_sync
