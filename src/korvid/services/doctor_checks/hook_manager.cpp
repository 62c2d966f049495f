// Whether simple-git-hooks, when the repository uses it, is told to keep hooks it does not
// manage: otherwise an npm install deletes korvid's post-commit hook. Its configuration files
// are read as text and never run.

#include "korvid/services/doctor_checks/doctor_checks.hpp"

#include "korvid/support/regex.hpp"

namespace korvid::doctor_checks {
namespace {

using json::Json;

// Decides from package.json whether simple-git-hooks is in use, and only then looks for a truthy
// preserveUnused, first inline in package.json and then in the tool's separate config files. One
// source that sets it is enough for a pass. Files that are missing, unreadable or not valid JSON
// count as not setting it, so the check ends in a row rather than an error, and WARN is left for a
// repository that uses the tool with the setting found nowhere.
constexpr std::string_view ID = "hook_manager";
constexpr std::string_view LABEL = "hook manager";
constexpr std::string_view TOOL = "simple-git-hooks";

constexpr std::array<std::string_view, 2> JSON_CONFIGS{".simple-git-hooks.json",
                                                       "simple-git-hooks.json"};
constexpr std::array<std::string_view, 4> SCRIPT_CONFIGS{
    ".simple-git-hooks.js", ".simple-git-hooks.cjs", "simple-git-hooks.js", "simple-git-hooks.cjs"};

// The file's text when it is a regular file that reads as UTF-8; absent otherwise.
std::optional<std::string> text_of(const stdfs::path& path) {
    if (!detail::is_file(path))
        return std::nullopt;
    return detail::read_utf8(path);
}

std::optional<Json> json_of(const stdfs::path& path) {
    const auto text = text_of(path);
    if (!text)
        return std::nullopt;
    return json::parse(*text);
}

// A config that is not an object, or that holds the key with a falsy value such as false, counts
// the same as one without the key.
bool preserves(const Json& config) {
    if (!config.is_object())
        return false;
    const auto value = config.find("preserveUnused");
    return value != config.end() && !json::is_falsy(*value);
}

// Expects `package` to be an object, which the caller has checked. A top-level "simple-git-hooks"
// key counts as use even when neither dependency section lists the tool.
bool uses_simple_git_hooks(const Json& package) {
    for (const char* section : {"dependencies", "devDependencies"}) {
        const auto found = package.find(section);
        if (found != package.end() && found->is_object() && found->contains(TOOL))
            return true;
    }
    return package.contains(TOOL);
}

} // namespace

namespace detail {

bool simple_git_hooks_config_preserves(const stdfs::path& repo_root) {
    for (const std::string_view name : JSON_CONFIGS) {
        const auto config = json_of(repo_root / name);
        if (config && preserves(*config))
            return true;
    }
    // Script configs are matched as text, since reading them properly would mean running them:
    // "preserveUnused : true" matches, "preserveUnused: false" does not. Being static, the pattern
    // is built once, on the first call that gets past the JSON configs.
    static const regex::Regex SETTING("preserveUnused\\s*:\\s*true");
    for (const std::string_view name : SCRIPT_CONFIGS) {
        const auto text = text_of(repo_root / name);
        if (text && SETTING.search(*text))
            return true;
    }
    return false;
}

} // namespace detail

DoctorCheck check_hook_manager(const stdfs::path& repo_root) {
    const auto pass = [](std::string detail) {
        return detail::row(ID, LABEL, CheckStatus::PASS, std::move(detail));
    };
    const stdfs::path manifest = repo_root / "package.json";
    if (!detail::is_file(manifest))
        return pass("no package.json");
    std::optional<Json> package;
    if (const auto text = detail::read_utf8(manifest))
        package = json::parse(*text);
    // Both a failed read and a failed parse leave `package` empty; the object test guards the key
    // lookups below.
    if (!package || !package->is_object())
        return pass("package.json unreadable — skipped");
    if (!uses_simple_git_hooks(*package))
        return pass("no hook manager detected");
    // Absent when the tool is only listed as a dependency, so the end test must come before the
    // dereference. The separate files are read only if the inline config does not settle it.
    const auto inline_config = package->find(TOOL);
    if ((inline_config != package->end() && preserves(*inline_config)) ||
        detail::simple_git_hooks_config_preserves(repo_root))
        return pass("simple-git-hooks preserves unmanaged hooks");
    return detail::row(ID, LABEL, CheckStatus::WARN,
                       "npm install deletes korvid's post-commit hook; add `preserveUnused: true` "
                       "to the simple-git-hooks config",
                       "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json");
}

} // namespace korvid::doctor_checks
