#pragma once
// Linking a repository to its project on the hosted service: the project is found (or
// created) by the service from the repository's origin remote, and its id is remembered in
// the repository configuration, so that the service is asked once per repository.

#include "korvid/protocol/api/frame.hpp"
#include "korvid/services/commit_record/records.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvid::project_sync {

// Codes of this module's own failures (the service's refusal codes come from api).
inline constexpr std::string_view NOT_SIGNED_IN = "not_signed_in";
inline constexpr std::string_view NO_ORIGIN = "no_origin";
inline constexpr std::string_view CONFIG_UNWRITABLE = "config_unwritable";
inline constexpr std::string_view CODE_UNREACHABLE = "unreachable";
inline constexpr std::string_view CODE_BAD_RESPONSE = "bad_response";

// The outcome of one resolution. On success project_id is set and reason and code are not;
// on failure reason says what happened (for a person) and code names it (for remedy()).
struct ProjectResolution {
    std::optional<long long> project_id{};
    std::optional<std::string> title{};
    bool created = false;
    std::optional<std::string> reason{};
    std::optional<std::string> code{};

    [[nodiscard]] bool ok() const noexcept { return project_id.has_value(); }
};

struct Remedy {
    std::string_view code;
    std::string_view text;
};

// What the user can do about each failure code. "They" are the attestations the caller holds.
inline constexpr std::array<Remedy, 10> REMEDIES{{
    {api::CODE_KEY_REJECTED, "Run `korvid auth login`."},
    {api::CODE_AMBIGUOUS_TEAM,
     "You belong to several teams. Retry naming one of the ids above \xe2\x80\x94 `korvid sync "
     "--team-id <id>` on the CLI, the `team_id` argument on the MCP sync tool. It is saved, so "
     "this is asked once."},
    {api::CODE_REPO_AMBIGUOUS,
     "Two projects on your team claim this repository. Someone has to decide which one owns it "
     "before this repo can sync."},
    {api::CODE_REPO_CONFLICT,
     "This repository already has a project. Run `korvid sync` again; the next resolve should "
     "find it."},
    {api::CODE_NOT_A_MEMBER, "Ask a team admin to add you, or pass a `--team-id` you belong to."},
    {api::CODE_CAPACITY,
     "This team is at its project limit. Link this repo to an existing project with `korvid "
     "setup project <id>`, or contact korvid."},
    {api::CODE_BAD_REMOTE, "korvid identifies a repo by its origin remote. Check `git remote -v`."},
    {NOT_SIGNED_IN, "Run `korvid auth login` and they upload on the next `korvid sync`."},
    {NO_ORIGIN, "korvid identifies a repo by its origin remote, and this one has none. Add one "
                "with `git remote add origin <url>`."},
    {CONFIG_UNWRITABLE,
     "The project resolved but the id could not be saved. Fix permissions on "
     ".korvid/.platform/config.yaml \xe2\x80\x94 until then every sync re-resolves."},
}};

// The remedy of every other code: an unreachable service, a bad answer, a missing code, and
// any refusal code without an entry of its own.
inline constexpr std::string_view REMEDY_UNREACHABLE =
    "They will upload on the next `korvid sync` that can reach a project.";

// The remedy text of a failure code (absent or empty codes included).
[[nodiscard]] std::string_view remedy(std::optional<std::string_view> code) noexcept;

// Asks the service for the repository's project (creating it when the service does so) from
// the origin remote without credentials, and saves project_id (and the team id the request
// used) in the repository configuration. An empty key or URL means not signed in. team_id
// absent: the configuration's, if any. Never throws; failures come back in the result.
[[nodiscard]] ProjectResolution resolve_project_id(const std::filesystem::path& repo_root,
                                                   std::string_view api_key,
                                                   std::string_view api_url,
                                                   std::optional<long long> team_id = std::nullopt);

// Files any pending attestation first, offline and whatever the configuration says, then
// resolves the project only when the configuration names none (project_id missing, 0 or
// empty). Returns the attestation result (to be reported, never processed again by the
// caller) and the resolution, absent when none was attempted. Errors of the pending pass or
// of reading the configuration reach the caller.
[[nodiscard]] std::pair<commit_record::AttestationResult, std::optional<ProjectResolution>>
resolve_if_unlinked(const std::filesystem::path& repo_root, std::string_view api_key,
                    std::string_view api_url, std::optional<long long> team_id = std::nullopt);

// The integer a service id stands for: an integer, a float without its fraction, a boolean as
// 0 or 1, or text holding an integer numeral; absent for anything else.
[[nodiscard]] std::optional<long long> id_from_json(const api::Json& value) noexcept;

} // namespace korvid::project_sync
