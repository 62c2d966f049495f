// The rules merge of a refresh: the project's server-side constraints and guardrails land in
// the `constraints` section of `korvidrules.yaml`, on top of whatever the cache writer left
// there. Constraints the server stops sending stay until the rules artifact itself changes.

#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <system_error>

namespace korvid::project_sync {

using json::Json;

namespace {

// The cache key of a rule record: its name as text, "unknown" without one.
std::string rule_name(const Json& record) {
    const Json name = json::member_or(record, "name", nullptr);
    if (name.is_null())
        return "unknown";
    if (name.is_array() || name.is_object())
        throw api::TypeError("a rule name must be a scalar");
    return json::text_form(name);
}

// The rules file as a mapping: empty when absent or empty, and when damaged (not YAML, or
// YAML whose top level is not a mapping), in which case the merge replaces it.
Json existing_rules(const stdfs::path& file) {
    // A link at the file's name is no cache: it is replaced, and what it leads to never read.
    if (!fs::present(file, fs::Links::refuse) || confine::is_link(file))
        return Json::object();
    const auto bytes = fs::read_file(file);
    if (!bytes)
        bytes.error().raise();
    if (!text::is_valid_utf8(*bytes))
        throw ValueError("korvidrules.yaml is not UTF-8");
    try {
        Json parsed = yaml::load(*bytes);
        if (parsed.is_null())
            return Json::object();
        if (parsed.is_object())
            return parsed;
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "Corrupt korvidrules.yaml, overwriting");
        return Json::object();
    }
    logger().debug("Corrupt korvidrules.yaml, overwriting");
    return Json::object();
}

} // namespace

Json detail::guardrails_section(const Json& rules) {
    if (!rules.is_array())
        throw api::TypeError("the resolved rules must be a list");
    Json section = Json::object();
    for (const Json& record : rules) {
        if (!record.is_object())
            throw api::TypeError("a resolved rule must be a mapping");
        const Json type = json::member_or(record, "ruleType", nullptr);
        if (type != "constraint" && type != "guardrail")
            continue;
        const Json check = json::member_or(record, "checkCondition", nullptr);
        Json entry = Json::object();
        entry["description"] = json::member_or(record, "description", "");
        entry["status"] = json::member_or(record, "status", "active");
        entry["condition"] =
            json::is_falsy(check) ? json::member_or(record, "invariantCondition", "{}") : check;
        entry["inherited"] = json::member_or(record, "inheritedFromSystem", false);
        section[rule_name(record)] = std::move(entry);
    }
    return section;
}

void detail::merge_guardrails(const stdfs::path& repo_root, const std::optional<Json>& data) {
    if (!data)
        return;
    // A link at the file's name is said and replaced; a folder there is said and left.
    confine::WriteTarget target = confine::file_place(repo_root, paths::rules_yaml(repo_root));
    if (!target.ok())
        throw confine::OutsideWorkspaceError(target.refusal);
    const auto place = warnings::write_place(repo_root, std::move(target));
    if (!place)
        return;
    const stdfs::path& file = *place;
    const bool has_rules =
        !json::is_falsy(*data) &&
        (!data->is_object() || !json::is_falsy(json::member_or(*data, "rules", nullptr)));
    if (!has_rules) {
        // The fetch answered without rules: an empty file tells readers the cache is synced.
        if (!fs::present(file, fs::Links::refuse) || confine::is_link(file))
            fs::atomic_write(file, "");
        return;
    }
    if (!data->is_object())
        throw api::TypeError("the resolved rules answer must be a mapping");

    const Json section = guardrails_section((*data)["rules"]);
    if (section.empty())
        return;
    Json rules = existing_rules(file);
    if (!rules.contains("constraints") || !rules["constraints"].is_object())
        rules["constraints"] = Json::object();
    Json& constraints = rules["constraints"];
    for (const auto& [name, entry] : section.items())
        constraints[name] = entry;
    fs::atomic_write(file, yaml::dump(rules));
}

} // namespace korvid::project_sync
