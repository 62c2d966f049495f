/*
 * Turns a repository's origin remote into a project id by asking the service, then writes that id
 * to the local configuration. The work runs as a chain of steps: sign-in, team id, remote,
 * request, id check, save. A step that fails ends the chain with a reason and a code, and remedy()
 * maps that code to advice. The outer entry point deals with pending attestations first and starts
 * the chain only for an unlinked repository.
 */
#include "korvid/services/project_sync/resolve.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/platform/local_config.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/projects.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/repo_identity.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvid::project_sync {

namespace stdfs = std::filesystem;
using api::Json;

namespace {

// Leaves project_id unset, which is what makes ok() false.
ProjectResolution failure(std::string reason, std::string_view code) {
    ProjectResolution result;
    result.reason = std::move(reason);
    result.code = std::string(code);
    return result;
}

// from_chars accepts neither leading spaces nor a plus sign, so both are removed first. The whole
// text must be consumed: " +42 " gives 42, while "12.5" stops at the dot and gives nothing, as
// does a number too large for long long.
std::optional<long long> parse_integer(std::string_view text) noexcept {
    text = text::strip(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    long long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// The team id the configuration holds, if it names one.
std::optional<long long> configured_team_id(const stdfs::path& repo_root) {
    try {
        // The id may be stored as a number or as text: 7 and "7" both give 7.
        return id_from_json(local_config::load_repo_config(repo_root).team_id());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "configured_team_id fell back");
        // An unreadable configuration simply names no team.
    }
    return std::nullopt;
}

void save_project(const stdfs::path& repo_root, long long project_id,
                  std::optional<long long> team_id) {
    // Loading before writing keeps the other settings. Without a team id, a stored one stays as it
    // was.
    Json config = local_config::load_local_config(repo_root);
    if (!config.is_object())
        config = Json::object();
    config["project_id"] = project_id;
    if (team_id)
        config["team_id"] = *team_id;
    local_config::save_local_config(repo_root, config);
}

} // namespace

std::optional<long long> id_from_json(const Json& value) noexcept {
    if (value.is_number_integer()) {
        // Converting a larger unsigned value would turn it negative: 9223372036854775808 is one
        // past the maximum.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >
                static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::nullopt;
        return value.get<long long>();
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // The bound sits just below 2^63 (about 9.223e18), because casting a double outside the
        // range of long long is undefined. 12.9 has already become 12 here, and NaN and infinity
        // are refused.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return std::nullopt;
        return static_cast<long long>(number);
    }
    if (value.is_string())
        return parse_integer(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::string_view remedy(std::optional<std::string_view> code) noexcept {
    // An absent code becomes an empty key, which matches no entry. The returned view points at
    // constants, so it stays valid after the call.
    const std::string_view key = code.value_or("");
    for (const auto& entry : REMEDIES)
        if (!key.empty() && entry.code == key)
            return entry.text;
    return REMEDY_UNREACHABLE;
}

ProjectResolution resolve_project_id(const stdfs::path& repo_root, std::string_view api_key,
                                     std::string_view api_url, std::optional<long long> team_id) {
    if (api_key.empty() || api_url.empty())
        return failure("not signed in", NOT_SIGNED_IN);
    // The caller's team id wins over the configured one, and whichever is used is saved with the
    // project.
    if (!team_id)
        team_id = configured_team_id(repo_root);

    const auto remote = repo_identity::origin_remote(repo_root);
    if (!remote || remote->empty())
        return failure("this repo has no origin remote", NO_ORIGIN);

    Json answer;
    try {
        answer = api::resolve_project(api_key, api_url, *remote, team_id);
    } catch (const api::CrewgateError& refusal) {
        // A refusal keeps the service's own code, so remedy() can give specific advice; other
        // exceptions share one code.
        return failure(refusal.what(), refusal.code());
    } catch (const std::exception& error) {
        return failure("could not reach korvid (" + error_class_name(error) + ")",
                       CODE_UNREACHABLE);
    }

    // Past the check below, the answer is known to be an object, which the later title and created
    // lookups rely on.
    const auto project_id = answer.is_object() && answer.contains("projectId")
                                ? id_from_json(answer["projectId"])
                                : std::nullopt;
    if (!project_id)
        return failure("the server returned no usable project id", CODE_BAD_RESPONSE);

    try {
        // A failed save fails the whole resolution, even though the service named a project.
        save_project(repo_root, *project_id, team_id);
    } catch (const std::exception& error) {
        return failure("could not save the project id locally (" + error_class_name(error) + ")",
                       CONFIG_UNWRITABLE);
    }

    ProjectResolution result;
    result.project_id = project_id;
    if (const auto title = answer.find("title"); title != answer.end() && !title->is_null())
        result.title = json::text_form(*title);
    result.created = answer.contains("created") && !json::is_falsy(answer["created"]);
    return result;
}

std::pair<commit_record::AttestationResult, std::optional<ProjectResolution>>
resolve_if_unlinked(const stdfs::path& repo_root, std::string_view api_key,
                    std::string_view api_url, std::optional<long long> team_id) {
    commit_record::AttestationResult attestation =
        commit_record::process_pending_attestation(repo_root);
    if (local_config::load_repo_config(repo_root).linked())
        return {std::move(attestation), std::nullopt};
    // A failed resolution comes back as a value, so the attestation result still reaches the
    // caller beside it.
    return {std::move(attestation), resolve_project_id(repo_root, api_key, api_url, team_id)};
}

} // namespace korvid::project_sync
