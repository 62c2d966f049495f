#include "korvid/protocol/api/conditional.hpp"

#include "korvid/protocol/api/log.hpp"
#include "korvid/protocol/api/requests.hpp"

namespace korvid::api {

DeclarativeStateResult fetch_declarative_state_detailed(const Id& project_id,
                                                        std::string_view api_key,
                                                        std::string_view api_url,
                                                        const DeclarativeStateOptions& options) {
    const std::string base =
        std::string(api_url) + "/api/state/" + detail::path_segment(project_id, "project_id") + "/";
    std::vector<std::string> names =
        options.artifact_names ? *options.artifact_names
                               : std::vector<std::string>(std::begin(DECLARATIVE_ARTIFACTS),
                                                          std::end(DECLARATIVE_ARTIFACTS));
    // Every segment is checked before the first request, so a bad name sends nothing at all.
    std::vector<std::string> segments;
    for (const auto& name : names)
        segments.push_back(detail::path_segment(detail::declarative_path(name), "artifact_name"));

    DeclarativeStateResult result;
    result.content = Json::object();
    for (auto name : DECLARATIVE_ARTIFACTS)
        result.content[std::string(name)] = nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<std::string> stored;
        if (options.etags)
            if (auto it = options.etags->find(names[i]); it != options.etags->end())
                stored = it->second;
        CondResponse response =
            conditional_get(base + segments[i], api_key, Params{{"format", "yaml"}}, stored);
        result.statuses[names[i]] = response.status;
        if (response.status != 200)
            continue;
        result.content[names[i]] = response.text.value_or("");
        if (response.etag && !response.etag->empty())
            result.new_etags[names[i]] = *response.etag;
    }
    return result;
}

std::pair<Json, ArtifactTags> fetch_declarative_state(const Id& project_id,
                                                      std::string_view api_key,
                                                      std::string_view api_url,
                                                      const DeclarativeStateOptions& options) {
    auto detailed = fetch_declarative_state_detailed(project_id, api_key, api_url, options);
    return {std::move(detailed.content), std::move(detailed.new_etags)};
}

std::pair<std::optional<Json>, std::optional<std::string>>
fetch_all_specs(std::string_view api_key, std::string_view api_url, const Id& project_id,
                const std::optional<std::string>& etag) {
    const std::string url = std::string(api_url) + "/api/state/" +
                            detail::path_segment(project_id, "project_id") + "/specs";
    CondResponse response =
        conditional_get(url, api_key, Params{{"include_content", "true"}}, etag);
    if (response.status != 200 || !response.text)
        return {std::nullopt, std::nullopt};
    auto parsed = json::parse(*response.text);
    if (!parsed) {
        logger().debug("Invalid JSON from specs batch for project {}", project_id.text());
        return {std::nullopt, std::nullopt};
    }
    return {std::move(parsed), response.etag};
}

} // namespace korvid::api
