// Whether the repository's configuration reads and links a project, and whether the rules
// cache a linked project needs is there.

#include "korvid/services/doctor_checks/doctor_checks.hpp"

#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/yaml/yaml.hpp"

namespace korvid::doctor_checks {
namespace {

using json::Json;

// The runner builds a crash row from the id and label in DOCTOR_CHECKS, while the checks below use
// these constants, so both must hold the same text or a row changes its name when its check
// throws.
constexpr std::string_view PROJECT_ID = "project_config";
constexpr std::string_view PROJECT_LABEL = "project config";
constexpr std::string_view RULES_ID = "rules_cache";
constexpr std::string_view RULES_LABEL = "rules cache";

// The document of a YAML file, or the reason it cannot be had: the file cannot be read, is
// not UTF-8, or is not YAML.
struct YamlRead {
    // Null whenever `error` is set, but a file can also parse to null, so callers test `error`
    // first.
    Json document;
    std::optional<std::string> error;
};

// Only YamlError is turned into a reason here; any other exception leaves the check and becomes
// the runner's crash row.
YamlRead read_yaml(const stdfs::path& path) {
    try {
        std::string why;
        const auto text = detail::read_utf8(path, &why);
        if (!text)
            return {nullptr, why};
        return {yaml::load(*text), std::nullopt};
    } catch (const YamlError& error) {
        return {nullptr, error.what()};
    }
}

} // namespace

DoctorCheck check_project_config(const stdfs::path& repo_root) {
    // The parameter `detail` does not hide the namespace: a name before `::` is looked up only
    // among namespaces and types.
    const auto row = [](CheckStatus status, std::string detail, std::string fix = {}) {
        return detail::row(PROJECT_ID, PROJECT_LABEL, status, std::move(detail), std::move(fix));
    };
    const stdfs::path path = paths::config_yaml(repo_root);
    if (!detail::is_file(path))
        return row(CheckStatus::PASS, "no .korvid/.platform/config.yaml (no project linked)");
    constexpr std::string_view REPAIR = "fix the file or run korvid setup to recreate it";
    const YamlRead read = read_yaml(path);
    if (read.error)
        return row(CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: " + *read.error,
                   std::string(REPAIR));
    // Valid YAML is not enough: a null document, a list or a bare scalar fails here, whereas
    // check_rules_cache accepts them.
    if (!read.document.is_object())
        return row(CheckStatus::FAIL, "config.yaml must be a YAML mapping", std::string(REPAIR));
    const local_config::RepoConfig config(read.document);
    if (config.linked())
        return row(CheckStatus::PASS, "project_id=" + json::text_form(config.project_id()));
    return row(CheckStatus::PASS,
               "readable config, no project_id (harness-only / team-scoped rules)");
}

DoctorCheck check_rules_cache(const stdfs::path& repo_root) {
    const auto row = [](CheckStatus status, std::string detail, std::string fix = {}) {
        return detail::row(RULES_ID, RULES_LABEL, status, std::move(detail), std::move(fix));
    };
    const stdfs::path path = paths::rules_yaml(repo_root);
    if (!detail::is_file(path)) {
        // The link matters only when the cache is missing; a cache that is there is judged by its
        // content alone.
        if (!local_config::load_repo_config(repo_root).linked())
            return row(CheckStatus::PASS,
                       "no project linked — sign in and run korvid sync to add one");
        return row(CheckStatus::FAIL, "korvidrules.yaml not found", "korvid sync");
    }
    const YamlRead read = read_yaml(path);
    if (read.error)
        return row(CheckStatus::FAIL, "korvidrules.yaml invalid: " + *read.error, "korvid sync");
    // Must follow the error test, since a failed read carries a null document too.
    if (read.document.is_null())
        return row(CheckStatus::PASS, "no rules yet");
    // Worked out from the path text alone: root `/r` and file `/r/a/b.yaml` show `a/b.yaml`.
    return row(CheckStatus::PASS, path.lexically_relative(repo_root).string());
}

} // namespace korvid::doctor_checks
